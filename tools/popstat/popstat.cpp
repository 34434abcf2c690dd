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

#include "popstatargs.h"
#include "toolstart.h"

#include <optional>
#include <string>

namespace {

std::optional<popstat::Args> Parse(int argc, char** argv) {
    popstat::Args a;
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

} // namespace

int main(int argc, char** argv) {
    const std::string options =
        std::string("[--timeout SECONDS] [--non-blocking] [--tls | --starttls] ") +
        tools::TrustUsage + " [--oauth2] [-v]";
    if (tools::WantsHelp(argc, argv)) {
        tools::PrintCheckHelp("popstat", options.c_str(), "POPSTAT_PASSWORD");
        return 0;
    }
    const std::optional<popstat::Args> args = Parse(argc, argv);
    if (!args) {
        tools::PrintCheckUsage("popstat", options.c_str(), "POPSTAT_PASSWORD");
        return 2;
    }
    const std::string password = tools::ReadCheckSecret(*args, "POPSTAT_PASSWORD");
    ms::TmsEarlyConnection early = tools::StartConnection(*args, password, ms::POP3Ports);
    tools::CheckRun<popstat::Args> run{*args, password, early, argc, argv};
    return tools::RunCheckModule("popstat", &run);
}
