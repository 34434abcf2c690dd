// Push for IMAP mailboxes: the watcher on scripted servers and on a refused port, and the
// service with a private Dovecot, where a delivery must show in the tip at once.

#include "IdleWatcher.h"

#include "ActivityLog.h"
#include "CheckService.h"
#include "CheckerThrd.h"
#include "ServerCheckRegistry.h"

#include "appfixture.h"

#include "support/dovecot.h"
#include "support/loopback.h"
#include "support/scriptedserver.h"

#include <QThread>

#include <atomic>
#include <mutex>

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
