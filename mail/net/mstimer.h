#pragma once

#include "net/msnetexport.h"

#include <cstdint>
#include <functional>
#include <memory>

class QObject;
class QTimer;

namespace ms {

// A timer without an owner component. Ticks arrive through a QTimer on the creating thread, so
// they reach OnTimer only while that thread processes its events.
class MSNET_EXPORT TmsTimer {
public:
    TmsTimer();
    ~TmsTimer();
    TmsTimer(const TmsTimer&) = delete;
    TmsTimer& operator=(const TmsTimer&) = delete;

    // Whether the timer runs.
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    // Milliseconds between ticks.
    std::uint32_t Interval() const { return FInterval; }
    void SetInterval(std::uint32_t Value);
    // The handler each tick calls.
    const std::function<void(TmsTimer* Sender)>& OnTimer() const { return FOnTimer; }
    void SetOnTimer(std::function<void(TmsTimer* Sender)> Handler);

    // Calls OnTimer when assigned (what a tick does).
    void Timer();

private:
    void UpdateTimer();

    bool FEnabled = true;
    std::uint32_t FInterval = 1000;
    std::function<void(TmsTimer* Sender)> FOnTimer;
    std::unique_ptr<QTimer> FTimer; // made on first use, on the creating thread
};

// A count-down of seconds on a one-second TmsTimer: Start at the beginning of an operation,
// Reset after each step of progress, Stop at the end; poll TimedOut.
class MSNET_EXPORT TmsTimeCounter {
public:
    TmsTimeCounter();
    ~TmsTimeCounter();
    TmsTimeCounter(const TmsTimeCounter&) = delete;
    TmsTimeCounter& operator=(const TmsTimeCounter&) = delete;

    // Starts the count-down at Limit, stops it, starts it again after progress.
    void Start();
    void Stop();
    void Reset();
    // One second has passed: counts down and sets TimedOut at zero.
    void Tick();

    // The seconds the count-down starts from.
    std::int32_t Limit() const { return FLimit; }
    void SetLimit(std::int32_t Value) { FLimit = Value; }
    // The seconds left, and whether none are.
    std::int32_t Remaining() const { return FRemaining; }
    bool TimedOut() const { return FTimedOut; }
    // The one-second timer behind the counter.
    TmsTimer& Timer() { return *FTimer; }

private:
    std::unique_ptr<TmsTimer> FTimer;
    std::int32_t FRemaining = 0;
    std::int32_t FLimit = 60;
    bool FTimedOut = false;
};

} // namespace ms
