/*
 * Sorts a caught exception into a TmsErrorKind, so that a program can branch on the failure
 * without reading its message. The class decides first, then the number of a socket error; only a
 * general server error is judged by its text. What matches nothing becomes ekOther.
 */
#include "net/mserrors.h"

#include "net/mswsock.h"

namespace ms {

namespace {

// The reply line the clients raise when the server closes the connection.
bool IsClosedByServer(const std::string& Message) {
    // The match is case-sensitive and ignores what follows the prefix. If the wording changes
    // where the error is raised, a lost connection is reported as ekServerRefused.
    return Message.starts_with("The server closed the connection");
}

} // namespace

TmsErrorKind ErrorKind(const std::exception& Error) noexcept {
    // The login and folder classes derive from EmsServerError, so they must be tested before it,
    // or a refused password would end as ekServerRefused. The cast also matches derived classes:
    // EmsTokenRefused gives ekAuthRefused.
    if (dynamic_cast<const EmsLoginError*>(&Error))
        return TmsErrorKind::ekAuthRefused;
    if (dynamic_cast<const EmsFolderError*>(&Error))
        return TmsErrorKind::ekFolderMissing;
    if (dynamic_cast<const EmsTlsError*>(&Error))
        return TmsErrorKind::ekTls;
    if (dynamic_cast<const EmsTimedOutError*>(&Error))
        return TmsErrorKind::ekTimedOut;
    if (dynamic_cast<const EmsCanceledError*>(&Error))
        return TmsErrorKind::ekCanceled;
    if (dynamic_cast<const EmsProtocolFault*>(&Error) ||
        dynamic_cast<const EmsTooMuchDataError*>(&Error))
        return TmsErrorKind::ekProtocol;
    if (const auto* server = dynamic_cast<const EmsServerError*>(&Error))
        return IsClosedByServer(server->Message()) ? TmsErrorKind::ekConnectionLost
                                                   : TmsErrorKind::ekServerRefused;
    if (const auto* socket = dynamic_cast<const EWinsockError*>(&Error)) {
        switch (socket->ErrorCode()) {
        case 10061:
            return TmsErrorKind::ekConnectionRefused;
        case 10060:
            return TmsErrorKind::ekTimedOut;
        case 10050: // network down
        case 10051: // network unreachable
        case 10064: // host down
        case 10065: // host unreachable
        case 11001: // host not found
        case 11002: // no answer from the name server yet
        case 11004: // the name has no address
            return TmsErrorKind::ekUnreachable;
        case 10053:
        case 10054:
        case 10058:
            return TmsErrorKind::ekConnectionLost;
        // Numbers not listed, such as 11003, are not guessed at.
        default:
            return TmsErrorKind::ekOther;
        }
    }
    return TmsErrorKind::ekOther;
}

TmsErrorKind CurrentErrorKind() noexcept {
    const std::exception_ptr current = std::current_exception();
    // Outside a catch block the pointer is null, and rethrowing a null exception_ptr is undefined
    // behavior.
    if (!current)
        return TmsErrorKind::ekOther;
    try {
        // Rethrowing is the way to get a typed reference from an exception_ptr. The catch-all
        // below keeps a thrown object that is no std::exception from leaving this noexcept
        // function, which would end the program.
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return ErrorKind(e);
    } catch (...) {
    }
    return TmsErrorKind::ekOther;
}

// The names are string literals: they stay valid for the whole run and must not be freed.
const char* ErrorKindName(TmsErrorKind Kind) noexcept {
    switch (Kind) {
    case TmsErrorKind::ekAuthRefused:
        return "AuthRefused";
    case TmsErrorKind::ekFolderMissing:
        return "FolderMissing";
    case TmsErrorKind::ekConnectionRefused:
        return "ConnectionRefused";
    case TmsErrorKind::ekUnreachable:
        return "Unreachable";
    case TmsErrorKind::ekConnectionLost:
        return "ConnectionLost";
    case TmsErrorKind::ekTimedOut:
        return "TimedOut";
    case TmsErrorKind::ekTls:
        return "Tls";
    case TmsErrorKind::ekProtocol:
        return "Protocol";
    case TmsErrorKind::ekServerRefused:
        return "ServerRefused";
    case TmsErrorKind::ekCanceled:
        return "Canceled";
    // ekOther and a value outside the enumeration both reach the return below the switch.
    case TmsErrorKind::ekOther:
        break;
    }
    return "Other";
}

} // namespace ms
