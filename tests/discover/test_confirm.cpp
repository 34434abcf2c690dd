#include "discover/msdiscover.h"

#include "core/msexcept.h"
#include "net/mssocket.h"
#include "support/qtapp.h"
#include "support/scriptedserver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using ms::TmsFoundServer;
using ms::TmsMailProtocol;
using ms::TmsSecurity;

namespace {

TmsFoundServer On(const testsupport::ScriptedServer& Server, TmsMailProtocol Protocol,
                  TmsSecurity Security) {
    TmsFoundServer s;
    s.Protocol = Protocol;
    s.Host = "127.0.0.1";
    s.Port = Server.Port();
    s.Security = Security;
    s.UserName = "jo@example.org";
    return s;
}

} // namespace

// A server is confirmed only once TLS is up; whatever fails before that, nothing but the
// request for TLS has gone out, never a user name.
TEST(ConfirmServer, NothingButTheRequestForTlsGoesOutBeforeTls) {
    struct Case {
        const char* Name;
        TmsMailProtocol Protocol;
        TmsSecurity Security;
        std::vector<std::string> Script;
        std::vector<std::string> Sent;
    };
    const std::vector<Case> cases = {
        {"POP3 STLS refused",
         TmsMailProtocol::Pop3,
         TmsSecurity::StartTls,
         {"+OK ready", "-ERR no TLS here"},
         {"STLS"}},
        {"IMAP STARTTLS refused after an untagged line",
         TmsMailProtocol::Imap,
         TmsSecurity::StartTls,
         {"* OK ready", "* BYE not now\r\nA1 NO no TLS"},
         {"A1 STARTTLS"}},
        {"IMAP PREAUTH cannot be protected",
         TmsMailProtocol::Imap,
         TmsSecurity::StartTls,
         {"* PREAUTH welcome"},
         {}},
        {"POP3 STLS accepted, then plain text instead of a handshake",
         TmsMailProtocol::Pop3,
         TmsSecurity::StartTls,
         {"+OK ready", "+OK go ahead", "<now>not a TLS record at all"},
         {"STLS"}},
        {"not a POP3 greeting",
         TmsMailProtocol::Pop3,
         TmsSecurity::StartTls,
         {"* OK IMAP here"},
         {}},
        {"not an IMAP greeting",
         TmsMailProtocol::Imap,
         TmsSecurity::StartTls,
         {"+OK POP3 here"},
         {}},
        {"TLS from the first byte against plain text",
         TmsMailProtocol::Imap,
         TmsSecurity::SslTls,
         {"* OK plain greeting"},
         {}},
    };
    for (const Case& c : cases) {
        testsupport::ScriptedServer::Options options;
        options.WaitMs = 3000;
        testsupport::ScriptedServer server(c.Script, options);
        ms::TmsClientSocket client;
        EXPECT_THROW(ms::ConfirmServer(client, On(server, c.Protocol, c.Security),
                                       std::chrono::seconds(3),
                                       std::chrono::steady_clock::now() + std::chrono::seconds(3)),
                     ms::Exception)
            << c.Name;
        client.Disconnect();
        const std::vector<std::string>& sent = server.Transcript();
        ASSERT_GE(sent.size(), c.Sent.size()) << c.Name;
        for (std::size_t i = 0; i < c.Sent.size(); ++i)
            EXPECT_EQ(sent[i], c.Sent[i] + "\r\n") << c.Name;
        // Past that only a TLS handshake, never a user name or a command in plain text.
        if (sent.size() > c.Sent.size()) {
            EXPECT_EQ(sent[c.Sent.size()].rfind("\x16\x03", 0), 0u) << c.Name;
        }
        for (const std::string& line : sent)
            EXPECT_EQ(line.find("jo@"), std::string::npos) << c.Name;
    }
}

TEST(ConfirmServer, NoneIsNeverTried) {
    testsupport::ScriptedServer::Options options;
    options.WaitMs = 200;
    testsupport::ScriptedServer server({"+OK ready"}, options);
    ms::TmsClientSocket client;
    EXPECT_THROW(ms::ConfirmServer(client, On(server, TmsMailProtocol::Pop3, TmsSecurity::None),
                                   std::chrono::seconds(2),
                                   std::chrono::steady_clock::now() + std::chrono::seconds(2)),
                 ms::Exception);
    EXPECT_FALSE(client.Connected());
}

// A confirmation that hangs (as one stuck in the system's name lookup would) does not hold the
// search past its bound: it is abandoned at the deadline with what was confirmed until then,
// and its thread, which ends later by itself, reports nothing.
TEST(DiscoverAccount, AConfirmationThatNeverReturnsIsAbandonedAtTheDeadline) {
    testsupport::EnsureApp();
    struct Case {
        const char* Name;
        const char* Answers; // the host that is confirmed at once; every other one hangs
        std::vector<std::string> Found;
    };
    const std::vector<Case> cases = {
        {"every confirmation hangs", "", {}},
        {"one answers, the others hang", "pop.hang.invalid", {"pop.hang.invalid"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        struct THangs {
            std::mutex Lock;
            std::condition_variable Changed;
            bool Released = false;
            int Running = 0;
        };
        auto hangs = std::make_shared<THangs>();
        std::mutex linesLock;
        std::vector<std::string> lines;
        ms::TmsDiscoveryOptions options;
        options.StepTimeOut = std::chrono::milliseconds(150);
        options.ProbeTimeOut = std::chrono::milliseconds(150);
        // Room for the steps before the guess to run out their time on a loaded machine (two
        // cores, a sanitizer), so the guess's probes still reach their own time-out first.
        options.TotalTimeOut = std::chrono::milliseconds(5000);
        options.OnProgress = [&](const std::string& Line) {
            std::lock_guard<std::mutex> guard(linesLock);
            lines.push_back(Line);
        };
        const std::string answers = c.Answers;
        options.Confirm = [hangs, answers](const TmsFoundServer& Server, auto, auto) {
            if (Server.Host == answers)
                return;
            std::unique_lock<std::mutex> guard(hangs->Lock);
            ++hangs->Running;
            // Far past the bound, so a search that waits for it fails the test, not hangs it.
            hangs->Changed.wait_for(guard, std::chrono::seconds(20),
                                    [&] { return hangs->Released; });
            --hangs->Running;
            hangs->Changed.notify_all();
            throw ms::Exception("never answered");
        };

        const auto start = std::chrono::steady_clock::now();
        const std::vector<TmsFoundServer> found = ms::DiscoverAccount("jo@hang.invalid", options);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(5000 + 1000));

        std::vector<std::string> hosts;
        for (const TmsFoundServer& f : found)
            hosts.push_back(f.Host);
        EXPECT_EQ(hosts, c.Found);
        std::size_t reported = 0;
        {
            std::lock_guard<std::mutex> guard(linesLock);
            reported = lines.size();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "imap imap.hang.invalid:993 SSL/TLS: no answer in time"),
                      lines.end());
        }
        // The abandoned confirmations end once they return; nothing is reported after that.
        {
            std::unique_lock<std::mutex> guard(hangs->Lock);
            EXPECT_GT(hangs->Running, 0);
            hangs->Released = true;
            hangs->Changed.notify_all();
            hangs->Changed.wait(guard, [&] { return hangs->Running == 0; });
        }
        std::lock_guard<std::mutex> guard(linesLock);
        EXPECT_EQ(lines.size(), reported);
    }
}
