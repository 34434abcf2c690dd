// Passwords against a real Secret Service: a keyring daemon of the test's own on a private bus
// that starts no services, unlocked with a test password, and a private Dovecot to log in to. Also
// the program on a bus without the service, and with no bus at all.

#include "store/EncDec.h"
#include "store/SecretService.h"
#include "store/ServerCheckRegistry.h"
#include "ui/OptionsDialog.h"

#include "appfixture.h"

#include "support/dovecot.h"
#include "support/process.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using apptest::FormTest;
using apptest::LogMessages;
using testsupport::DovecotServer;
using testsupport::RunProcess;

// Runs the form, and in the last test the separate program, against child processes the suite
// starts itself: two message buses, a keyring on one of them, and a mail server. Suite setup
// starts them once, the buses before the keyring that connects to one, and keeps them in the
// global World that the tests share. Before each test the process is pointed at the keyring's bus
// and the program's entries are cleared. Results are read back through the settings file, the log
// lines and secret-tool. A test that changes a daemon's state has to restore it, because the next
// test uses the same daemon.
extern char** environ;

namespace {

// A process of the test: standard input from a file, its output into a file, killed by its id.
class TDaemon {
public:
    // Env entries "NAME=value" replace inherited ones; "NAME" removes one.
    TDaemon(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
            const std::string& Input, const std::string& Output) {
        // The child's environment is built completely before pointers into it are taken, because a
        // growing vector would move its strings and leave those pointers dangling.
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool dropped = false;
            // The comparison includes the "=", so only the exact name matches. For "HOME=/x" the
            // name is HOME and the first five characters are compared with "HOME=", which leaves
            // an inherited "HOMEPAGE=..." in place. A bare "DISPLAY" has no "=", so find gives
            // npos and the whole entry is the name.
            for (const std::string& x : Env)
                dropped |= entry.compare(0, x.substr(0, x.find('=')).size() + 1,
                                         x.substr(0, x.find('=')) + "=") == 0;
            if (!dropped)
                envs.push_back(entry);
        }
        // Only entries with a value are added; a bare name has done its work by dropping the
        // inherited one.
        for (const std::string& x : Env)
            if (x.find('=') != std::string::npos)
                envs.push_back(x);
        // posix_spawn takes non-const char pointers, hence a copy whose buffers live until the
        // call returns. Both pointer arrays must end in a null pointer.
        std::vector<std::string> argv = Argv;
        std::vector<char*> args, envp;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries out these actions in the order they are added. Standard error is made
        // a copy of descriptor 1, so that has to be open on the file already. O_APPEND lets a
        // restarted daemon add to the log of the one before it.
        posix_spawn_file_actions_addopen(&actions, 0, Input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // There is no PATH search, so the first argument must be a full path. The id is not
        // defined after a failure, so it is set to -1, which Started and Stop take as no process.
        if (posix_spawn(&FPid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Kills at once, so a test that ends early leaves no process behind and does not wait for a
    // polite exit. After an earlier Stop this does nothing.
    ~TDaemon() { Stop(SIGKILL); }
    TDaemon(const TDaemon&) = delete;
    TDaemon& operator=(const TDaemon&) = delete;

    // True from a successful spawn until Stop has collected the process, even if it has exited by
    // itself in between.
    bool Started() const { return FPid > 0; }
    // Sends Signal and waits (at most ten seconds, then kills) for the end; the exit code, or -1
    // when it did not exit by itself.
    int Stop(int Signal = SIGTERM) {
        // The guard matters beyond saving a call: kill with -1 would signal every process the user
        // may signal, and with 0 the test's own process group.
        if (FPid <= 0)
            return -1;
        ::kill(FPid, Signal);
        int status = 0;
        // 1000 rounds of 10 ms make the ten seconds. WNOHANG keeps each waitpid from blocking, so
        // the limit holds.
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                // Once collected, the id may be given to another process, so it is forgotten
                // before the destructor calls Stop again.
                FPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
        return -1;
    }

private:
    pid_t FPid = -1;
};

// The temporary stream is closed at the end of the statement, so a daemon started afterwards reads
// the complete file.
void WriteFile(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary) << Text;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A session bus that starts nothing by itself, in Dir.
std::unique_ptr<TDaemon> StartBus(const std::string& Dir) {
    // The configuration names no service folder, so a call to a name without an owner fails
    // instead of starting something. The policy lets a client own any name, which the keyring
    // needs to claim its own.
    WriteFile(Dir + "/bus.conf",
              "<busconfig><type>session</type><listen>unix:path=" + Dir +
                  "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
    // With --nofork the process started here stays the bus itself, so the id held by TDaemon is
    // the one to stop.
    auto bus = std::make_unique<TDaemon>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + Dir + "/bus.conf",
                                 "--nofork", "--nopidfile"},
        std::vector<std::string>{}, "/dev/null", Dir + "/bus.log");
    // Waits up to 500 times 10 ms, five seconds, for the socket to appear, since a client that
    // connects earlier would fail. The bus is returned even if the wait runs out.
    for (int i = 0; i < 500 && !QFile::exists(QString::fromStdString(Dir + "/bus")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return bus;
}

// Asks the bus itself, not the named service, so the question neither needs nor starts that
// service. gdbus prints the reply as a tuple such as (true,), hence the search for the word.
bool NameHasOwner(const std::string& Address, const std::string& Name) {
    const auto r =
        RunProcess({"/usr/bin/gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                    "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner", Name},
                   {"DBUS_SESSION_BUS_ADDRESS=" + Address}, "", 5000);
    return r.Out.find("true") != std::string::npos;
}

// What the daemons share with every test of the suite.
struct TWorld {
    // Members are destroyed in reverse order, so the folder, declared first, is removed only after
    // the daemons that use it have ended.
    QTemporaryDir Dir;
    std::string Root;
    std::string Address;      // the bus with the keyring
    std::string EmptyAddress; // a bus without it
    std::unique_ptr<TDaemon> Bus, EmptyBus, Keyring;
    std::unique_ptr<DovecotServer> Dovecot;
};
// Global because the suite's setup and teardown are static and the daemons must outlive each
// single test.
std::unique_ptr<TWorld> World;

constexpr const char* User = "three";
constexpr const char* UserPassword = "pw three";

class Keyring : public FormTest {
protected:
    static void SetUpTestSuite() {
        // Before the application object exists; a platform named by the caller is kept.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        World = std::make_unique<TWorld>();
        TWorld& w = *World;
        w.Root = w.Dir.path().toStdString();
        for (const char* sub : {"bus", "empty", "home", "data", "runtime"})
            QDir().mkpath(QString::fromStdString(w.Root + "/" + sub));
        ::chmod((w.Root + "/runtime").c_str(), 0700);
        w.Bus = StartBus(w.Root + "/bus");
        w.EmptyBus = StartBus(w.Root + "/empty");
        w.Address = "unix:path=" + w.Root + "/bus/bus";
        w.EmptyAddress = "unix:path=" + w.Root + "/empty/bus";
        // The daemon takes its whole standard input as the password, so a newline at the end would
        // become part of it. Each start reads this same file, which is how a restarted daemon
        // opens the collection made by the first.
        WriteFile(w.Root + "/unlock", "keyring test password");
        StartKeyring();
        w.Dovecot = std::make_unique<DovecotServer>(
            std::vector<std::pair<std::string, std::string>>{{User, UserPassword}});
        // These three messages are the "3 messages waiting" that the tests expect in the log.
        for (int i = 0; i < 3; ++i)
            w.Dovecot->AddMessage(User, "Subject: " + std::to_string(i) + "\n\nbody\n");
    }
    // The keyring daemon, unlocked with the test password.
    static void StartKeyring() {
        TWorld& w = *World;
        // The old daemon has to be gone first. Assigning the new one directly would start it while
        // the old one still owned the service name on the bus.
        w.Keyring.reset();
        // Home and data folders lie under Root, so the collection is created there, not among the
        // user's own, and is still there after a restart. The bare "DISPLAY" removes the inherited
        // variable.
        w.Keyring = std::make_unique<TDaemon>(
            std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock",
                                     "--components=secrets"},
            std::vector<std::string>{"HOME=" + w.Root + "/home",
                                     "XDG_DATA_HOME=" + w.Root + "/data",
                                     "XDG_RUNTIME_DIR=" + w.Root + "/runtime",
                                     "DBUS_SESSION_BUS_ADDRESS=" + w.Address, "DISPLAY"},
            w.Root + "/unlock", w.Root + "/keyring.log");
        // Gives up quietly after 100 rounds; the assertion in SetUp then fails and shows the
        // daemon's log.
        for (int i = 0; i < 100 && !NameHasOwner(w.Address, "org.freedesktop.secrets"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    static void TearDownTestSuite() {
        if (World) {
            // The server and the keyring end before the buses, so no daemon loses its bus while it
            // runs. Resetting World afterwards removes the folder.
            World->Dovecot.reset();
            World->Keyring.reset();
            World->EmptyBus.reset();
            World->Bus.reset();
        }
        World.reset();
    }
    void SetUp() override {
        FormTest::SetUp();
        // A failed assertion here keeps the test body from running, so the tests can use World
        // without checks of their own.
        ASSERT_TRUE(World && World->Dovecot);
        ASSERT_TRUE(NameHasOwner(World->Address, "org.freedesktop.secrets"))
            << ReadFile(World->Root + "/keyring.log");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", World->Address.c_str(), 1);
        // Each test starts with an empty keyring.
        SecretTool({"clear", "application", "Postwatch"});
    }

    // What secret-tool prints (the attributes come on its standard error).
    std::string SecretTool(const std::vector<std::string>& Args) {
        std::vector<std::string> argv{"/usr/bin/secret-tool"};
        argv.insert(argv.end(), Args.begin(), Args.end());
        const auto r = RunProcess(argv, {"DBUS_SESSION_BUS_ADDRESS=" + World->Address}, "", 10000);
        return Args.front() == "lookup" ? r.Out : r.Out + r.Err;
    }
    std::optional<std::string> FileValue(const std::string& Path = {}) const {
        QSettings file(QString::fromStdString(Path.empty() ? Home.ConfigFile() : Path),
                       QSettings::IniFormat);
        const QVariant v = file.value("Email/Password");
        return v.isValid() ? std::optional(v.toString().toStdString()) : std::nullopt;
    }
    void OlderFile(const std::string& Server, const std::string& Password,
                   const std::string& Path = {}) {
        QSettings file(QString::fromStdString(Path.empty() ? Home.ConfigFile() : Path),
                       QSettings::IniFormat);
        file.setValue("Email/Server", QString::fromStdString(Server));
        file.setValue("Email/User Name", User);
        file.setValue("Email/Password", QString::fromStdString(EncDec::ScramblePassword(Password)));
    }
    // Until the store has done what it was asked; its log lines need the event loop meanwhile.
    static bool Settled(TForm1& Form) {
        return apptest::WaitUntil(
            [&] { return Form.Registry()->Passwords().Flush(std::chrono::milliseconds(0)); },
            std::chrono::milliseconds(30000));
    }
    bool Logged(const std::string& Line) {
        return apptest::WaitUntil([&] {
            const auto lines = LogMessages(*Form);
            return std::find(lines.begin(), lines.end(), Line) != lines.end();
        });
    }
    std::vector<std::string> Check() {
        Form->LogEdit->clear();
        Form->Service()->StartCheck();
        EXPECT_TRUE(WaitChecksDone());
        Form->Service()->Timer()->stop();
        return LogMessages(*Form);
    }
};

// Compared as the complete log of a check, so a missing line, an extra one or another order fails
// the test.
const std::vector<std::string> LoggedIn{"Logging in to 127.0.0.1", "3 messages waiting",
                                        "Logging out", "Disconnected", "Checking terminated"};

TEST_F(Keyring, AnOlderFilesPasswordIsMovedAndTheNextCheckLogsInWithIt) {
    const std::string server = World->Dovecot->HostPort();
    OlderFile(server, UserPassword);
    Create();
    // The move finishes some time after Create returns; its log line is the sign that file and
    // keyring can be compared.
    ASSERT_TRUE(Logged("Password of 127.0.0.1 moved to the keyring")) << LogMessages(*Form).size();
    EXPECT_EQ(FileValue(), std::nullopt);
    // Searches the raw text as well, so the word under another section or key would also be found.
    EXPECT_EQ(ReadFile(Home.ConfigFile()).find("Password"), std::string::npos);
    EXPECT_EQ(SecretTool({"lookup", "application", "Postwatch", "server", server, "user", User}),
              UserPassword);
    // Looks the item up by mailbox instead of server and user, then checks label, schema and
    // attributes. The label holds the host alone, while the server attribute holds the whole
    // HostPort value.
    const std::string found =
        SecretTool({"search", "--all", "application", "Postwatch", "mailbox", "Email"});
    EXPECT_NE(found.find("label = Postwatch: 127.0.0.1"), std::string::npos) << found;
    for (const std::string& line : std::vector<std::string>{
             "schema = com.kestrava.Postwatch.Password", "attribute.application = Postwatch",
             "attribute.mailbox = Email", "attribute.server = " + server,
             "attribute.user = " + std::string(User)})
        EXPECT_NE(found.find(line), std::string::npos) << line << "\n" << found;
    EXPECT_EQ(Check(), LoggedIn);

    // The next start finds nothing to move and says nothing about it.
    Form.reset();
    // The file no longer holds a password, so this form can log in only with what the keyring
    // returns.
    Create();
    EXPECT_EQ(Check(), LoggedIn);
}

// A mailbox's password and its provider's refresh token are items of their own, each read back
// as itself; neither reaches the settings file.
TEST_F(Keyring, TheRefreshTokenIsAnItemBesideThePassword) {
    const std::string server = World->Dovecot->HostPort();
    const std::string token = "1//" + std::string(300, 't') + "-refresh";
    Create();
    TServerRegistry& store = *Form->Registry();
    store.SetServer(server);
    store.SetUserName(User);
    store.SetPassword(UserPassword);
    store.SetMailboxRefreshToken(0, token);
    ASSERT_TRUE(Settled(*Form));
    EXPECT_EQ(store.Password(), UserPassword);
    EXPECT_EQ(store.MailboxRefreshToken(0), token);
    const std::string found =
        SecretTool({"search", "--all", "application", "Postwatch", "mailbox", "Email"});
    for (const std::string& line : std::vector<std::string>{
             "label = Postwatch: 127.0.0.1\n", "label = Postwatch: 127.0.0.1 (sign-in)\n",
             "schema = com.kestrava.Postwatch.Password",
             "schema = com.kestrava.Postwatch.RefreshToken", "secret = " + token})
        EXPECT_NE(found.find(line), std::string::npos) << line << "\n" << found;
    const std::string file = ReadFile(Home.ConfigFile());
    EXPECT_EQ(file.find("Password"), std::string::npos) << file;
    EXPECT_EQ(file.find("Refresh"), std::string::npos) << file;
    EXPECT_EQ(file.find(token), std::string::npos) << file;

    // Cleared, the token goes and the password stays.
    store.SetMailboxRefreshToken(0, "");
    ASSERT_TRUE(Settled(*Form));
    EXPECT_EQ(store.MailboxRefreshToken(0), "");
    EXPECT_EQ(store.Password(), UserPassword);
}

TEST_F(Keyring, APasswordTypedInOptionsGoesOnlyToTheKeyring) {
    const std::string server = World->Dovecot->HostPort();
    TForm1& f = Create();
    // Runs the Options action with Action on the dialog once it shows; never hangs.
    auto runOptions = [&](const std::function<void(TOptionsDlg&)>& Action) {
        // The timer goes on ticking while the dialog is open; this flag makes Action run once.
        bool shown = false;
        QElapsedTimer clock;
        clock.start();
        QTimer poll;
        poll.setInterval(10);
        // OptionsActionExecute does not return until its dialog closes, so the dialog has to be
        // worked from a timer inside its event loop. After 15 seconds whatever modal window is in
        // front gets closed, which lets the call return.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<TOptionsDlg*>(QApplication::activeModalWidget());
            if (dialog && !shown) {
                shown = true;
                Action(*dialog);
            } else if (clock.elapsed() > 15000 && QApplication::activeModalWidget()) {
                QApplication::activeModalWidget()->close();
            }
        });
        poll.start();
        f.Guard([&] { f.OptionsActionExecute(&f); });
        return shown;
    };
    ASSERT_TRUE(runOptions([&](TOptionsDlg& d) {
        d.ServerEdit->setText(QString::fromStdString(server));
        d.UserNameEdit->setText(User);
        // Typed key by key because QLineEdit emits textEdited for typing but not for setText.
        QTest::keyClicks(d.PasswordEdit, UserPassword);
        d.OKBtn->click();
    }));
    ASSERT_TRUE(Settled(f));
    EXPECT_EQ(FileValue(), std::nullopt);
    EXPECT_EQ(ReadFile(Home.ConfigFile()).find("Password"), std::string::npos);
    EXPECT_EQ(SecretTool({"lookup", "application", "Postwatch", "server", server, "user", User}),
              UserPassword);
    EXPECT_EQ(Check(), LoggedIn);

    // Reopened, the dialog shows it once the keyring has answered; OK leaves it where it is.
    QString seen;
    ASSERT_TRUE(runOptions([&](TOptionsDlg& d) {
        // The password arrives after the dialog is shown, so reading the field at once could find
        // it empty. Should the wait run out, seen differs from the password and the comparison
        // below fails.
        apptest::WaitUntil([&] { return d.PasswordLoaded; });
        seen = d.PasswordEdit->text();
        d.OKBtn->click();
    }));
    EXPECT_EQ(seen, UserPassword);
    ASSERT_TRUE(Settled(f));
    EXPECT_EQ(FileValue(), std::nullopt);
    EXPECT_TRUE(Boxes.Texts.empty());
}

TEST_F(Keyring, ALockedCollectionKeepsTheNewPasswordInTheFile) {
    const std::string server = World->Dovecot->HostPort();
    // Locks the collection over the bus while the daemon keeps running and keeps its name. The
    // service therefore answers but cannot take a new secret without a prompt, unlike the cases of
    // the last test, where nothing answers.
    const auto locked =
        RunProcess({"/usr/bin/gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o",
                    "/org/freedesktop/secrets", "-m", "org.freedesktop.Secret.Service.Lock",
                    "[objectpath '/org/freedesktop/secrets/collection/login']"},
                   {"DBUS_SESSION_BUS_ADDRESS=" + World->Address}, "", 10000);
    ASSERT_EQ(locked.ExitCode, 0) << locked.Err;
    TForm1& f = Create();
    f.Registry()->SetServer(server);
    f.Registry()->SetUserName(User);
    f.Registry()->SetPassword(UserPassword);
    ASSERT_TRUE(Settled(f));
    const std::optional<std::string> stored = FileValue();
    // Fatal, because the next line dereferences the value.
    ASSERT_TRUE(stored);
    EXPECT_EQ(EncDec::UnscramblePassword(*stored), UserPassword);
    EXPECT_EQ(ReadFile(Home.ConfigFile()).find(UserPassword), std::string::npos);
    int kept = 0;
    // rfind with position 0 tests for a prefix, since the reason after the colon is left open. The
    // sum must be exactly 1: the notice is given, and not repeated.
    for (const std::string& line : LogMessages(f))
        kept += line.rfind("Password of 127.0.0.1 is kept in the settings file: ", 0) == 0;
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(Check(), LoggedIn);
    // Unlocking needs a prompt; a new daemon with the test password unlocks it for the rest.
    Form.reset();
    // The form goes first, so it is not connected to the daemon being replaced.
    StartKeyring();
}

// ---------------------------------------------------------------------------------------------
// The store on buses where no keyring answers.

// A settings store on the real Secret Service back-end of the bus named now, collecting its lines.
struct TStoreOnBus {
    explicit TStoreOnBus(std::chrono::milliseconds CallBound = std::chrono::seconds(20))
        : Registry(std::make_unique<TSecretServiceKeyring>(CallBound)) {
        Registry.Passwords().SetLog([this](const std::string& Text) {
            std::lock_guard<std::mutex> guard(Lock);
            Lines.push_back(Text);
        });
    }
    std::vector<std::string> Logged() {
        std::lock_guard<std::mutex> guard(Lock);
        return Lines;
    }
    TServerRegistry Registry;
    std::mutex Lock;
    std::vector<std::string> Lines;
};

// Each body runs in a process of its own: the bus connection the library shares stays on the
// first bus a process used, and these use buses of their own. That process runs the test from its
// start again; the bus the first one started is handed to it, so it starts none of its own.
constexpr const char* GivenBus = "POSTWATCH_TEST_GIVEN_BUS";

// The folder of the test's bus: Start makes it in Dir unless the test runs in the fresh process.
std::string TestBus(const QTemporaryDir& Dir, std::unique_ptr<TDaemon>& Bus,
                    const std::function<std::unique_ptr<TDaemon>(const std::string&)>& Start) {
    if (const char* given = std::getenv(GivenBus))
        return given;
    std::string dir = Dir.path().toStdString();
    Bus = Start(dir);
    ::setenv(GivenBus, dir.c_str(), 1);
    return dir;
}

void InFreshProcess(const std::function<void()>& Body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv(GivenBus);
}

// A first use as the dialog does it: one line, where the password is kept and why.
TEST(KeyringAbsent, OnABusWithoutTheServiceAMailboxGetsOneLine) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    apptest::EnsureApplication();
    apptest::PrivateHome home;
    QTemporaryDir temp;
    std::unique_ptr<TDaemon> bus;
    const std::string dir = TestBus(temp, bus, &StartBus);
    InFreshProcess([&] {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
        TStoreOnBus store;
        TServerRegistry& r = store.Registry;
        r.ReadMailbox(0, false);
        r.SetServer("127.0.0.1:110");
        r.SetUserName(User);
        r.SetPassword(UserPassword);
        r.Passwords().MoveToKeyring(r.MailboxId());
        ASSERT_TRUE(r.Passwords().Flush(std::chrono::seconds(10)));
        EXPECT_EQ(r.Password(), UserPassword);
        EXPECT_EQ(store.Logged(), std::vector<std::string>{"Password of 127.0.0.1 is kept in the "
                                                           "settings file: no Secret Service on "
                                                           "the session bus"});
    });
}

// A service the bus starts on demand that never comes up: one read waits for it, and neither
// while the keyring's call waits nor after its time-out does a read wait again.
TEST(KeyringAbsent, AServiceThatNeverComesUpHoldsUpOneReadARun) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    apptest::EnsureApplication();
    apptest::PrivateHome home;
    QTemporaryDir temp;
    std::unique_ptr<TDaemon> bus;
    const std::string dir = TestBus(temp, bus, [](const std::string& Dir) {
        QDir().mkpath(QString::fromStdString(Dir + "/services"));
        WriteFile(Dir + "/services/secrets.service",
                  "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 20\n");
        WriteFile(Dir + "/bus.conf",
                  "<busconfig><type>session</type><listen>unix:path=" + Dir +
                      "/bus</listen><auth>EXTERNAL</auth><servicedir>" + Dir +
                      "/services</servicedir><policy context=\"default\">"
                      "<allow send_destination=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
        auto daemon = std::make_unique<TDaemon>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + Dir + "/bus.conf",
                                     "--nofork", "--nopidfile"},
            std::vector<std::string>{}, "/dev/null", Dir + "/bus.log");
        apptest::WaitUntil([&] { return QFile::exists(QString::fromStdString(Dir + "/bus")); });
        return daemon;
    });
    ASSERT_TRUE(QFile::exists(QString::fromStdString(dir + "/bus")));
    {
        QSettings file(QString::fromStdString(home.ConfigFile()), QSettings::IniFormat);
        file.setValue("Email/Server", "127.0.0.1:110");
        file.setValue("Email/User Name", User);
    }
    InFreshProcess([&] {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
        TStoreOnBus store(std::chrono::milliseconds(500));
        TPasswordStore& passwords = store.Registry.Passwords();
        passwords.ReadBound = std::chrono::milliseconds(200);
        EXPECT_EQ(store.Registry.Password(), "");
        passwords.ReadBound = std::chrono::hours(1);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "while the first lookup waits" : "after the keyring's time-out");
            EXPECT_EQ(store.Registry.Password(), "");
            // A read that waited would come back only once the store had nothing left to do.
            EXPECT_FALSE(passwords.Flush(std::chrono::milliseconds(0)));
            // The keyring's own bound holds also while the bus waits for the service to start.
            ASSERT_TRUE(passwords.Flush(std::chrono::seconds(10)));
        }
        EXPECT_EQ(store.Logged(),
                  std::vector<std::string>{
                      "The keyring did not answer in time; the check goes on without it"});
    });
}

// ---------------------------------------------------------------------------------------------
// The program itself where no keyring answers.

TEST_F(Keyring, WithoutTheServiceTheProgramChecksWithTheScrambledValue) {
    const std::string server = World->Dovecot->HostPort();
    struct Case {
        const char* Name;
        std::string Bus; // empty: no bus named at all
    };
    // Three ways to have no keyring: the variable unset, an address that leads to no bus, and a
    // working bus on which nobody owns the service name.
    const Case cases[] = {{"no bus", ""},
                          {"disabled", "disabled:"},
                          {"bus without the service", World->EmptyAddress}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new home for each case, so none sees the settings or log of the one before.
        apptest::PrivateHome home;
        OlderFile(server, UserPassword, home.ConfigFile());
        {
            // The inner scope destroys the QSettings, which writes the file before the program
            // reads it. AutoStart makes the check begin without a user, and the log file is how
            // this process learns of it.
            QSettings file(QString::fromStdString(home.ConfigFile()), QSettings::IniFormat);
            file.setValue("Options/AutoStart", "1");
            file.setValue("Options/Log to file", "1");
        }
        const std::optional<std::string> before = FileValue(home.ConfigFile());
        ASSERT_TRUE(before);
        // The bare name removes the variable, which is not the same as setting it to an empty
        // address.
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen",
                                     c.Bus.empty() ? std::string("DBUS_SESSION_BUS_ADDRESS")
                                                   : "DBUS_SESSION_BUS_ADDRESS=" + c.Bus,
                                     "DISPLAY"};
        for (const char* name :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"})
            env.push_back(std::string(name) + "=" + qgetenv(name).toStdString());
        // If an assertion below ends the test early, the destructor kills the program.
        TDaemon program({POSTWATCH_INSTANCE_HELPER}, env, "/dev/null", home.Root + "/out.log");
        ASSERT_TRUE(program.Started());
        std::string log;
        const bool done = apptest::WaitUntil(
            [&] {
                // Each round reads the files again from the start, so the text is cleared to keep
                // lines from piling up.
                log.clear();
                QDirIterator it(QString::fromStdString(home.LogFolder()), {"*.txt"});
                while (it.hasNext())
                    log += ReadFile(it.next().toStdString());
                return log.find("Checking terminated") != std::string::npos;
            },
            std::chrono::milliseconds(20000));
        // The end of the session ends it as Exit does (and a sanitizer build reports leaks here).
        EXPECT_EQ(program.Stop(), 0) << ReadFile(home.Root + "/out.log");
        // Checked only after Stop, so a timeout does not leave the program running and its output
        // is complete in the message.
        ASSERT_TRUE(done) << log << ReadFile(home.Root + "/out.log");
        EXPECT_NE(log.find("3 messages waiting"), std::string::npos) << log;
        EXPECT_NE(log.find("Password of 127.0.0.1 is kept in the settings file: "),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find(UserPassword), std::string::npos);
        // The scrambled value must be the very one from before the run, neither removed nor
        // written anew.
        EXPECT_EQ(FileValue(home.ConfigFile()), before);
        // No bus of its own was started for it.
        EXPECT_FALSE(QDir(QString::fromStdString(home.Root + "/home/.dbus")).exists());
        EXPECT_FALSE(QFile::exists(QString::fromStdString(home.Root + "/runtime/bus")));
    }
}

} // namespace
