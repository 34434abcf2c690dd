/*
 * Turns a tool's command line into a CheckArgs, writes the usage and help texts, and reads the
 * secret. Parsing is one pass from left to right that gives up at the first wrong argument. A
 * tool's own options are handled by a callback that shares the loop's index.
 */
#include "checkargs.h"

#include "core/msstrutils.h"
#include "secretinput.h"

#include <cstdio>
#include <exception>
#include <string>

namespace tools {

std::optional<CheckArgs> ParseCheckArgs(int ArgC, char** ArgV, const ExtraOption& Extra) {
    CheckArgs a;
    int positional = 0;
    for (int i = 1; i < ArgC; ++i) {
        const std::string arg = ArgV[i];
        if (arg == "--timeout") {
            // Stepping the index takes the value, so the loop does not see it again as an
            // argument.
            if (++i >= ArgC)
                return std::nullopt;
            const auto t = ms::TryStrToInt(ArgV[i]);
            if (!t || *t <= 0)
                return std::nullopt;
            a.TimeOut = *t;
        } else if (arg == "--tls" || arg == "--starttls") {
            const auto security =
                arg == "--tls" ? ms::TmsSecurity::SslTls : ms::TmsSecurity::StartTls;
            // Repeating the same option is accepted, but --tls with --starttls is wrong usage in
            // either order.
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
            // An empty file name is refused here, since an empty CAFile is also what leaving the
            // option out gives.
            if (++i >= ArgC || *ArgV[i] == '\0')
                return std::nullopt;
            a.CAFile = ArgV[i];
        } else if (arg == "-v") {
            a.Verbose = true;
        } else if (arg == "--oauth2") {
            // Extra is asked after the common options, so it cannot take one of them over, and
            // before the dash test, which would refuse its options as unknown. An empty Extra
            // counts as NotMine.
            a.OAuth2 = true;
        } else if (const OptionResult r = Extra ? Extra(i, ArgC, ArgV) : OptionResult::NotMine;
                   r != OptionResult::NotMine) {
            if (r == OptionResult::Wrong)
                return std::nullopt;
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" ends here too, while an empty argument passes on as a positional one.
            return std::nullopt;
        } else if (positional == 0) {
            a.Host = arg, ++positional;
        } else if (positional == 1) {
            a.User = arg, ++positional;
        } else {
            return std::nullopt;
        }
    }
    // Both HOST and USER are required; a third positional was already refused in the loop.
    if (positional != 2)
        return std::nullopt;
    return a;
}

namespace {

void WriteCheckUsage(std::FILE* To, const char* Tool, const char* Options,
                     const char* PasswordEnv) {
    std::fprintf(To,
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

} // namespace

void PrintCheckUsage(const char* Tool, const char* Options, const char* PasswordEnv) {
    WriteCheckUsage(stderr, Tool, Options, PasswordEnv);
}

bool WantsHelp(int ArgC, char** ArgV) {
    // The count is tested first, so ArgV[1] is read only when it exists.
    return ArgC == 2 && std::string(ArgV[1]) == "--help";
}

void PrintCheckHelp(const char* Tool, const char* Options, const char* PasswordEnv) {
    WriteCheckUsage(stdout, Tool, Options, PasswordEnv);
    std::fputs("--help shows this text.\n", stdout);
}

std::string ReadCheckSecret(const CheckArgs& Args, const char* PasswordEnv) {
    // OAuth2 changes only the prompt; the secret is looked for in the same places.
    return ReadToolPassword(PasswordEnv, Args.OAuth2 ? "Access token: " : "Password: ");
}

} // namespace tools
