// The new-mail notifier on a private session bus with a recording notification service.
//
// A real bus connection runs Qt's own D-Bus thread, which is not built with the thread sanitizer:
// as in the end-to-end tests, what that library does is ignored, the program's code still checked.
#include "desktop/NewMailNotifier.h"

#include "appfixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6DBus.so\n"
           "called_from_lib:libdbus-1.so\n"
           "called_from_lib:libglib-2.0.so\n"
           // As for every test: see tests/support/tsan_defaults.cpp.
           "race:tzset_internal\n";
}
#endif

using namespace apptest;

namespace {

using Lines = std::vector<std::string>;

// The notification double is a Python process on a private bus: on a loaded machine (two cores
// under the thread sanitizer) its answers can take longer than the usual bound.
bool BusWait(const std::function<bool()>& Done,
             std::chrono::milliseconds Bound = std::chrono::seconds(30)) {
    return apptest::WaitUntil(Done, Bound);
}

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
    explicit PrivateNotificationBus(bool WithService, const char* Capabilities = "body actions") {
        const QString dir = FDir.path();
        FAddress = "unix:path=" + dir + "/bus";
        WriteAll((dir + "/bus.conf").toStdString(),
                 "<busconfig><type>session</type><listen>" + FAddress.toStdString() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                     "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>");
        DiesWithTheTest(FDaemon);
        FDaemon.start("dbus-daemon",
                      {"--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"});
        if (!FDaemon.waitForStarted(5000) ||
            !BusWait([&] { return QFileInfo::exists(dir + "/bus"); }))
            return;
        // The socket's file is there once it is bound, a moment before the daemon listens: on a
        // loaded machine the first connection can be refused, so it is made again.
        const QString name = "newmail-test-" + dir;
        BusWait([&] {
            FBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(FAddress, name));
            if (FBus->isConnected())
                return true;
            FBus.reset();
            QDBusConnection::disconnectFromBus(name);
            return false;
        });
        if (!FBus || !WithService)
            return;
        StartService(Capabilities);
    }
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
    // What the service was asked, one call per line (the service now on the bus).
    std::string Calls() const { return ReadAll(FLog.toStdString()); }
    // Another process takes the service's place, with other capabilities and a log of its own;
    // true once Watcher (on the same connection) has seen it come.
    bool ReplaceService(const char* Capabilities) {
        FMock.kill();
        FMock.waitForFinished(5000);
        if (!BusWait([&] { return !Registered(); }))
            return false;
        QDBusServiceWatcher watcher(TNewMailNotifier::Service, *FBus,
                                    QDBusServiceWatcher::WatchForRegistration);
        bool seen = false;
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered,
                         [&seen] { seen = true; });
        StartService(Capabilities);
        if (!BusWait([&] { return seen; }))
            return false;
        // The notifier's watcher heard the same message; its delivery is queued beside ours.
        QCoreApplication::processEvents();
        return true;
    }
    // The service closes the notification Id (expired, or dismissed by the user).
    void Close(std::uint32_t Id) {
        Emit("NotificationClosed", "uu",
             {QVariant::fromValue(static_cast<uint>(Id)), QVariant::fromValue(2u)});
    }
    // The user clicks the notification Id.
    void Click(std::uint32_t Id) {
        Emit("ActionInvoked", "us",
             {QVariant::fromValue(static_cast<uint>(Id)), QString("default")});
    }

private:
    void StartService(const char* Capabilities) {
        FLog = FDir.path() + QString("/notify-%1.log").arg(++FStarted);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", FAddress);
        FMock.setProcessEnvironment(env);
        DiesWithTheTest(FMock);
        FMock.start("/usr/bin/python3",
                    {"-m", "dbusmock", "--session", "--template", "notification_daemon", "-l", FLog,
                     "-p", QString("{\"capabilities\":\"%1\"}").arg(Capabilities)});
        FMock.waitForStarted(5000);
        BusWait([&] { return Registered(); });
    }
    bool Registered() const {
        return FBus->interface()->isServiceRegistered(TNewMailNotifier::Service).value();
    }
    void Emit(const char* Signal, const char* Signature, const QVariantList& Args) {
        QDBusMessage emitCall =
            QDBusMessage::createMethodCall(TNewMailNotifier::Service, TNewMailNotifier::Path,
                                           "org.freedesktop.DBus.Mock", "EmitSignal");
        emitCall << TNewMailNotifier::Interface << Signal << Signature << Args;
        FBus->call(emitCall, QDBus::Block, 5000);
    }

    QTemporaryDir FDir;
    QString FAddress;
    QString FLog;
    int FStarted = 0;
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
    void SetUp() override {
        EnsureApplication();
        if (!QFileInfo::exists("/usr/bin/python3") ||
            QProcess::execute("/usr/bin/python3", {"-c", "import dbusmock"}) != 0)
            GTEST_SKIP() << "python3-dbusmock is not installed";
    }
    static TNewMailNotice Notice(const char* Summary, QStringList Lines) {
        return {Summary, std::move(Lines)};
    }
    // What an IMAP check found: new ids, and their senders and subjects newest first.
    static TNewMailResult Found(std::vector<std::string> Ids, std::vector<TNewMessage> Newest) {
        TNewMailResult r;
        r.Tracked = true;
        r.WholeListing = false;
        r.NewIds = std::move(Ids);
        r.Newest = std::move(Newest);
        return r;
    }
    // The last notification the service was asked for, from its replaced id to its body.
    static std::string LastNotify(const std::string& Calls) {
        const std::size_t at = Calls.rfind(" Notify \"Postwatch\" ");
        if (at == std::string::npos)
            return {};
        const std::size_t from = at + std::string(" Notify \"Postwatch\" ").size();
        return Calls.substr(from, Calls.find(" [\"default\"", from) - from);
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
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId("Email") != 0; }));
    const std::uint32_t first = notifier.NotificationId("Email");
    notifier.Notify("Email", Notice("1 new message", {"Cy \u2014 y"}));
    notifier.Notify("Mailbox2", Notice("Work: 1 new message", {}));
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId("Mailbox2") != 0; }));
    ASSERT_TRUE(BusWait([&] { return CountOf(bus.Calls(), " Notify ") == 3; })) << bus.Calls();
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
    EXPECT_EQ(CountOf(calls, "GetCapabilities"), 1);

    // The default action reaches the mailbox's handler; another id is not ours.
    bus.Click(notifier.NotificationId("Mailbox2"));
    bus.Click(9999);
    ASSERT_TRUE(BusWait([&] { return !activated.empty(); }));
    BusWait([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(activated, Lines{"Mailbox2"});
    EXPECT_TRUE(logged.empty());
}

TEST_F(NotifierTest, TheCategoryAndTheSoundGoAsHints) {
    PrivateNotificationBus bus(true);
    ASSERT_TRUE(bus.Ready());
    TNewMailNotifier notifier(bus.Bus());
    notifier.Notify("Email", Notice("1 new message", {}));
    ASSERT_TRUE(BusWait([&] { return CountOf(bus.Calls(), " Notify ") == 1; }));
    notifier.PlaySound = false;
    notifier.Notify("Mailbox2", Notice("1 new message", {}));
    ASSERT_TRUE(BusWait([&] { return CountOf(bus.Calls(), " Notify ") == 2; }));
    const std::string calls = bus.Calls();
    const std::size_t second = calls.rfind(" Notify ");
    const std::string first = calls.substr(0, second), without = calls.substr(second);
    EXPECT_NE(first.find("email.arrived"), std::string::npos) << first;
    EXPECT_NE(first.find("message-new-email"), std::string::npos) << first;
    EXPECT_NE(without.find("email.arrived"), std::string::npos) << without;
    EXPECT_EQ(without.find("sound-name"), std::string::npos) << without;
}

TEST_F(NotifierTest, TroubleHasANotificationOfItsOwnThatGoesWithTheRecovery) {
    PrivateNotificationBus bus(true);
    ASSERT_TRUE(bus.Ready());
    TNewMailNotifier notifier(bus.Bus());
    std::vector<std::string> activated;
    notifier.OnActivated = [&](const std::string& Key) { activated.push_back(Key); };
    notifier.Notify("Email", Notice("1 new message", {}));
    notifier.NotifyTrouble("Email", MakeTroubleNotice("Work", "-ERR [AUTH] Authentication failed.",
                                                      "Check the user name and password."));
    const std::string key = TNewMailNotifier::TroubleKey("Email");
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId(key) != 0; }));
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId("Email") != 0; }));
    // Apart from the new-mail one, with the cause and what to do, and no new-mail sound.
    EXPECT_NE(notifier.NotificationId(key), notifier.NotificationId("Email"));
    const std::string calls = bus.Calls();
    const std::string trouble = LastNotify(calls);
    EXPECT_EQ(trouble, "0 \"com.kestrava.Postwatch\" \"Work: checking mail failed\" \"-ERR [AUTH] "
                       "Authentication failed.\nCheck the user name and password.\"")
        << calls;
    EXPECT_EQ(CountOf(calls.substr(calls.rfind(" Notify ")), "sound-name"), 0) << calls;
    bus.Click(notifier.NotificationId(key));
    ASSERT_TRUE(BusWait([&] { return !activated.empty(); }));
    EXPECT_EQ(activated, Lines{key});

    // The next check that works takes it away; the new-mail one stays.
    const std::uint32_t id = notifier.NotificationId(key);
    notifier.ClearTrouble("Email");
    ASSERT_TRUE(BusWait([&] { return CountOf(bus.Calls(), "CloseNotification") == 1; }))
        << bus.Calls();
    EXPECT_NE(bus.Calls().find("CloseNotification " + std::to_string(id)), std::string::npos)
        << bus.Calls();
    EXPECT_EQ(notifier.NotificationId(key), 0u);
    EXPECT_NE(notifier.NotificationId("Email"), 0u);
    // A trouble told and cleared before the service answered never stays on the screen.
    notifier.NotifyTrouble("Email", MakeTroubleNotice("", "x", ""));
    notifier.ClearTrouble("Email");
    ASSERT_TRUE(BusWait([&] { return CountOf(bus.Calls(), "CloseNotification") == 2; }))
        << bus.Calls();
    EXPECT_EQ(notifier.NotificationId(key), 0u);
}

TEST_F(NotifierTest, BodyIsEscapedWhereTheServiceReadsMarkup) {
    PrivateNotificationBus bus(true, "body body-markup actions");
    ASSERT_TRUE(bus.Ready());
    TNewMailNotifier notifier(bus.Bus());
    notifier.Notify("Email", Notice("1 new message", {"Ann \u2014 <b>Tom & Jerry</b>"}));
    ASSERT_TRUE(BusWait([&] { return CountOf(bus.Calls(), " Notify ") == 1; }));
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
    ASSERT_TRUE(BusWait([&] { return !logged.empty(); }));
    notifier.Notify("Email", Notice("2 new messages", {}));
    BusWait([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(logged.size(), 1u);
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

TEST_F(NotifierTest, ChecksWhileTheNotificationIsShownAreToldTogether) {
    PrivateNotificationBus bus(true);
    ASSERT_TRUE(bus.Ready());
    TNewMailNotifier notifier(bus.Bus());
    const auto notifies = [&bus] { return CountOf(bus.Calls(), " Notify "); };
    const std::string dash = " \xE2\x80\x94 ";

    // Three quick checks, one new message each: the service is told of all three at once.
    notifier.Notify("Email", Found({"7.1"}, {{"Ann", "a"}}), "", true);
    notifier.Notify("Email", Found({"7.2"}, {{"Bob", "b"}}), "", true);
    notifier.Notify("Email", Found({"7.3"}, {{"Cy", "c"}}), "", true);
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId("Email") != 0; }));
    const std::uint32_t id = notifier.NotificationId("Email");
    EXPECT_EQ(LastNotify(bus.Calls()), "0 \"com.kestrava.Postwatch\" \"3 new messages\" \"Cy" +
                                           dash + "c\nBob" + dash + "b\nAnn" + dash + "a\"")
        << bus.Calls();

    // One more while it is shown: it replaces it and counts all four, newest first.
    notifier.Notify("Email", Found({"7.4"}, {{"Dee", "d"}}), "", true);
    ASSERT_TRUE(BusWait([&] { return notifies() == 2; })) << bus.Calls();
    EXPECT_EQ(LastNotify(bus.Calls()),
              std::to_string(id) + " \"com.kestrava.Postwatch\" \"4 new messages\" \"Dee" + dash +
                  "d\nCy" + dash + "c\nBob" + dash + "b\nand 1 more\"")
        << bus.Calls();
    // Another mailbox keeps its own count.
    notifier.Notify("Mailbox2", Found({"9.1"}, {{"Eve", "e"}}), "Work", true);
    ASSERT_TRUE(BusWait([&] { return notifies() == 3; }));
    EXPECT_EQ(LastNotify(bus.Calls()),
              "0 \"com.kestrava.Postwatch\" \"Work: 1 new message\" \"Eve" + dash + "e\"");

    // Closed (expired or dismissed): the next one tells its own check. Closed once the answers
    // to both replacements are in (they are handled in order), as a daemon would close it.
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId("Mailbox2") != 0; }));
    bus.Close(id);
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId("Email") == 0; }));
    notifier.Notify("Email", Found({"7.5"}, {{"Fay", "f"}}), "", true);
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId("Email") != 0; }));
    EXPECT_EQ(LastNotify(bus.Calls()),
              "0 \"com.kestrava.Postwatch\" \"1 new message\" \"Fay" + dash + "f\"");
    const std::uint32_t next = notifier.NotificationId("Email");

    // Looked at (the window shown, the mail reader opened): the same; it still replaces the
    // shown one.
    notifier.MailLookedAt();
    notifier.Notify("Email", Found({"7.6"}, {{"Gus", "g"}}), "", true);
    ASSERT_TRUE(BusWait([&] { return notifies() == 5; }));
    EXPECT_EQ(LastNotify(bus.Calls()), std::to_string(next) +
                                           " \"com.kestrava.Postwatch\" \"1 new message\" \"Gus" +
                                           dash + "g\"");
    notifier.Notify("Mailbox2", Found({"9.2"}, {}), "Work", false);
    ASSERT_TRUE(BusWait([&] { return notifies() == 6; }));
    EXPECT_NE(LastNotify(bus.Calls()).find("\"Work: 1 new message\" \"\""), std::string::npos)
        << bus.Calls();
}

TEST_F(NotifierTest, AReplacedServiceIsAskedForItsCapabilitiesAgain) {
    PrivateNotificationBus bus(true, "body body-markup actions");
    ASSERT_TRUE(bus.Ready());
    TNewMailNotifier notifier(bus.Bus());
    notifier.Notify("Email", Found({"7.1"}, {{"Tom & Jerry", "x"}}), "", true);
    ASSERT_TRUE(BusWait([&] { return notifier.NotificationId("Email") != 0; }));
    EXPECT_NE(bus.Calls().find("\"Tom &amp; Jerry \xE2\x80\x94 x\""), std::string::npos)
        << bus.Calls();

    // A service without body markup takes its place between two checks.
    ASSERT_TRUE(bus.ReplaceService("body actions"));
    EXPECT_EQ(notifier.NotificationId("Email"), 0u); // it went with the last service
    notifier.Notify("Email", Found({"7.2"}, {{"Tom & Jerry", "y"}}), "", true);
    ASSERT_TRUE(BusWait([&] { return CountOf(bus.Calls(), " Notify ") == 1; })) << bus.Calls();
    EXPECT_EQ(CountOf(bus.Calls(), "GetCapabilities"), 1) << bus.Calls();
    EXPECT_EQ(LastNotify(bus.Calls()), "0 \"com.kestrava.Postwatch\" \"1 new message\" \"Tom & "
                                       "Jerry \xE2\x80\x94 y\"")
        << bus.Calls();
}
