#pragma once

// The SASL messages of a login with an OAuth 2.0 access token, shared by the POP3 and IMAP
// clients: OAUTHBEARER (RFC 7628) and the older XOAUTH2. Every text here is what goes on the
// wire after the command, in Base64; nothing here talks to a socket.

#include "net/msnetexport.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ms {

// The two mechanisms that carry a bearer token.
enum class TmsBearerMechanism { OAuthBearer, XOAuth2 };

// "OAUTHBEARER" or "XOAUTH2".
MSNET_EXPORT std::string_view BearerMechanismName(TmsBearerMechanism Mechanism);

// Raises Exception when the access token is empty or holds a byte outside the printable ASCII
// range without the space, or when the user name holds a control character: either would break
// the message apart (or the command line around it).
MSNET_EXPORT void CheckBearerCredentials(std::string_view UserName, std::string_view Token);

// Raises Exception unless the token would travel inside TLS or to this machine (localhost, names
// under .localhost, 127.0.0.0/8, ::1): a bearer token in clear is as good as the account to
// whoever reads it.
MSNET_EXPORT void CheckBearerTransport(bool Tls, std::string_view Host);

// The client's first message in Base64. OAUTHBEARER: "n,a=USER," (with "," and "=" escaped;
// no "a=" for an empty user), then host, port and "auth=Bearer TOKEN", each ended by %x01, and
// a final %x01. XOAUTH2: "user=USER", %x01, "auth=Bearer TOKEN", %x01 %x01.
MSNET_EXPORT std::string BearerInitialResponse(TmsBearerMechanism Mechanism,
                                               std::string_view UserName, std::string_view Host,
                                               std::uint16_t Port, std::string_view Token);

// What answers the server's error challenge so that it can end the exchange with its final
// reply: %x01 in Base64 ("AQ==") for OAUTHBEARER, an empty line for XOAUTH2.
MSNET_EXPORT std::string BearerDummyResponse(TmsBearerMechanism Mechanism);

// The "status" member of an error challenge (Base64 of a JSON object such as
// {"status":"invalid_token"}), with its control characters escaped and cut to 64 bytes; empty
// when the challenge is no such object.
MSNET_EXPORT std::string BearerErrorStatus(std::string_view Challenge);

// The message of a refused token: "The server refused the access token (STATUS): REPLY", or
// without the brackets when no status is known.
MSNET_EXPORT std::string TokenRefusedMessage(std::string_view Status, std::string_view Reply);

} // namespace ms
