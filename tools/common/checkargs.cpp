#include "checkargs.h"

#include "core/msstrutils.h"
#include "secretinput.h"

#include <cstdio>
#include <exception>

namespace tools {

std::optional<CheckArgs> ParseCheckArgs(int ArgC, char** ArgV, const ExtraOption& Extra) {
    CheckArgs a;
    int positional = 0;
    for (int i = 1; i < ArgC; ++i) {
        const std::string arg = ArgV[i];
        if (arg == "--timeout") {
            if (++i >= ArgC)
                return std::nullopt;
            const auto t = ms::TryStrToInt(ArgV[i]);
            if (!t || *t <= 0)
                return std::nullopt;
            a.TimeOut = *t;
        } else if (arg == "--tls" || arg == "--starttls") {
            const auto security =
                arg == "--tls" ? ms::TmsSecurity::SslTls : ms::TmsSecurity::StartTls;
            if (a.Security != ms::TmsSecurity::None && a.Security != security)
                return std::nullopt;
            a.Security = security;
        } else if (arg == "--trust") {
            if (++i >= ArgC)
                return std::nullopt;
            const auto trust = ms::NormalizeFingerprint(ArgV[i]);
            if (!trust)
                return std::nullopt;
            a.Trust = *trust;
        } else if (arg == "--ca-file") {
            if (++i >= ArgC || *ArgV[i] == '\0')
                return std::nullopt;
            a.CAFile = ArgV[i];
        } else if (arg == "-v") {
            a.Verbose = true;
        } else if (arg == "--oauth2") {
            a.OAuth2 = true;
        } else if (const OptionResult r = Extra ? Extra(i, ArgC, ArgV) : OptionResult::NotMine;
                   r != OptionResult::NotMine) {
            if (r == OptionResult::Wrong)
                return std::nullopt;
        } else if (!arg.empty() && arg[0] == '-') {
            return std::nullopt;
        } else if (positional == 0) {
            a.Host = arg, ++positional;
        } else if (positional == 1) {
            a.User = arg, ++positional;
        } else {
            return std::nullopt;
        }
    }
    if (positional != 2)
        return std::nullopt;
    return a;
}

void PrepareClient(ms::TmsClientSocket& Client, const CheckArgs& Args) {
    Client.SetTimeOut(Args.TimeOut);
    // Replies are received in blocks, as the program's checks receive them.
    Client.SetReadAhead(true);
    Client.SetCAFile(Args.CAFile);
    if (Args.Verbose) {
        Client.OnTrace = [](QObject*, bool outgoing, const std::string& line) {
            std::fprintf(stderr, "%s %s\n",
                         outgoing ? "C:" : "S:", ms::EscapeControls(line).c_str());
        };
    }
}

int RunReporting(const std::function<void()>& Check) {
    try {
        Check();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", ms::EscapeControls(e.what()).c_str());
    } catch (...) {
        std::fputs("Unknown error\n", stderr);
    }
    return 1;
}

void PrintCheckUsage(const char* Tool, const char* Options, const char* PasswordEnv) {
    std::fprintf(stderr,
                 "usage: %s %s HOST[:PORT] USER\n"
                 "The password is read from %s, else from the first line of standard input.\n"
                 "With --oauth2 that is an OAuth 2.0 access token, and the login uses it\n"
                 "(OAUTHBEARER, or XOAUTH2 where the server offers only that).\n"
                 "The server's certificate is checked against the system trust store\n"
                 "(SSL_CERT_FILE or SSL_CERT_DIR select another), or the authorities of\n"
                 "--ca-file FILE; --trust sha256:HEX accepts exactly the certificate with that\n"
                 "SHA-256 fingerprint, whoever issued it and whatever host it names.\n",
                 Tool, Options, PasswordEnv);
}

std::string ReadCheckSecret(const CheckArgs& Args, const char* PasswordEnv) {
    return ReadToolPassword(PasswordEnv, Args.OAuth2 ? "Access token: " : "Password: ");
}

ms::TmsMailbox CheckMailbox(const CheckArgs& Args, const std::string& Secret,
                            ms::TmsMailProtocol Protocol, const std::string& Folder) {
    ms::TmsMailbox m;
    m.Server = Args.Host;
    m.UserName = Args.User;
    m.Security = Args.Security;
    m.Protocol = Protocol;
    m.Folder = Folder;
    m.TrustedCertificate = Args.Trust;
    if (Args.OAuth2) {
        m.Authentication = ms::TmsAuthentication::OAuth2;
        m.AccessToken = Secret;
    } else {
        m.Password = Secret;
    }
    return m;
}

} // namespace tools
