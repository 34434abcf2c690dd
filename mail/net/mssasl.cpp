/*
 * Builds and reads the texts of a bearer-token login and leaves the sending to the caller.
 * BearerInitialResponse checks the credentials itself but is not told whether TLS is in use, so
 * CheckBearerTransport must be called separately before its result is sent. When the server
 * answers with an error challenge, BearerErrorStatus extracts the status that TokenRefusedMessage
 * puts into the error text.
 */
#include "mssasl.h"

#include "core/msexcept.h"
#include "core/msstrutils.h"

#include <arpa/inet.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ms {

namespace {

constexpr std::size_t MaxStatus = 64;

std::string Base64(const std::string& Bytes) {
    return QByteArray(Bytes.data(), static_cast<qsizetype>(Bytes.size())).toBase64().toStdString();
}

// A saslname (RFC 5801): "," and "=" would end or escape the field.
std::string SaslName(std::string_view Name) {
    // A single pass, so the "=" of an inserted "=2C" is not escaped again: "a,b=c" becomes
    // "a=2Cb=3Dc".
    std::string out;
    for (const char c : Name) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out += c;
    }
    return out;
}

} // namespace

std::string_view BearerMechanismName(TmsBearerMechanism Mechanism) {
    return Mechanism == TmsBearerMechanism::OAuthBearer ? "OAUTHBEARER" : "XOAUTH2";
}

void CheckBearerCredentials(std::string_view UserName, std::string_view Token) {
    if (Token.empty())
        throw Exception("The access token is empty");
    // Accepts 0x21 to 0x7E. Bytes from 0x80 up fail whether char is signed (negative, so below the
    // space) or unsigned.
    for (const char c : Token)
        if (c <= ' ' || c >= 0x7F)
            throw Exception("The access token holds a character a bearer token cannot hold");
    // The cast lets the bytes of UTF-8 names through, which a signed char would make negative.
    for (const char c : UserName)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F)
            throw Exception("The user name holds a control character");
}

void CheckBearerTransport(bool Tls, std::string_view Host) {
    if (Tls)
        return;
    const std::string host = LowerCase(Host);
    // The dot in the suffix keeps a name like "notlocalhost" out.
    if (host == "localhost" || host.ends_with(".localhost"))
        return;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127)
        return;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6))
        return;
    throw Exception("An access token is sent only over TLS: choose SSL/TLS or STARTTLS for " +
                    std::string(Host));
}

std::string BearerInitialResponse(TmsBearerMechanism Mechanism, std::string_view UserName,
                                  std::string_view Host, std::uint16_t Port,
                                  std::string_view Token) {
    CheckBearerCredentials(UserName, Token);
    std::string message;
    if (Mechanism == TmsBearerMechanism::OAuthBearer) {
        // The comma that ends this field comes with the host: "ann" gives "n,a=ann," and an empty
        // user "n,,".
        message = "n,";
        if (!UserName.empty())
            message += "a=" + SaslName(UserName);
        message += ",\x01host=";
        message += Host;
        message += "\x01port=" + std::to_string(Port) + "\x01";
    } else {
        message = "user=";
        message += UserName;
        message += '\x01';
    }
    // Kept apart from the \x01 before it: written as one literal, the hex escape would take in the
    // "a" and yield the byte 0x1A.
    message += "auth=Bearer ";
    message += Token;
    message += "\x01\x01";
    return Base64(message);
}

std::string BearerDummyResponse(TmsBearerMechanism Mechanism) {
    return Mechanism == TmsBearerMechanism::OAuthBearer ? Base64("\x01") : std::string();
}

std::string BearerErrorStatus(std::string_view Challenge) {
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(Challenge.data(), static_cast<qsizetype>(Challenge.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    const QJsonDocument json = QJsonDocument::fromJson(*decoded);
    if (!json.isObject())
        return {};
    // A missing member gives an undefined value, which fails the string test as a number does.
    const QJsonValue status = json.object().value(QLatin1String("status"));
    if (!status.isString())
        return {};
    std::string text = EscapeControls(status.toString().toStdString());
    if (text.size() > MaxStatus) {
        // Cut in front of the character the limit falls into, never inside it.
        std::size_t cut = MaxStatus;
        // UTF-8 continuation bytes have the form 10xxxxxx. If a three-byte character starts at
        // byte 63, cut steps from 64 to 63 and drops it whole.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return text;
}

std::string TokenRefusedMessage(std::string_view Status, std::string_view Reply) {
    std::string message = "The server refused the access token";
    if (!Status.empty()) {
        message += " (";
        message += Status;
        message += ')';
    }
    message += ": ";
    message += Reply;
    return message;
}

} // namespace ms
