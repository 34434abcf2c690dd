// imapstat: one IMAP mailbox check, the IMAP counterpart of popstat, made by the program's
// checker as popstat's is.
//
//   imapstat [--timeout SECONDS] [--tls | --starttls] [--trust sha256:HEX] [--ca-file FILE]
//            [--folder NAME] [--oauth2] [-v] HOST[:PORT] USER
//
// --tls speaks TLS from the first byte (port 993 unless one is given), --starttls upgrades the
// connection with STARTTLS after the greeting (port 143). The server's certificate is checked
// against the system trust store; SSL_CERT_FILE or SSL_CERT_DIR select another, --ca-file FILE
// the authorities of that file. --trust accepts exactly the certificate with that SHA-256
// fingerprint (of its DER form) and no other, whoever issued it and whatever host it names.
// --folder names the folder in UTF-8 (INBOX by default).
//
// The password comes from IMAPSTAT_PASSWORD, else from the first line of standard input (asked
// for with echo off when that is a terminal); never from the command line. With --oauth2 what is
// read there is an OAuth 2.0 access token, and the login is AUTHENTICATE OAUTHBEARER (or XOAUTH2
// where the server offers only that). Prints "UNSEEN MESSAGES" and exits 0; on failure prints the
// error's message on standard error and exits 1; wrong usage exits 2. -v prints the conversation
// on standard error with the password or the token masked.

#include "imapstatargs.h"
#include "toolstart.h"

#include <optional>
#include <string>

namespace {

std::optional<imapstat::Args> Parse(int argc, char** argv) {
    imapstat::Args a;
    const auto common = tools::ParseCheckArgs(argc, argv, [&a](int& i, int ArgC, char** ArgV) {
        if (std::string(ArgV[i]) != "--folder")
            return tools::OptionResult::NotMine;
        if (++i >= ArgC)
            return tools::OptionResult::Wrong;
        a.Folder = ArgV[i];
        return tools::OptionResult::Taken;
    });
    if (!common)
        return std::nullopt;
    static_cast<tools::CheckArgs&>(a) = *common;
    return a;
}

} // namespace

int main(int argc, char** argv) {
    const std::string options = std::string("[--timeout SECONDS] [--tls | --starttls] ") +
                                tools::TrustUsage + " [--folder NAME] [--oauth2] [-v]";
    if (tools::WantsHelp(argc, argv)) {
        tools::PrintCheckHelp("imapstat", options.c_str(), "IMAPSTAT_PASSWORD");
        return 0;
    }
    const std::optional<imapstat::Args> args = Parse(argc, argv);
    if (!args) {
        tools::PrintCheckUsage("imapstat", options.c_str(), "IMAPSTAT_PASSWORD");
        return 2;
    }
    const std::string secret = tools::ReadCheckSecret(*args, "IMAPSTAT_PASSWORD");
    ms::TmsEarlyConnection early = tools::StartConnection(*args, secret, ms::IMAPPorts);
    tools::CheckRun<imapstat::Args> run{*args, secret, early, argc, argv};
    return tools::RunCheckModule("imapstat", &run);
}
