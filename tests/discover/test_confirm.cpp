#include "discover/msdiscover.h"

#include "core/msexcept.h"
#include "net/mssocket.h"
#include "support/scriptedserver.h"

#include <gtest/gtest.h>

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
