#pragma once

#include "core/msshortstring.h"
#include "message/msmsg.h"
#include "net/mserrors.h"
#include "net/mssocket.h"
#include "pop/mspopexport.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ms {

class TStringList;

// One line of a UIDL listing: a message number and that message's unique id.
struct TmsUniqueId {
    // The message's number in this session.
    std::int32_t Number = 0;
    // The id the server keeps for the message across sessions.
    std::string Id;
    // Both fields equal.
    bool operator==(const TmsUniqueId&) const = default;
};

// A multi-line reply that breaks the protocol. It has been read to its end, so the conversation
// can go on.
class EmsBadReplyError : public EmsProtocolFault {
public:
    using EmsProtocolFault::EmsProtocolFault;
};

// The POP3 client of a check: Login (connect, greeting, USER, PASS, STAT), GetStatus, Logout.
//
// With an access token set, Login signs in with it instead of USER and PASS: CAPA, then AUTH
// (RFC 5034) with OAUTHBEARER where the SASL line offers it, else XOAUTH2.
//
// With Security SslTls the connection is TLS from the first byte (port 995 when the host text
// names none); with StartTls the greeting is followed by STLS, and the rest of the conversation
// runs inside TLS (port 110). A refused STLS or a failed handshake ends Login before USER.
//
// TimeOut bounds each silence of the server; the whole session is bounded as well: Connect sets
// the deadline (SetDeadline) to SessionTimeOuts x TimeOut seconds from then (none when TimeOut is
// 0 or less), which covers the connect, the greeting, STLS and the handshake, USER, PASS, STAT
// and QUIT. Past it, the operation under way ends with "Operation timed out" like any other
// time-out. Each Connect sets the deadline anew.
class MSPOP_EXPORT TmsPOPClient : public TmsClientSocket {
public:
    // How many TimeOut spans one session may last at most.
    static constexpr int SessionTimeOuts = 4;

    // A client for one mailbox, owned by AOwner.
    explicit TmsPOPClient(QObject* AOwner = nullptr);
    ~TmsPOPClient() override;

    // The message component that message retrieval would fill; not owned. It reads as nullptr
    // once that component has been destroyed.
    TmsMessage* MailMessage() const { return FMailMessage.data(); }
    void SetMailMessage(TmsMessage* Value) { FMailMessage = Value; }

    // The user name and password sent by USER and PASS.
    const ShortString& UserName() const { return FUserName; }
    void SetUserName(const ShortString& Value) { FUserName = Value; }
    const ShortString& Password() const { return FPassword; }
    void SetPassword(const ShortString& Value) { FPassword = Value; }
    // An OAuth 2.0 access token; when it is not empty, Login authenticates with it and the
    // password goes unused. Never traced.
    const std::string& AccessToken() const { return FAccessToken; }
    void SetAccessToken(const std::string& Value) { FAccessToken = Value; }
    // The number of messages STAT reported.
    std::int32_t MessageCount() const { return FMessageCount; }
    // Octets in the maildrop; 64-bit so that mailboxes over 2 GiB are reported in full.
    std::int64_t MailboxSize() const { return FMailboxSize; }

    // Handlers for message retrieval (none is called by the check).
    TNotifyEvent OnMessageRetrieved;
    TNotifyEvent OnRetrievingMessage;

    // Empty line 0, "+" 1, "-" -1, anything else 0.
    int ReplyCode(const std::string& Reply) override;
    // Also moves the default port between 110 and 995; a port that was the default follows it.
    // Set it before the host, so a port named in the host text stays.
    void SetSecurity(TmsSecurity Value) override;
    // Sets the session's deadline, then connects.
    void Connect() override;
    // Connect, greeting, STLS when asked, USER, PASS, STAT. A refused USER or PASS raises
    // EmsLoginError (an EmsServerError) with the server's line. With an access token: CAPA and
    // AUTH in place of USER and PASS (the initial response on the AUTH line when the line stays
    // within 255 octets, else after the server's empty challenge). A server's error challenge is
    // answered with the mechanism's dummy response; the refusal then raises EmsTokenRefused (an
    // EmsLoginError) with the challenge's status. A server whose SASL line names neither
    // mechanism (or that has no CAPA) raises EmsServerError before the token goes out.
    void Login();
    void GetStatus();
    void Logout();

    // At most this many ids are taken from a listing; a longer one is refused.
    static constexpr std::size_t MaxUniqueIds = 200000;
    // Header lines kept from a TOP reply; the rest are read and dropped.
    static constexpr int MaxHeaderLines = 1000;

    // UIDL: the unique id of every message, in listing order. False when the server refuses the
    // command (nothing more is read then). A listing with a line that is not "number id" (an id
    // of 1 to 255 printable characters), a number outside 1 to MessageCount, a number or id
    // given twice, more lines than MessageCount, or an over-long line is read to its end and
    // raises EmsBadReplyError; so does a status line that is neither positive nor negative.
    bool GetUniqueIds(std::vector<TmsUniqueId>& Ids);
    // TOP Number 0: the header lines of one message (and the blank line after them), with the
    // dot-stuffing undone; over-long lines are dropped. False when the server refuses.
    bool GetHeaders(std::int32_t Number, TStringList& Lines);

private:
    // The lines of a multi-line reply up to its final ".", unstuffed, each handed to Line;
    // Overlong is set when a line was too long (it is skipped). Raises when the connection ends
    // before the final line.
    void ReadMultiLine(const std::function<void(const std::string&)>& Line, bool& Overlong);

    // AUTH with the access token, OAUTHBEARER or XOAUTH2 as the server offers them.
    void AuthenticateBearer();
    // The mechanisms of CAPA's SASL line, in upper case; none when CAPA is refused.
    std::vector<std::string> SaslMechanisms();

    // Raises EmsServerError with the reply line unless Code is positive.
    void Check(int Code);
    // As Check, with EmsLoginError for a refusal of USER or PASS.
    void CheckLogin(int Code);

    QPointer<TmsMessage> FMailMessage;
    ShortString FUserName;
    ShortString FPassword;
    std::string FAccessToken;
    std::int32_t FMessageCount = 0;
    std::int64_t FMailboxSize = 0;
};

} // namespace ms
