#pragma once

#include "checker/mscheck.h"

#include <functional>
#include <string>

namespace ms {

// The client set-up of a check, the same for both protocols: the mailbox validated unless
// Validate is false, a blocking client without an owner (a check may run on a thread of its own),
// Prepare (the caller's set-up before the client connects), then RunMailboxSession with
// Transaction on the logged-in client. Once Prepare has been called, Release runs on every path;
// it must not raise.
template <class TClient>
void RunClientCheck(const TmsMailbox& Mailbox, bool Validate,
                    const std::function<void(TClient& Client)>& Prepare,
                    const std::function<void(TClient& Client)>& Release,
                    const std::function<void(const std::string& Line)>& Report,
                    const std::function<void(TClient& Client)>& Transaction) {
    if (Validate)
        ValidateMailbox(Mailbox);

    TClient client(nullptr);
    client.SetBlocking(true);
    struct TRelease {
        const std::function<void(TClient& Client)>& Release;
        TClient& Client;
        ~TRelease() {
            if (Release)
                Release(Client);
        }
    } release{Release, client};
    if (Prepare)
        Prepare(client);
    RunMailboxSession(client, Mailbox, Report, [&] { Transaction(client); });
}

} // namespace ms
