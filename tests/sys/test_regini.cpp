/*
 * Checks TmsRegIniFile against real files: a registry-style key path becomes a .conf file below
 * the user's config folder, and values are stored there as text and converted on reading. The
 * fixture points the config folder at a fresh temporary directory before each test body runs, so
 * no test sees another's settings. Some tests go through the class alone, others put raw text
 * beneath it with WriteRaw, and then values, file mode and exceptions are compared. Order matters,
 * because building the ini object creates the folder and file, while WriteRaw needs the folder to
 * be there.
 */
#include "sys/msregini.h"

#include "core/msexcept.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

using ms::TmsRegIniFile;

namespace {

class RegIniTest : public ::testing::Test {
protected:
    // Both variables must be set before a test builds its ini object, or the path would be worked
    // out from the real user's home.
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        qputenv("XDG_CONFIG_HOME", FDir.path().toLocal8Bit());
        qputenv("HOME", FDir.path().toLocal8Bit());
    }
    QString ConfFile() const { return FDir.path() + "/Kestrava/Test.conf"; }
    void WriteRaw(const QByteArray& Content) {
        QFile f(ConfFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(Content);
    }
    // Gives -1 when stat fails, so a missing file can't be mistaken for one with the expected
    // mode.
    static int Mode(const QString& Path) {
        struct stat st {};
        return ::stat(Path.toLocal8Bit().constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    }
    QTemporaryDir FDir;
};

TEST_F(RegIniTest, KeyPathNamesTheUsersConfigFileCreatedPrivate) {
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    EXPECT_EQ(ini.Path(), ConfFile());
    EXPECT_TRUE(QFile::exists(ConfFile()));
    EXPECT_EQ(Mode(ConfFile()), 0600);
    EXPECT_EQ(ini.ReadString("Email", "Server", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("Options", "Tick Count", 10), 10);
    EXPECT_TRUE(ini.ReadBool("Options", "Show", true));
    EXPECT_FALSE(ini.ReadBool("Options", "Show", false));
}

TEST_F(RegIniTest, ExistingFileWithLooseModeIsMadePrivate) {
    // No ini object exists yet to create the folder, and WriteRaw can't open a file in a missing
    // one.
    QDir().mkpath(FDir.path() + "/Kestrava");
    WriteRaw("[Email]\nServer=x\n");
    ::chmod(ConfFile().toLocal8Bit().constData(), 0644);
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    EXPECT_EQ(Mode(ConfFile()), 0600);
    EXPECT_EQ(ini.ReadString("Email", "Server", ""), "x");
}

TEST_F(RegIniTest, KeyPathsThatNameNoFileOfOursAreRefused) {
    // In order: no folder or file name, a folder but no file name, a step upwards in the folder
    // part, one in the file part, and a slash that would add a path level.
    for (const char* key : {"\\Software", "\\Software\\Kestrava", "\\Software\\..\\x",
                            "\\Software\\Kestrava\\..", "\\Software\\a/b\\c"})
        EXPECT_THROW(TmsRegIniFile ini(key), ms::Exception) << key;
}

TEST_F(RegIniTest, NumbersAndBooleansAreTextWithStandardConversion) {
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    struct Case {
        const char* Stored;
        std::int32_t Integer; // read with default 10
        bool Bool;            // read with default false
    };
    // Text that isn't a number gives the default, and so does a leading blank or a value too big
    // for 32 bits. "$1F" is hexadecimal, 1 * 16 + 15 = 31. As a boolean, a number other than 0 is
    // true, "-1" included.
    const Case cases[] = {
        {"letters", 10, false}, {"0", 0, false}, {"2", 2, true},    {"-1", -1, true},
        {"$1F", 31, true},      {"", 10, false}, {" 5", 10, false}, {"99999999999", 10, false},
    };
    for (const Case& c : cases) {
        ini.WriteString("Options", "Value", c.Stored);
        EXPECT_EQ(ini.ReadInteger("Options", "Value", 10), c.Integer) << c.Stored;
        EXPECT_EQ(ini.ReadBool("Options", "Value", false), c.Bool) << c.Stored;
    }
    ini.WriteInteger("Options", "Tick Count", -42);
    EXPECT_EQ(ini.ReadString("Options", "Tick Count", ""), "-42");
    ini.WriteBool("Options", "AutoStart", true);
    EXPECT_EQ(ini.ReadString("Options", "AutoStart", ""), "1");
    ini.WriteBool("Options", "AutoStart", false);
    EXPECT_EQ(ini.ReadString("Options", "AutoStart", ""), "0");
}

TEST_F(RegIniTest, StringsRoundTripWhateverTheyHold) {
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    for (const std::string value : {"a, b", "\"quoted\"", "semi;colon", "x=y", "  padded  ",
                                    "back\\slash", "#hash", "", "p+/=Q"}) {
        // The key holds a blank as well, so key and value both have to survive the file's
        // escaping. Reading with "dflt" shows that a stored empty string comes back empty and
        // isn't taken for a missing entry.
        ini.WriteString("Email", "User Name", value);
        EXPECT_EQ(ini.ReadString("Email", "User Name", "dflt"), value);
    }
    EXPECT_EQ(Mode(ConfFile()), 0600);
}

TEST_F(RegIniTest, AValueThatIsNotAPlainStringRaisesInsteadOfDefault) {
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    // In the raw file the blank in the key is written %20, and the unquoted comma turns the value
    // into a list of two.
    WriteRaw("[Options]\nTick%20Count=1, 2\n");
    try {
        ini.ReadInteger("Options", "Tick Count", 10);
        // FAIL returns from the test, so a read that quietly gave the default 10 would be reported
        // here.
        FAIL() << "no error";
    } catch (const ms::Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid data type for 'Tick Count'");
    }
}

TEST_F(RegIniTest, WholeSectionsAreReadAndReplacedInOneWrite) {
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    WriteRaw("[A]\nx=1\ny=two words\n\n[B]\nz=3\n\n[C]\nkeep=yes\n");
    EXPECT_TRUE(ini.SectionExists("B"));
    EXPECT_FALSE(ini.SectionExists("D"));
    EXPECT_EQ(ini.ReadSection("A"), (TmsRegIniFile::TSection{{"x", "1"}, {"y", "two words"}}));
    // A missing section reads as empty without an exception, so only SectionExists tells it from
    // one that has no entries.
    EXPECT_TRUE(ini.ReadSection("D").empty());
    // A takes B's entries (its own go), B is removed, C is left alone.
    ini.RewriteSections({{"A", ini.ReadSection("B")}, {"B", std::nullopt}});
    EXPECT_EQ(ini.ReadSection("A"), (TmsRegIniFile::TSection{{"z", "3"}}));
    EXPECT_FALSE(ini.SectionExists("B"));
    EXPECT_EQ(ini.ReadString("C", "keep", ""), "yes");
    EXPECT_EQ(Mode(ConfFile()), 0600);
    WriteRaw("[A]\nlist=1, 2\n");
    EXPECT_THROW(ini.ReadSection("A"), ms::Exception);
}

TEST_F(RegIniTest, EveryReadSeesTheFileAsItIsNow) {
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    // This read comes before the edit on purpose: an object that kept what it read first would
    // still answer with the empty default below.
    EXPECT_EQ(ini.ReadString("Email", "Server", ""), "");
    WriteRaw("[Email]\nServer=edited.example\n");
    EXPECT_EQ(ini.ReadString("Email", "Server", ""), "edited.example");
}

TEST_F(RegIniTest, UnwritableFileRaisesOnWrite) {
    // Permission bits don't hold root back, so the write would succeed and the test would fail for
    // no reason.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes anywhere";
    // Must be built before the modes are tightened, since it creates the file. The folder loses
    // its write bit too, so that putting a new file in place of the old one fails like writing
    // into it.
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    ::chmod((FDir.path() + "/Kestrava").toLocal8Bit().constData(), 0500);
    ::chmod(ConfFile().toLocal8Bit().constData(), 0400);
    // The folder gets its write bit back afterwards, otherwise the temporary directory couldn't be
    // deleted.
    EXPECT_THROW(ini.WriteString("Email", "Server", "x"), ms::Exception);
    ::chmod((FDir.path() + "/Kestrava").toLocal8Bit().constData(), 0700);
}

TEST_F(RegIniTest, ConcurrentWritersAndReadersNeverSeeATornFile) {
    TmsRegIniFile ini("\\Software\\Kestrava\\Test");
    // This entry isn't changed again, so a thread that reads anything else has seen a partly
    // written file.
    ini.WriteString("Email", "Server", "stable.example");
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string key = "Key" + std::to_string(t);
                // Each thread has a key of its own, so it must read back exactly what it wrote
                // even while others rewrite the same file.
                ini.WriteInteger("Options", key, i);
                if (ini.ReadInteger("Options", key, -1) != i)
                    ++bad;
                if (ini.ReadString("Email", "Server", "") != "stable.example")
                    ++bad;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    // The last i is 39. A writer that saved an outdated copy of the section would have set another
    // thread's key back.
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(ini.ReadInteger("Options", "Key" + std::to_string(t), -1), 39);
}

} // namespace
