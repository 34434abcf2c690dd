#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QObject;
class QTimer;

namespace ms {

// A timer without an owner component. Ticks arrive through a QTimer on the creating thread, so
// they reach OnTimer only while that thread processes its events.
class TmsTimer {
public:
    TmsTimer();
    ~TmsTimer();
    TmsTimer(const TmsTimer&) = delete;
    TmsTimer& operator=(const TmsTimer&) = delete;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    std::uint32_t Interval() const { return FInterval; }
    void SetInterval(std::uint32_t Value);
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
class TmsTimeCounter {
public:
    TmsTimeCounter();
    ~TmsTimeCounter();
    TmsTimeCounter(const TmsTimeCounter&) = delete;
    TmsTimeCounter& operator=(const TmsTimeCounter&) = delete;

    void Start();
    void Stop();
    void Reset();
    void Tick();

    std::int32_t Limit() const { return FLimit; }
    void SetLimit(std::int32_t Value) { FLimit = Value; }
    std::int32_t Remaining() const { return FRemaining; }
    bool TimedOut() const { return FTimedOut; }
    TmsTimer& Timer() { return *FTimer; }

private:
    std::unique_ptr<TmsTimer> FTimer;
    std::int32_t FRemaining = 0;
    std::int32_t FLimit = 60;
    bool FTimedOut = false;
};

} // namespace ms
