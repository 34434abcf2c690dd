// The bearer-token SASL messages: the client's first message of each mechanism, the checks on
// what it may carry, the dummy responses, and the status of a server's error challenge.

#include "core/msexcept.h"
#include "net/mssasl.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <string>

using namespace ms;

namespace {

// Qt's default decoding skips characters outside the Base64 alphabet, so a decode that succeeds
// does not prove well-formed input; InitialResponses checks the alphabet separately.
std::string Decoded(const std::string& Base64) {
    return QByteArray::fromBase64(QByteArray::fromStdString(Base64)).toStdString();
}

std::string Encoded(const std::string& Bytes) {
    return QByteArray::fromStdString(Bytes).toBase64().toStdString();
}

} // namespace

TEST(BearerSasl, InitialResponses) {
    const struct {
        TmsBearerMechanism Mechanism;
        std::string User;
        // The literals are split before auth because a is a hex digit: \x01a would be read as one
        // escape, not as the byte 1 and a letter.
        std::string Message;
    } cases[] = {
        {TmsBearerMechanism::OAuthBearer, "user@example.org",
         "n,a=user@example.org,\x01host=mail.example.org\x01port=993\x01"
         "auth=Bearer ya29.a0-Tok_en~+/==\x01\x01"},
        // The authorisation identity escapes what would end or escape it.
        {TmsBearerMechanism::OAuthBearer, "a,b=c",
         "n,a=a=2Cb=3Dc,\x01host=mail.example.org\x01port=993\x01"
         "auth=Bearer ya29.a0-Tok_en~+/==\x01\x01"},
        {TmsBearerMechanism::OAuthBearer, "",
         "n,,\x01host=mail.example.org\x01port=993\x01"
         "auth=Bearer ya29.a0-Tok_en~+/==\x01\x01"},
        {TmsBearerMechanism::XOAuth2, "user@example.org",
         "user=user@example.org\x01"
         "auth=Bearer ya29.a0-Tok_en~+/==\x01\x01"},
    };
    for (const auto& c : cases) {
        // Host, port and token are the same for each row; only the OAUTHBEARER messages carry host
        // and port, so the XOAUTH2 row shows them left out.
        const std::string wire = BearerInitialResponse(c.Mechanism, c.User, "mail.example.org", 993,
                                                       "ya29.a0-Tok_en~+/==");
        EXPECT_EQ(Decoded(wire), c.Message) << c.User;
        // The result must be one unbroken Base64 run. A line break put in by an encoder would end
        // the command early, and Decoded would skip it unnoticed.
        EXPECT_EQ(wire.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    }
    EXPECT_EQ(BearerMechanismName(TmsBearerMechanism::OAuthBearer), "OAUTHBEARER");
    EXPECT_EQ(BearerMechanismName(TmsBearerMechanism::XOAuth2), "XOAUTH2");
    EXPECT_EQ(BearerDummyResponse(TmsBearerMechanism::OAuthBearer), "AQ==");
    EXPECT_EQ(BearerDummyResponse(TmsBearerMechanism::XOAuth2), "");
}

// Each row has its fault in either the user name or the token, and both mechanisms must refuse it
// with the same text. A CR LF let through could start a new command line, and a byte 1 could start
// a new field of the message.
TEST(BearerSasl, WhatCannotTravelIsRefused) {
    const struct {
        // The row with the zero byte gives its length because a string built from the bare literal
        // would stop at the zero and test a plain u.
        std::string User, Token, Error;
    } cases[] = {
        {"u", "", "The access token is empty"},
        {"u", "tok en", "The access token holds a character a bearer token cannot hold"},
        {"u", "tok\r\nA2 LOGOUT", "The access token holds a character a bearer token cannot hold"},
        {"u",
         "tok\x01"
         "auth=x",
         "The access token holds a character a bearer token cannot hold"},
        {"u", "t\xc3\xb6k", "The access token holds a character a bearer token cannot hold"},
        {"u", "tok\x7f", "The access token holds a character a bearer token cannot hold"},
        {"u\x01"
         "auth=Bearer x",
         "tok", "The user name holds a control character"},
        {"u\r\nQUIT", "tok", "The user name holds a control character"},
        {std::string("u\0", 2), "tok", "The user name holds a control character"},
    };
    for (const auto& c : cases) {
        for (const auto mechanism :
             {TmsBearerMechanism::OAuthBearer, TmsBearerMechanism::XOAuth2}) {
            try {
                BearerInitialResponse(mechanism, c.User, "h", 1, c.Token);
                ADD_FAILURE() << "accepted: " << c.Token;
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), c.Error) << c.Token;
            }
        }
    }
    // A user name in UTF-8 is no control character.
    EXPECT_NO_THROW(CheckBearerCredentials("j\xc3\xbcrgen", "tok"));
}

TEST(BearerSasl, ATokenTravelsInClearOnlyToThisMachine) {
    const struct {
        bool Tls;
        std::string Host;
        bool Allowed;
    } cases[] = {
        {true, "imap.example.org", true},
        {false, "imap.example.org", false},
        {false, "192.0.2.7", false},
        {false, "::ffff:192.0.2.7", false},
        {false, "localhost", true},
        {false, "LocalHost", true},
        {false, "bridge.localhost", true},
        {false, "localhost.example.org", false},
        {false, "127.0.0.1", true},
        {false, "127.9.8.7", true},
        {false, "::1", true},
        {false, "128.0.0.1", false},
    };
    for (const auto& c : cases) {
        if (c.Allowed) {
            EXPECT_NO_THROW(CheckBearerTransport(c.Tls, c.Host)) << c.Host;
            continue;
        }
        try {
            CheckBearerTransport(c.Tls, c.Host);
            ADD_FAILURE() << "allowed in clear: " << c.Host;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(),
                      "An access token is sent only over TLS: choose SSL/TLS or STARTTLS for " +
                          c.Host);
        }
    }
}

// The challenge is Base64 around a JSON object, and only a string under status counts; a number,
// an array, plain text or bad Base64 gives an empty result, not an exception. The escape byte
// becomes the four characters \x1B, and the length stops at 64 bytes. With 63 x and a two-byte
// character the text has 65 bytes; a cut at 64 would split the character, so 63 remain.
TEST(BearerSasl, StatusOfAnErrorChallenge) {
    const struct {
        std::string Challenge, Status;
    } cases[] = {
        {Encoded(R"({"status":"invalid_token"})"), "invalid_token"},
        {Encoded(R"({"status":"401","schemes":"bearer","scope":"https://mail.example/"})"), "401"},
        {Encoded(R"({ "scope": "x", "status" : "insufficient_scope" })"), "insufficient_scope"},
        {Encoded(R"({"status":"bad\u001b[2J"})"), "bad\\x1B[2J"},
        {Encoded(R"({"status":")" + std::string(70, 'x') + R"("})"), std::string(64, 'x')},
        // Cut in front of a character that the limit falls into.
        {Encoded(R"({"status":")" + std::string(63, 'x') + "\xc3\xa4" + R"("})"),
         std::string(63, 'x')},
        {Encoded(R"({"schemes":"bearer"})"), ""},
        {Encoded(R"({"status":401})"), ""},
        {Encoded(R"(["invalid_token"])"), ""},
        {Encoded("invalid_token"), ""},
        {"not base64!", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BearerErrorStatus(c.Challenge), c.Status) << Decoded(c.Challenge);
    EXPECT_EQ(TokenRefusedMessage("invalid_token", "A1 NO [AUTHENTICATIONFAILED] no"),
              "The server refused the access token (invalid_token): A1 NO "
              "[AUTHENTICATIONFAILED] no");
    // With no status the parentheses are left out too, not shown empty.
    EXPECT_EQ(TokenRefusedMessage("", "-ERR [AUTH] no"),
              "The server refused the access token: -ERR [AUTH] no");
}
