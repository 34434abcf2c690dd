// The new-mail notifier on a private session bus with a recording notification service.
//
// A real bus connection runs Qt's own D-Bus thread, which is not built with the thread sanitizer:
// as in the end-to-end tests, what that library does is ignored, the program's code still checked.
#include "NewMailNotifier.h"

#include "appfixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>

#if defined(__SANITIZE_THREAD__)
// The sanitizer runtime looks this function up by its exact name at start-up, hence the C linkage.
// The returned text holds one rule per line, so each entry has to end with its own newline.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6DBus.so\n"
           "called_from_lib:libdbus-1.so\n"
           "called_from_lib:libglib-2.0.so\n";
}
#endif

using namespace apptest;

namespace {

using Lines = std::vector<std::string>;

// A file that is not there yet gives empty text instead of an error, so the log can be polled
// before the service has written to it.
std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is complete on disk
// before the bus daemon is started to read it.
void WriteAll(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary) << Text;
}

// A helper process that goes when the test process goes, however it ends.
void DiesWithTheTest(QProcess& Process) {
    // The modifier runs in the child between fork and exec, and the setting survives the exec. It
    // must therefore be installed before start() is called. Linux sends the signal when the parent
    // thread that started the child ends.
    Process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The notifier on a private session bus, with a recording notification service.

namespace {

// A bus of its own that starts no services, optionally with the test double of the notification
// service on it. Everything it starts is stopped with it.
class PrivateNotificationBus {
public:
    // Any early return before the connection is made leaves FBus null, which Ready() reports as
    // false. Tests must therefore assert Ready() before they call Bus(), which dereferences the
    // pointer.
    explicit PrivateNotificationBus(bool WithService, const char* Capabilities = "body actions") {
        const QString dir = FDir.path();
        FAddress = "unix:path=" + dir + "/bus";
        // The configuration names no service directory, so a call to a name nobody owns is
        // answered with an error and starts nothing. The test without a service depends on that.
        WriteAll((dir + "/bus.conf").toStdString(),
                 "<busconfig><type>session</type><listen>" + FAddress.toStdString() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                     "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>");
        DiesWithTheTest(FDaemon);
        FDaemon.start("dbus-daemon",
                      {"--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"});
        // A started process may not be listening yet. The socket file is the sign that it is, and
        // connecting before it exists would fail.
        if (!FDaemon.waitForStarted(5000) ||
            !WaitUntil([&] { return QFileInfo::exists(dir + "/bus"); }))
            return;
        // Qt keeps its connections in one table for the whole process and returns the existing one
        // for a known name. Adding the temporary directory's unique path gives each bus a
        // connection of its own.
        FBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(FAddress, "newmail-test-" + dir));
        if (!WithService)
            return;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The mock picks its bus from this variable. Left as inherited, it would put itself on the
        // user's own session bus.
        env.insert("DBUS_SESSION_BUS_ADDRESS", FAddress);
        FMock.setProcessEnvironment(env);
        DiesWithTheTest(FMock);
        // The log named after -l is the one Calls() reads. Capabilities is pasted into a JSON
        // string, as in {"capabilities":"body actions"}, so it must contain no quotes or
        // backslashes.
        FMock.start("/usr/bin/python3", {"-m", "dbusmock", "--session", "--template",
                                         "notification_daemon", "-l", dir + "/notify.log", "-p",
                                         QString("{\"capabilities\":\"%1\"}").arg(Capabilities)});
        FMock.waitForStarted(5000);
        // Python needs time to load and claim the service name, so a running process is not
        // enough. The outcome is not kept: Ready() speaks for the connection alone.
        WaitUntil([&] {
            return FBus->interface()->isServiceRegistered(TNewMailNotifier::Service).value();
        });
    }
    // The connection is dropped first, then the mock, then the daemon it depends on. Waiting after
    // each kill reaps the process before the members go. FDir is declared first and so is
    // destroyed last, after everything using its files.
    ~PrivateNotificationBus() {
        if (FBus)
            QDBusConnection::disconnectFromBus(FBus->name());
        for (QProcess* p : {&FMock, &FDaemon}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
    bool Ready() const { return FBus && FBus->isConnected(); }
    QDBusConnection& Bus() { return *FBus; }
    // What the service was asked, one call per line.
    std::string Calls() const { return ReadAll((FDir.path() + "/notify.log").toStdString()); }
    // The user clicks the notification Id.
    void Click(std::uint32_t Id) {
        // The mock sends the signal on request: interface, signal name, signature and arguments.
        // The call returns once the mock has answered, but the notifier sees the signal only
        // through the event loop, so callers still have to wait for its effect.
        QDBusMessage emitCall =
            QDBusMessage::createMethodCall(TNewMailNotifier::Service, TNewMailNotifier::Path,
                                           "org.freedesktop.DBus.Mock", "EmitSignal");
        // The signature "us" means an unsigned 32-bit id followed by a string, and the variants
        // must hold exactly those types, hence the cast to uint.
        emitCall << TNewMailNotifier::Interface << "ActionInvoked"
                 << "us"
                 << QVariantList{QVariant::fromValue(static_cast<uint>(Id)), QString("default")};
        FBus->call(emitCall, QDBus::Block, 5000);
    }

private:
    QTemporaryDir FDir;
    QString FAddress;
    QProcess FDaemon;
    QProcess FMock;
    std::unique_ptr<QDBusConnection> FBus;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int CountOf(const std::string& Text, const std::string& Part) {
    int n = 0;
    for (std::size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1))
        ++n;
    return n;
}

class NotifierTest : public ::testing::Test {
protected:
    // The import is tried in a separate interpreter, and any exit code but 0, including Qt's
    // negative codes for a failed start or a crash, skips the test. This applies to every test of
    // the fixture, even the one that starts no mock.
    void SetUp() override {
        EnsureApplication();
        if (!QFileInfo::exists("/usr/bin/python3") ||
            QProcess::execute("/usr/bin/python3", {"-c", "import dbusmock"}) != 0)
            GTEST_SKIP() << "python3-dbusmock is not installed";
    }
    static TNewMailNotice Notice(const char* Summary, QStringList Lines) {
        return {Summary, std::move(Lines)};
    }
};

} // namespace

TEST_F(NotifierTest, OneNotificationPerMailboxReplacingItsLastOne) {
    PrivateNotificationBus bus(true);
    ASSERT_TRUE(bus.Ready());
    TNewMailNotifier notifier(bus.Bus());
    std::vector<std::string> logged, activated;
    notifier.OnLog = [&](const std::string& Line) { logged.push_back(Line); };
    notifier.OnActivated = [&](const std::string& Mailbox) { activated.push_back(Mailbox); };

    notifier.Notify("Email", Notice("2 new messages", {"Ann \u2014 <b>&", "Bob \u2014 x"}));
    // The id stays 0 until the service's reply arrives. Without this wait the second Notify would
    // have no id to replace.
    ASSERT_TRUE(WaitUntil([&] { return notifier.NotificationId("Email") != 0; }));
    const std::uint32_t first = notifier.NotificationId("Email");
    notifier.Notify("Email", Notice("1 new message", {"Cy \u2014 y"}));
    notifier.Notify("Mailbox2", Notice("Work: 1 new message", {}));
    ASSERT_TRUE(WaitUntil([&] { return notifier.NotificationId("Mailbox2") != 0; }));
    // The log is written by another process, so it is polled. The blanks around the word keep
    // longer names containing it from being counted.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(bus.Calls(), " Notify ") == 3; })) << bus.Calls();
    const std::string calls = bus.Calls();
    EXPECT_EQ(notifier.NotificationId("Email"), first); // replaced, not a new one
    EXPECT_NE(notifier.NotificationId("Mailbox2"), first);
    // Without body markup among the capabilities the text goes as it is.
    EXPECT_NE(calls.find("\"Postwatch\" 0 \"com.kestrava.Postwatch\" \"2 new messages\" "
                         "\"Ann \xE2\x80\x94 <b>&\nBob \xE2\x80\x94 x\""),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("\"Postwatch\" " + std::to_string(first) +
                         " \"com.kestrava.Postwatch\" \"1 new message\" \"Cy \xE2\x80\x94 y\""),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("\"Work: 1 new message\" \"\""), std::string::npos) << calls;
    // Three notifications lead to a single capabilities query, so the answer is kept by the
    // notifier.
    EXPECT_EQ(CountOf(calls, "GetCapabilities"), 1);

    // The default action reaches the mailbox's handler; another id is not ours.
    bus.Click(notifier.NotificationId("Mailbox2"));
    bus.Click(9999);
    ASSERT_TRUE(WaitUntil([&] { return !activated.empty(); }));
    // The condition stays false on purpose: it lets 200 ms pass in which a wrong activation from
    // id 9999 could still arrive.
    WaitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(activated, Lines{"Mailbox2"});
    EXPECT_TRUE(logged.empty());
}

TEST_F(NotifierTest, BodyIsEscapedWhereTheServiceReadsMarkup) {
    PrivateNotificationBus bus(true, "body body-markup actions");
    ASSERT_TRUE(bus.Ready());
    TNewMailNotifier notifier(bus.Bus());
    notifier.Notify("Email", Notice("1 new message", {"Ann \u2014 <b>Tom & Jerry</b>"}));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(bus.Calls(), " Notify ") == 1; }));
    EXPECT_NE(bus.Calls().find("\"Ann \xE2\x80\x94 &lt;b&gt;Tom &amp; Jerry&lt;/b&gt;\""),
              std::string::npos)
        << bus.Calls();
}

TEST_F(NotifierTest, NoServiceIsLoggedOnceAndNothingWaits) {
    PrivateNotificationBus bus(false);
    ASSERT_TRUE(bus.Ready());
    TNewMailNotifier notifier(bus.Bus());
    std::vector<std::string> logged;
    notifier.OnLog = [&](const std::string& Line) { logged.push_back(Line); };
    QElapsedTimer clock;
    clock.start();
    notifier.Notify("Email", Notice("1 new message", {}));
    EXPECT_LT(clock.elapsed(), 1000); // asynchronous
    ASSERT_TRUE(WaitUntil([&] { return !logged.empty(); }));
    // This call fails like the first, but must add no second line to the log within the next 300
    // ms.
    notifier.Notify("Email", Notice("2 new messages", {}));
    WaitUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(logged.size(), 1u);
    // Searching backwards from position 0 can match at the start only, so this tests the prefix.
    // The rest is the error's own wording and is left open.
    EXPECT_EQ(logged[0].rfind("Desktop notification failed: ", 0), 0u) << logged[0];

    // No bus at all.
    TNewMailNotifier nowhere(QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"),
                                                           "newmail-test-nowhere"));
    logged.clear();
    nowhere.OnLog = [&](const std::string& Line) { logged.push_back(Line); };
    nowhere.Notify("Email", Notice("1 new message", {}));
    nowhere.Notify("Email", Notice("1 new message", {}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Desktop notifications are not available: no session bus");
    QDBusConnection::disconnectFromBus("newmail-test-nowhere");
}
