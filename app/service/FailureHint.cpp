/*
 * Maps the exception of a failed check to a sentence of advice, by its type and, for socket
 * errors, its code. Both kinds of timeout go through TimedOut, which weighs the mailbox's security
 * against the port that PortFor works out from the server text or the protocol's defaults. An
 * empty text means no advice, and WithFailureHint then leaves the message as it was.
 */
#include "service/FailureHint.h"

#include "service/OAuthSessions.h"

#include "core/msstrutils.h"
#include "net/mserrors.h"
#include "net/mswsock.h"

#include <string_view>

// "[::1]:995" has its bracket at 4 and its colon at 5, which gives 995. "[::1]" and "::1" name no
// port, and neither does "host:" with nothing after the colon.
std::optional<std::uint16_t> PortOf(const std::string& Server) {
    std::size_t colon = std::string::npos;
    if (!Server.empty() && Server.front() == '[') {
        const std::size_t end = Server.find(']');
        if (end == std::string::npos || end + 1 >= Server.size() || Server[end + 1] != ':')
            return std::nullopt;
        colon = end + 1;
    } else {
        colon = Server.find(':');
        // More than one colon is a bare IPv6 address.
        if (colon == std::string::npos || Server.find(':', colon + 1) != std::string::npos)
            return std::nullopt;
    }
    const std::string_view digits = std::string_view(Server).substr(colon + 1);
    // Digits only, so a sign or a space is refused before the conversion; five digits are at most
    // 99999, which leaves the range check below to refuse 65536 and up.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const std::optional<std::int32_t> n = ms::TryStrToInt(digits);
    if (!n || *n < 1 || *n > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

namespace {

// The port a check of Mailbox connects to.
std::uint16_t PortFor(const ms::TmsMailbox& Mailbox) {
    // A valid typed port wins over the defaults; an invalid one such as "host:0" counts as none.
    if (const std::optional<std::uint16_t> typed = PortOf(ms::Trim(Mailbox.Server)))
        return *typed;
    const bool imap = Mailbox.Protocol == ms::TmsMailProtocol::Imap;
    if (Mailbox.Security == ms::TmsSecurity::SslTls)
        return imap ? 993 : 995;
    return imap ? 143 : 110;
}

std::string TimedOut(const ms::TmsMailbox& Mailbox) {
    // A port that speaks TLS from the first byte waits for the client's hello in silence.
    const std::uint16_t port = PortFor(Mailbox);
    // The defaults without SslTls are 143 and 110, so this holds only for a typed port, as in
    // "host:993" with StartTls.
    if (Mailbox.Security != ms::TmsSecurity::SslTls && (port == 993 || port == 995))
        return "This port may need SSL/TLS.";
    return {};
}

} // namespace

std::string FailureHint(const std::exception_ptr& Error, const ms::TmsMailbox& Mailbox) {
    // Rethrowing a null exception_ptr is undefined, so it is turned away first.
    if (!Error)
        return {};
    try {
        // Rethrown to let the handlers sort it by type. They are tried from the top, so a type
        // derived from another one here has to stand above it.
        std::rethrow_exception(Error);
    } catch (const ESignInExpired&) {
        return "Sign-in has expired: sign in again in Options.";
    } catch (const ms::EmsTokenRefused&) {
        return "The server refused the sign-in: sign in again in Options.";
    } catch (const ms::EmsLoginError&) {
        return "Check the user name and password.";
    } catch (const ms::EmsTimedOutError&) {
        return TimedOut(Mailbox);
    } catch (const ms::EmsTlsError& e) {
        // Certificate failures are told from other TLS errors by the start of the message alone;
        // if that wording changes, this advice is lost without an error.
        if (!std::string_view(e.Message()).starts_with("Certificate verification failed"))
            return {};
        // A mailbox with a certificate of its own gets other advice, since there the server's
        // certificate differs from the stored one.
        if (!Mailbox.TrustedCertificate.empty())
            return "The server's certificate is not the one trusted for this mailbox: trust the "
                   "new one (Test in the mailbox's settings shows it) only if you know why it "
                   "changed.";
        return "The server's certificate is not one this computer trusts: if the server uses "
               "a certificate of its own, start Postwatch with SSL_CERT_FILE naming a file "
               "that holds it.";
    } catch (const ms::EWinsockError& e) {
        switch (e.ErrorCode()) {
        case ms::wsa::WSAECONNREFUSED:
        case ms::wsa::WSAHOST_NOT_FOUND:
        case ms::wsa::WSANO_DATA:
        case ms::wsa::WSAENETUNREACH:
        case ms::wsa::WSAEHOSTUNREACH:
            return "Check the server name and port; Detect can find them.";
        // A timeout reported as a socket error gets the same port check as EmsTimedOutError.
        case ms::wsa::WSAETIMEDOUT:
            return TimedOut(Mailbox);
        default:
            return {};
        }
    } catch (...) {
        // Other exceptions end here too, so an unknown failure gives no hint instead of a second
        // exception.
        return {};
    }
}

std::string WithFailureHint(const std::string& Text, const std::exception_ptr& Error,
                            const ms::TmsMailbox& Mailbox) {
    const std::string hint = FailureHint(Error, Mailbox);
    return hint.empty() ? Text : Text + "\n" + hint;
}
