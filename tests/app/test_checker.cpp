/*
 * Runs whole mail checks from the form and its service against small POP3 servers on the loopback
 * address, and compares the log lines, last result, tray tip and picture, and the commands the
 * server received. Most scenarios store the mailbox settings, start a check, wait until its
 * workers are done and then stop the countdown timer. Scripted servers cover the plain
 * conversations; two hand-written ones hold a check at a known point, one before the greeting and
 * one after the first command. Those two run on their own threads, so a test can act on the form
 * while a check is still in progress.
 */
#include "appfixture.h"
#include "ui/TrayPicture.h"

#include "support/scriptedserver.h"
#include "ui/msTi.h"

#include <QDir>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

using apptest::FormTest;
using apptest::LogMessages;
using apptest::Settle;
using apptest::WaitUntil;
using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;

namespace {

// A POP3 server for several connections at once; each greeting waits until Release.
class GatedPopServer {
public:
    // The socket must be listening and the port filled in before the thread starts, since Run
    // polls the socket at once and clients may connect as soon as the constructor returns.
    explicit GatedPopServer(int Count) : FCount(Count) {
        FListen = testsupport::ListenOnLoopback(8, FPort);
        FThread = std::thread([this] { Run(); });
    }
    // Opens the gate first, or sessions still held there would delay the join until their own
    // timeout. The listening socket is closed last because Run uses it until the thread ends. If
    // fewer than FCount clients came, the join waits for the poll in Run to give up, up to 10
    // seconds.
    ~GatedPopServer() {
        Release();
        FThread.join();
        ::close(FListen);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    int Accepted() const { return FAccepted.load(); }
    // The flag changes under the lock, so a session that has just found the gate closed cannot
    // miss the wake-up. The gate stays open afterwards, which makes a second call harmless and
    // lets later sessions straight through.
    void Release() {
        std::lock_guard<std::mutex> g(FLock);
        FOpen = true;
        FGate.notify_all();
    }

private:
    // Accepts up to FCount clients and gives each its own thread, so that a session held at the
    // gate does not keep the next client from being accepted. Ten seconds without a client, or a
    // failed accept, ends the accepting early.
    void Run() {
        std::vector<std::thread> sessions;
        for (int i = 0; i < FCount; ++i) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                break;
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            // Counted before the greeting is sent: a test that sees the number rise knows that a
            // check is connected and still held at the gate.
            ++FAccepted;
            sessions.emplace_back([this, fd] { Session(fd); });
        }
        // The sessions use this object, so they are joined before Run returns and thereby before
        // the destructor's join completes.
        for (auto& s : sessions)
            s.join();
    }
    void Session(int fd) {
        {
            // The lock lives only in this block, so sessions talk to their clients without
            // blocking one another. The result of the wait is ignored: after 10 seconds the
            // session greets anyway, and a test that never releases still ends.
            std::unique_lock<std::mutex> l(FLock);
            FGate.wait_for(l, std::chrono::seconds(10), [this] { return FOpen; });
        }
        // MSG_NOSIGNAL turns a write to a client that has gone away into an error return;
        // otherwise SIGPIPE could end the whole test program.
        auto send = [fd](const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); };
        // Reads one byte at a time so that nothing after the line end is taken from the next
        // command. A timeout or a closed connection also ends the line, so the caller cannot hang
        // here on a silent client.
        auto readLine = [fd] {
            std::string line;
            char c;
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 10000) > 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\n')
                line += c;
            return line;
        };
        send("+OK ready\r\n");
        // The answers go out in this fixed order whatever the client sends, so they fit only the
        // sequence USER, PASS, STAT, UIDL, QUIT. The STAT answer reports 2 messages, which is the
        // result the tests expect; the refused UIDL keeps the check to the plain count.
        for (const char* reply :
             {"+OK\r\n", "+OK\r\n", "+OK 2 200\r\n", "-ERR no UIDL\r\n", "+OK bye\r\n"}) {
            readLine();
            send(reply);
        }
        ::close(fd);
    }

    int FCount;
    int FListen = -1;
    std::uint16_t FPort = 0;
    // Raised by the accepting thread and polled by the test thread, hence atomic.
    std::atomic<int> FAccepted{0};
    std::mutex FLock;
    std::condition_variable FGate;
    // Guarded by FLock; goes from false to true once and is never closed again.
    bool FOpen = false;
    std::thread FThread;
};

// Greets, then never answers: records what the client sends until it closes the connection.
class HangingPopServer {
public:
    HangingPopServer() {
        FListen = testsupport::ListenOnLoopback(1, FPort);
        FThread = std::thread([this] { Run(); });
    }
    // Transcript may have joined the thread already, and joining twice would throw.
    ~HangingPopServer() {
        if (FThread.joinable())
            FThread.join();
        ::close(FListen);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    // True once a whole command has come in and is waiting for its answer.
    bool Waiting() const { return FWaiting.load(); }
    // One entry per line with its line end; waits for the client to close.
    const Lines& Transcript() {
        // The join does two things: it waits until the client has closed or gone silent for 15
        // seconds, and it makes FLines readable without a lock, as its writer has ended.
        if (FThread.joinable())
            FThread.join();
        return FLines;
    }

private:
    // Serves a single client. After the greeting it only reads, so the client stays stuck on the
    // answer to its first command until it gives up or is stopped.
    void Run() {
        pollfd p{FListen, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ::send(fd, "+OK\r\n", 5, MSG_NOSIGNAL);
        std::string line;
        char c;
        pollfd q{fd, POLLIN, 0};
        while (::poll(&q, 1, 15000) > 0 && ::recv(fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') {
                FLines.push_back(line);
                line.clear();
                // Set after the line is stored and never cleared; from here on the client has sent
                // a command that will get no answer.
                FWaiting = true;
            }
        }
        // A command cut off before its line end is kept as well, so a half-sent line would show up
        // in the transcript.
        if (!line.empty())
            FLines.push_back(line);
        ::close(fd);
    }

    int FListen = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FWaiting{false};
    Lines FLines;
    std::thread FThread;
};

// Fixture for the check tests: Mailbox stores the account a check will use, and RunCheck performs
// one check on the form, creating the form on first use. Later calls in the same test reuse that
// form, so the state left by one check carries into the next.
class Checker : public FormTest {
protected:
    void Mailbox(const std::string& Server, const std::string& User = "user",
                 const std::string& Password = "secret") {
        Settings().SetServer(Server);
        Settings().SetUserName(User);
        Settings().SetPassword(Password);
    }
    // One check from start to end, as the countdown would run it.
    Lines RunCheck() {
        TForm1& f = Form ? *Form : Create();
        // Drops the start-up line and the lines of earlier checks, so the returned log belongs to
        // this check alone.
        f.LogEdit->clear();
        f.Service()->StartCheck();
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(WaitChecksDone());
        return LogMessages(f);
    }
};

TEST_F(Checker, ThreeMessagesWaiting) {
    // A server without UIDL: the check is the plain one, after the one question for the ids.
    ScriptedServer server({"+OK POP3 ready", "+OK", "+OK", "+OK 3 1234", "-ERR", "+OK bye"});
    Mailbox(server.HostPort(), "user", "secret");
    EXPECT_EQ(RunCheck(), (Lines{"Logging in to 127.0.0.1", "3 messages waiting", "Logging out",
                                 "Disconnected", "Checking terminated"}));
    // The refused UIDL is followed directly by QUIT: without ids no message headers are asked for.
    EXPECT_EQ(server.Transcript(),
              (Lines{"USER user\r\n", "PASS secret\r\n", "STAT\r\n", "UIDL\r\n", "QUIT\r\n"}));
    TForm1& f = *Form;
    EXPECT_EQ(f.Service()->LastResult(), 3);
    EXPECT_EQ(f.msTrayIcon1->Tip(), "3 messages\rNext check: 9 minutes");
    // Equal cache keys mean the tray shows the very same icon, with no emblem drawn over it.
    EXPECT_EQ(f.msTrayIcon1->Icon().cacheKey(),
              f.Picture(TCheckService::TPicture::Mail).cacheKey());
    EXPECT_TRUE(f.Service()->Timer()->isActive());
    EXPECT_EQ(f.Service()->SecondsLeft(), 600);
    f.Service()->Timer()->stop();
}

TEST_F(Checker, OutcomesAndTheirLogLines) {
    struct Case {
        const char* Name;
        std::vector<std::string> Script;
        Lines Log;
        // The expected LastResult: -1 when the check fails before a count is known. A failure
        // after STAT keeps the count, so "logout refused" gives 2 although an error is logged.
        int Result;
    };
    const Case cases[] = {
        {"one message keeps the plural",
         {"+OK", "+OK", "+OK", "+OK 1 10", "-ERR", "+OK"},
         {"Logging in to 127.0.0.1", "1 messages waiting", "Logging out", "Disconnected",
          "Checking terminated"},
         1},
        {"wrong password",
         {"+OK", "+OK", "-ERR invalid password"},
         {"Logging in to 127.0.0.1", "Error checking mail: -ERR invalid password",
          "Checking terminated"},
         -1},
        {"greeting refused",
         {"-ERR busy"},
         {"Logging in to 127.0.0.1", "Error checking mail: -ERR busy", "Checking terminated"},
         -1},
        {"logout refused",
         {"+OK", "+OK", "+OK", "+OK 2 10", "-ERR", "-ERR no"},
         {"Logging in to 127.0.0.1", "2 messages waiting", "Logging out",
          "Error checking mail: -ERR no", "Checking terminated"},
         2},
        {"reset instead of the QUIT answer",
         {"+OK", "+OK", "+OK", "+OK 4 10", "-ERR", "<reset>"},
         {"Logging in to 127.0.0.1", "4 messages waiting", "Logging out", "Disconnected",
          "Checking terminated"},
         4},
        {"STAT count not a number",
         {"+OK", "+OK", "+OK", "+OK x 10"},
         {"Logging in to 127.0.0.1", "Error checking mail: 'x' is not a valid integer value",
          "Checking terminated"},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        Mailbox(server.HostPort());
        EXPECT_EQ(RunCheck(), c.Log);
        EXPECT_EQ(Form->Service()->LastResult(), c.Result);
        // Stopped between cases so that the countdown cannot start a check of its own against the
        // next script.
        Form->Service()->Timer()->stop();
    }
    // The last case ended in an error, so the tip and picture checked here are those of a failed
    // check.
    EXPECT_EQ(Form->msTrayIcon1->Tip(), "Error... See log\rNext check: 9 minutes");
    // The idle picture, with the emblem of a failed check.
    EXPECT_EQ(Form->msTrayIcon1->Icon().pixmap(22).toImage(),
              DecorateTrayIcon(Form->Picture(TCheckService::TPicture::Idle), {false, true, 0})
                  .pixmap(22)
                  .toImage());
    // Failed checks are reported in the log and the tray, without a message box.
    EXPECT_TRUE(Boxes.Texts.empty());
}

TEST_F(Checker, AGreetingThatNeverEndsFailsTheCheckAndTheNextOneRuns) {
    {
        // Endless continuation lines, for longer than the check is waited for here.
        ScriptedServer hostile({"<endless>+OK-more"}, {.WaitMs = 60000});
        Mailbox(hostile.HostPort());
        EXPECT_EQ(RunCheck(),
                  (Lines{"Logging in to 127.0.0.1",
                         "Error checking mail: Error receiving data - server has misbehaved",
                         "Checking terminated"}));
        EXPECT_EQ(Form->Service()->LastResult(), -1);
        EXPECT_TRUE(Form->Service()->Timer()->isActive());
        EXPECT_FALSE(Form->Service()->Checking());
    }
    // The same form now checks a well-behaved server, which shows that the failed check left
    // nothing behind that blocks or falsifies the next.
    ScriptedServer server({"+OK", "+OK", "+OK", "+OK 3 30", "-ERR", "+OK"});
    Mailbox(server.HostPort());
    EXPECT_EQ(RunCheck(), (Lines{"Logging in to 127.0.0.1", "3 messages waiting", "Logging out",
                                 "Disconnected", "Checking terminated"}));
    EXPECT_EQ(Form->Service()->LastResult(), 3);
    Form->Service()->Timer()->stop();
}

TEST_F(Checker, MissingSettingsFailBeforeAnyConnection) {
    struct Case {
        const char* Server;
        const char* User;
        const char* Password;
        const char* Line;
    };
    const Case cases[] = {
        {"", "u", "p", "Error checking mail: Server is not specified"},
        {"127.0.0.1:1", "", "p", "Error checking mail: User name is not specified"},
        {"127.0.0.1:1", "u", "", "Error checking mail: Password is not specified"},
    };
    for (const Case& c : cases) {
        Mailbox(c.Server, c.User, c.Password);
        // "Logging in" is absent from the expected log, so the settings are examined before the
        // login begins and the address with port 1 is not tried.
        EXPECT_EQ(RunCheck(), (Lines{c.Line, "Checking terminated"}));
        EXPECT_EQ(Form->Service()->LastResult(), -1);
        EXPECT_EQ(Form->msTrayIcon1->Tip(), "Error... See log\rNext check: 9 minutes");
        Form->Service()->Timer()->stop();
    }
}

TEST_F(Checker, ConnectionRefused) {
    int port;
    {
        ScriptedServer closed({"+OK"}, {false, false, 1});
        // Taken while the server still listens; at the end of the block it is gone and the port
        // refuses connections.
        port = closed.Port();
    }
    Mailbox("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(RunCheck(),
              (Lines{"Logging in to 127.0.0.1", "Error checking mail: [10061] Connection refused",
                     "Checking terminated"}));
}

TEST_F(Checker, AnUnwritableLogFileEndsTheCheckBeforeItConnects) {
    ScriptedServer server({"+OK", "+OK", "+OK", "+OK 3 1", "+OK"}, {false, false, 1500});
    Mailbox(server.HostPort());
    Settings().SetLogToFile(true);
    TForm1& f = Create();
    // The folder is removed after the form exists, so it is the running check that meets the
    // missing path and not the form's start-up.
    QDir(QString::fromStdString(Home.LogFolder())).removeRecursively();
    // Neither the failing report of the error nor the failing last line may end the program or
    // leave the check running.
    EXPECT_EQ(RunCheck(),
              (Lines{"Logging in to 127.0.0.1", "Error checking mail: No such file or directory",
                     "Checking terminated"}));
    EXPECT_FALSE(f.Service()->Checking());
    EXPECT_TRUE(f.Service()->Timer()->isActive());
    EXPECT_EQ(f.Service()->LastResult(), -1);
    // The login line appears in the log window, yet no command arrived: the failed write to the
    // file stopped the check first.
    EXPECT_TRUE(server.Transcript().empty());
    EXPECT_TRUE(Boxes.Texts.empty());
    f.Service()->Timer()->stop();
}

TEST_F(Checker, CheckNowDuringACheckRunsASecondOne) {
    GatedPopServer server(2);
    Mailbox(server.HostPort());
    TForm1& f = Create();
    f.Service()->StartCheck();
    // The second check is requested only when the first is connected and held at the gate;
    // otherwise the first might not be under way yet.
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }));
    // QAction ignores trigger() while it is disabled, so the action is enabled by hand to get the
    // request through during a check.
    f.CheckNowAction->setEnabled(true);
    f.CheckNowAction->trigger();
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }));
    EXPECT_EQ(f.CheckerContext()->Workers(), 2);
    server.Release();
    ASSERT_TRUE(WaitChecksDone());
    const Lines log = LogMessages(f);
    // Lines are counted and not compared in sequence, because the two workers may interleave
    // theirs differently from run to run.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Logging in to 127.0.0.1"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "2 messages waiting"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Disconnected"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Checking terminated"), 2);
    EXPECT_EQ(log.back(), "Checking terminated");
    EXPECT_EQ(f.Service()->LastResult(), 2);
    f.Service()->Timer()->stop();
}

TEST_F(Checker, AWorkerThatCannotStartLeavesTheServiceWaiting) {
    ScriptedServer server({"+OK POP3 ready", "+OK", "+OK", "+OK 1 10", "-ERR", "+OK bye"});
    Mailbox(server.HostPort());
    TForm1& f = Create();
    f.Service()->Timer()->start();
    // Throws the error std::thread itself reports when the system cannot give it a thread, so the
    // service meets that failure without the system being exhausted.
    f.CheckerContext()->OnLaunch = [] {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread");
    };
    f.CheckNowAction->setEnabled(true);
    f.CheckNowAction->trigger();
    ASSERT_EQ(Boxes.Texts.size(), 1u);
    EXPECT_FALSE(f.Service()->Checking());
    // The timer was started above; the failed launch must leave it running, or no later check
    // would come.
    EXPECT_TRUE(f.Service()->Timer()->isActive());
    EXPECT_EQ(f.CheckerContext()->Workers(), 0);
    EXPECT_NE(f.msTrayIcon1->Tip(), "Checking...");

    // The next attempt runs normally.
    f.CheckerContext()->OnLaunch = nullptr;
    EXPECT_EQ(RunCheck(), (Lines{"Logging in to 127.0.0.1", "1 messages waiting", "Logging out",
                                 "Disconnected", "Checking terminated"}));
    f.Service()->Timer()->stop();
}

TEST_F(Checker, ExitDuringAHangingCheckEndsAtOnce) {
    // The server greets, then never answers USER; Exit comes once the check waits for it.
    HangingPopServer server;
    Mailbox(server.HostPort());
    TForm1& f = Create();
    f.Service()->StartCheck();
    // The start-up line about where the password is kept comes first.
    ASSERT_TRUE(WaitUntil([&] {
        return server.Waiting() && LogMessages(f).size() == 2 &&
               LogMessages(f).back() == "Logging in to 127.0.0.1";
    }));
    // Obtained before the exit, as the form is destroyed below while the worker may still be
    // winding down.
    auto context = f.CheckerContext();
    const auto start = std::chrono::steady_clock::now();
    f.ExitActionExecute(f.ExitAction);
    EXPECT_TRUE(f.Closed());
    EXPECT_EQ(f.Registry(), nullptr);
    EXPECT_EQ(ServerRegistry, nullptr);
    Form.reset();
    EXPECT_TRUE(context->Shutdown(std::chrono::milliseconds(3000)));
    // The server would stay silent for up to 15 seconds, so finishing within 2 means that the wait
    // for the answer was broken off and not sat out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    Settle();
    // Not even QUIT follows: the connection is dropped in the middle of the dialogue.
    EXPECT_EQ(server.Transcript(), (Lines{"USER user\r\n"}));
}

TEST_F(Checker, TheStoreIsReadWhileACheckRuns) {
    GatedPopServer server(1);
    Mailbox(server.HostPort());
    TForm1& f = Create();
    f.Service()->StartCheck();
    // Main thread and a writer thread use the store while the worker reads it.
    std::atomic<bool> stop{false};
    // The writer has a registry object of its own, so the access shared between the threads is to
    // the underlying store. It changes just the tick count, and the mailbox values read below must
    // stay intact.
    std::thread writer([&] {
        TServerRegistry own;
        while (!stop.load())
            own.SetTickCount(10);
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(f.Registry()->Server(), server.HostPort());
        EXPECT_EQ(f.Registry()->Password(), "secret");
        // Lets the main thread handle its events between the reads, as it would in normal running.
        QCoreApplication::processEvents();
    }
    server.Release();
    ASSERT_TRUE(WaitChecksDone());
    stop = true;
    writer.join();
    EXPECT_EQ(LogMessages(f).back(), "Checking terminated");
    EXPECT_EQ(f.Service()->LastResult(), 2);
    f.Service()->Timer()->stop();
}

} // namespace

TEST_F(Checker, NewMailIsLoggedAndCountedInTheTipUntilLookedAt) {
    // No session bus: the notification is given up, once, and nothing else changes.
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // Puts the variable back even if an ASSERT leaves the test early. A null array means it was
    // not set before, which differs from set but empty, so it is then removed.
    const auto restore = qScopeGuard([&] {
        if (bus.isNull())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    });
    {
        // The first list of ids only sets the baseline: id-a is stored as seen, and neither the
        // log nor the tip calls it new.
        ScriptedServer first(
            {"+OK", "+OK", "+OK", "+OK 1 10", "<raw>+OK\r\n1 id-a\r\n.\r\n", "+OK bye"});
        Mailbox(first.HostPort());
        EXPECT_EQ(RunCheck(), (Lines{"Logging in to 127.0.0.1", "1 messages waiting", "Logging out",
                                     "Disconnected", "Checking terminated"}));
    }
    EXPECT_EQ(Form->msTrayIcon1->Tip(), "1 message\rNext check: 9 minutes");
    const std::string seen = Home.Root + "/data/Kestrava/Postwatch/seen/Email.ids";
    ASSERT_TRUE(QFile::exists(QString::fromStdString(seen)));
    // The id file is readable and writable by its owner alone. Qt reports the owner's rights a
    // second time as those of the current user, hence both pairs of flags.
    EXPECT_EQ(QFile::permissions(QString::fromStdString(seen)),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser);

    // id-a is known from the first check and id-b is not, so of 2 messages 1 is new and only
    // message 2 has its headers fetched, with TOP 2 0.
    ScriptedServer second({"+OK", "+OK", "+OK", "+OK 2 20", "<raw>+OK\r\n1 id-a\r\n2 id-b\r\n.\r\n",
                           "<raw>+OK\r\nFrom: b@example.org\r\nSubject: hello\r\n\r\n.\r\n",
                           "+OK bye"});
    Mailbox(second.HostPort());
    EXPECT_EQ(RunCheck(), (Lines{"Logging in to 127.0.0.1", "2 messages waiting", "1 new message",
                                 "Logging out", "Disconnected", "Checking terminated",
                                 "Desktop notifications are not available: no session bus"}));
    EXPECT_EQ(second.Transcript(), (Lines{"USER user\r\n", "PASS secret\r\n", "STAT\r\n",
                                          "UIDL\r\n", "TOP 2 0\r\n", "QUIT\r\n"}));
    EXPECT_EQ(Form->msTrayIcon1->Tip(), "2 messages (1 new)\rNext check: 9 minutes");
    EXPECT_EQ(Form->Service()->UnlookedCount(), 1);
    // Neither sender nor subject ever reaches the log.
    for (const std::string& line : LogMessages(*Form))
        EXPECT_EQ(line.find("hello"), std::string::npos) << line;

    // Showing the window counts as looking at the mail: the new count falls to 0 and leaves the
    // tip, while the total of 2 stays.
    Form->ShowActionExecute(Form.get());
    EXPECT_EQ(Form->msTrayIcon1->Tip(), "2 messages\rNext check: 9 minutes");
    EXPECT_EQ(Form->Service()->UnlookedCount(), 0);
    Form->Service()->Timer()->stop();
}
