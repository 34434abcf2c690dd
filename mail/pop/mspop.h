#pragma once

#include "core/msshortstring.h"
#include "message/msmsg.h"
#include "net/mssocket.h"
#include "pop/mspopexport.h"

#include <QPointer>

#include <cstdint>

namespace ms {

// The POP3 client of a check: Login (connect, greeting, USER, PASS, STAT), GetStatus, Logout.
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
    void Login();
    void GetStatus();
    void Logout();

private:
    void Check(int Code);

    QPointer<TmsMessage> FMailMessage;
    ShortString FUserName;
    ShortString FPassword;
    std::int32_t FMessageCount = 0;
    std::int64_t FMailboxSize = 0;
};

} // namespace ms
