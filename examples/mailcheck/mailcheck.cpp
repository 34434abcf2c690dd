// mailcheck: how many messages wait in a POP3 mailbox.
//
//   mailcheck [--tls | --starttls] [--timeout SECONDS] HOST[:PORT] USER
//
// The password comes from the environment variable MAILCHECK_PASSWORD, never from the command
// line. The client works in blocking mode, so the program needs no event loop.
#include <kestrava/mail/core/msstrutils.h>
#include <kestrava/mail/pop/mspop.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Usage() {
    std::fputs("usage: mailcheck [--tls | --starttls] [--timeout SECONDS] HOST[:PORT] USER\n"
               "The password is taken from MAILCHECK_PASSWORD.\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    ms::TmsSecurity security = ms::TmsSecurity::None;
    int timeout = 30;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls") {
            security = ms::TmsSecurity::SslTls;
        } else if (arg == "--starttls") {
            security = ms::TmsSecurity::StartTls;
        } else if (arg == "--timeout" && i + 1 < argc) {
            const auto seconds = ms::TryStrToInt(argv[++i]);
            if (!seconds || *seconds <= 0)
                return Usage();
            timeout = *seconds;
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage();
        } else {
            args.push_back(arg);
        }
    }
    if (args.size() != 2)
        return Usage();
    const char* password = std::getenv("MAILCHECK_PASSWORD");
    if (!password) {
        std::fputs("mailcheck: MAILCHECK_PASSWORD is not set\n", stderr);
        return 2;
    }

    ms::TmsPOPClient client;
    client.SetBlocking(true);
    client.SetTimeOut(timeout);
    try {
        client.SetSecurity(security); // before the host: it chooses the default port
        client.SetHost(args[0]);
        client.SetUserName(args[1]);
        client.SetPassword(password);
        client.Login();
        std::printf("%d messages, %lld bytes", client.MessageCount(),
                    static_cast<long long>(client.MailboxSize()));
        if (client.TLSActive())
            std::printf(", over %s", client.TLSProtocol().c_str());
        std::printf("\n");
        client.Logout();
    } catch (const ms::Exception& e) {
        std::fprintf(stderr, "mailcheck: %s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
