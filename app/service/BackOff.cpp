/*
 * Turns how a check ended into the pause before the next one: OutcomeOf sorts the error, Record
 * keeps the streak, WaitSeconds reads it without changing it.
 */
#include "service/BackOff.h"

#include "net/mserrors.h"
#include "net/mswsock.h"

#include <algorithm>

// The count stops at 64 so it cannot overflow; the shift in WaitSeconds stops growing at 31
// anyway.
void TBackOff::Record(TOutcome Outcome) noexcept {
    if (Outcome == TOutcome::Unreachable)
        FFailures = FFailures < 64 ? FFailures + 1 : FFailures;
    else
        FFailures = 0;
}

std::int64_t TBackOff::WaitSeconds(std::int64_t IntervalSeconds) const noexcept {
    if (FFailures == 0)
        return IntervalSeconds;
    // 2^30 minutes is beyond any interval the settings can hold.
    const std::int64_t wait = std::int64_t{60} << std::min(FFailures - 1, 30);
    // With an interval of 600 seconds, failures one to five give 60, 120, 240, 480 and 600 (960
    // capped).
    return std::min(wait, IntervalSeconds);
}

TBackOff::TOutcome TBackOff::OutcomeOf(const std::exception_ptr& Error) noexcept {
    if (!Error)
        return TOutcome::Success;
    try {
        // An exception_ptr shows its type only when rethrown; the final catch-all keeps anything
        // from leaving this noexcept function.
        std::rethrow_exception(Error);
    } catch (const ms::EmsTimedOutError&) {
        return TOutcome::Unreachable;
    } catch (const ms::EWinsockError& e) {
        switch (e.ErrorCode()) {
        case ms::wsa::WSAECONNREFUSED:
        case ms::wsa::WSAENETUNREACH:
        case ms::wsa::WSAEHOSTUNREACH:
        case ms::wsa::WSAENETDOWN:
        case ms::wsa::WSAEHOSTDOWN:
        case ms::wsa::WSAETIMEDOUT:
        case ms::wsa::WSAHOST_NOT_FOUND:
        case ms::wsa::WSATRY_AGAIN:
        case ms::wsa::WSANO_RECOVERY:
        case ms::wsa::WSANO_DATA:
            return TOutcome::Unreachable;
        // Other socket errors, such as a connection reset, end the streak.
        default:
            return TOutcome::OtherFailure;
        }
    } catch (...) {
        return TOutcome::OtherFailure;
    }
}
