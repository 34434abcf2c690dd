/*
 * Holds a POP3 conversation over the line transport of TmsClientSocket: Login connects, reads the
 * greeting, starts TLS if STLS is chosen, sends the credentials and fetches the message count; the
 * listing calls follow, and Logout ends the session. Replies land in the shared member FLastReply,
 * which the check methods read for their error texts, so a reply must be checked before the next
 * command. GetUniqueIds relies on the count that Login obtained through STAT. A refused login, a
 * refused token and a lost connection raise different exception types.
 */
#include "mspop.h"

#include "core/msstringlist.h"
#include "core/msstrutils.h"
#include "net/mssasl.h"
#include "net/mswsock.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>

namespace ms {

namespace {
// The longest command line, CR LF included (RFC 2449).
constexpr std::size_t MaxCommandLine = 255;

// "+ challenge" (or a lone "+"): the server waits for the next response of an exchange.
bool IsContinuation(const std::string& Reply) {
    // Tells "+" and "+ abc" from "+OK"; ReplyCode gives 1 for them all, so the code alone can't
    // show that an exchange is finished.
    return Reply == "+" || Reply.rfind("+ ", 0) == 0;
}
} // namespace

TmsPOPClient::TmsPOPClient(QObject* AOwner) : TmsClientSocket(AOwner) {
    FPort = POP3Ports.Plain;
    FDefaultPort = POP3Ports.Plain;
}

TmsPOPClient::~TmsPOPClient() = default;

int TmsPOPClient::ReplyCode(const std::string& Reply) {
    if (Reply.empty())
        return 0;
    if (Reply[0] == '+')
        return 1;
    if (Reply[0] == '-')
        return -1;
    return 0;
}

// The port follows the security mode only while it still equals the old default; a port of 2110
// set by the caller stays. The comparison has to come before FDefaultPort is replaced.
void TmsPOPClient::SetSecurity(TmsSecurity Value) {
    const std::int16_t port = POP3Ports.For(Value);
    if (FPort == FDefaultPort)
        FPort = port;
    FDefaultPort = port;
    TmsClientSocket::SetSecurity(Value);
}

void TmsPOPClient::Connect() {
    if (FTimeOut > 0) {
        using Clock = std::chrono::steady_clock;
        const Clock::duration span = std::chrono::seconds(std::int64_t{SessionTimeOuts} * FTimeOut);
        const Clock::time_point now = Clock::now();
        // Compared by subtraction, since now + span itself could overflow; a span too long for the
        // clock ends at its largest time.
        SetDeadline(span >= Clock::time_point::max() - now ? Clock::time_point::max() : now + span);
    } else {
        ClearDeadline();
    }
    TmsClientSocket::Connect();
}

void TmsPOPClient::Check(int Code) {
    if (Code == 1)
        return;
    // A server that hung up leaves no reply text: say that instead of nothing.
    if (FLastReply.empty() && FPeerClosed)
        throw EmsServerError("The server closed the connection");
    throw EmsServerError(FLastReply);
}

void TmsPOPClient::CheckLogin(int Code) {
    // -ERR to USER or PASS is the login refused; a hang-up is not.
    if (Code != 1 && !(FLastReply.empty() && FPeerClosed))
        throw EmsLoginError(FLastReply);
    // Reached with 1, which passes, or after a hang-up, which raises EmsServerError and so does
    // not blame the password.
    Check(Code);
}

// The order matters: STLS comes before any credentials, and the CAPA sent by AuthenticateBearer
// comes after TLS has started, so it shows what the server offers on the secured line. An access
// token takes precedence, and the password is then not sent.
void TmsPOPClient::Login() {
    Connect();
    const int greeting = ReadResponse();
    if (greeting != 1 && FLastReply.empty() && FPeerClosed)
        throw EmsServerError("The server closed the connection before its greeting");
    Check(greeting);
    if (FSecurity == TmsSecurity::StartTls) {
        // Never fall back to plain text: without TLS the conversation ends here.
        SendLine("STLS");
        if (ReadReply(FLastReply) != 1)
            throw EmsTlsError(FLastReply.empty() ? "The server did not accept STLS: no reply"
                                                 : "The server did not accept STLS: " + FLastReply);
        StartTLS(ServerName());
    }
    if (!FAccessToken.empty()) {
        AuthenticateBearer();
        GetStatus();
        return;
    }
    SendLine("USER " + FUserName.str());
    CheckLogin(ReadReply(FLastReply));
    // The trace never sees the password.
    SendLine("PASS " + FPassword.str(), "PASS ****");
    CheckLogin(ReadReply(FLastReply));
    GetStatus();
}

// A server that refuses CAPA simply has no list, so the result is empty, while a hang-up raises.
// Names come back in upper case for the exact comparisons in AuthenticateBearer.
std::vector<std::string> TmsPOPClient::SaslMechanisms() {
    SendLine("CAPA");
    const int code = ReadReply(FLastReply);
    if (code != 1) {
        if (FLastReply.empty() && FPeerClosed)
            Check(code);
        return {};
    }
    std::vector<std::string> mechanisms;
    bool overlong = false;
    ReadMultiLine(
        [&](const std::string& Line) {
            const std::string upper = UpperCase(Line);
            if (upper.rfind("SASL ", 0) != 0)
                return;
            std::size_t pos = 5;
            while (pos < upper.size()) {
                // "SASL PLAIN XOAUTH2" gives PLAIN from 5 to 10, then XOAUTH2 from 11; no blank
                // follows it, so find returns npos, which min turns into the length, 18. Doubled
                // blanks give empty words, which are skipped.
                const std::size_t end = std::min(upper.find(' ', pos), upper.size());
                if (end > pos)
                    mechanisms.push_back(upper.substr(pos, end - pos));
                pos = end + 1;
            }
        },
        overlong);
    return mechanisms;
}

void TmsPOPClient::AuthenticateBearer() {
    // Nothing goes out when the token could break the line it travels on.
    CheckBearerCredentials(FUserName.str(), FAccessToken);
    CheckBearerTransport(TLSActive(), ServerName());
    const std::vector<std::string> offered = SaslMechanisms();
    const auto offers = [&](std::string_view Name) {
        return std::find(offered.begin(), offered.end(), Name) != offered.end();
    };
    TmsBearerMechanism mechanism = TmsBearerMechanism::OAuthBearer;
    if (!offers("OAUTHBEARER")) {
        if (!offers("XOAUTH2"))
            throw EmsServerError(
                "The server offers no login with an access token (neither OAUTHBEARER nor "
                "XOAUTH2)");
        mechanism = TmsBearerMechanism::XOAuth2;
    }
    const std::string name(BearerMechanismName(mechanism));
    const std::string response = BearerInitialResponse(
        mechanism, FUserName.str(), ServerName(), static_cast<std::uint16_t>(FPort), FAccessToken);
    // The trace sees neither the token nor the message that carries it.
    const std::string command = "AUTH " + name;
    // Counts the blank and CR LF: after a 16-character command a response of 236 characters still
    // fits (16 + 1 + 236 + 2 = 255), while a longer one waits for the server's empty challenge.
    if (command.size() + 1 + response.size() + 2 <= MaxCommandLine) {
        SendLine(command + " " + response, command + " ****");
    } else {
        SendLine(command);
        ReadReply(FLastReply);
        // Anything but the empty challenge refuses the mechanism before the token went out.
        if (!IsContinuation(FLastReply))
            Check(0);
        SendLine(response, "****");
    }
    int code = ReadReply(FLastReply);
    std::string status;
    bool challenged = false;
    if (IsContinuation(FLastReply)) {
        // The error challenge: answered so that the server ends the exchange with its reply.
        challenged = true;
        status = BearerErrorStatus(
            std::string_view(FLastReply).substr(std::min<std::size_t>(FLastReply.size(), 2)));
        SendLine(BearerDummyResponse(mechanism));
        code = ReadReply(FLastReply);
        if (IsContinuation(FLastReply)) {
            // Still no final reply, so the exchange is cancelled with the SASL "*".
            SendLine("*");
            code = ReadReply(FLastReply);
        }
    }
    if (code == 1 && !IsContinuation(FLastReply))
        return;
    if (FLastReply.empty() && FPeerClosed)
        Check(0);
    // A server that cannot look at logins right now has not judged the token.
    if (!challenged && UpperCase(FLastReply).rfind("-ERR [SYS/", 0) == 0)
        Check(0);
    throw EmsTokenRefused(TokenRefusedMessage(status, FLastReply), status);
}

// "+OK 3 1200" becomes "3 1200", then count 3 and size 1200; anything after the size is ignored.
// FLastReply is used up on the way and no longer holds the full reply.
void TmsPOPClient::GetStatus() {
    SendLine("STAT");
    Check(ReadReply(FLastReply));
    // "+OK count size": exactly four characters go, whatever they are.
    FLastReply.erase(0, 4);
    std::size_t space = FLastReply.find(' ');
    if (space == std::string::npos)
        return;
    FMessageCount = StrToInt(std::string_view(FLastReply).substr(0, space));
    FLastReply.erase(0, space + 1);
    space = FLastReply.find(' ');
    FMailboxSize =
        StrToInt64(space == std::string::npos ? std::string_view(FLastReply)
                                              : std::string_view(FLastReply).substr(0, space));
}

// Only a reset while waiting for the reply is tolerated, and Disconnect then still runs; any other
// error leaves before it.
void TmsPOPClient::Logout() {
    SendLine("QUIT");
    try {
        Check(ReadReply(FLastReply));
    } catch (const EWinsockError& e) {
        // A server that resets the connection instead of answering QUIT is tolerated.
        if (e.ErrorCode() != wsa::WSAECONNRESET)
            throw;
    }
    Disconnect();
}

} // namespace ms

namespace ms {

// Must read up to the final ".", or the remaining lines would be taken for the reply to the next
// command. A callback should therefore note a problem and return rather than raise.
void TmsPOPClient::ReadMultiLine(const std::function<void(const std::string&)>& Line,
                                 bool& Overlong) {
    Overlong = false;
    // After an over-long line the next read returns the rest of it, which is no line of its own.
    bool inLongLine = false;
    std::string line;
    for (;;) {
        try {
            ReadLine(line);
        } catch (const EmsTooMuchDataError&) {
            Overlong = true;
            inLongLine = true;
            continue;
        }
        if (FPeerClosed)
            throw Exception("Error receiving data - server has misbehaved");
        // Comes before the test for ".", so that the tail of a long line can't end the listing.
        if (inLongLine) {
            inLongLine = false;
            continue;
        }
        if (line == ".")
            return;
        // The server doubles a leading dot: ".." is the text line "." and not the end, which is
        // why the end is tested first.
        if (!line.empty() && line[0] == '.')
            line.erase(0, 1);
        Line(line);
    }
}

namespace {

// "number id", blanks around the id allowed; false for anything else.
bool ParseUidlLine(const std::string& Line, TmsUniqueId& Entry) {
    std::size_t i = 0;
    std::int64_t number = 0;
    // At most ten digits are read, which a 64-bit number holds; an eleventh then fails the test
    // for a blank.
    while (i < Line.size() && Line[i] >= '0' && Line[i] <= '9' && i < 10)
        number = number * 10 + (Line[i++] - '0');
    if (i == 0 || number < 1 || number > INT32_MAX || i >= Line.size() || Line[i] != ' ')
        return false;
    while (i < Line.size() && Line[i] == ' ')
        ++i;
    const std::size_t start = i;
    while (i < Line.size() && Line[i] > 0x20 && Line[i] < 0x7F)
        ++i;
    const std::size_t length = i - start;
    while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t'))
        ++i;
    if (length == 0 || length > 255 || i != Line.size())
        return false;
    Entry.Number = static_cast<std::int32_t>(number);
    Entry.Id = Line.substr(start, length);
    return true;
}

} // namespace

// All or nothing: true with the listing, false when the server answers -ERR, and an exception with
// Ids emptied for an unusable listing. Fewer lines than messages are accepted.
bool TmsPOPClient::GetUniqueIds(std::vector<TmsUniqueId>& Ids) {
    Ids.clear();
    SendLine("UIDL");
    const int code = ReadReply(FLastReply);
    if (code == -1)
        return false;
    if (code != 1)
        throw EmsBadReplyError("UIDL answered with neither +OK nor -ERR");

    // The first fault is kept and reported after the listing has been read to its end, so the
    // connection stays in step for the next command.
    std::string fault;
    std::set<std::int32_t> numbers;
    std::set<std::string> ids;
    std::size_t lineNo = 0;
    bool overlong = false;
    ReadMultiLine(
        [&](const std::string& Line) {
            ++lineNo;
            if (!fault.empty())
                return;
            TmsUniqueId entry;
            // A count below 0 becomes 0 before the cast, as -1 would turn into a huge unsigned
            // limit. With a count of 3 the fourth line is the fault.
            if (Ids.size() >= MaxUniqueIds ||
                Ids.size() >= static_cast<std::size_t>(std::max(FMessageCount, 0))) {
                fault = "the listing has more lines than the mailbox has messages";
            } else if (!ParseUidlLine(Line, entry)) {
                fault = "line " + std::to_string(lineNo) + " is not a message number and an id";
            } else if (entry.Number > FMessageCount) {
                fault = "line " + std::to_string(lineNo) + " names a message beyond the count";
            } else if (!numbers.insert(entry.Number).second || !ids.insert(entry.Id).second) {
                fault = "line " + std::to_string(lineNo) + " repeats a message or an id";
            } else {
                Ids.push_back(std::move(entry));
            }
        },
        overlong);
    if (fault.empty() && overlong)
        fault = "a line of the listing is too long";
    if (!fault.empty()) {
        Ids.clear();
        throw EmsBadReplyError("Unusable UIDL reply: " + fault);
    }
    return true;
}

// Asks for the header and 0 body lines. Any reply but +OK gives false, and Lines stays empty.
bool TmsPOPClient::GetHeaders(std::int32_t Number, TStringList& Lines) {
    Lines.Clear();
    SendLine("TOP " + std::to_string(Number) + " 0");
    if (ReadReply(FLastReply) != 1)
        return false;
    bool overlong = false;
    ReadMultiLine(
        [&](const std::string& Line) {
            // Lines beyond the limit are still read, only not stored.
            if (Lines.Count() < MaxHeaderLines)
                Lines.Add(Line);
        },
        overlong);
    return true;
}

} // namespace ms
