#include "appfixture.h"
#include "childprocess.h"

#include "sys/mssharedmem.h"

#include <QFileInfo>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using apptest::PrivateHome;
using apptest::TChildProcess;

namespace {

// Real processes on private folders, offscreen: the helper is the program's own start-up that
// reports when its window shows; the second start is the postwatch binary itself.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::EnsureApplication();
        WriteMailbox(Home.Root + "/config");
    }

    // A stored server, so that a start is not the first one, which would show the window.
    static void WriteMailbox(const std::string& ConfigHome, std::optional<uid_t> Owner = {}) {
        const std::string dir = ConfigHome + "/Kestrava", file = dir + "/Postwatch.conf";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string text = "[Email]\nServer=127.0.0.1:9\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        if (Owner) {
            ASSERT_EQ(::chown(dir.c_str(), *Owner, *Owner), 0);
            ASSERT_EQ(::chown(file.c_str(), *Owner, *Owner), 0);
        }
    }

    // Env adds to (and replaces in) the private folders of Home, which are in this process's
    // environment already. With AsUid the program runs as that user (through setpriv).
    TChildProcess& Start(const std::string& Program, std::vector<std::string> Args = {},
                         std::vector<std::string> Env = {}, std::optional<uid_t> AsUid = {}) {
        Env.push_back("QT_QPA_PLATFORM=offscreen");
        // The program's own start-up shows a real window, as the desktop tests do: under the
        // thread sanitizer it takes their suppressions for Qt's drawing threads.
        Env.push_back("TSAN_OPTIONS=suppressions=" POSTWATCH_QT_TSAN_SUPPRESSIONS);
        std::string program = Program;
        if (AsUid) {
            const std::string id = std::to_string(*AsUid);
            Args.insert(Args.begin(),
                        {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", Program});
            program = "/usr/bin/setpriv";
        }
        Processes.push_back(std::make_unique<TChildProcess>(program, Args, Env,
                                                            TChildProcess::TStdErr::IntoOutput));
        TChildProcess& p = *Processes.back();
        EXPECT_TRUE(p.Started()) << Program;
        return p;
    }
    // Reads the helper's output until Word shows, at most 10 s.
    static bool WaitFor(TChildProcess& P, const std::string& Word) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (P.Output().find(Word) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !P.Running())
                return false;
            P.Read(200);
        }
        return true;
    }
    // A second start: must hand over and end with 0 quickly, showing nothing itself.
    void SecondStartHandsOver(TChildProcess& First, const std::vector<std::string>& Env = {},
                              std::optional<uid_t> AsUid = {}) {
        TChildProcess& second = Start(POSTWATCH_BINARY, {}, Env, AsUid);
        const std::optional<int> code = second.WaitForExit(10000);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0); // -1 when a signal ended it
        EXPECT_TRUE(WaitFor(First, "SHOWN")) << First.Output();
    }

    PrivateHome Home;
    // Declared after Home: a helper still running is killed before its folders go.
    std::vector<std::unique_ptr<TChildProcess>> Processes;
};

TEST_F(SingleInstanceTest, SecondStartShowsTheFirstAndExitsZero) {
    TChildProcess& first = Start(POSTWATCH_INSTANCE_HELPER);
    ASSERT_TRUE(WaitFor(first, "READY")) << first.Output();
    EXPECT_EQ(first.Output().find("SHOWN"), std::string::npos); // hidden at start
    SecondStartHandsOver(first);
    EXPECT_TRUE(first.Running());
}

TEST_F(SingleInstanceTest, AfterTheFirstWasKilledANewStartRunsNormally) {
    TChildProcess& first = Start(POSTWATCH_INSTANCE_HELPER);
    ASSERT_TRUE(WaitFor(first, "READY"));
    ::kill(first.Pid(), SIGKILL);
    ASSERT_EQ(first.WaitForExit(5000), std::optional<int>(-1));
    // Its block is still there and names it.
    EXPECT_NE(SingleInstance::FindInstanceWindow(SingleInstance::InstanceBlockName()), 0u);

    TChildProcess& next = Start(POSTWATCH_INSTANCE_HELPER);
    ASSERT_TRUE(WaitFor(next, "READY")) << next.Output();
    SecondStartHandsOver(next);
}

TEST_F(SingleInstanceTest, ALookUpNeverHidesABlockAboutToBePublished) {
    // A first start has opened its block but not yet written its value when a second looks.
    const std::string name = SingleInstance::InstanceBlockName();
    ms::TSharedMemory first(name, 4);
    EXPECT_EQ(SingleInstance::FindInstanceWindow(name), 0u);
    first.WriteValue(4242);
    // Every later start must still find what the first published.
    EXPECT_EQ(SingleInstance::FindInstanceWindow(name), 4242u);
    first.WriteValue(0);
    first.Unlink();
}

// Without a runtime folder the state goes to a folder in this user's own cache folder, never to a
// name in a shared folder; one too long for a socket's address gets a short name in the home.
TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheStateGoesToTheUsersOwnCacheFolder) {
    const std::string longCache = "/c/" + std::string(80, 'x');
    const std::string shortName = SingleInstance::FallbackFolder(longCache, "/h");
    struct Case {
        const char* What;
        std::string CacheHome, Home, Expected;
    };
    const Case cases[] = {
        {"the cache folder named", "/c", "/h", "/c/Kestrava/Postwatch/run"},
        {"no cache folder named", "", "/h", "/h/.cache/Kestrava/Postwatch/run"},
        {"a relative cache folder is ignored", "cache", "/h", "/h/.cache/Kestrava/Postwatch/run"},
        {"too long for a socket name", longCache, "/h", shortName},
        {"too long, and no home", longCache, "", ""},
        {"too long, and the home too", longCache, "/" + std::string(90, 'h'), ""},
        {"no home and no cache folder", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(SingleInstance::FallbackFolder(c.CacheHome, c.Home), c.Expected);
    }
    // The short name stays in the home, is the same for the same folder and has room to spare.
    EXPECT_EQ(shortName.rfind("/h/.mspostwatch-", 0), 0u) << shortName;
    EXPECT_EQ(shortName.size(), std::string("/h/.mspostwatch-").size() + 16);
    EXPECT_NE(SingleInstance::FallbackFolder(longCache + "y", "/h"), shortName);

    // In this process: made private when missing, taken from neither TMPDIR nor /tmp.
    const std::string tmp = Home.Root + "/tmp", cache = Home.Root + "/cache";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", "");
    qputenv("TMPDIR", QByteArray::fromStdString(tmp));
    const std::string folder = SingleInstance::StateFolder();
    qunsetenv("TMPDIR");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(Home.Root + "/runtime"));
    EXPECT_EQ(folder, cache + "/Kestrava/Postwatch/run");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(QDir(QString::fromStdString(tmp)).isEmpty());
}

// Places a start must not trust: each is left alone, and the program still starts. Where another
// safe place is left, a second start still finds the first.
TEST_F(SingleInstanceTest, APlaceOthersCouldHavePreparedNeverStopsTheStart) {
    const std::string uid = std::to_string(::geteuid());
    enum TPlanted { Nothing, File, LooseFolder, Link };
    struct Case {
        const char* What;
        bool LooseRuntime; // else no runtime folder at all
        TPlanted InTemp;   // at the name once used in the shared temp folder
        TPlanted InCache;  // at the private folder in the cache folder
        bool HandsOver;
    };
    const Case cases[] = {
        {"runtime folder others may write", true, Nothing, Nothing, true},
        {"no runtime folder, the name in the temp folder taken", false, LooseFolder, Nothing, true},
        {"no runtime folder, a file in place of the private folder", false, Nothing, File, false},
        {"no runtime folder, the private folder readable by others", false, Nothing, LooseFolder,
         false},
        {"no runtime folder, a link in place of the private folder", false, Nothing, Link, false},
    };
    const auto plant = [](const std::string& Path, TPlanted What) {
        if (What == File)
            ::close(::open(Path.c_str(), O_WRONLY | O_CREAT, 0600));
        if (What == LooseFolder) {
            ::mkdir(Path.c_str(), 0700);
            ::chmod(Path.c_str(), 0755);
        }
        if (What == Link) {
            const std::string target = Path + ".target";
            ::mkdir(target.c_str(), 0700);
            EXPECT_EQ(::symlink(target.c_str(), Path.c_str()), 0);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string base = Home.Root + "/" + std::to_string(&c - cases);
        const std::string tmp = base + "/tmp", runtime = base + "/runtime", cache = base + "/cache";
        ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
        ::chmod(tmp.c_str(), 01777);
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(cache + "/Kestrava/Postwatch")));
        const std::string tempFolder = tmp + "/mspostwatch-" + uid;
        const std::string privateFolder = cache + "/Kestrava/Postwatch/run";
        plant(tempFolder, c.InTemp);
        plant(privateFolder, c.InCache);
        std::vector<std::string> env{"TMPDIR=" + tmp, "XDG_CACHE_HOME=" + cache,
                                     "XDG_RUNTIME_DIR="};
        if (c.LooseRuntime) {
            ::mkdir(runtime.c_str(), 0700);
            ::chmod(runtime.c_str(), 0777);
            env.back() = "XDG_RUNTIME_DIR=" + runtime;
        }
        struct stat beforeTemp {
        }, beforePrivate{};
        const bool tempExisted = ::lstat(tempFolder.c_str(), &beforeTemp) == 0;
        const bool privateExisted = ::lstat(privateFolder.c_str(), &beforePrivate) == 0;

        TChildProcess& first = Start(POSTWATCH_INSTANCE_HELPER, {}, env);
        ASSERT_TRUE(WaitFor(first, "READY")) << first.Output();
        if (c.HandsOver) {
            SecondStartHandsOver(first, env);
            // The state went to the private folder, made for it.
            struct stat st {};
            ASSERT_EQ(::lstat(privateFolder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(privateFolder + "/mspostwatch")));
        } else {
            // The user is told which place was refused.
            EXPECT_NE(first.Output().find(privateFolder + ": "), std::string::npos)
                << first.Output();
        }
        EXPECT_TRUE(first.Running());
        // Nothing planted was changed or used.
        for (const auto& [path, existed, before] :
             {std::tuple(tempFolder, tempExisted, beforeTemp),
              std::tuple(privateFolder, privateExisted, beforePrivate)}) {
            if (!existed)
                continue;
            struct stat after {};
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode) << path;
        }
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tempFolder + "/mspostwatch")));
        Processes.clear();
    }
}

// Another local user prepares the places a start would use: a block under the name the program
// once used in the shared-memory folder, a block in the victim's runtime folder (as only root
// could), and the private folder in the shared temp folder.
TEST_F(SingleInstanceTest, AnotherUsersBlockOrFolderNeverStopsTheStart) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root (the test runs them through setpriv)";
    const uid_t victim = 4242001, other = 4242002;
    const std::string v = std::to_string(victim);
    char pattern[] = "/tmp/pw-users-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    const std::string shm = "/dev/shm/mspostwatch-" + v;
    // Also when an assertion ends the test early.
    struct Cleanup {
        std::string Base, Shm, Shared;
        ~Cleanup() {
            ::unlink(Shm.c_str());
            if (!Shared.empty())
                ::rmdir(Shared.c_str());
            std::system(("rm -rf '" + Base + "'").c_str());
        }
    } cleanup{base, shm, {}};
    ::chmod(base.c_str(), 0755);
    for (const char* sub : {"config", "data", "cache", "home", "runtime"}) {
        const std::string dir = base + "/" + sub;
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.c_str(), victim, victim), 0);
    }
    WriteMailbox(base + "/config", victim);
    const std::string tmp = base + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ::chmod(tmp.c_str(), 01777);
    const auto plant = [&](const std::string& Path, mode_t Mode, bool Folder) {
        if (Folder)
            ::mkdir(Path.c_str(), 0700);
        else
            ::close(::open(Path.c_str(), O_RDWR | O_CREAT, 0600));
        ::chmod(Path.c_str(), Mode);
        return ::chown(Path.c_str(), other, other) == 0;
    };
    ASSERT_TRUE(plant(shm, 0666, false));
    ASSERT_TRUE(plant(base + "/runtime/mspostwatch", 0666, false));
    ASSERT_TRUE(plant(tmp + "/mspostwatch-" + v, 0777, true));
    // Also in the real /tmp, where the program looked without TMPDIR (unless it is there already).
    const std::string realTmp = "/tmp/mspostwatch-" + v;
    struct stat seen {};
    const std::string sharedTmp = ::lstat(realTmp.c_str(), &seen) != 0 ? realTmp : std::string();
    cleanup.Shared = sharedTmp;
    if (!sharedTmp.empty()) {
        ASSERT_TRUE(plant(sharedTmp, 0777, true));
    }
    std::vector<std::string> env{"HOME=" + base + "/home",
                                 "XDG_CONFIG_HOME=" + base + "/config",
                                 "XDG_DATA_HOME=" + base + "/data",
                                 "XDG_CACHE_HOME=" + base + "/cache",
                                 "XDG_RUNTIME_DIR=" + base + "/runtime",
                                 "TMPDIR=" + tmp};
    {
        SCOPED_TRACE("with the runtime folder");
        TChildProcess& first = Start(POSTWATCH_INSTANCE_HELPER, {}, env, victim);
        ASSERT_TRUE(WaitFor(first, "READY")) << first.Output();
        SecondStartHandsOver(first, env, victim);
        // The other user's block was replaced by the victim's own.
        struct stat st {};
        ASSERT_EQ(::lstat((base + "/runtime/mspostwatch").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, victim);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        Processes.clear();
    }
    {
        // The name the program once used in the shared temp folder, taken by the other user:
        // the victim keeps one instance, and --quit still reaches it.
        SCOPED_TRACE("without the runtime folder");
        env[4] = "XDG_RUNTIME_DIR=";
        TChildProcess& first = Start(POSTWATCH_INSTANCE_HELPER, {}, env, victim);
        ASSERT_TRUE(WaitFor(first, "READY")) << first.Output();
        EXPECT_EQ(first.Output().find("without the single-instance check"), std::string::npos)
            << first.Output();
        SecondStartHandsOver(first, env, victim);
        const std::string state = base + "/cache/Kestrava/Postwatch/run";
        struct stat st {};
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, victim);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        TChildProcess& quit = Start(POSTWATCH_BINARY, {"--quit"}, env, victim);
        EXPECT_EQ(quit.WaitForExit(10000), std::optional<int>(0)) << quit.Output();
        EXPECT_EQ(first.WaitForExit(10000), std::optional<int>(0)) << first.Output();
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(state + "/mspostwatch")));
        for (const std::string& planted : {tmp + "/mspostwatch-" + v, sharedTmp}) {
            if (planted.empty())
                continue;
            ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << planted;
            EXPECT_EQ(st.st_uid, other) << planted;
            EXPECT_TRUE(QDir(QString::fromStdString(planted)).isEmpty()) << planted;
        }
        Processes.clear();
    }
}

} // namespace
