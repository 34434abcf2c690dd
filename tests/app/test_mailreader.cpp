/*
 * Checks how the command of the desktop's default mail reader is found, and what the window does
 * when asked to open a reader. The first group of tests writes association lists and desktop
 * entries into private folders and compares the command that DefaultMailReaderCommand returns. The
 * second goes through the main window: a script records its arguments to show that it was started,
 * and recorded message boxes and log lines show failures. Both point the XDG variables at folders
 * of their own before any lookup, so the reader of the machine running the tests has no influence.
 */
#include "appfixture.h"
#include "desktop/MailReader.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <sys/stat.h>

using apptest::BoxRecorder;
using apptest::FormTest;
using apptest::LogMessages;
using apptest::PrivateHome;
using apptest::WaitUntil;

namespace {

// Creates missing parent folders first, so a test can name any path below its private home.
void Write(const QString& Path, const std::string& Text) {
    QDir().mkpath(QFileInfo(Path).path());
    QFile f(Path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(Text.data(), static_cast<qint64>(Text.size()));
}

// More takes complete lines, each with its line break, such as "Hidden=true\n"; they go before
// Exec.
std::string Entry(const std::string& Exec, const std::string& More = "") {
    return "[Desktop Entry]\nType=Application\nName=Reader\n" + More + "Exec=" + Exec + "\n";
}

// Private configuration and data folders, with no system folder in reach.
class DefaultReader : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_DIRS", (Home.Dir.path() + "/etc-xdg").toLocal8Bit().constData(), 1);
        ::setenv("XDG_DATA_DIRS", (Home.Dir.path() + "/usr-share").toLocal8Bit().constData(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    // Environment variables belong to the whole process, so they would otherwise reach later
    // tests.
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_DIRS");
        ::unsetenv("XDG_DATA_DIRS");
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    QString Config() const { return Home.Dir.path() + "/config"; }
    QString Apps() const { return Home.Dir.path() + "/data/applications"; }
    QString SystemApps() const { return Home.Dir.path() + "/usr-share/applications"; }

    PrivateHome Home;
};

TEST_F(DefaultReader, TheAssociationsAreReadAsTheDesktopsReadThem) {
    EXPECT_EQ(DefaultMailReaderCommand(), std::nullopt);

    // The first named entry that exists wins; a hidden one is passed over.
    Write(Config() + "/mimeapps.list",
          "[Added Associations]\nx-scheme-handler/mailto=added.desktop;\n"
          "[Default Applications]\nx-scheme-handler/mailto=gone.desktop;hidden.desktop;"
          "mail.desktop;\n");
    // This entry exists and could be used, so a lookup that preferred added associations to
    // defaults would return "added".
    Write(Apps() + "/added.desktop", Entry("added"));
    Write(Apps() + "/hidden.desktop", Entry("hidden", "Hidden=true\n"));
    // The file holds "\s", which a desktop entry reads as a space. "%u" stays in the command, to
    // be dealt with at the start.
    Write(SystemApps() + "/mail.desktop", Entry("my\\sreader --mail %u"));
    EXPECT_EQ(DefaultMailReaderCommand(), std::optional<std::string>("my reader --mail %u"));

    // The current desktop's own file comes first.
    ::setenv("XDG_CURRENT_DESKTOP", "Foo:XFCE", 1);
    // The variable lists two desktops. No file exists for Foo, so the second one's is used, its
    // name in lower case.
    Write(Config() + "/xfce-mimeapps.list",
          "[Default Applications]\nx-scheme-handler/mailto=vendor-reader.desktop\n");
    // "vendor-reader.desktop" may live in a folder named after its vendor.
    Write(SystemApps() + "/vendor/reader.desktop", Entry("vendor-reader"));
    EXPECT_EQ(DefaultMailReaderCommand(), std::optional<std::string>("vendor-reader"));

    // A name that would reach outside the application folders is no entry.
    Write(Config() + "/xfce-mimeapps.list",
          "[Default Applications]\nx-scheme-handler/mailto=../../evil.desktop;sub/x.desktop\n");
    // Placed exactly where "../../evil.desktop" leads from an applications folder, so it is the
    // name that is refused, not a missing file.
    Write(Home.Dir.path() + "/evil.desktop", Entry("evil"));
    EXPECT_EQ(DefaultMailReaderCommand(), std::optional<std::string>("my reader --mail %u"));

    // Without one in the configuration, the application folders' files count.
    QFile::remove(Config() + "/mimeapps.list");
    QFile::remove(Config() + "/xfce-mimeapps.list");
    // The entries themselves are still there, but no list names one, and an installed reader alone
    // is not a default.
    EXPECT_EQ(DefaultMailReaderCommand(), std::nullopt);
    Write(SystemApps() + "/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/mailto=mail.desktop\n");
    EXPECT_EQ(DefaultMailReaderCommand(), std::optional<std::string>("my reader --mail %u"));
}

class OpenMailReaderTest : public FormTest {
protected:
    void SetUp() override {
        // The base class goes first; the folders set afterwards lie in its home.
        FormTest::SetUp();
        ::setenv("XDG_CONFIG_DIRS", (Home.Dir.path() + "/etc-xdg").toLocal8Bit().constData(), 1);
        ::setenv("XDG_DATA_DIRS", (Home.Dir.path() + "/usr-share").toLocal8Bit().constData(), 1);
        Settings().SetServer("127.0.0.1:9");
    }
    void TearDown() override {
        FormTest::TearDown();
        ::unsetenv("XDG_CONFIG_DIRS");
        ::unsetenv("XDG_DATA_DIRS");
    }
    BoxRecorder Boxes;
};

TEST_F(OpenMailReaderTest, WithoutACommandTheDesktopsReaderStarts) {
    TForm1& f = Create();
    const std::string mark = Home.Root + "/started";
    const std::string script = Home.Root + "/reader.sh";
    // Writes each argument on a line of its own, so the mark shows how many arrived as well as
    // their text.
    Write(QString::fromStdString(script), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + mark + "\"\n");
    ::chmod(script.c_str(), 0700);
    Write(QString::fromStdString(Home.Root + "/config/mimeapps.list"),
          "[Default Applications]\nx-scheme-handler/mailto=reader.desktop\n");
    Write(QString::fromStdString(Home.Root + "/data/applications/reader.desktop"),
          Entry(script + " --inbox %u"));

    f.OpenMailReaderAction->trigger();
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(QString::fromStdString(mark)); }));
    // The shell creates the mark before printf fills it, so its existence is not enough. No
    // address is passed, and "%u" must vanish rather than arrive as text or as an empty argument.
    ASSERT_TRUE(WaitUntil([&] {
        QFile file(QString::fromStdString(mark));
        return file.open(QIODevice::ReadOnly) && file.readAll() == "--inbox\n";
    }));
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(Boxes.Texts.empty());
}

TEST_F(OpenMailReaderTest, ACommandThatCannotStartIsShownOnceAndLoggedEachTime) {
    Settings().SetMailReaderCommand(Home.Root + "/no-such-reader");
    TForm1& f = Create();
    f.OpenMailReader();
    f.OpenMailReader();
    // Two attempts with the same command give one box. ASSERT, because the next line reads the
    // first text.
    ASSERT_EQ(Boxes.Texts.size(), 1u);
    EXPECT_NE(Boxes.Texts[0].find("The mail reader cannot be started"), std::string::npos)
        << Boxes.Texts[0];
    std::size_t logged = 0;
    // The comparison counts as 0 or 1, so the sum is the number of matching lines.
    for (const std::string& line : LogMessages(f))
        logged += line.find("The mail reader cannot be started") != std::string::npos;
    EXPECT_EQ(logged, 2u);
    // Another command that fails is shown again.
    Settings().SetMailReaderCommand(Home.Root + "/another");
    f.OpenMailReader();
    EXPECT_EQ(Boxes.Texts.size(), 2u);
}

TEST_F(OpenMailReaderTest, WithNoReaderAtAllTheWindowShows) {
    TForm1& f = Create();
    f.OpenMailReader();
    // With neither a command nor an association, showing the window is the fallback.
    EXPECT_TRUE(f.isVisible());
    f.hide();
}

} // namespace
