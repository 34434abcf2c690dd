// imapstat: one IMAP mailbox check, the IMAP counterpart of popstat.
//
//   imapstat [--timeout SECONDS] [--tls | --starttls] [--folder NAME] [-v] HOST[:PORT] USER
//
// --tls speaks TLS from the first byte (port 993 unless one is given), --starttls upgrades the
// connection with STARTTLS after the greeting (port 143). The server's certificate is checked
// against the system trust store; SSL_CERT_FILE or SSL_CERT_DIR select another. --folder names
// the folder in UTF-8 (INBOX by default).
//
// The password comes from IMAPSTAT_PASSWORD, else from the first line of standard input (asked
// for with echo off when that is a terminal); never from the command line. Prints "UNSEEN MESSAGES"
// and exits 0; on failure prints the error's message on standard error and exits 1; wrong usage
// exits 2. -v prints the conversation on standard error with the password masked.

#include "imap/msimap.h"

#include "checkargs.h"
#include "core/msstrutils.h"
#include "secretinput.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct Args : tools::CheckArgs {
    std::string Folder = "INBOX";
};

std::optional<Args> Parse(int argc, char** argv) {
    Args a;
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

int RunCheck(const Args& a, const std::string& password) {
    ms::TmsIMAPClient client;
    client.SetBlocking(true);
    client.SetTimeOut(a.TimeOut);
    if (a.Verbose) {
        // Lines that carry the password reach the trace masked; what the server sent is shown
        // with its control characters escaped.
        client.OnTrace = [](QObject*, bool outgoing, const std::string& line) {
            std::fprintf(stderr, "%s %s\n",
                         outgoing ? "C:" : "S:", ms::EscapeControls(line).c_str());
        };
    }
    return tools::RunReporting([&] {
        client.SetSecurity(a.Security); // before the host: it moves the default port
        client.SetHost(a.Host);
        client.SetUserName(a.User);
        client.SetPassword(password);
        client.SetFolder(a.Folder);
        client.Login();
        const std::uint32_t unseen = client.UnseenCount();
        const std::uint32_t messages = client.MessageCount();
        try {
            client.Logout();
        } catch (...) {
            std::printf("%" PRIu32 " %" PRIu32 "\n", unseen, messages);
            std::fflush(stdout);
            throw;
        }
        std::printf("%" PRIu32 " %" PRIu32 "\n", unseen, messages);
    });
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Args> args = Parse(argc, argv);
    if (!args) {
        tools::PrintCheckUsage("imapstat",
                               "[--timeout SECONDS] [--tls | --starttls] [--folder NAME] [-v]",
                               "IMAPSTAT_PASSWORD");
        return 2;
    }
    return RunCheck(*args, tools::ReadToolPassword("IMAPSTAT_PASSWORD"));
}
