#include "mspop.h"

#include "core/msstrutils.h"

#include <chrono>

namespace ms {

namespace {
constexpr std::int16_t POP3Port = 110;
constexpr std::int16_t POP3SPort = 995;
} // namespace

TmsPOPClient::TmsPOPClient(QObject* AOwner) : TmsClientSocket(AOwner) {
    FPort = POP3Port;
    FDefaultPort = POP3Port;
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

void TmsPOPClient::SetSecurity(TmsSecurity Value) {
    const std::int16_t port = Value == TmsSecurity::SslTls ? POP3SPort : POP3Port;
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
        SetDeadline(span >= Clock::time_point::max() - now ? Clock::time_point::max() : now + span);
    } else {
        ClearDeadline();
    }
    TmsClientSocket::Connect();
}

void TmsPOPClient::Check(int Code) {
    if (Code != 1)
        throw EmsServerError(FLastReply);
}

void TmsPOPClient::Login() {
    Connect();
    Check(ReadResponse());
    if (FSecurity == TmsSecurity::StartTls) {
        // Never fall back to plain text: without TLS the conversation ends here.
        SendLine("STLS");
        if (ReadReply(FLastReply) != 1)
            throw EmsTlsError(FLastReply.empty() ? "The server did not accept STLS: no reply"
                                                 : "The server did not accept STLS: " + FLastReply);
        StartTLS(ServerName());
    }
    SendLine("USER " + FUserName.str());
    Check(ReadReply(FLastReply));
    // The trace never sees the password.
    SendLine("PASS " + FPassword.str(), "PASS ****");
    Check(ReadReply(FLastReply));
    GetStatus();
}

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
