#pragma once

#include "core/msshortstring.h"
#include "imap/msimapexport.h"
#include "imap/msimapparse.h"
#include "net/mssocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ms {

// What the server reported while the client was idle (or since the last IDLE wait).
struct TmsIMAPIdleEvents {
    bool Exists = false;  // "* n EXISTS": the number of messages changed
    bool Expunge = false; // "* n EXPUNGE"
    bool Recent = false;  // "* n RECENT"
    bool Flags = false;   // "* n FETCH (FLAGS ...)": a message was marked (seen, deleted, ...)
    std::int64_t ExistsCount = -1; // the last EXISTS number, -1 when none came

    // Whether the server reported anything at all.
    bool Any() const { return Exists || Expunge || Recent || Flags; }
};

// The IMAP client of a check: Login (connect, greeting, optional STARTTLS, CAPABILITY, login,
// STATUS of Folder), GetStatus, Logout; and IDLE for a worker that waits for new mail.
//
// With Security SslTls the connection is TLS from the first byte (port 993 when the host text
// names none); with StartTls the greeting is followed by STARTTLS and the rest of the
// conversation runs inside TLS (port 143). A refused STARTTLS or a failed handshake ends Login
// before any credentials go out, and so does a server that announces LOGINDISABLED.
//
// With an access token set, the login is AUTHENTICATE OAUTHBEARER where the server offers it,
// else AUTHENTICATE XOAUTH2 (the initial response on the command line with SASL-IR). A server's
// error challenge is answered with the mechanism's dummy response, and the refusal raises
// EmsTokenRefused with the challenge's status; a server that offers neither mechanism raises
// EmsServerError before the token goes out.
//
// Tagged NO or BAD raise EmsServerError with the server's line; an untagged BYE (outside
// Logout) closes the connection and raises EmsServerError with its line; a response past the
// limits raises EmsTooMuchDataError saying which; a response that breaks the protocol raises
// EmsProtocolError.
//
// Bytes are read from the connection in blocks through the socket's read-ahead, which the client
// switches on (switched off, the responses are read a byte at a time, with the same results),
// and kept until the responses they belong to are taken. Logging out, the server's BYE ends the
// session: the tagged reply to LOGOUT is taken when it came along, not waited for. After a limit
// was crossed the conversation cannot go on (the rest of that response is
// still coming): every later command raises that error again, and Logout only closes the
// connection.
class MSIMAP_EXPORT TmsIMAPClient : public TmsClientSocket {
public:
    // A client for one mailbox, owned by AOwner.
    explicit TmsIMAPClient(QObject* AOwner = nullptr);
    ~TmsIMAPClient() override;

    // The credentials Login sends.
    const ShortString& UserName() const { return FUserName; }
    void SetUserName(const ShortString& Value) { FUserName = Value; }
    const ShortString& Password() const { return FPassword; }
    void SetPassword(const ShortString& Value) { FPassword = Value; }
    // An OAuth 2.0 access token; when it is not empty, Login authenticates with it and the
    // password goes unused. Never traced.
    const std::string& AccessToken() const { return FAccessToken; }
    void SetAccessToken(const std::string& Value) { FAccessToken = Value; }
    // The folder GetStatus and IDLE look at, in UTF-8; "INBOX" unless set.
    const std::string& Folder() const { return FFolder; }
    void SetFolder(const std::string& Value) { FFolder = Value; }

    // From the last STATUS, exact (the protocol's numbers are 32-bit unsigned).
    std::uint32_t MessageCount() const { return FMessageCount; }
    std::uint32_t UnseenCount() const { return FUnseenCount; }
    // For new-mail bookkeeping; 0 when the server did not send them.
    std::uint32_t UIDNext() const { return FUIDNext; }
    std::uint32_t UIDValidity() const { return FUIDValidity; }

    // The server's capabilities in upper case, as last announced.
    const std::vector<std::string>& Capabilities() const { return FCapabilities; }
    bool HasCapability(std::string_view Name) const;
    // The greeting was PREAUTH: the server logged the client in by itself.
    bool PreAuthenticated() const { return FPreAuth; }

    // What one response of the server may hold.
    const TmsIMAPLimits& Limits() const { return FReader.Limits(); }
    void SetLimits(const TmsIMAPLimits& Value) { FReader.SetLimits(Value); }

    // OK and PREAUTH 1, NO, BAD and BYE -1, anything else 0 (tagged or untagged).
    int ReplyCode(const std::string& Reply) override;
    // Also moves the default port between 143 and 993; a port that was the default follows it.
    // Set it before the host, so a port named in the host text stays.
    void SetSecurity(TmsSecurity Value) override;
    // Also starts the whole-check bound of four times TimeOut.
    void Connect() override;
    void Login();
    // Asks CAPABILITY again.
    void Capability();
    // STATUS of Folder: MESSAGES, UNSEEN, UIDNEXT, UIDVALIDITY.
    void GetStatus();
    void Logout();

    // The header fields FetchHeaderFields asks for.
    static constexpr std::string_view HeaderFields = "FROM SUBJECT DATE";
    // The most bytes of those fields asked for of one message (a partial fetch, "<0.16384>"):
    // far below the literal limit, so that no message's size can fail the read. A message
    // whose fields are longer gets them cut there, even inside a line or a character; a server
    // that sends more anyway is cut to it as well.
    static constexpr std::size_t HeaderFieldsLimit = 16384;
    // Called with each message's UID and its header fields as the server sent them (CR LF
    // line ends, a blank line at the end unless they were cut; empty when the server has none).
    using THeaderFieldsEvent = std::function<void(std::uint32_t UID, const std::string& Fields)>;
    // The header fields of the messages from the UID FromUID on, without marking anything
    // seen: ends IDLE, EXAMINEs Folder (read-only) unless it is selected, then UID FETCH FromUID:*
    // with BODY.PEEK of at most HeaderFieldsLimit bytes. OnMessage gets each message once, in
    // UID order; a response for a UID below FromUID (a range up to "*" always holds the last
    // message), without its UID or its fields, or for a UID not above the one before is passed
    // over. False when the server refuses EXAMINE or the FETCH with NO or BAD (LastReply has its
    // line; the connection goes on).
    bool FetchHeaderFields(std::uint32_t FromUID, const THeaderFieldsEvent& OnMessage);
    // The same header fields of the last Count messages of Folder by message number: ends
    // IDLE, EXAMINEs Folder unless it is selected, then FETCH m:* where m is the number of
    // messages (the EXISTS of the selection, else the last STATUS) less Count, plus one, and at
    // least 1. OnMessage gets each message once, in message number order, with its UID (0 when
    // the server sent none); a response for a number below m, without fields, or for a number
    // not above the one before is passed over. Sends no FETCH when the folder is empty, and
    // nothing at all for a Count of 0. False when the server refuses EXAMINE or the FETCH, as
    // for FetchHeaderFields.
    bool FetchNewestHeaderFields(std::uint32_t Count, const THeaderFieldsEvent& OnMessage);

    // IDLE: whether the server offers it (asks CAPABILITY first when the list is stale).
    bool CanIdle();
    // EXAMINEs Folder (read-only, so nothing is marked) when it is not selected yet, then
    // enters IDLE. The whole-check bound ends here: an idle connection lives on.
    void StartIdle();
    // Waits at most MilliSeconds for the server to report a change and returns what it
    // reported (nothing when the time ran out). Once a change came, only what has arrived
    // already is taken along, at most IdleBurst responses and never past MilliSeconds, so a
    // server that floods the connection cannot hold the wait. Renews IDLE (DONE, IDLE) whenever
    // it has run for IdleRenewal seconds, so a server's inactivity limit never ends it.
    // SetCancelRequested ends the wait with EmsCanceledError within a second.
    TmsIMAPIdleEvents WaitIdle(std::int32_t MilliSeconds);
    // Sends DONE and reads the end of IDLE; the connection can take commands again.
    void StopIdle();
    bool Idling() const { return FIdling; }
    std::int32_t IdleRenewal() const { return FIdleRenewal; }
    void SetIdleRenewal(std::int32_t Seconds) { FIdleRenewal = Seconds; }
    // The most responses WaitIdle takes once a change came.
    static constexpr std::size_t IdleBurst = 1000;

    // A check is bounded as a whole by the socket's deadline: Connect sets it to
    // SessionTimeOuts times TimeOut, StartIdle clears it (an idle connection is not a check).
    static constexpr int SessionTimeOuts = 4;

private:
    using Clock = std::chrono::steady_clock;

    std::string NextTag();
    // Sends a command and reads up to its tagged reply; untagged responses are handled on the
    // way. Continuation requests go to OnContinue, which sends what the server asked for;
    // without one they break the protocol. Raises EmsServerError for NO and BAD.
    TmsIMAPResponse Command(const std::string& Text, std::string_view TraceText = {},
                            const std::function<void(const TmsIMAPResponse&)>& OnContinue = {});
    // Reads up to the tagged reply of Tag, as Command does. With Refused given, a NO or BAD
    // sets it and goes to LastReply instead of raising.
    TmsIMAPResponse Finish(const std::string& Tag,
                           const std::function<void(const TmsIMAPResponse&)>& OnContinue,
                           bool* Refused = nullptr);
    // The next complete response; nullopt when Until passed between two responses.
    std::optional<TmsIMAPResponse> NextResponse(std::optional<Clock::time_point> Until = {});
    void HandleUntagged(const TmsIMAPResponse& R);
    [[noreturn]] void Bye(const TmsIMAPResponse& R);
    void TakeCapabilities(const TmsIMAPResponse& R);
    void Authenticate();
    // AUTHENTICATE with the access token; the reply of a successful login.
    TmsIMAPResponse AuthenticateBearer();
    // AUTHENTICATE PLAIN or LOGIN with these credentials, up to the tagged reply.
    TmsIMAPResponse SendCredentials(const std::string& user, const std::string& password);
    std::string MailboxArgument() const;
    // EXAMINE of Folder; false (with Refused given) when the server refuses it.
    bool Examine(bool* Refused = nullptr);
    // Sends Command and hands each untagged FETCH response to OnFetch until its tagged reply;
    // false when the server refuses it.
    bool FetchWith(const std::string& Command,
                   const std::function<void(const TmsIMAPResponse&)>& OnFetch);
    // Raises again what left the conversation unusable, if anything did.
    void CheckUsable() const;
    void EnterIdle();
    void LeaveIdle();

    // Reads a block into the socket's read-ahead buffer, which must be empty, waiting as the
    // socket's mode does; returns false when the wait until Until passed without data.
    bool ReceiveInto(std::optional<Clock::time_point> Until);
    bool Wait(bool ForWrite, Clock::time_point Until);
    void CheckDeadline() const;

    ShortString FUserName;
    ShortString FPassword;
    std::string FAccessToken;
    std::string FFolder = "INBOX";
    std::uint32_t FMessageCount = 0;
    std::uint32_t FUnseenCount = 0;
    // The folder's messages as the selection and its updates tell, while it is selected.
    std::optional<std::uint32_t> FExists;
    std::uint32_t FUIDNext = 0;
    std::uint32_t FUIDValidity = 0;
    std::vector<std::string> FCapabilities;
    bool FCapabilitiesKnown = false;
    bool FPreAuth = false;
    bool FLoggingOut = false;
    bool FByeSeen = false; // while logging out
    bool FSelected = false;
    bool FIdling = false;
    std::string FIdleTag;
    Clock::time_point FIdleSince;
    std::int32_t FIdleRenewal = 25 * 60;
    TmsIMAPIdleEvents FEvents;
    // While FetchHeaderFields runs: its FETCH responses.
    std::function<void(const TmsIMAPResponse&)> FOnFetch;
    std::string FStatusMailbox; // the wire name STATUS answers must carry
    bool FStatusSeen = false;
    std::uint32_t FTagCounter = 0;
    TmsIMAPResponseReader FReader;
    // What left the conversation unusable; null while it is usable.
    std::exception_ptr FBroken;
};

} // namespace ms
