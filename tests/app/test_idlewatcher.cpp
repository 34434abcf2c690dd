// Push for IMAP mailboxes: the watcher on scripted servers and on a refused port, and the
// service with a private Dovecot, where a delivery must show in the tip at once.

#include "service/IdleWatcher.h"

#include "service/ActivityLog.h"
#include "service/CheckService.h"
#include "service/CheckerThrd.h"
#include "service/PushWatchers.h"
#include "store/ServerCheckRegistry.h"

#include "appfixture.h"

#include "support/dovecot.h"
#include "support/loopback.h"
#include "support/scriptedserver.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>

using apptest::PrivateHome;
using apptest::WaitUntil;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

ms::TmsMailbox ImapBox(const std::string& Server) {
    ms::TmsMailbox box{Server, "u", "pw", ms::TmsSecurity::None};
    box.Protocol = ms::TmsMailProtocol::Imap;
    return box;
}

// The settings a watcher reads, changeable by the test while it runs.
struct Settings {
    std::mutex Lock;
    ms::TmsMailbox Box;
    std::atomic<int> Reads{0};
    void Set(const ms::TmsMailbox& Value) {
        std::lock_guard<std::mutex> guard(Lock);
        Box = Value;
    }
    TIdleWatcher::TMailboxReader Reader() {
        return [this] {
            ++Reads;
            std::lock_guard<std::mutex> guard(Lock);
            return Box;
        };
    }
};

const std::string Greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN IDLE] ready";
const std::string Login = "A1 AUTHENTICATE PLAIN AHUAcHc=\r\n";
const std::string Status = "A2 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n";
const std::string StatusReply =
    "<raw>* STATUS INBOX (MESSAGES 3 UNSEEN 1 UIDNEXT 4 UIDVALIDITY 1)\r\nA2 OK done\r\n";

} // namespace

TEST(IdleWatcher, ReportsEachChangeOnTheMainThreadAndStopsAtOnce) {
    apptest::EnsureApplication();
    struct Case {
        const char* Name;
        std::string Change; // what the server reports while the client idles
    };
    const Case cases[] = {
        {"delivery", "<now><raw>* 4 EXISTS\r\n* 1 RECENT\r\n"},
        {"removal", "<now><raw>* 2 EXPUNGE\r\n"},
        {"marked seen", "<now><raw>* 1 FETCH (FLAGS (\\Seen))\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server({Greeting, "A1 OK [CAPABILITY IMAP4rev1 IDLE] in", StatusReply,
                               "<raw>* 3 EXISTS\r\n* 0 RECENT\r\nA3 OK [READ-ONLY] done\r\n",
                               "+ idling", c.Change});
        Settings settings;
        settings.Set(ImapBox(server.HostPort()));
        int changes = 0;
        bool onMain = true;
        TIdleWatcher watcher(settings.Reader(), [&] {
            ++changes;
            onMain = onMain && QThread::currentThread() == qApp->thread();
        });
        watcher.Start();
        EXPECT_TRUE(WaitUntil([&] { return changes > 0; }, 5s));
        EXPECT_TRUE(watcher.Idling());
        EXPECT_TRUE(onMain);
        // The folder's own EXISTS and RECENT of the EXAMINE are no change.
        EXPECT_EQ(changes, 1);

        const auto before = std::chrono::steady_clock::now();
        watcher.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_FALSE(watcher.Running());
        EXPECT_FALSE(watcher.Idling());
        EXPECT_EQ(watcher.Connections(), 1);
        // Read-only: watching never marks anything seen.
        EXPECT_EQ(server.Transcript(),
                  (Lines{Login, Status, "A3 EXAMINE \"INBOX\"\r\n", "A4 IDLE\r\n"}));
    }
}

TEST(IdleWatcher, StopEndsAConnectionThatHangsAtOnce) {
    apptest::EnsureApplication();
    // A server that accepts and never greets: the watcher waits inside its log-in.
    ScriptedServer server({"<silent>"}, {.WaitMs = 20000});
    Settings settings;
    settings.Set(ImapBox(server.HostPort()));
    TIdleWatcher watcher(settings.Reader(), [] {});
    watcher.TimeOut = 30;
    watcher.Start();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Connections() == 1; }, 5s));
    std::this_thread::sleep_for(200ms);
    const auto before = std::chrono::steady_clock::now();
    watcher.Stop();
    // Far below the 30 s the client would wait for the greeting.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(watcher.Running());
    EXPECT_TRUE(server.Transcript().empty());
}

TEST(IdleWatcher, LeavesMailboxesWithoutIdleToTheIntervalUntilTheSettingsChange) {
    apptest::EnsureApplication();
    ScriptedServer server({"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready",
                           "A1 OK [CAPABILITY IMAP4rev1] in", StatusReply, "A3 OK bye"});
    Settings settings;
    settings.Set(ImapBox(server.HostPort()));
    TIdleWatcher watcher(settings.Reader(), [] {});
    watcher.Start();
    EXPECT_EQ(server.Transcript(), (Lines{Login, Status, "A3 LOGOUT\r\n"}));
    // Each check's end asks for a reload: the same settings open no new connection.
    for (int i = 0; i < 3; ++i) {
        const int reads = settings.Reads.load();
        watcher.Reload();
        EXPECT_TRUE(WaitUntil([&] { return settings.Reads.load() > reads; }, 5s));
    }
    EXPECT_EQ(watcher.Connections(), 1);
    EXPECT_FALSE(watcher.Idling());

    // A POP3 mailbox is never watched.
    ms::TmsMailbox pop = ImapBox(server.HostPort());
    pop.Protocol = ms::TmsMailProtocol::Pop3;
    settings.Set(pop);
    const int reads = settings.Reads.load();
    watcher.Reload();
    EXPECT_TRUE(WaitUntil([&] { return settings.Reads.load() > reads; }, 5s));
    watcher.Stop();
    EXPECT_EQ(watcher.Connections(), 1);

    TIdleWatcher popWatcher(settings.Reader(), [] {});
    popWatcher.Start();
    popWatcher.Reload();
    popWatcher.Stop();
    EXPECT_EQ(popWatcher.Connections(), 0);
}

TEST(IdleWatcher, ABrokenConnectionIsOpenedAgainWithGrowingPauses) {
    apptest::EnsureApplication();
    // A port nobody listens on: every connection is refused at once.
    std::uint16_t port = 0;
    ::close(testsupport::ListenOnLoopback(1, port));
    Settings settings;
    settings.Set(ImapBox("127.0.0.1:" + std::to_string(port)));
    TIdleWatcher watcher(settings.Reader(), [] {});
    watcher.RetryMin = 40ms;
    watcher.RetryMax = 320ms;
    watcher.Start();
    // Attempts at about 0, 40, 120, 280, 600, 920, 1240 ms: pauses of 40 ms without growth
    // would make some 37, none at all thousands. Reloads with the same settings (each check's
    // end asks for one) do not cut the pauses short.
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
        watcher.Reload();
        std::this_thread::sleep_for(10ms);
    }
    const int attempts = watcher.Connections();
    watcher.Stop();
    EXPECT_GE(attempts, 4);
    EXPECT_LE(attempts, 12);
}

TEST(IdleWatcher, ARestartConnectsAgainAtOnceFromIdleAndFromALongPause) {
    apptest::EnsureApplication();
    // In IDLE on a server that stays quiet; its listening socket queues the next connection.
    ScriptedServer idling({Greeting, "A1 OK [CAPABILITY IMAP4rev1 IDLE] in", StatusReply,
                           "<raw>* 3 EXISTS\r\nA3 OK [READ-ONLY] done\r\n", "+ idling"});
    // Refused at once, so the watcher waits out its pause.
    std::uint16_t port = 0;
    ::close(testsupport::ListenOnLoopback(1, port));
    struct Case {
        const char* Name;
        std::string Server;
        bool Idles;
    };
    const Case cases[] = {
        {"in idle", idling.HostPort(), true},
        {"in a pause", "127.0.0.1:" + std::to_string(port), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Settings settings;
        settings.Set(ImapBox(c.Server));
        TIdleWatcher watcher(settings.Reader(), [] {});
        // Far longer than the test: only the restart can bring the second connection.
        watcher.RetryMin = 60s;
        watcher.Start();
        if (c.Idles)
            ASSERT_TRUE(WaitUntil([&] { return watcher.Idling(); }, 5s));
        else
            ASSERT_TRUE(WaitUntil([&] { return watcher.Connections() == 1; }, 5s));
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(watcher.Connections(), 1);
        watcher.Restart();
        EXPECT_TRUE(WaitUntil([&] { return watcher.Connections() == 2; }, 3s));
        const auto before = std::chrono::steady_clock::now();
        watcher.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    }
}

namespace {

// An IMAP server for any number of connections, each on a thread of its own: it answers a log-in,
// STATUS, EXAMINE and LOGOUT, and in IDLE either reports "* 3 EXISTS" every ChatMs until DONE
// or ends the connection at once after "+ idling".
class PushServer {
public:
    enum class TIdle { Chatty, Drops };
    explicit PushServer(TIdle Idle, int ChatMs = 20) : FIdle(Idle), FChatMs(ChatMs) {
        FListen = testsupport::ListenOnLoopback(16, FPort);
        FThread = std::thread([this] { Accept(); });
    }
    ~PushServer() {
        FStop = true;
        FThread.join();
        for (std::thread& t : FSessions)
            t.join();
        ::close(FListen);
    }
    PushServer(const PushServer&) = delete;
    PushServer& operator=(const PushServer&) = delete;

    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    int Idles() const { return FIdles.load(); }

private:
    void Accept() {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                FSessions.emplace_back([this, fd] {
                    Session(fd);
                    ::close(fd);
                });
        }
    }
    bool Send(int Fd, const std::string& Text) {
        return ::send(Fd, Text.data(), Text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(Text.size());
    }
    // The next line from the client, waiting at most WaitMs; nullopt at its end or the time's.
    std::optional<std::string> Line(int Fd, std::string& Buffer, int WaitMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        for (;;) {
            const std::size_t lf = Buffer.find('\n');
            if (lf != std::string::npos) {
                std::string line = Buffer.substr(0, lf);
                Buffer.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{Fd, POLLIN, 0};
            if (FStop || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::recv(Fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            Buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void Session(int Fd) {
        std::string buffer;
        if (!Send(Fd, "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN IDLE] ready\r\n"))
            return;
        while (!FStop) {
            const std::optional<std::string> line = Line(Fd, buffer, 10000);
            if (!line)
                return;
            const std::string tag = line->substr(0, line->find(' '));
            const std::string command = line->substr(tag.size() + 1);
            std::string reply;
            if (command.rfind("AUTHENTICATE", 0) == 0) {
                reply = tag + " OK [CAPABILITY IMAP4rev1 IDLE] in\r\n";
            } else if (command.rfind("STATUS", 0) == 0) {
                reply = "* STATUS INBOX (MESSAGES 3 UNSEEN 1 UIDNEXT 4 UIDVALIDITY 1)\r\n" + tag +
                        " OK done\r\n";
            } else if (command.rfind("EXAMINE", 0) == 0) {
                reply = "* 3 EXISTS\r\n" + tag + " OK [READ-ONLY] done\r\n";
            } else if (command == "IDLE") {
                ++FIdles;
                if (!Send(Fd, "+ idling\r\n") || FIdle == TIdle::Drops)
                    return;
                // Changes until the client says DONE.
                std::optional<std::string> done;
                while (!FStop && !(done = Line(Fd, buffer, FChatMs))) {
                    if (!Send(Fd, "* 3 EXISTS\r\n"))
                        return;
                }
                reply = tag + " OK idle done\r\n";
            } else if (command == "LOGOUT") {
                Send(Fd, "* BYE bye\r\n" + tag + " OK done\r\n");
                return;
            } else {
                reply = tag + " BAD what\r\n";
            }
            if (!Send(Fd, reply))
                return;
        }
    }

    TIdle FIdle;
    int FChatMs;
    std::uint16_t FPort = 0;
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::atomic<int> FIdles{0};
    std::thread FThread;
    std::vector<std::thread> FSessions; // the accepting thread's own
};

} // namespace

// A server that drops every connection right after "+ idling": reaching IDLE alone does not
// start the pauses afresh, so they grow as for a refused connection, and the watcher says once
// that it keeps failing.
TEST(IdleWatcher, ConnectionsEndingSoonAfterIdleBeganAreOpenedAgainWithGrowingPauses) {
    apptest::EnsureApplication();
    PushServer server(PushServer::TIdle::Drops);
    Settings settings;
    settings.Set(ImapBox(server.HostPort()));
    Lines troubles;
    bool onMain = true;
    TIdleWatcher watcher(
        settings.Reader(), [] {},
        [&](const std::string& Text) {
            troubles.push_back(Text);
            onMain = onMain && QThread::currentThread() == qApp->thread();
        });
    watcher.RetryMin = 40ms;
    watcher.RetryMax = 320ms;
    watcher.StableAfter = 60s;
    watcher.Start();
    // Attempts at about 0, 40, 120, 280, 600, 920, 1240 ms; pauses starting afresh at each IDLE
    // would make some 30.
    WaitUntil([] { return false; }, 1500ms);
    const int attempts = watcher.Connections();
    watcher.Stop();
    EXPECT_GE(server.Idles(), 4);
    EXPECT_GE(attempts, 4);
    EXPECT_LE(attempts, 12);
    ASSERT_EQ(troubles.size(), 1u);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(troubles[0].rfind("The connection that waits for new mail keeps failing (", 0), 0u)
        << troubles[0];
    EXPECT_NE(troubles[0].find("; new mail is found by the interval checks"), std::string::npos);
}

// A server that reports a change every 20 ms: its mailbox is checked at most once in each
// spacing of pushed checks, and still within one spacing of a change. The same service's
// watcher on a server that drops it after IDLE logs one line for all its attempts.
// The watchers on their own, on a refused port: what a check read decides what is watched, the
// list lets go of what it no longer pushes, and changes within the spacing come back once.
TEST(PushWatchers, FollowWhatTheChecksReadAndSpaceTheChanges) {
    apptest::EnsureApplication();
    std::uint16_t port = 0;
    ::close(testsupport::ListenOnLoopback(1, port));
    Lines changes;
    TPushWatchers push([&changes](const std::string& Name) { changes.push_back(Name); },
                       [](const std::string&, const std::string&) {});
    push.RetryMin = 1h; // one refused connection each, no more
    push.Spacing = 50ms;
    const auto taken = [](TPushWatchers::TReader Read) {
        std::shared_ptr<TPushWatchers::TTaken> t;
        TPushWatchers::TReader wrapped = TPushWatchers::Taking(std::move(Read), t);
        try {
            wrapped();
        } catch (const ms::Exception&) {
        }
        return t;
    };
    ms::TmsMailbox imap = ImapBox("127.0.0.1:" + std::to_string(port));
    ms::TmsMailbox pop = imap;
    pop.Protocol = ms::TmsMailProtocol::Pop3;

    // A check that ended before it read its settings changes nothing.
    TPushWatchers::TTaken unread;
    push.Watch("Work", unread, true);
    EXPECT_EQ(push.Watcher("Work"), nullptr);
    // Settings that could not be read, a POP3 mailbox or one no longer wanted: no watcher.
    push.Watch("Work", *taken([]() -> ms::TmsMailbox { throw ms::Exception("no"); }), true);
    push.Watch("Home", *taken([&pop] { return pop; }), true);
    push.Watch("Club", *taken([&imap] { return imap; }), false);
    EXPECT_EQ(push.Watcher("Work"), nullptr);
    EXPECT_EQ(push.Watcher("Home"), nullptr);
    EXPECT_EQ(push.Watcher("Club"), nullptr);

    push.Watch("Work", *taken([&imap] { return imap; }), true);
    push.Watch("Home", *taken([&imap] { return imap; }), true);
    ASSERT_NE(push.Watcher("Work"), nullptr);
    ASSERT_NE(push.Watcher("Home"), nullptr);
    EXPECT_TRUE(push.Watcher("Work")->Running());
    push.Follow({"Work"});
    EXPECT_EQ(push.Watcher("Home"), nullptr);
    ASSERT_NE(push.Watcher("Work"), nullptr);
    // A later check reading POP3 settings lets it go too.
    push.Watch("Work", *taken([&pop] { return pop; }), true);
    EXPECT_EQ(push.Watcher("Work"), nullptr);

    // Spacing: the first change may go now; those within the spacing come back once after it.
    push.Watch("Work", *taken([&imap] { return imap; }), true);
    const auto now = TPushWatchers::TClock::now();
    EXPECT_FALSE(push.Admit("Home", now)); // no watcher
    ASSERT_TRUE(push.Admit("Work", now));
    push.Pushed("Work", now);
    EXPECT_FALSE(push.Admit("Work", now + 10ms));
    EXPECT_FALSE(push.Admit("Work", now + 20ms));
    EXPECT_TRUE(push.Admit("Work", now + 50ms));
    EXPECT_TRUE(WaitUntil([&] { return !changes.empty(); }, 2s));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(changes, (Lines{"Work"}));
    // A change held during a check is taken once; dropped ones are not.
    push.Hold("Work");
    EXPECT_TRUE(push.TakeHeld("Work"));
    EXPECT_FALSE(push.TakeHeld("Work"));
    push.Hold("Work");
    push.DropPending();
    EXPECT_FALSE(push.TakeHeld("Work"));
    push.StopAll();
    EXPECT_FALSE(push.Watcher("Work")->Running());
}

TEST(IdlePush, PushedChecksOfAMailboxAreSpacedAndAFailingWatcherLogsOnce) {
    apptest::EnsureApplication();
    PrivateHome home;
    const struct {
        const char* Name;
        PushServer::TIdle Idle;
    } cases[] = {{"chatty", PushServer::TIdle::Chatty}, {"drops", PushServer::TIdle::Drops}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        PushServer server(c.Idle);
        auto registry = std::make_shared<TServerRegistry>();
        TActivityLog log(home.LogFolder(), [] { return false; });
        log.CreateFolder();
        Lines messages;
        QObject::connect(&log, &TActivityLog::LineAdded, [&](const QString& Line) {
            const std::string text = Line.toStdString();
            messages.push_back(text.substr(text.find(" - ") + 3));
        });
        TMailbox mailbox;
        mailbox.Read = [&server] { return ImapBox(server.HostPort()); };
        mailbox.Push = true;
        auto service = std::make_unique<TCheckService>(registry, mailbox, &log);
        service->PushSpacing = 300ms;
        service->PushRetryMin = 20ms;
        service->PushRetryMax = 160ms;
        const auto checks = [&] {
            return std::count(messages.begin(), messages.end(), "Checking terminated");
        };
        service->Start();
        ASSERT_TRUE(WaitUntil([&] { return checks() == 1; }));
        ASSERT_TRUE(WaitUntil([&] { return server.Idles() > 0; }));
        WaitUntil([] { return false; }, 1500ms);
        const auto done = checks();
        const TIdleWatcher* watcher = service->Watcher();
        ASSERT_NE(watcher, nullptr);
        const int connections = watcher->Connections();
        service->Stop();
        const auto troubles = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
            return m.rfind("The connection that waits for new mail keeps failing", 0) == 0;
        });
        if (c.Idle == PushServer::TIdle::Chatty) {
            // One check at the start, then one per 300 ms at most; checked at once, some 75.
            EXPECT_GE(done, 3);
            EXPECT_LE(done, 8);
            EXPECT_EQ(connections, 1);
            EXPECT_EQ(troubles, 0);
        } else {
            // Nothing was reported, so only the first check ran; the attempts grew apart.
            EXPECT_EQ(done, 1);
            EXPECT_LE(connections, 14);
            EXPECT_EQ(troubles, 1);
        }
        auto context = service->CheckerContext();
        service.reset();
        EXPECT_TRUE(context->Shutdown(5000ms));
    }
}

// The service with push against a private Dovecot: the check shows the unread count, and a
// delivery or a message marked seen shows in the tip within two seconds, long before the
// interval's next check.
TEST(IdlePush, ChangesShowInTheTipWithinTwoSecondsWhileTheServiceRuns) {
    apptest::EnsureApplication();
    PrivateHome home;
    DovecotServer server({{"push", "pw push"}}, nullptr, DovecotServer::TProtocol::IMAP);
    const std::string message = "From: a@example.org\nTo: b@example.org\nSubject: hi\n\nHello.\n";
    server.AddMessage("push", message);
    server.AddMessage("push", message);
    server.MarkSeen("push");

    auto registry = std::make_shared<TServerRegistry>();
    registry->SetServer(server.HostPort());
    registry->SetUserName("push");
    registry->SetPassword("pw push");
    registry->SetProtocol(ms::TmsMailProtocol::Imap);
    TActivityLog log(home.LogFolder(), [] { return false; });
    log.CreateFolder();
    Lines messages;
    QObject::connect(&log, &TActivityLog::LineAdded, [&](const QString& Line) {
        const std::string text = Line.toStdString();
        messages.push_back(text.substr(text.find(" - ") + 3));
    });
    TMailbox mailbox;
    mailbox.Read = [registry] { return registry->Mailbox(); };
    mailbox.Validate = [registry] { registry->MailboxFields(); };
    mailbox.Push = true;
    auto service = std::make_unique<TCheckService>(registry, mailbox, &log);
    // Its changes come faster than the spacing of pushed checks the program uses.
    service->PushSpacing = 100ms;
    Lines tips;
    QObject::connect(service.get(), &TCheckService::TipChanged,
                     [&](const std::string& Tip) { tips.push_back(Tip); });
    const auto settled = [&] {
        return !service->Checking() && service->CheckerContext()->Workers() == 0;
    };
    const auto tipIs = [&](const std::string& First) {
        return settled() && !tips.empty() && tips.back() == First + "\rNext check: 9 minutes";
    };

    service->Start();
    ASSERT_TRUE(WaitUntil(settled));
    EXPECT_EQ(tips.back(), "1 unread\rNext check: 9 minutes");
    EXPECT_EQ(messages, (Lines{"Service started", "Logging in to 127.0.0.1", "1 unread message",
                               "Logging out", "Disconnected", "Checking terminated"}));
    ASSERT_TRUE(WaitUntil([&] { return service->Watcher()->Idling(); }));

    server.AddMessage("push", message);
    server.AddMessage("push", message);
    EXPECT_TRUE(WaitUntil([&] { return tipIs("3 unread"); }, 2000ms)) << tips.back();
    server.MarkSeen("push");
    EXPECT_TRUE(WaitUntil([&] { return tipIs("2 unread"); }, 2000ms)) << tips.back();
    EXPECT_EQ(service->Watcher()->Connections(), 1);
    // The interval checks go on: the countdown was restarted by the last check only.
    EXPECT_TRUE(service->Active());
    EXPECT_EQ(service->SecondsLeft(), 600);

    // Stopped, the service watches nothing: a delivery waits for the next check.
    service->Stop();
    EXPECT_FALSE(service->Watcher()->Running());
    const std::size_t shown = tips.size();
    server.AddMessage("push", message);
    WaitUntil([] { return false; }, 1500ms);
    EXPECT_EQ(tips.size(), shown);
    service->CheckNow();
    ASSERT_TRUE(WaitUntil(settled));
    EXPECT_EQ(tips.back(), "3 unread\rNext check: 9 minutes");

    auto context = service->CheckerContext();
    service.reset();
    EXPECT_TRUE(context->Shutdown(5000ms));
}

// ---- Several mailboxes with push ------------------------------------------------------------

namespace {

// A relay in front of a server that can cut its connections and turn new ones away, as a
// network that goes and comes back does. Every connection it relays runs on its one thread.
class BreakingRelay {
public:
    explicit BreakingRelay(std::uint16_t Target) : FTarget(Target) {
        FListen = testsupport::ListenOnLoopback(8, FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~BreakingRelay() {
        FStop = true;
        FThread.join();
        ::close(FListen);
    }
    BreakingRelay(const BreakingRelay&) = delete;
    BreakingRelay& operator=(const BreakingRelay&) = delete;

    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    // Every connection is cut, and new ones are closed as soon as they are taken.
    void Break() {
        FRefuse = true;
        ++FCuts;
    }
    void Mend() { FRefuse = false; }

private:
    int Dial() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(FTarget);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    void Run() {
        std::vector<std::pair<int, int>> pairs; // client, server
        const auto closeAll = [&pairs] {
            for (const auto& [c, s] : pairs) {
                ::close(c);
                ::close(s);
            }
            pairs.clear();
        };
        int cuts = 0;
        while (!FStop) {
            if (FCuts.load() != cuts) {
                cuts = FCuts.load();
                closeAll();
            }
            std::vector<pollfd> fds{{FListen, POLLIN, 0}};
            for (const auto& [c, s] : pairs) {
                fds.push_back({c, POLLIN, 0});
                fds.push_back({s, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            std::vector<bool> dead(pairs.size(), false);
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                for (int side = 0; side < 2; ++side) {
                    if (fds[1 + 2 * i + side].revents == 0)
                        continue;
                    const int from = side == 0 ? pairs[i].first : pairs[i].second;
                    const int to = side == 0 ? pairs[i].second : pairs[i].first;
                    char buffer[16384];
                    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                    if (n <= 0 ||
                        ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                        dead[i] = true;
                }
            }
            for (std::size_t i = pairs.size(); i-- > 0;) {
                if (dead[i]) {
                    ::close(pairs[i].first);
                    ::close(pairs[i].second);
                    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                const int s = c >= 0 && !FRefuse ? Dial() : -1;
                if (s >= 0)
                    pairs.emplace_back(c, s);
                else if (c >= 0)
                    ::close(c);
            }
        }
        closeAll();
    }

    std::uint16_t FTarget;
    std::uint16_t FPort = 0;
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FRefuse{false};
    std::atomic<int> FCuts{0};
    std::thread FThread;
};

// Two IMAP mailboxes with push, "A" and "B", for the users a and b of one private Dovecot. The
// list is read on the main thread at each round; each mailbox's settings on its check's
// worker, where the test can hold one mailbox's check.
class SeveralPush : public ::testing::Test {
protected:
    struct Box {
        std::string Name;
        std::string Server;
        bool Enabled = true;
        bool Push = true;
        ms::TmsMailProtocol Protocol = ms::TmsMailProtocol::Imap;
    };

    void SetUp() override {
        apptest::EnsureApplication();
        Server = std::make_unique<DovecotServer>(
            std::vector<std::pair<std::string, std::string>>{{"a", "pw a"}, {"b", "pw b"}}, nullptr,
            DovecotServer::TProtocol::IMAP);
        Registry = std::make_shared<TServerRegistry>();
        Log = std::make_unique<TActivityLog>(Home.LogFolder(), nullptr);
        QObject::connect(Log.get(), &TActivityLog::LineAdded, [this](const QString& Line) {
            const std::string s = Line.toStdString();
            Messages.push_back(s.substr(s.find(" - ") + 3));
        });
        Boxes = {{"A", Server->HostPort()}, {"B", Server->HostPort()}};
    }
    void TearDown() override {
        Release();
        if (Service) {
            auto context = Service->CheckerContext();
            Service.reset();
            EXPECT_TRUE(context->Shutdown(5000ms));
        }
        apptest::Settle();
    }

    TCheckService& Create(std::chrono::milliseconds RetryMin = 2000ms,
                          std::chrono::milliseconds RetryMax = 5min) {
        TMailboxList list = [this] {
            std::vector<TMailbox> out;
            for (const Box& b : Boxes) {
                TMailbox m;
                m.Name = b.Name;
                m.Key = "Key" + b.Name;
                m.Enabled = b.Enabled;
                m.Push = b.Push;
                m.Read = [this, name = b.Name] { return Read(name); };
                out.push_back(m);
            }
            return out;
        };
        Service = std::make_unique<TCheckService>(Registry, list, Log.get());
        Service->PushRetryMin = RetryMin;
        Service->PushRetryMax = RetryMax;
        Service->PushSpacing = 100ms;
        QObject::connect(Service.get(), &TCheckService::TipChanged,
                         [this](const std::string& Tip) { Tips.push_back(Tip); });
        return *Service;
    }
    // On a worker: the mailbox as the list has it now, once the test lets its check go on.
    ms::TmsMailbox Read(const std::string& Name) {
        std::unique_lock<std::mutex> lock(Lock);
        Released.wait_for(lock, 15s, [&] { return Held != Name; });
        for (const Box& b : Boxes) {
            if (b.Name == Name) {
                const std::string user = Name == "A" ? "a" : "b";
                ms::TmsMailbox box{b.Server, user, "pw " + user, ms::TmsSecurity::None};
                box.Protocol = b.Protocol;
                return box;
            }
        }
        throw ms::Exception("No such mailbox");
    }
    void Change(const std::function<void(std::vector<Box>&)>& Edit) {
        std::lock_guard<std::mutex> guard(Lock);
        Edit(Boxes);
    }
    void Hold(const std::string& Name) {
        std::lock_guard<std::mutex> guard(Lock);
        Held = Name;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Held.clear();
        }
        Released.notify_all();
    }

    bool Settled() const {
        return !Service->Checking() && Service->CheckerContext()->Workers() == 0;
    }
    bool Idling(const std::string& Name) const {
        const TIdleWatcher* w = Service->Watcher(Name);
        return w != nullptr && w->Idling();
    }
    // Started, first round done, both mailboxes watched.
    void StartWatching() {
        Service->Start();
        ASSERT_TRUE(WaitUntil([this] { return Settled(); }));
        ASSERT_TRUE(WaitUntil([this] { return Idling("A") && Idling("B"); }));
    }
    std::size_t Count(const std::string& Line) const {
        return static_cast<std::size_t>(std::count(Messages.begin(), Messages.end(), Line));
    }

    std::unique_ptr<DovecotServer> Server;
    static inline const std::string Message =
        "From: a@example.org\nTo: b@example.org\nSubject: hi\n\nHello.\n";

    PrivateHome Home;
    std::shared_ptr<TServerRegistry> Registry;
    std::unique_ptr<TActivityLog> Log;
    std::unique_ptr<TCheckService> Service;
    std::mutex Lock;
    std::condition_variable Released;
    std::vector<Box> Boxes; // under Lock once the service runs
    std::string Held;
    Lines Messages;
    Lines Tips;
};

// A delivery to one mailbox checks that mailbox alone, within about two seconds, and leaves the
// countdown of the interval checks running; a change during its check is followed by one more
// check of it; Stop ends both watchers at once.
TEST_F(SeveralPush, AChangeChecksOnlyItsMailboxAndOneDuringItsCheckIsCheckedAfter) {
    TCheckService& s = Create();
    Server->AddMessage("a", Message);
    StartWatching();
    EXPECT_EQ(Tips.back(), "A: 1 unread\rB: No unread messages\rNext check: 9 minutes");
    EXPECT_NE(s.Watcher("A"), s.Watcher("B"));

    // Far from both ends of a minute, so the next-check line cannot change by itself.
    s.SetSecondsLeft(330);
    Messages.clear();
    Server->AddMessage("b", Message);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Settled() && Tips.back() == "A: 1 unread\rB: 1 unread\rNext check: 4 minutes";
        },
        3000ms))
        << Tips.back();
    EXPECT_EQ(Messages, (Lines{"B: Logging in to 127.0.0.1", "B: 1 unread message",
                               "B: Logging out", "B: Disconnected", "B: Checking terminated"}));
    EXPECT_TRUE(s.Active());
    EXPECT_GT(s.SecondsLeft(), 300);
    EXPECT_LE(s.SecondsLeft(), 330);
    EXPECT_EQ(s.Watcher("A")->Connections(), 1);
    EXPECT_EQ(s.Watcher("B")->Connections(), 1);

    // B's check waits in its reading of the settings while a delivery is reported.
    Messages.clear();
    Hold("B");
    s.CheckNow();
    ASSERT_TRUE(WaitUntil([&] { return Count("A: Checking terminated") == 1; }));
    Server->AddMessage("b", Message);
    WaitUntil([] { return false; }, 1000ms); // time for the report to arrive
    EXPECT_EQ(Count("B: Checking terminated"), 0u);
    Release();
    EXPECT_TRUE(WaitUntil([&] { return Settled() && Count("B: Checking terminated") == 2; }))
        << Count("B: Checking terminated");
    EXPECT_EQ(Count("A: Checking terminated"), 1u);
    EXPECT_EQ(Count("B: 2 unread messages"), 2u);
    // The round restarted the countdown; the check after it did not.
    EXPECT_EQ(Tips.back().rfind("A: 1 unread\rB: 2 unread\rNext check: ", 0), 0u) << Tips.back();

    const auto before = std::chrono::steady_clock::now();
    s.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(s.Watcher("A")->Running());
    EXPECT_FALSE(s.Watcher("B")->Running());
}

// B's server goes away: its watcher tries again with growing pauses, the interval checks go
// on for both mailboxes, A's watcher is not disturbed, and once B's server is back its changes
// are seen again.
TEST_F(SeveralPush, ABrokenWatcherTriesAgainWithGrowingPausesWhileTheIntervalChecksGoOn) {
    BreakingRelay relay(Server->Port());
    Boxes[1].Server = relay.HostPort();
    TCheckService& s = Create(100ms, 800ms);
    StartWatching();
    TIdleWatcher* b = s.Watcher("B");
    ASSERT_EQ(b->Connections(), 1);

    relay.Break();
    ASSERT_TRUE(WaitUntil([&] { return !b->Idling(); }, 5s));
    // Pauses of 100, 200, 400, then 800 ms from the break: about five attempts in 2.5 s; a
    // fixed pause would make some 25.
    WaitUntil([] { return false; }, 2500ms);
    const int attempts = b->Connections() - 1;
    EXPECT_GE(attempts, 3);
    EXPECT_LE(attempts, 10);

    // An interval check while B cannot be reached.
    Messages.clear();
    s.SetSecondsLeft(1);
    ASSERT_TRUE(WaitUntil([&] { return Count("B: Checking terminated") == 1 && Settled(); }));
    EXPECT_EQ(Count("A: Checking terminated"), 1u);
    EXPECT_EQ(Count("A: 0 unread messages"), 1u);
    EXPECT_NE(std::find_if(
                  Messages.begin(), Messages.end(),
                  [](const std::string& m) { return m.rfind("B: Error checking mail: ", 0) == 0; }),
              Messages.end());
    EXPECT_TRUE(Idling("A"));
    EXPECT_EQ(s.Watcher("A")->Connections(), 1);

    relay.Mend();
    ASSERT_TRUE(WaitUntil([&] { return b->Idling(); }, 5s));
    EXPECT_EQ(s.Watcher("B"), b);
    Messages.clear();
    Server->AddMessage("b", Message);
    EXPECT_TRUE(
        WaitUntil([&] { return Settled() && Count("B: Checking terminated") == 1; }, 3000ms));
    EXPECT_EQ(Count("A: Checking terminated"), 0u);
}

// A mailbox the list no longer has as an enabled one with push, or that a check finds is POP3
// now, loses its watcher; put back, it is watched again after its next check. The other
// mailbox's watcher is left alone throughout.
TEST_F(SeveralPush, AMailboxRemovedDisabledOrNoLongerIMAPStopsItsWatcher) {
    struct Case {
        const char* Name;
        std::function<void(std::vector<Box>&)> Undo;
        std::function<void(std::vector<Box>&)> Do;
    };
    const Box b = {"B", Server->HostPort()};
    const Case cases[] = {
        {"removed", [b](std::vector<Box>& L) { L.push_back(b); },
         [](std::vector<Box>& L) { L.pop_back(); }},
        {"disabled", [](std::vector<Box>& L) { L[1].Enabled = true; },
         [](std::vector<Box>& L) { L[1].Enabled = false; }},
        {"push off", [](std::vector<Box>& L) { L[1].Push = true; },
         [](std::vector<Box>& L) { L[1].Push = false; }},
        {"POP3", [](std::vector<Box>& L) { L[1].Protocol = ms::TmsMailProtocol::Imap; },
         [](std::vector<Box>& L) { L[1].Protocol = ms::TmsMailProtocol::Pop3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TCheckService& s = Create();
        StartWatching();
        TIdleWatcher* a = s.Watcher("A");

        Change(c.Do);
        s.StartCheck();
        ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
        EXPECT_EQ(s.Watcher("B"), nullptr);
        EXPECT_EQ(s.Watcher("A"), a);
        EXPECT_TRUE(a->Idling());

        Change(c.Undo);
        s.StartCheck();
        ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
        EXPECT_TRUE(WaitUntil([&] { return Idling("B"); }));
        EXPECT_EQ(a->Connections(), 1);

        // Going away with both watchers in IDLE is prompt too.
        auto context = s.CheckerContext();
        const auto before = std::chrono::steady_clock::now();
        Service.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_TRUE(context->Shutdown(5000ms));
        Tips.clear();
        Messages.clear();
    }
}

} // namespace

// Waking up and the network's return may have left dead connections in IDLE: every watcher
// opens a new one at once, and push works again on it.
TEST_F(SeveralPush, WakingUpAndTheNetworksReturnOpenEveryWatchAgain) {
    TCheckService& s = Create();
    StartWatching();
    const auto again = [&](int Connections) {
        return WaitUntil([&] {
            return s.Watcher("A")->Connections() == Connections &&
                   s.Watcher("B")->Connections() == Connections && Idling("A") && Idling("B");
        });
    };
    s.PrepareForSleep();
    s.Resumed();
    EXPECT_TRUE(again(2));
    s.SetNetworkAvailable(false);
    s.SetNetworkAvailable(true);
    EXPECT_TRUE(again(3));

    // The new connection pushes: a delivery is checked at once, not by the round due after
    // waking, which is put off here.
    s.SetSecondsLeft(330);
    Server->AddMessage("b", Message);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Settled() &&
                   Tips.back() == "A: No unread messages\rB: 1 unread\rNext check: 4 minutes";
        },
        3000ms))
        << Tips.back();
}
