#pragma once

// Nothing here needs Qt: a tool reads its command line and its secret before it loads the
// library's check (see toolstart.h).

#include "net/msendpoint.h"

#include <functional>
#include <optional>
#include <string>

namespace tools {

// What every mailbox-checking tool takes:
//   [--timeout SECONDS] [--tls | --starttls] [--trust sha256:HEX] [--ca-file FILE] [--oauth2]
//   [-v] HOST[:PORT] USER
// --oauth2: the secret read is an OAuth 2.0 access token, and the login uses it.
struct CheckArgs {
    int TimeOut = 60;
    bool Verbose = false;
    bool OAuth2 = false;
    ms::TmsSecurity Security = ms::TmsSecurity::None;
    // The one certificate accepted, in its one form; a text that is no fingerprint is wrong
    // usage. It goes into the mailbox, as the program's own setting does.
    std::string Trust;
    // Authorities trusted in place of the system's.
    std::string CAFile;
    std::string Host;
    std::string User;
};

enum class OptionResult { NotMine, Taken, Wrong };

// A tool's own options. Called with the index of the option at hand; an option with a value moves
// Index past it (and answers Wrong when there is none).
using ExtraOption = std::function<OptionResult(int& Index, int ArgC, char** ArgV)>;

// Nothing on wrong usage.
std::optional<CheckArgs> ParseCheckArgs(int ArgC, char** ArgV, const ExtraOption& Extra = {});

// Writes the usage text to standard error; Options is the synopsis before HOST[:PORT] USER.
void PrintCheckUsage(const char* Tool, const char* Options, const char* PasswordEnv);

// The synopsis of the certificate options, for Options above.
constexpr const char* TrustUsage = "[--trust sha256:HEX] [--ca-file FILE]";

// True when the only argument is --help: the tool then writes its usage text to standard output,
// with a line for --help itself, and exits 0.
bool WantsHelp(int ArgC, char** ArgV);
void PrintCheckHelp(const char* Tool, const char* Options, const char* PasswordEnv);

// The secret the tool reads (from PasswordEnv, the terminal or standard input): the password, or
// with --oauth2 the access token.
std::string ReadCheckSecret(const CheckArgs& Args, const char* PasswordEnv);

} // namespace tools
