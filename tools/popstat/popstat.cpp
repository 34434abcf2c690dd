// popstat: one mailbox check, exactly as the program's checker makes it.
//
//   popstat [--timeout SECONDS] [--non-blocking] [--tls | --starttls] [--trust sha256:HEX]
//           [--ca-file FILE] [--oauth2] [-v] HOST[:PORT] USER
//
// --tls speaks TLS from the first byte (port 995 unless one is given), --starttls upgrades the
// connection with STLS after the greeting (port 110). The server's certificate is checked against
// the system trust store; SSL_CERT_FILE or SSL_CERT_DIR select another, --ca-file FILE the
// authorities of that file. --trust accepts exactly the certificate with that SHA-256
// fingerprint (of its DER form) and no other, whoever issued it and whatever host it names.
//
// --timeout bounds each silence of the server (60 s unless given); the whole check ends after
// four times that at the latest.
//
// The password comes from POPSTAT_PASSWORD, else from the first line of standard input (asked for
// with echo off when that is a terminal); never from the command line. With --oauth2 what is read
// there is an OAuth 2.0 access token, and the login is AUTH OAUTHBEARER (or XOAUTH2 where the
// server's SASL capability names only that) in place of USER and PASS. Prints "COUNT SIZE" and
// exits 0; on failure prints the error's message on standard error and exits 1; wrong usage
// exits 2.

#include "checker/mscheck.h"

#include "checkargs.h"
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

struct Args : tools::CheckArgs {
    bool NonBlocking = false;
};

std::optional<Args> Parse(int argc, char** argv) {
    Args a;
    const auto common = tools::ParseCheckArgs(argc, argv, [&a](int& i, int, char** ArgV) {
        if (std::string(ArgV[i]) != "--non-blocking")
            return tools::OptionResult::NotMine;
        a.NonBlocking = true;
        return tools::OptionResult::Taken;
    });
    if (!common)
        return std::nullopt;
    static_cast<tools::CheckArgs&>(a) = *common;
    return a;
}

// The program's check, without its log lines; returns the exit code.
int RunCheck(const Args& a, const std::string& secret) {
    ms::TmsMailboxCheck check;
    // An empty user name or password goes to the server as given.
    check.Validate = false;
    check.OnClient = [&a](ms::TmsPOPClient& client) {
        client.SetBlocking(!a.NonBlocking);
        tools::PrepareClient(client, a);
    };
    // Printed as soon as it is known, so a failing log-out still shows it.
    check.OnCounted = [](std::int32_t count, std::int64_t size) {
        std::printf("%d %lld\n", count, static_cast<long long>(size));
        std::fflush(stdout);
    };
    return tools::RunReporting(
        [&] { check.Execute(tools::CheckMailbox(a, secret, ms::TmsMailProtocol::Pop3)); });
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Args> args = Parse(argc, argv);
    if (!args) {
        const std::string options = std::string("[--timeout SECONDS] [--non-blocking] "
                                                "[--tls | --starttls] ") +
                                    tools::TrustUsage + " [--oauth2] [-v]";
        tools::PrintCheckUsage("popstat", options.c_str(), "POPSTAT_PASSWORD");
        return 2;
    }
    const std::string password = tools::ReadCheckSecret(*args, "POPSTAT_PASSWORD");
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
