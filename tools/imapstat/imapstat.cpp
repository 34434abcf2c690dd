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

#include "checker/msmailcheck.h"
#include "imap/msimap.h"

#include "checkargs.h"
#include "secretinput.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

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

// The program's check, without its log lines; returns the exit code.
int RunCheck(const Args& a, const std::string& secret) {
    ms::TmsMailCheck check;
    // An empty user name, password or folder goes to the server as given.
    check.Validate = false;
    check.EmptyFolderIsInbox = false;
    check.OnClient = [&a](ms::TmsClientSocket& client) { tools::PrepareClient(client, a); };
    std::optional<std::pair<std::uint32_t, std::uint32_t>> counts; // unseen, messages
    check.OnIMAPTransaction = [&counts](ms::TmsIMAPClient& client) {
        counts.emplace(client.UnseenCount(), client.MessageCount());
    };
    const auto print = [&counts] {
        std::printf("%" PRIu32 " %" PRIu32 "\n", counts->first, counts->second);
    };
    const ms::TmsMailbox mailbox =
        tools::CheckMailbox(a, secret, ms::TmsMailProtocol::Imap, a.Folder);
    return tools::RunReporting([&] {
        try {
            check.Execute(mailbox);
        } catch (...) {
            // Counted, then failed: the log-out. The numbers still come first.
            if (counts) {
                print();
                std::fflush(stdout);
            }
            throw;
        }
        print();
    });
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Args> args = Parse(argc, argv);
    if (!args) {
        const std::string options = std::string("[--timeout SECONDS] [--tls | --starttls] ") +
                                    tools::TrustUsage + " [--folder NAME] [--oauth2] [-v]";
        tools::PrintCheckUsage("imapstat", options.c_str(), "IMAPSTAT_PASSWORD");
        return 2;
    }
    return RunCheck(*args, tools::ReadCheckSecret(*args, "IMAPSTAT_PASSWORD"));
}
