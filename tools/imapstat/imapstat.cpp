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

#include "core/msstrutils.h"
#include "secretinput.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct Args {
    int TimeOut = 60;
    bool Verbose = false;
    ms::TmsSecurity Security = ms::TmsSecurity::None;
    std::string Folder = "INBOX";
    std::string Host;
    std::string User;
};

void Usage() {
    std::fputs("usage: imapstat [--timeout SECONDS] [--tls | --starttls] [--folder NAME] [-v] "
               "HOST[:PORT] USER\n"
               "The password is read from IMAPSTAT_PASSWORD, else from the first line of "
               "standard input.\n",
               stderr);
}

std::optional<Args> Parse(int argc, char** argv) {
    Args a;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--timeout") {
            if (++i >= argc)
                return std::nullopt;
            const auto t = ms::TryStrToInt(argv[i]);
            if (!t || *t <= 0)
                return std::nullopt;
            a.TimeOut = *t;
        } else if (arg == "--folder") {
            if (++i >= argc)
                return std::nullopt;
            a.Folder = argv[i];
        } else if (arg == "--tls" || arg == "--starttls") {
            const auto security =
                arg == "--tls" ? ms::TmsSecurity::SslTls : ms::TmsSecurity::StartTls;
            if (a.Security != ms::TmsSecurity::None && a.Security != security)
                return std::nullopt;
            a.Security = security;
        } else if (arg == "-v") {
            a.Verbose = true;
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
    try {
        client.SetSecurity(a.Security); // before the host: it moves the default port
        client.SetHost(a.Host);
        client.SetUserName(a.User);
        client.SetPassword(password);
        client.SetFolder(a.Folder);
        client.Login();
        const std::int32_t unseen = client.UnseenCount();
        const std::int32_t messages = client.MessageCount();
        try {
            client.Logout();
        } catch (...) {
            std::printf("%d %d\n", unseen, messages);
            std::fflush(stdout);
            throw;
        }
        std::printf("%d %d\n", unseen, messages);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", ms::EscapeControls(e.what()).c_str());
    } catch (...) {
        std::fputs("Unknown error\n", stderr);
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Args> args = Parse(argc, argv);
    if (!args) {
        Usage();
        return 2;
    }
    return RunCheck(*args, tools::ReadToolPassword("IMAPSTAT_PASSWORD"));
}
