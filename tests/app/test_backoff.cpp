// The back-off after checks that cannot reach the server: the policy as a table, and the
// service's countdown after refused, refused again, refused by the server, and Check Now.

#include "service/BackOff.h"

#include "appfixture.h"
#include "net/mserrors.h"
#include "net/mswsock.h"
#include "support/scriptedserver.h"

#include <gtest/gtest.h>

using Outcome = TBackOff::TOutcome;
using testsupport::ScriptedServer;

// A new policy object takes each row's outcomes in order and is then asked for the wait. The first
// failure to reach the server gives 60 seconds and each further one in a row doubles it, capped by
// the interval: with 600, four failures give 480, and a fifth would give 960 but yields 600. The
// doubling itself stops at 60 << 30, as the row with the huge interval shows, so a long run cannot
// overflow.
TEST(BackOff, WaitsAfterEachRunOfOutcomes) {
    const struct {
        std::vector<Outcome> Outcomes;
        std::int64_t Interval;
        std::int64_t Wait;
    } cases[] = {
        {{}, 600, 600},
        {{Outcome::Success}, 600, 600},
        {{Outcome::Unreachable}, 600, 60},
        {{Outcome::Unreachable, Outcome::Unreachable}, 600, 120},
        {{Outcome::Unreachable, Outcome::Unreachable, Outcome::Unreachable}, 600, 240},
        {{Outcome::Unreachable, Outcome::Unreachable, Outcome::Unreachable, Outcome::Unreachable},
         600,
         480},
        // Never beyond the interval.
        {std::vector<Outcome>(5, Outcome::Unreachable), 600, 600},
        {std::vector<Outcome>(200, Outcome::Unreachable), 600, 600},
        {std::vector<Outcome>(200, Outcome::Unreachable), std::int64_t{1} << 40,
         std::int64_t{60} << 30},
        {{Outcome::Unreachable}, 60, 60},
        {{Outcome::Unreachable, Outcome::Unreachable}, 90, 90},
        {{Outcome::Unreachable}, 30, 30},
        // A success or a refusal by the server ends the run.
        {{Outcome::Unreachable, Outcome::Unreachable, Outcome::Success}, 600, 600},
        {{Outcome::Unreachable, Outcome::Unreachable, Outcome::OtherFailure}, 600, 600},
        {{Outcome::Unreachable, Outcome::OtherFailure, Outcome::Unreachable}, 600, 60},
        {{Outcome::OtherFailure, Outcome::OtherFailure}, 600, 600},
    };
    for (const auto& c : cases) {
        TBackOff b;
        for (Outcome o : c.Outcomes)
            b.Record(o);
        EXPECT_EQ(b.WaitSeconds(c.Interval), c.Wait)
            << c.Outcomes.size() << " outcomes, interval " << c.Interval;
    }
    // Two failures would make the next wait 120; after Reset the run is empty and the full
    // interval applies.
    TBackOff b;
    b.Record(Outcome::Unreachable);
    b.Record(Outcome::Unreachable);
    b.Reset();
    EXPECT_EQ(b.WaitSeconds(600), 600);
}

TEST(BackOff, WhichErrorsMeanTheServerWasNotReached) {
    // The error comes in by value under its own static type, so the exception_ptr holds that exact
    // class and OutcomeOf can tell the classes apart.
    const auto of = [](auto Error) { return TBackOff::OutcomeOf(std::make_exception_ptr(Error)); };
    const auto winsock = [&](int Code) {
        return of(ms::EWinsockError(ms::TmsWinsock::ErrorText(Code), Code));
    };
    EXPECT_EQ(TBackOff::OutcomeOf(nullptr), Outcome::Success);
    for (int code : {10061, 10051, 10065, 10050, 10064, 10060, 11001, 11002, 11003, 11004})
        EXPECT_EQ(winsock(code), Outcome::Unreachable) << code;
    // The code decides, not the class: the same EWinsockError counts as another failure when it
    // carries one of these, 0 included.
    for (int code : {10054, 10053, 10024, 0})
        EXPECT_EQ(winsock(code), Outcome::OtherFailure) << code;
    EXPECT_EQ(of(ms::EmsTimedOutError()), Outcome::Unreachable);
    EXPECT_EQ(of(ms::EmsServerError("-ERR no")), Outcome::OtherFailure);
    EXPECT_EQ(of(ms::Exception("Server is not specified")), Outcome::OtherFailure);
    EXPECT_EQ(of(ms::EmsCanceledError()), Outcome::OtherFailure);
}

namespace {

std::uint16_t ClosedPort() {
    // The port is read while the listener still exists. The listener goes away on return, so a
    // later connection to that port is refused.
    ScriptedServer closed({"+OK"}, {.WaitMs = 1});
    return closed.Port();
}

} // namespace

TEST(BackOffService, TheCountdownShortensWhileTheServerCannotBeReached) {
    apptest::EnsureApplication();
    apptest::PrivateHome home;
    auto registry = std::make_shared<TServerRegistry>();
    registry->SetUserName("user");
    registry->SetPassword("secret");
    TMailbox mailbox;
    // The lambdas share ownership of the registry and ask it at the time of the call, so a server
    // set between checks reaches the next one.
    mailbox.Read = [registry] { return registry->Mailbox(); };
    mailbox.Validate = [registry] { registry->MailboxFields(); };
    auto service = std::make_unique<TCheckService>(registry, mailbox, nullptr);
    // Runs one check to its end and returns the countdown that follows. It waits for both the
    // workers and the Checking flag, so that the outcome is in before SecondsLeft is read.
    const auto check = [&](const std::string& Server, bool Now) {
        registry->SetServer(Server);
        if (Now)
            service->CheckNow();
        else
            service->StartCheck();
        EXPECT_TRUE(apptest::WaitUntil(
            [&] { return service->CheckerContext()->Workers() == 0 && !service->Checking(); }));
        return service->SecondsLeft();
    };
    const std::string refused = "127.0.0.1:" + std::to_string(ClosedPort());
    EXPECT_EQ(check(refused, false), 60);
    EXPECT_EQ(check(refused, false), 120);
    EXPECT_EQ(check(refused, false), 240);
    {
        // The server answers, if only with a refusal: the wait is the interval again.
        ScriptedServer server({"-ERR not now"});
        EXPECT_EQ(check(server.HostPort(), false), 600);
    }
    EXPECT_EQ(check(refused, false), 60);
    EXPECT_EQ(check(refused, false), 120);
    // Check Now starts the run anew.
    EXPECT_EQ(check(refused, true), 60);
    // A name that cannot be resolved counts as unreachable too: this is the second failure since
    // Check Now, hence 120.
    EXPECT_EQ(check("no-such-host.invalid", false), 120);
    {
        ScriptedServer server({"+OK", "+OK", "+OK", "+OK 1 1", "+OK"});
        EXPECT_EQ(check(server.HostPort(), false), 600);
    }
    // Fetched before the service is destroyed, because the wait for its workers comes afterwards.
    auto context = service->CheckerContext();
    service.reset();
    EXPECT_TRUE(context->Shutdown(std::chrono::milliseconds(5000)));
}
