/*
 * Holds the steps of a check that the tools share: setting up the client, building the mailbox
 * from the parsed arguments, and turning the outcome into an exit code.
 */
#include "toolcheck.h"

#include "core/msstrutils.h"

#include <cstdio>
#include <exception>
#include <string>

namespace tools {

void PrepareClient(ms::TmsClientSocket& Client, const CheckArgs& Args) {
    Client.SetTimeOut(Args.TimeOut);
    // Replies are received in blocks, as the program's checks receive them.
    Client.SetReadAhead(true);
    Client.SetCAFile(Args.CAFile);
    if (Args.Verbose) {
        // The handler is set only with -v and captures nothing, so it does not depend on Args
        // staying alive.
        Client.OnTrace = [](QObject*, bool outgoing, const std::string& line) {
            std::fprintf(stderr, "%s %s\n",
                         outgoing ? "C:" : "S:", ms::EscapeControls(line).c_str());
        };
    }
}

int RunReporting(const std::function<void()>& Check) {
    try {
        Check();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", ms::EscapeControls(e.what()).c_str());
    } catch (...) {
        // Catches what does not derive from std::exception, so that no exception from Check leaves
        // this function.
        std::fputs("Unknown error\n", stderr);
    }
    return 1;
}

ms::TmsMailbox CheckMailbox(const CheckArgs& Args, const std::string& Secret,
                            ms::TmsMailProtocol Protocol, const std::string& Folder) {
    ms::TmsMailbox m;
    m.Server = Args.Host;
    m.UserName = Args.User;
    m.Security = Args.Security;
    m.Protocol = Protocol;
    m.Folder = Folder;
    m.TrustedCertificate = Args.Trust;
    // The secret fills either AccessToken or Password, never both.
    if (Args.OAuth2) {
        m.Authentication = ms::TmsAuthentication::OAuth2;
        m.AccessToken = Secret;
    } else {
        m.Password = Secret;
    }
    return m;
}

} // namespace tools
