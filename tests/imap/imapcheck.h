#pragma once

// The checker's sequence with an IMAP client, and what it saw; shared by the IMAP tests.

#include "imap/msimap.h"

#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace imaptest {

using Lines = std::vector<std::string>;

struct Outcome {
    std::optional<std::uint32_t> Unseen; // set when Login returned
    std::uint32_t Messages = 0;
    std::uint32_t UIDNext = 0;
    std::uint32_t UIDValidity = 0;
    std::string Error; // message of what was raised, empty when nothing was
    std::string ErrorClass;
    ms::TmsErrorKind Kind = ms::TmsErrorKind::ekOther; // ErrorKind of what was raised
    std::string Protocol; // the TLS version after Login, empty without TLS
    Lines Sent;           // what the client traced as sent
    Lines Received;       // what it traced as received
    std::string Status;   // of an EmsTokenRefused
};

inline std::string ClassOf(const ms::Exception& e) {
    if (dynamic_cast<const ms::EmsTokenRefused*>(&e))
        return "EmsTokenRefused";
    if (dynamic_cast<const ms::EmsTlsError*>(&e))
        return "EmsTlsError";
    if (dynamic_cast<const ms::EmsServerError*>(&e))
        return "EmsServerError";
    if (dynamic_cast<const ms::EmsProtocolError*>(&e))
        return "EmsProtocolError";
    if (dynamic_cast<const ms::EmsTooMuchDataError*>(&e))
        return "EmsTooMuchDataError";
    if (dynamic_cast<const ms::EmsTimedOutError*>(&e))
        return "EmsTimedOutError";
    if (dynamic_cast<const ms::EmsCanceledError*>(&e))
        return "EmsCanceledError";
    if (dynamic_cast<const ms::EWinsockError*>(&e))
        return "EWinsockError";
    return "Exception";
}

// SetSecurity, SetHost, Login, the counts, Logout (only after Login returned).
inline Outcome Check(const std::string& host, bool blocking,
                     ms::TmsSecurity security = ms::TmsSecurity::None,
                     const std::string& user = "u", const std::string& password = "pw-Secret",
                     std::int32_t timeOut = 10,
                     const std::function<void(ms::TmsIMAPClient&)>& prepare = {}) {
    Outcome o;
    ms::TmsIMAPClient client;
    client.SetBlocking(blocking);
    client.SetTimeOut(timeOut);
    client.SetSecurity(security);
    client.SetHost(host);
    client.SetUserName(user);
    client.SetPassword(password);
    client.OnTrace = [&o](QObject*, bool outgoing, const std::string& line) {
        (outgoing ? o.Sent : o.Received).push_back(line);
    };
    if (prepare)
        prepare(client);
    try {
        client.Login();
        o.Protocol = client.TLSProtocol();
        o.Unseen = client.UnseenCount();
        o.Messages = client.MessageCount();
        o.UIDNext = client.UIDNext();
        o.UIDValidity = client.UIDValidity();
        client.Logout();
    } catch (const ms::Exception& e) {
        o.Error = e.Message();
        o.ErrorClass = ClassOf(e);
        if (const auto* refused = dynamic_cast<const ms::EmsTokenRefused*>(&e))
            o.Status = refused->Status();
        o.Kind = ms::ErrorKind(e);
    }
    return o;
}

// Whether any traced line shows the password or the Base64 forms that would carry it.
inline bool ShowsSecret(const Lines& lines, const std::string& user, const std::string& password) {
    const std::string token =
        ms::EncodeIMAPBase64(std::string(1, '\0') + user + std::string(1, '\0') + password);
    for (const auto& l : lines)
        if (l.find(password) != std::string::npos || l.find(token) != std::string::npos)
            return true;
    return false;
}

} // namespace imaptest
