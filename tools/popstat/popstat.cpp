// popstat: one mailbox check, exactly as the program's checker makes it.
//
//   popstat [--timeout SECONDS] [--non-blocking] [--tls | --starttls] [-v] HOST[:PORT] USER
//
// --tls speaks TLS from the first byte (port 995 unless one is given), --starttls upgrades the
// connection with STLS after the greeting (port 110). The server's certificate is checked against
// the system trust store; SSL_CERT_FILE or SSL_CERT_DIR select another.
//
// --timeout bounds each silence of the server (60 s unless given); the whole check ends after
// four times that at the latest.
//
// The password comes from POPSTAT_PASSWORD, else from the first line of standard input (asked for
// with echo off when that is a terminal); never from the command line. Prints "COUNT SIZE" and
// exits 0; on failure prints the error's message on standard error and exits 1; wrong usage
// exits 2.

#include "pop/mscheck.h"

#include "core/msstrutils.h"
#include "secretinput.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct Args {
    int TimeOut = 60;
    bool NonBlocking = false;
    bool Verbose = false;
    ms::TmsSecurity Security = ms::TmsSecurity::None;
    std::string Host;
    std::string User;
};

void Usage() {
    std::fputs("usage: popstat [--timeout SECONDS] [--non-blocking] [--tls | --starttls] [-v] "
               "HOST[:PORT] USER\n"
               "The password is read from POPSTAT_PASSWORD, else from the first line of "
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
        } else if (arg == "--non-blocking") {
            a.NonBlocking = true;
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

// The program's check, without its log lines; returns the exit code.
int RunCheck(const Args& a, const std::string& password) {
    ms::TmsMailboxCheck check;
    // An empty user name or password goes to the server as given.
    check.Validate = false;
    check.OnClient = [&a](ms::TmsPOPClient& client) {
        client.SetBlocking(!a.NonBlocking);
        client.SetTimeOut(a.TimeOut);
        if (a.Verbose) {
            // Lines that carry the password reach the trace masked; what the server sent is
            // shown with its control characters escaped.
            client.OnTrace = [](QObject*, bool outgoing, const std::string& line) {
                std::fprintf(stderr, "%s %s\n",
                             outgoing ? "C:" : "S:", ms::EscapeControls(line).c_str());
            };
        }
    };
    // Printed as soon as it is known, so a failing log-out still shows it.
    check.OnCounted = [](std::int32_t count, std::int64_t size) {
        std::printf("%d %lld\n", count, static_cast<long long>(size));
        std::fflush(stdout);
    };
    try {
        check.Execute({a.Host, a.User, password, a.Security});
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
    const std::string password = tools::ReadToolPassword("POPSTAT_PASSWORD");
    if (!args->NonBlocking)
        return RunCheck(*args, password); // blocking mode needs no application object

    QCoreApplication app(argc, argv);
    int rc = 1;
    QTimer::singleShot(0, &app, [&] {
        rc = RunCheck(*args, password);
        app.exit(rc);
    });
    app.exec();
    return rc;
}
