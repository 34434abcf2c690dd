#pragma once

#include <cstdint>
#include <exception>

// How long a mailbox waits before its next check while it cannot be reached. After each
// consecutive failure to reach the server (refused, unreachable, timed out, name not resolved)
// the wait doubles from one minute, never beyond the normal interval; anything else that ends a
// check (a success, a refusal by the server) and Check Now end the streak. A plain value, no
// clock: the service asks it for the seconds to count down.
class TBackOff {
public:
    enum class TOutcome { Success, Unreachable, OtherFailure };

    void Record(TOutcome Outcome) noexcept;
    void Reset() noexcept { FFailures = 0; }
    std::int32_t Failures() const noexcept { return FFailures; }
    // Seconds before the next check for an interval of IntervalSeconds.
    std::int64_t WaitSeconds(std::int64_t IntervalSeconds) const noexcept;

    // What ended a check: nothing, an error reaching the server, or another error.
    static TOutcome OutcomeOf(const std::exception_ptr& Error) noexcept;

private:
    std::int32_t FFailures = 0;
};
