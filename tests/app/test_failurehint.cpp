/*
 * Checks how a failed mail check becomes advice for the user. One test feeds server texts to the
 * port parser. The other builds pairs of stored exception and mailbox settings, asks for the hint
 * each pair deserves, then checks that the same hint is joined correctly to an error message.
 * Exceptions are made directly as pointers, so no case needs a network or a server.
 */
#include "service/FailureHint.h"
#include "service/OAuthSessions.h"

#include "net/mserrors.h"
#include "net/mstls.h"
#include "net/mswsock.h"

#include <gtest/gtest.h>

namespace {

// A port counts only if it is all digits and within 1 to 65535: 65536 is one past what uint16_t
// holds, and a sign or trailing letter rejects the text. Colons inside an IPv6 address are not
// port separators, so "::1" has no port while "[::1]:995" gives 995.
TEST(FailureHint, PortsOfServerTexts) {
    // The first entry must spell out its pair type, because the bare braces after it give the
    // compiler nothing to deduce from.
    for (auto [server, port] :
         {std::pair<const char*, std::optional<std::uint16_t>>{"h:1143", 1143},
          {"h", std::nullopt},
          {"[::1]:995", 995},
          {"::1", std::nullopt},
          {"[::1]", std::nullopt},
          {"h:", std::nullopt},
          {"h:0", std::nullopt},
          {"h:65536", std::nullopt},
          {"h:+12", std::nullopt},
          {"h:12x", std::nullopt}}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(PortOf(server), port);
    }
}

TEST(FailureHint, OneSentenceForTheCommonCauses) {
    using S = ms::TmsSecurity;
    using P = ms::TmsMailProtocol;
    const std::string where = "Check the server name and port; Detect can find them.";
    const std::string tls = "This port may need SSL/TLS.";
    const std::string login = "Check the user name and password.";
    const auto winsock = [](int Code) {
        return std::make_exception_ptr(ms::EWinsockError("x", Code));
    };
    const auto timedOut = std::make_exception_ptr(ms::EmsTimedOutError());
    // The defaults describe a plain POP3 mailbox, so a case names only the settings that matter to
    // it.
    const auto box = [](const char* Server, S Security = S::None, P Protocol = P::Pop3) {
        ms::TmsMailbox m;
        m.Server = Server;
        m.Security = Security;
        m.Protocol = Protocol;
        return m;
    };
    const auto trusting = [&box](const char* Server) {
        ms::TmsMailbox m = box(Server);
        m.TrustedCertificate = "sha256:" + std::string(64, '0');
        return m;
    };
    // An empty Hint means no advice is expected. Time-outs depend on the mailbox: "h:995" without
    // TLS suggests SSL/TLS, but the same port with SslTls set, or "h" with no port, gives nothing.
    // STARTTLS on 993 still gets the suggestion, since that port expects TLS from the first byte.
    const struct {
        const char* Name;
        std::exception_ptr Error;
        ms::TmsMailbox Mailbox;
        std::string Hint;
    } cases[] = {
        {"refused", winsock(ms::wsa::WSAECONNREFUSED), box("h:2110"), where},
        {"name not found", winsock(ms::wsa::WSAHOST_NOT_FOUND), box("nowhere"), where},
        {"unreachable", winsock(ms::wsa::WSAEHOSTUNREACH), box("10.0.0.1"), where},
        {"reset: no advice", winsock(ms::wsa::WSAECONNRESET), box("h"), ""},
        {"time-out on 995 in plain", timedOut, box("h:995"), tls},
        {"time-out on 993 with STARTTLS", timedOut, box("h:993", S::StartTls, P::Imap), tls},
        {"connect time-out on 995", winsock(ms::wsa::WSAETIMEDOUT), box("h:995"), tls},
        {"time-out with TLS already", timedOut, box("h:995", S::SslTls), ""},
        {"time-out on the plain port", timedOut, box("h"), ""},
        {"login refused", std::make_exception_ptr(ms::EmsLoginError("-ERR no")), box("h"), login},
        {"token refused", std::make_exception_ptr(ms::EmsTokenRefused("refused", "invalid_token")),
         box("h"), "The server refused the sign-in: sign in again in Options."},
        {"sign-in expired", std::make_exception_ptr(ESignInExpired("Work", false)), box("h"),
         "Sign-in has expired: sign in again in Options."},
        {"other server error", std::make_exception_ptr(ms::EmsServerError("-ERR busy")), box("h"),
         ""},
        {"certificate",
         std::make_exception_ptr(ms::EmsTlsError("Certificate verification failed: self-signed")),
         box("h"),
         "The server's certificate is not one this computer trusts: if the server uses a "
         "certificate of its own, start Postwatch with SSL_CERT_FILE naming a file that holds it."},
        {"another certificate than the trusted one",
         std::make_exception_ptr(ms::EmsCertificateError(
             "Certificate verification failed: not the trusted certificate", std::nullopt)),
         trusting("h"),
         "The server's certificate is not the one trusted for this mailbox: trust the new one "
         "(Test in the mailbox's settings shows it) only if you know why it changed."},
        {"other TLS failure", std::make_exception_ptr(ms::EmsTlsError("The server did not accept")),
         box("h"), ""},
        {"no error", nullptr, box("h"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FailureHint(c.Error, c.Mailbox), c.Hint);
        // A hint goes on its own line after the message; without one the message must come back
        // unchanged, with no trailing newline.
        EXPECT_EQ(WithFailureHint("Error checking mail: x", c.Error, c.Mailbox),
                  c.Hint.empty() ? "Error checking mail: x" : "Error checking mail: x\n" + c.Hint);
    }
}

} // namespace
