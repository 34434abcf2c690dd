// mailsetup: the IMAP and POP3 servers of an e-mail address, as the program's "Set up" finds
// them.
//
//   mailsetup [--json] [--database [URL]] [--timeout SECONDS] [-v] ADDRESS
//
// Prints one confirmed server a line: protocol, host, port, security, user name, sign-in and
// where it was found, separated by single spaces; or, with --json, an array of objects with
// those fields. Nothing is logged in to. --database also asks the public database of provider
// settings (the build's address unless URL is given); --timeout bounds the whole search (25 s
// unless given); -v shows each step on standard error. Exits 0 when a server was found, 1 when
// none was, 2 on wrong usage.

#include "discover/msdiscover.h"

#include "core/msexcept.h"
#include "core/msstrutils.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct Args {
    std::string Address;
    bool Json = false;
    bool Verbose = false;
    bool Database = false;
    std::string DatabaseUrl = POSTWATCH_PROVIDER_DATABASE;
    int TimeOut = 0;
};

void PrintUsage(std::FILE* To) {
    std::fprintf(To, "usage: mailsetup [--json] [--database [URL]] [--timeout SECONDS] [-v] "
                     "ADDRESS\n"
                     "Finds the IMAP and POP3 servers of ADDRESS and confirms each by connecting;\n"
                     "prints protocol, host, port, security, user name, sign-in and source.\n"
                     "Exit status: 0 found, 1 nothing found, 2 wrong usage.\n"
                     "--help shows this text.\n");
}

// nullopt on wrong usage; Help set for --help.
std::optional<Args> Parse(int argc, char** argv, bool& Help) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Help = true;
            return a;
        }
        if (arg == "--json") {
            a.Json = true;
        } else if (arg == "-v") {
            a.Verbose = true;
        } else if (arg == "--database") {
            a.Database = true;
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("https://", 0) == 0)
                a.DatabaseUrl = argv[++i];
        } else if (arg == "--timeout") {
            if (i + 1 >= argc)
                return std::nullopt;
            const auto n = ms::TryStrToInt(argv[++i]);
            if (!n || *n < 1 || *n > 3600)
                return std::nullopt;
            a.TimeOut = *n;
        } else if (!arg.empty() && arg[0] == '-') {
            return std::nullopt;
        } else if (a.Address.empty()) {
            a.Address = arg;
        } else {
            return std::nullopt;
        }
    }
    if (a.Address.empty() || !ms::SplitAddress(a.Address))
        return std::nullopt;
    return a;
}

QJsonObject ToJson(const ms::TmsFoundServer& S) {
    QJsonObject o;
    o[QStringLiteral("protocol")] = QString::fromLatin1(ms::ProtocolName(S.Protocol));
    o[QStringLiteral("host")] = QString::fromStdString(S.Host);
    o[QStringLiteral("port")] = S.Port;
    o[QStringLiteral("security")] = QString::fromLatin1(ms::DiscoverySecurityName(S.Security));
    o[QStringLiteral("username")] =
        QString::fromUtf8(S.UserName.data(), static_cast<qsizetype>(S.UserName.size()));
    o[QStringLiteral("authentication")] = QString::fromLatin1(ms::AuthName(S.Auth));
    o[QStringLiteral("source")] = QString::fromLatin1(ms::SourceName(S.Source));
    return o;
}

} // namespace

int main(int argc, char** argv) {
    bool help = false;
    const std::optional<Args> args = Parse(argc, argv, help);
    if (help) {
        PrintUsage(stdout);
        return 0;
    }
    if (!args) {
        PrintUsage(stderr);
        return 2;
    }
    QCoreApplication app(argc, argv);
    ms::TmsDiscoveryOptions options;
    if (args->TimeOut > 0)
        options.TotalTimeOut = std::chrono::seconds(args->TimeOut);
    options.UseDatabase = args->Database;
    options.DatabaseUrl = args->DatabaseUrl;
    if (args->Verbose)
        options.OnProgress = [](const std::string& Line) {
            std::cerr << ms::EscapeControls(Line) << '\n';
        };
    std::vector<ms::TmsFoundServer> found;
    try {
        found = ms::DiscoverAccount(args->Address, options);
    } catch (const ms::Exception& e) {
        std::cerr << "mailsetup: " << ms::EscapeControls(e.Message()) << '\n';
        ms::WaitForAbandonedConfirmations(std::chrono::seconds(2));
        return 1;
    }
    if (args->Json) {
        QJsonArray list;
        for (const ms::TmsFoundServer& s : found)
            list.append(ToJson(s));
        std::cout << QJsonDocument(list).toJson(QJsonDocument::Indented).toStdString();
    } else {
        for (const ms::TmsFoundServer& s : found)
            std::cout << ms::ProtocolName(s.Protocol) << ' ' << s.Host << ' ' << s.Port << ' '
                      << ms::DiscoverySecurityName(s.Security) << ' '
                      << ms::EscapeControls(s.UserName) << ' ' << ms::AuthName(s.Auth) << ' '
                      << ms::SourceName(s.Source) << '\n';
    }
    std::cout.flush();
    // The connections a search let go were told to stop: most end at once.
    ms::WaitForAbandonedConfirmations(std::chrono::seconds(2));
    return found.empty() ? 1 : 0;
}
