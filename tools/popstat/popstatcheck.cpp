// popstat's check: the program's check, without its log lines, on the connection popstat.cpp
// started.

#include "checker/mscheck.h"

#include "popstatargs.h"
#include "toolcheck.h"
#include "toolstart.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>
#include <utility>

namespace {

using Run = tools::CheckRun<popstat::Args>;

// Returns the exit code.
int RunCheck(Run& r) {
    const popstat::Args& a = r.Args;
    ms::TmsMailboxCheck check;
    // An empty user name or password goes to the server as given.
    check.Validate = false;
    check.OnClient = [&r, &a](ms::TmsPOPClient& client) {
        client.SetBlocking(!a.NonBlocking);
        tools::PrepareClient(client, a);
        client.SetEarlyConnection(std::move(r.Early));
    };
    // Printed as soon as it is known, so a failing log-out still shows it.
    check.OnCounted = [](std::int32_t count, std::int64_t size) {
        std::printf("%d %lld\n", count, static_cast<long long>(size));
        std::fflush(stdout);
    };
    return tools::RunReporting(
        [&] { check.Execute(tools::CheckMailbox(a, r.Secret, ms::TmsMailProtocol::Pop3)); });
}

} // namespace

extern "C" __attribute__((visibility("default"))) int RunToolCheck(void* Argument) noexcept {
    Run& r = *static_cast<Run*>(Argument);
    if (!r.Args.NonBlocking)
        return RunCheck(r); // blocking mode needs no application object

    QCoreApplication app(r.ArgC, r.ArgV);
    int rc = 1;
    QTimer::singleShot(0, &app, [&] {
        rc = RunCheck(r);
        app.exit(rc);
    });
    app.exec();
    return rc;
}
