/*
 * Checks how ErrorKind and CurrentErrorKind sort exceptions into a TmsErrorKind, and that the
 * message comes through unchanged. One table pairs a throwing lambda with the kind and text
 * expected of it; one loop runs the lambdas, catches by base class and compares. ErrorKind is
 * handed the exception, while CurrentErrorKind takes no argument and so has to be called inside
 * the handler. ERefusedToken is defined only here, so it can be placed only through its base.
 */
#include "net/mserrors.h"

#include "net/mswsock.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace ms;

namespace {

// A refusal of a more particular kind, as a client adds one for a refused token: still a refused
// login.
class ERefusedToken : public EmsLoginError {
public:
    using EmsLoginError::EmsLoginError;
};

} // namespace

TEST(ErrorKind, EachFailureHasItsKindAndKeepsItsMessage) {
    struct Case {
        // Held as a callable so that the throw happens inside the try block of the loop, not while
        // the table is built.
        std::function<void()> Raise;
        TmsErrorKind Kind;
        std::string Message;
    };
    // The two EmsServerError rows share a type and differ only in text, yet expect different
    // kinds, so the sorting has to look at the message there. The Winsock rows take their text
    // from ErrorText for the same number, which ties RaiseWinsockError to it.
    const Case cases[] = {
        {[] { throw EmsLoginError("-ERR wrong password"); }, TmsErrorKind::ekAuthRefused,
         "-ERR wrong password"},
        {[] { throw ERefusedToken("A1 NO token expired"); }, TmsErrorKind::ekAuthRefused,
         "A1 NO token expired"},
        {[] { throw EmsTokenRefused("The server refused the access token: A1 NO", "x"); },
         TmsErrorKind::ekAuthRefused, "The server refused the access token: A1 NO"},
        {[] { throw EmsFolderError("A2 NO [NONEXISTENT] no such folder"); },
         TmsErrorKind::ekFolderMissing, "A2 NO [NONEXISTENT] no such folder"},
        {[] { TmsWinsock::RaiseWinsockError(10061); }, TmsErrorKind::ekConnectionRefused,
         TmsWinsock::ErrorText(10061)},
        {[] { TmsWinsock::RaiseWinsockError(11001); }, TmsErrorKind::ekUnreachable,
         TmsWinsock::ErrorText(11001)},
        {[] { TmsWinsock::RaiseWinsockError(10065); }, TmsErrorKind::ekUnreachable,
         TmsWinsock::ErrorText(10065)},
        {[] { TmsWinsock::RaiseWinsockError(10054); }, TmsErrorKind::ekConnectionLost,
         TmsWinsock::ErrorText(10054)},
        {[] { TmsWinsock::RaiseWinsockError(10060); }, TmsErrorKind::ekTimedOut,
         TmsWinsock::ErrorText(10060)},
        {[] { TmsWinsock::RaiseWinsockError(10022); }, TmsErrorKind::ekOther,
         TmsWinsock::ErrorText(10022)},
        {[] { throw EmsTimedOutError(); }, TmsErrorKind::ekTimedOut, "Operation timed out"},
        {[] { throw EmsCanceledError(); }, TmsErrorKind::ekCanceled, "Operation has been canceled"},
        {[] { throw EmsTlsError("TLS handshake failed: certificate verify failed"); },
         TmsErrorKind::ekTls, "TLS handshake failed: certificate verify failed"},
        {[] { throw EmsProtocolFault("Unexpected response"); }, TmsErrorKind::ekProtocol,
         "Unexpected response"},
        {[] { throw EmsTooMuchDataError(); }, TmsErrorKind::ekProtocol,
         "Buffer is full. Will disconnect."},
        {[] { throw EmsServerError("-ERR no"); }, TmsErrorKind::ekServerRefused, "-ERR no"},
        {[] { throw EmsServerError("The server closed the connection"); },
         TmsErrorKind::ekConnectionLost, "The server closed the connection"},
        {[] { throw Exception("Server is not specified"); }, TmsErrorKind::ekOther,
         "Server is not specified"},
        {[] { throw std::runtime_error("other"); }, TmsErrorKind::ekOther, "other"},
    };
    for (const Case& c : cases) {
        try {
            c.Raise();
            ADD_FAILURE() << "nothing raised";
        } catch (const std::exception& e) {
            // Names are compared so that a failure prints a readable kind; the std::string on one
            // side makes it a comparison of text.
            EXPECT_EQ(ErrorKindName(ErrorKind(e)), std::string(ErrorKindName(c.Kind))) << e.what();
            EXPECT_EQ(CurrentErrorKind(), c.Kind) << e.what();
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
    }
    // Outside a handler there is no current exception, and the answer falls back to ekOther.
    EXPECT_EQ(CurrentErrorKind(), TmsErrorKind::ekOther);
}
