// imapstat's check: the program's check, without its log lines, on the connection imapstat.cpp
// started.

#include "checker/msmailcheck.h"
#include "imap/msimap.h"

#include "imapstatargs.h"
#include "toolcheck.h"
#include "toolstart.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

namespace {

using Run = tools::CheckRun<imapstat::Args>;

// The program's check, without its log lines; returns the exit code.
int RunCheck(Run& r) {
    const imapstat::Args& a = r.Args;
    ms::TmsMailCheck check;
    // An empty user name, password or folder goes to the server as given.
    check.Validate = false;
    check.EmptyFolderIsInbox = false;
    check.OnClient = [&r, &a](ms::TmsClientSocket& client) {
        tools::PrepareClient(client, a);
        client.SetEarlyConnection(std::move(r.Early));
    };
    std::optional<std::pair<std::uint32_t, std::uint32_t>> counts; // unseen, messages
    check.OnIMAPTransaction = [&counts](ms::TmsIMAPClient& client) {
        counts.emplace(client.UnseenCount(), client.MessageCount());
    };
    const auto print = [&counts] {
        std::printf("%" PRIu32 " %" PRIu32 "\n", counts->first, counts->second);
    };
    const ms::TmsMailbox mailbox =
        tools::CheckMailbox(a, r.Secret, ms::TmsMailProtocol::Imap, a.Folder);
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

extern "C" __attribute__((visibility("default"))) int RunToolCheck(void* Argument) noexcept {
    return RunCheck(*static_cast<Run*>(Argument));
}
