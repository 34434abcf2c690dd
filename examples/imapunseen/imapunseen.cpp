// imapunseen: how many messages of an IMAP folder are unseen.
//
//   imapunseen [--tls | --starttls] [--timeout SECONDS] HOST[:PORT] USER [FOLDER]
//
// The password comes from the environment variable IMAPUNSEEN_PASSWORD, never from the command
// line. FOLDER is INBOX unless given. The client works in blocking mode, so the program needs no
// event loop. A failure says what kind it is (ms::ErrorKind), and the exit code tells a refused
// login (3) and a missing folder (4) from other failures (1).
#include <kestrava/mail/core/msstrutils.h>
#include <kestrava/mail/imap/msimap.h>
#include <kestrava/mail/net/mserrors.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Usage() {
    std::fputs("usage: imapunseen [--tls | --starttls] [--timeout SECONDS] HOST[:PORT] USER "
               "[FOLDER]\nThe password is taken from IMAPUNSEEN_PASSWORD.\n",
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
    if (args.size() != 2 && args.size() != 3)
        return Usage();
    const char* password = std::getenv("IMAPUNSEEN_PASSWORD");
    if (!password) {
        std::fputs("imapunseen: IMAPUNSEEN_PASSWORD is not set\n", stderr);
        return 2;
    }
    const std::string folder = args.size() == 3 ? args[2] : "INBOX";

    ms::TmsIMAPClient client;
    client.SetBlocking(true);
    client.SetTimeOut(timeout);
    try {
        client.SetSecurity(security); // before the host: it chooses the default port
        client.SetHost(args[0]);
        client.SetUserName(args[1]);
        client.SetPassword(password);
        client.SetFolder(folder);
        client.Login(); // greeting, STARTTLS when asked, login
        client.GetStatus();
        std::printf("%u unseen of %u messages in %s\n", client.UnseenCount(), client.MessageCount(),
                    folder.c_str());
        client.Logout();
    } catch (const ms::Exception& e) {
        const ms::TmsErrorKind kind = ms::ErrorKind(e);
        std::fprintf(stderr, "imapunseen: %s (%s)\n", e.Message().c_str(), ms::ErrorKindName(kind));
        switch (kind) {
        case ms::TmsErrorKind::ekAuthRefused:
            return 3;
        case ms::TmsErrorKind::ekFolderMissing:
            return 4;
        default:
            return 1;
        }
    }
    return 0;
}
