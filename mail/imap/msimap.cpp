#include "msimap.h"

#include "core/msstrutils.h"
#include "net/mssasl.h"
#include "net/mswsock.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <typeinfo>
#include <utility>

namespace ms {

namespace {

// The server ended the connection while a response was due.
class EmsConnectionClosed : public EmsServerError {
public:
    // A type of its own lets Login and Logout tell a lost connection from a refusal, while
    // handlers for EmsServerError still catch it.
    EmsConnectionClosed() : EmsServerError("The server closed the connection") {}
};

// A FETCH command's partial of the header fields: "BODY.PEEK[HEADER.FIELDS (...)]<0.n>".
std::string HeaderFieldsItem() {
    return "BODY.PEEK[HEADER.FIELDS (" + std::string(TmsIMAPClient::HeaderFields) + ")]<0." +
           std::to_string(TmsIMAPClient::HeaderFieldsLimit) + ">";
}

// The fields as handed on: never more than was asked for, whatever the server sent.
std::string BoundedFields(const std::string& Section) {
    return Section.substr(0, TmsIMAPClient::HeaderFieldsLimit);
}

bool HasZeroByte(std::string_view Text) {
    // Zero bytes separate the fields of a PLAIN token, and IMAP strings and literals cannot carry
    // them.
    return Text.find('\0') != std::string_view::npos;
}

} // namespace

TmsIMAPClient::TmsIMAPClient(QObject* AOwner) : TmsClientSocket(AOwner) {
    // Responses are read in blocks: the reader never takes more than one response at a time,
    // and nothing kept crosses STARTTLS (Login and StartTLS refuse it).
    FReadAhead = true;
    FPort = IMAPPorts.Plain;
    FDefaultPort = IMAPPorts.Plain;
}

TmsIMAPClient::~TmsIMAPClient() = default;

// Matches a whole name in any case: "auth=plain" can be found, "AUTH" alone does not match it.
// Looks only at the stored list and asks the server nothing.
bool TmsIMAPClient::HasCapability(std::string_view Name) const {
    const std::string upper = UpperCase(Name);
    return std::find(FCapabilities.begin(), FCapabilities.end(), upper) != FCapabilities.end();
}

// Judges a reply by its second word: "A1 OK done" gives 1, "A1 NO denied" gives -1, and "* 5
// EXISTS" or a line without a space gives 0.
int TmsIMAPClient::ReplyCode(const std::string& Reply) {
    std::string_view rest = Reply;
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos)
        return 0;
    rest.remove_prefix(space + 1);
    const std::string word = UpperCase(rest.substr(0, rest.find(' ')));
    if (word == "OK" || word == "PREAUTH")
        return 1;
    if (word == "NO" || word == "BAD" || word == "BYE")
        return -1;
    return 0;
}

void TmsIMAPClient::SetSecurity(TmsSecurity Value) {
    const std::int16_t port = IMAPPorts.For(Value);
    if (FPort == FDefaultPort)
        FPort = port;
    FDefaultPort = port;
    TmsClientSocket::SetSecurity(Value);
}

void TmsIMAPClient::Connect() {
    // A server that keeps trickling bytes cannot stretch a check past the session bound.
    if (FTimeOut > 0) {
        const Clock::duration span = std::chrono::seconds(std::int64_t{SessionTimeOuts} * FTimeOut);
        const Clock::time_point now = Clock::now();
        SetDeadline(span >= Clock::time_point::max() - now ? Clock::time_point::max() : now + span);
    } else {
        ClearDeadline();
    }
    FReader = TmsIMAPResponseReader(FReader.Limits());
    FBroken = nullptr;
    FExists.reset();
    FCapabilities.clear();
    FCapabilitiesKnown = false;
    FPreAuth = false;
    FLoggingOut = false;
    FByeSeen = false;
    FSelected = false;
    FIdling = false;
    FEvents = {};
    FTagCounter = 0;
    TmsClientSocket::Connect();
}

// Wait limits only the time spent waiting; this check also stops a session whose bytes keep
// coming, so that it hardly ever waits.
void TmsIMAPClient::CheckDeadline() const {
    if (Clock::now() >= Deadline())
        throw EmsTimedOutError();
}

void TmsIMAPClient::CheckUsable() const {
    if (FBroken)
        std::rethrow_exception(FBroken);
}

std::string TmsIMAPClient::NextTag() {
    // The first command of a connection is A1. Numbers do not repeat within it, so a reply can be
    // matched to its command.
    std::string tag = "A";
    tag += std::to_string(++FTagCounter);
    return tag;
}

// ---------------------------------------------------------------------------------------------
// Reading

bool TmsIMAPClient::Wait(bool ForWrite, Clock::time_point Until) {
    using std::chrono::milliseconds;
    if (FBlocking) {
        pollfd p{};
        p.fd = FSocket;
        p.events = ForWrite ? POLLOUT : POLLIN;
        for (;;) {
            if (CancelRequested())
                throw EmsCanceledError();
            // Rounded up, so that a remaining half millisecond still waits 1 ms instead of
            // counting as expired.
            const auto left = std::chrono::ceil<milliseconds>(Until - Clock::now()).count();
            if (left <= 0)
                return false;
            // Steps of a second at most, so that a cancel request is seen.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (r > 0)
                return true;
            // A signal is no error: the loop goes round and works out the remaining time again.
            if (r < 0 && errno != EINTR)
                RaiseSocketError(TmsWinsock::MapErrno(errno));
        }
    }
    const auto left = std::chrono::ceil<milliseconds>(Until - Clock::now()).count();
    if (left <= 0)
        return false;
    // The thread's events until one arrives; the timer bounds the wait.
    QTimer timer;
    timer.setSingleShot(true);
    bool expired = false;
    QObject::connect(&timer, &QTimer::timeout, [&expired] { expired = true; });
    timer.start(static_cast<int>(std::min<long long>(left, INT_MAX)));
    TmsSocket::Wait(ForWrite ? TmsWaitFor::Write : TmsWaitFor::Read);
    if (CancelRequested())
        throw EmsCanceledError();
    // False means the timer fired, even if the socket became ready in the same turn.
    return !expired;
}

bool TmsIMAPClient::ReceiveInto(std::optional<Clock::time_point> Until) {
    for (;;) {
        if (CancelRequested())
            throw EmsCanceledError();
        CheckDeadline();
        const int n = ReceiveAhead();
        FLastCallResult = n;
        if (n > 0)
            return true;
        if (n == 0) {
            FPeerClosed = true;
            throw EmsConnectionClosed();
        }
        const int err = Winsock.WSAGetLastError();
        if (err != wsa::WSAEWOULDBLOCK) {
            if (FLoggingOut && err == wsa::WSAECONNRESET)
                throw EmsConnectionClosed(); // a reset instead of the LOGOUT reply is tolerated
            RaiseSocketError(err);
        }
        // Inside a response the inactivity limit holds; between responses the caller's bound.
        const bool callerBound = Until && FReader.Empty();
        Clock::time_point bound = Clock::time_point::max();
        if (callerBound)
            bound = *Until;
        else if (FTimeOut > 0)
            bound = Clock::now() + std::chrono::seconds(FTimeOut);
        bound = std::min(bound, Deadline());
        if (!Wait(WaitDirection(TmsWaitFor::Read) == TmsWaitFor::Write, bound)) {
            CheckDeadline();
            if (callerBound)
                return false;
            throw EmsTimedOutError();
        }
    }
}

std::optional<TmsIMAPResponse> TmsIMAPClient::NextResponse(std::optional<Clock::time_point> Until) {
    CheckUsable();
    try {
        while (!FReader.Complete()) {
            if (Buffered().empty() && !ReceiveInto(Until))
                return std::nullopt;
            const std::string_view kept = Buffered();
            Consume(FReader.Feed(kept.data(), kept.size()));
        }
    } catch (const EmsTooMuchDataError&) {
        // The reader gave up inside the response; the rest of it is still on its way and would
        // be taken for responses. (After any other error it still knows where it stands.)
        FBroken = std::current_exception();
        throw;
    }
    const TmsIMAPRawResponse raw = FReader.Take();
    // The trace sees each line and each literal as a line of its own.
    std::size_t pos = 0;
    for (const auto& [offset, length] : raw.Literals) {
        TraceLine(false, raw.Text.substr(pos, offset - pos));
        TraceLine(false, raw.Text.substr(offset, length));
        pos = offset + length;
    }
    TraceLine(false, raw.Text.substr(pos));
    return ParseIMAPResponse(raw);
}

// ---------------------------------------------------------------------------------------------
// Commands and untagged data

TmsIMAPResponse
TmsIMAPClient::Command(const std::string& Text, std::string_view TraceText,
                       const std::function<void(const TmsIMAPResponse&)>& OnContinue) {
    CheckUsable();
    CheckDeadline();
    const std::string tag = NextTag();
    SendLine(tag + " " + Text, tag + " " + (TraceText.empty() ? Text : std::string(TraceText)));
    return Finish(tag, OnContinue);
}

namespace {

// A tagged NO or BAD that Finish raised as EmsServerError (not a BYE, not a closed connection)
// raised again as the class that says what was refused; anything else passes as it is.
template <class E> void RaiseRefusalAs(const EmsServerError& Error) {
    if (typeid(Error) == typeid(EmsServerError) && !Error.Message().starts_with("* ") &&
        !Error.Message().starts_with("The server closed"))
        throw E(Error.Message());
}

} // namespace

TmsIMAPResponse TmsIMAPClient::Finish(const std::string& Tag,
                                      const std::function<void(const TmsIMAPResponse&)>& OnContinue,
                                      bool* Refused) {
    for (;;) {
        // After the BYE of a log-out only what has come already is taken: the session is over.
        const std::optional<TmsIMAPResponse> next =
            NextResponse(FByeSeen ? std::optional(Clock::now()) : std::nullopt);
        if (!next)
            return {};
        const TmsIMAPResponse& r = *next;
        switch (r.Kind) {
        case TmsIMAPResponseKind::Untagged:
            HandleUntagged(r);
            break;
        case TmsIMAPResponseKind::Continuation:
            if (!OnContinue)
                throw EmsProtocolError("Unexpected continuation request from the server: " +
                                       r.Line);
            OnContinue(r);
            break;
        case TmsIMAPResponseKind::Tagged:
            if (r.Tag != Tag)
                throw EmsProtocolError("Unexpected response from the server: " + r.Line);
            if (r.Status != "OK" && Refused != nullptr) {
                *Refused = true;
                FLastReply = r.Line;
                return r;
            }
            if (r.Status != "OK")
                throw EmsServerError(r.Line);
            if (r.Code == "CAPABILITY")
                TakeCapabilities(r);
            return r;
        }
    }
}

// Does not return: it closes the connection and throws with the server's own text.
void TmsIMAPClient::Bye(const TmsIMAPResponse& R) {
    try {
        Disconnect();
    } catch (const Exception&) {
        // The connection is gone either way; the server's word is what matters.
    }
    throw EmsServerError(R.Line);
}

void TmsIMAPClient::TakeCapabilities(const TmsIMAPResponse& R) {
    FCapabilities = SplitIMAPCapabilities(R.CodeArgs);
    FCapabilitiesKnown = true;
}

void TmsIMAPClient::HandleUntagged(const TmsIMAPResponse& R) {
    if (R.Status == "BYE") {
        if (FLoggingOut) {
            FByeSeen = true;
            return;
        }
        Bye(R);
    }
    if (R.Code == "CAPABILITY")
        TakeCapabilities(R);
    if (R.Name == "CAPABILITY") {
        FCapabilities.clear();
        for (const TmsIMAPValue& v : R.Values)
            if (v.Kind == TmsIMAPValue::TKind::Atom)
                FCapabilities.push_back(UpperCase(v.Text));
        FCapabilitiesKnown = true;
    } else if (R.Name == "STATUS") {
        if (R.Values.size() < 2 || R.Values[0].Kind == TmsIMAPValue::TKind::List ||
            R.Values[1].Kind != TmsIMAPValue::TKind::List)
            throw EmsProtocolError("Unexpected response from the server: " + R.Line);
        const std::string& name = R.Values[0].Text;
        const bool inbox = SameText(name, "INBOX") && SameText(FStatusMailbox, "INBOX");
        if (!inbox && name != FStatusMailbox)
            return; // about another folder
        const auto& items = R.Values[1].Items;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            const auto number = ParseIMAPNumber(items[i + 1].Text);
            if (items[i + 1].Kind != TmsIMAPValue::TKind::Atom || !number)
                throw EmsProtocolError("Unexpected response from the server: " + R.Line);
            if (items[i].IsAtom("MESSAGES"))
                FMessageCount = *number;
            else if (items[i].IsAtom("UNSEEN"))
                FUnseenCount = *number;
            else if (items[i].IsAtom("UIDNEXT"))
                FUIDNext = *number;
            else if (items[i].IsAtom("UIDVALIDITY"))
                FUIDValidity = *number;
        }
        FStatusSeen = true;
    } else if (R.Number) {
        if (R.Name == "EXISTS") {
            FEvents.Exists = true;
            FEvents.ExistsCount = *R.Number;
            FExists = *R.Number;
        } else if (R.Name == "EXPUNGE") {
            FEvents.Expunge = true;
            if (FExists && *FExists > 0)
                --*FExists;
        } else if (R.Name == "RECENT") {
            FEvents.Recent = true;
        } else if (R.Name == "FETCH") {
            if (FOnFetch)
                FOnFetch(R);
            for (const TmsIMAPValue& v : R.Values)
                if (v.Kind == TmsIMAPValue::TKind::List)
                    for (const TmsIMAPValue& item : v.Items)
                        if (item.IsAtom("FLAGS"))
                            FEvents.Flags = true;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The conversation

void TmsIMAPClient::Login() {
    Connect();
    const TmsIMAPResponse greeting = *NextResponse();
    if (greeting.Status == "BYE")
        Bye(greeting);
    if (greeting.Kind != TmsIMAPResponseKind::Untagged ||
        (greeting.Status != "OK" && greeting.Status != "PREAUTH"))
        throw EmsServerError(greeting.Line);
    FPreAuth = greeting.Status == "PREAUTH";
    if (greeting.Code == "CAPABILITY")
        TakeCapabilities(greeting);

    if (FSecurity == TmsSecurity::StartTls) {
        // Never fall back to plain text: without TLS the conversation ends here. A server that
        // logged the client in already cannot protect the session any more.
        if (FPreAuth)
            throw EmsTlsError("The server logged in without STARTTLS (PREAUTH greeting): the "
                              "session was never protected");
        try {
            Command("STARTTLS");
        } catch (const EmsConnectionClosed&) {
            throw EmsTlsError("The server did not accept STARTTLS: no reply");
        } catch (const EmsServerError& e) {
            throw EmsTlsError("The server did not accept STARTTLS: " + e.Message());
        }
        // Whatever came behind the reply came before TLS: nothing vouches for it.
        if (!Buffered().empty())
            throw EmsTlsError("TLS handshake failed: the server sent plain text behind its "
                              "STARTTLS reply");
        StartTLS(ServerName());
        // What the server said before TLS proves nothing: ask again.
        FCapabilities.clear();
        FCapabilitiesKnown = false;
    }
    if (!FPreAuth) {
        if (!FCapabilitiesKnown)
            Capability();
        Authenticate();
    }
    GetStatus();
}

void TmsIMAPClient::Capability() {
    // Reset first, so that an OK without any capability data is noticed below and an old list is
    // not taken for the answer.
    FCapabilitiesKnown = false;
    Command("CAPABILITY");
    if (!FCapabilitiesKnown)
        throw EmsProtocolError("The server sent no capabilities");
}

void TmsIMAPClient::Authenticate() {
    if (HasCapability("LOGINDISABLED"))
        throw EmsServerError(TLSActive() ? "The server does not accept a login (LOGINDISABLED)"
                                         : "The server does not accept a login without TLS "
                                           "(LOGINDISABLED); use STARTTLS or SSL/TLS");
    if (!FAccessToken.empty()) {
        const TmsIMAPResponse done = AuthenticateBearer();
        if (done.Code != "CAPABILITY")
            FCapabilitiesKnown = false;
        return;
    }
    const std::string& user = FUserName.str();
    const std::string& password = FPassword.str();
    if (HasZeroByte(user) || HasZeroByte(password))
        throw Exception("The user name or the password holds a zero byte");

    TmsIMAPResponse done;
    try {
        done = SendCredentials(user, password);
    } catch (const EmsServerError& e) {
        // A refused AUTHENTICATE or LOGIN is a refused login.
        RaiseRefusalAs<EmsLoginError>(e);
        throw;
    }
    // Capabilities often change with the login; without new ones in the reply they are stale.
    if (done.Code != "CAPABILITY")
        FCapabilitiesKnown = false;
}

TmsIMAPResponse TmsIMAPClient::SendCredentials(const std::string& user,
                                               const std::string& password) {
    TmsIMAPResponse done;
    if (HasCapability("AUTH=PLAIN")) {
        const std::string token =
            EncodeIMAPBase64(std::string(1, '\0') + user + std::string(1, '\0') + password);
        bool sent = HasCapability("SASL-IR");
        // Any further challenge is cancelled: PLAIN has one step.
        auto onContinue = [&](const TmsIMAPResponse&) {
            if (sent)
                return SendLine("*");
            sent = true;
            SendLine(token, "****");
        };
        done = sent ? Command("AUTHENTICATE PLAIN " + token, "AUTHENTICATE PLAIN ****", onContinue)
                    : Command("AUTHENTICATE PLAIN", {}, onContinue);
    } else {
        // Each argument as a quoted string, or as a synchronizing literal when a quoted string
        // cannot hold it; the continuation request sends the next piece.
        std::vector<std::pair<std::string, std::string>> pieces; // text, trace
        std::string text = "LOGIN", trace = "LOGIN";
        for (const auto& [value, secret] : {std::pair<const std::string&, bool>{user, false},
                                            std::pair<const std::string&, bool>{password, true}}) {
            text += ' ';
            trace += ' ';
            if (const auto quoted = QuoteIMAPString(value)) {
                text += *quoted;
                trace += secret ? std::string("****") : *quoted;
            } else {
                std::string marker = "{";
                marker += std::to_string(value.size());
                marker += '}';
                text += marker;
                trace += secret ? std::string("{****}") : marker;
                pieces.emplace_back(std::move(text), std::move(trace));
                text = value;
                trace = secret ? std::string("****") : value;
            }
        }
        pieces.emplace_back(std::move(text), std::move(trace));
        std::size_t next = 1;
        done = Command(pieces[0].first, pieces[0].second, [&](const TmsIMAPResponse& r) {
            if (next >= pieces.size())
                throw EmsProtocolError("Unexpected continuation request from the server: " +
                                       r.Line);
            SendLine(pieces[next].first, pieces[next].second);
            ++next;
        });
    }
    return done;
}

TmsIMAPResponse TmsIMAPClient::AuthenticateBearer() {
    // Nothing goes out when the token could break the line it travels on.
    CheckBearerCredentials(FUserName.str(), FAccessToken);
    CheckBearerTransport(TLSActive(), ServerName());
    TmsBearerMechanism mechanism = TmsBearerMechanism::OAuthBearer;
    if (!HasCapability("AUTH=OAUTHBEARER")) {
        if (!HasCapability("AUTH=XOAUTH2"))
            throw EmsServerError("The server offers no login with an access token (neither "
                                 "AUTH=OAUTHBEARER nor AUTH=XOAUTH2)");
        mechanism = TmsBearerMechanism::XOAuth2;
    }
    const std::string command = "AUTHENTICATE " + std::string(BearerMechanismName(mechanism));
    const std::string response = BearerInitialResponse(
        mechanism, FUserName.str(), ServerName(), static_cast<std::uint16_t>(FPort), FAccessToken);
    bool sent = HasCapability("SASL-IR");
    bool challenged = false;
    std::string status;
    // The first request takes the message (without SASL-IR), the next one is the error
    // challenge, answered with the dummy response; anything after that is cancelled.
    auto onContinue = [&](const TmsIMAPResponse& R) {
        if (!sent) {
            sent = true;
            return SendLine(response, "****");
        }
        if (challenged)
            return SendLine("*");
        challenged = true;
        status = BearerErrorStatus(R.Text);
        SendLine(BearerDummyResponse(mechanism));
    };
    CheckUsable();
    CheckDeadline();
    const std::string tag = NextTag();
    // The trace never sees the token or the message that carries it.
    if (sent)
        SendLine(tag + " " + command + " " + response, tag + " " + command + " ****");
    else
        SendLine(tag + " " + command);
    bool refused = false;
    TmsIMAPResponse done = Finish(tag, onContinue, &refused);
    if (!refused)
        return done;
    // A server that cannot look at logins right now has not judged the token.
    const bool temporary = done.Code == "UNAVAILABLE" || done.Code == "SERVERBUG";
    if (challenged || (done.Status == "NO" && !temporary))
        throw EmsTokenRefused(TokenRefusedMessage(status, done.Line), status);
    throw EmsServerError(done.Line);
}

std::string TmsIMAPClient::MailboxArgument() const {
    // Modified UTF-7 is printable ASCII, which a quoted string always holds.
    return *QuoteIMAPString(EncodeIMAPUTF7(FFolder));
}

void TmsIMAPClient::GetStatus() {
    const std::string argument = MailboxArgument();
    FStatusMailbox = EncodeIMAPUTF7(FFolder);
    FStatusSeen = false;
    try {
        Command("STATUS " + argument + " (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)");
    } catch (const EmsServerError& e) {
        RaiseRefusalAs<EmsFolderError>(e);
        throw;
    }
    if (!FStatusSeen)
        throw EmsProtocolError("The server sent no status for the folder " + FFolder);
}

void TmsIMAPClient::Logout() {
    if (FBroken) {
        // Nothing said or read any more would make sense.
        Disconnect();
        return;
    }
    if (FIdling)
        StopIdle();
    FLoggingOut = true;
    try {
        Command("LOGOUT");
    } catch (const EmsConnectionClosed&) {
        // Closing (or resetting) after the BYE instead of answering is tolerated.
    }
    Disconnect();
}

// ---------------------------------------------------------------------------------------------
// IDLE

bool TmsIMAPClient::CanIdle() {
    // The login may have left the list stale, so it is fetched again before the answer.
    if (!FCapabilitiesKnown)
        Capability();
    return HasCapability("IDLE");
}

bool TmsIMAPClient::Examine(bool* Refused) {
    CheckUsable();
    CheckDeadline();
    FExists.reset(); // the selection tells it anew
    const std::string tag = NextTag();
    SendLine(tag + " EXAMINE " + MailboxArgument());
    Finish(tag, {}, Refused);
    // The EXISTS and RECENT of the selection describe the folder, not a change.
    FEvents = {};
    // A refused EXAMINE leaves no folder selected.
    FSelected = Refused == nullptr || !*Refused;
    return FSelected;
}

bool TmsIMAPClient::FetchWith(const std::string& Command,
                              const std::function<void(const TmsIMAPResponse&)>& OnFetch) {
    FOnFetch = OnFetch;
    struct Reset {
        std::function<void(const TmsIMAPResponse&)>& Hook;
        ~Reset() { Hook = nullptr; }
    } reset{FOnFetch};
    CheckUsable();
    CheckDeadline();
    const std::string tag = NextTag();
    SendLine(tag + " " + Command);
    bool refused = false;
    Finish(tag, {}, &refused);
    return !refused;
}

bool TmsIMAPClient::FetchHeaderFields(std::uint32_t FromUID, const THeaderFieldsEvent& OnMessage) {
    const std::uint32_t from = std::max<std::uint32_t>(FromUID, 1);
    if (FIdling)
        StopIdle();
    bool refused = false;
    if (!FSelected && !Examine(&refused))
        return false;
    std::uint32_t last = 0;
    // PEEK: reading the header fields must not set the seen flag.
    return FetchWith("UID FETCH " + std::to_string(from) + ":* (UID " + HeaderFieldsItem() + ")",
                     [&](const TmsIMAPResponse& R) {
                         const TmsIMAPFetchData data = ParseIMAPFetch(R);
                         if (!data.UID || !data.Section || *data.UID < from || *data.UID <= last)
                             return;
                         last = *data.UID;
                         if (OnMessage)
                             OnMessage(last, BoundedFields(*data.Section));
                     });
}

bool TmsIMAPClient::FetchNewestHeaderFields(std::uint32_t Count,
                                            const THeaderFieldsEvent& OnMessage) {
    if (Count == 0)
        return true;
    if (FIdling)
        StopIdle();
    bool refused = false;
    if (!FSelected && !Examine(&refused))
        return false;
    const std::uint32_t messages = FExists.value_or(FMessageCount);
    if (messages == 0)
        return true; // a range up to "*" in an empty folder is an error to some servers
    const std::uint32_t from = Count >= messages ? 1 : messages - Count + 1;
    std::uint32_t last = 0;
    return FetchWith("FETCH " + std::to_string(from) + ":* (UID " + HeaderFieldsItem() + ")",
                     [&](const TmsIMAPResponse& R) {
                         const TmsIMAPFetchData data = ParseIMAPFetch(R);
                         const std::uint32_t number = *R.Number;
                         if (!data.Section || number < from || number <= last)
                             return;
                         last = number;
                         if (OnMessage)
                             OnMessage(data.UID.value_or(0), BoundedFields(*data.Section));
                     });
}

void TmsIMAPClient::StartIdle() {
    if (FIdling)
        return;
    ClearDeadline(); // an idle connection is not a check
    // Called without Refused, so a folder that cannot be opened throws here and IDLE is not tried.
    if (!FSelected)
        Examine();
    EnterIdle();
}

void TmsIMAPClient::EnterIdle() {
    CheckUsable();
    const std::string tag = NextTag();
    SendLine(tag + " IDLE");
    for (;;) {
        const TmsIMAPResponse r = *NextResponse();
        if (r.Kind == TmsIMAPResponseKind::Untagged) {
            HandleUntagged(r);
            continue;
        }
        if (r.Kind == TmsIMAPResponseKind::Continuation)
            break;
        if (r.Tag != tag || r.Status == "OK")
            throw EmsProtocolError("Unexpected response from the server: " + r.Line);
        throw EmsServerError(r.Line);
    }
    FIdling = true;
    FIdleTag = tag;
    FIdleSince = Clock::now();
}

void TmsIMAPClient::LeaveIdle() {
    FIdling = false;
    CheckUsable();
    SendLine("DONE");
    Finish(FIdleTag, {});
}

void TmsIMAPClient::StopIdle() {
    if (FIdling)
        LeaveIdle();
}

TmsIMAPIdleEvents TmsIMAPClient::WaitIdle(std::int32_t MilliSeconds) {
    if (!FIdling)
        throw Exception("IDLE has not been started");
    const auto until = Clock::now() + std::chrono::milliseconds(std::max(MilliSeconds, 0));
    const auto report = [this] { return std::exchange(FEvents, TmsIMAPIdleEvents{}); };
    std::size_t burst = 0; // responses taken since the first change
    for (;;) {
        const auto now = Clock::now();
        const bool changed = FEvents.Any();
        const auto renew = FIdleSince + std::chrono::seconds(std::max(FIdleRenewal, 1));
        if (!changed && now >= renew) {
            LeaveIdle();
            EnterIdle();
            continue;
        }
        if (!changed && now >= until)
            return {};
        // A server that never stops sending must not keep the wait from reporting.
        if (changed && (burst >= IdleBurst || now >= until))
            return report();
        // Once something changed, only what has already arrived is taken along with it.
        const auto r = NextResponse(changed ? now : std::min(until, renew));
        if (!r) {
            if (changed)
                return report();
            continue;
        }
        if (changed)
            ++burst;
        if (r->Kind == TmsIMAPResponseKind::Untagged) {
            HandleUntagged(*r);
        } else if (r->Kind == TmsIMAPResponseKind::Tagged) {
            // The server ended IDLE by itself.
            FIdling = false;
            if (r->Status == "OK")
                throw EmsProtocolError("The server ended IDLE: " + r->Line);
            throw EmsServerError(r->Line);
        }
    }
}

} // namespace ms
