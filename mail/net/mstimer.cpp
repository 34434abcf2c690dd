/*
 * Turns a QTimer into a plain periodic callback and builds a countdown in seconds on it. Each
 * setter that changes something ends in UpdateTimer, which stops the QTimer and starts it again
 * only when the interval, the enabled flag and the handler all permit it, so the setters work in
 * any order. TmsTimeCounter installs Tick as its timer's handler, and its owner polls the outcome.
 */
#include "mstimer.h"

#include "core/msexcept.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <exception>

namespace ms {

TmsTimer::TmsTimer() = default;

TmsTimer::~TmsTimer() {
    FEnabled = false;
    if (FTimer)
        FTimer->stop();
}

void TmsTimer::SetEnabled(bool Value) {
    if (Value == FEnabled)
        return;
    // Stored first because UpdateTimer reads it. If that throws, the old value returns, so a
    // repeated call tries again instead of leaving at the equality test.
    FEnabled = Value;
    try {
        UpdateTimer();
    } catch (...) {
        FEnabled = !Value;
        throw;
    }
}

void TmsTimer::SetInterval(std::uint32_t Value) {
    if (Value == FInterval)
        return;
    FInterval = Value;
    UpdateTimer();
}

void TmsTimer::SetOnTimer(std::function<void(TmsTimer* Sender)> Handler) {
    FOnTimer = std::move(Handler);
    UpdateTimer();
}

void TmsTimer::Timer() {
    if (FOnTimer)
        FOnTimer(this);
}

void TmsTimer::UpdateTimer() {
    // Every change begins a full new interval: 500 set 900 ms into a wait of 1000 gives the next
    // tick 500 ms later.
    if (FTimer)
        FTimer->stop();
    if (FInterval == 0 || !FEnabled || !FOnTimer)
        return;
    // A QTimer ticks only on a thread with an event dispatcher; without one there is no timer to
    // be had, which is what "Not enough timers" meant.
    if (QAbstractEventDispatcher::instance() == nullptr)
        throw EOutOfResources("Not enough timers");
    if (!FTimer) {
        FTimer = std::make_unique<QTimer>();
        QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(), [this] {
            // A tick runs inside the event loop: nothing may unwind through it.
            try {
                Timer();
            } catch (const std::exception& e) {
                qWarning("Timer: %s", e.what());
            } catch (...) {
                qWarning("Timer: unknown exception");
            }
        });
    }
    FTimer->start(static_cast<int>(FInterval));
}

TmsTimeCounter::TmsTimeCounter() : FTimer(std::make_unique<TmsTimer>()) {
    // Must come before SetOnTimer: a TmsTimer starts out enabled at 1000 ms, so assigning the
    // handler would start it at once.
    FTimer->SetEnabled(false);
    FLimit = 60;
    FTimer->SetOnTimer([this](TmsTimer*) { Tick(); });
}

TmsTimeCounter::~TmsTimeCounter() = default;

void TmsTimeCounter::Tick() {
    --FRemaining;
    if (FRemaining <= 0)
        FTimedOut = true;
}

void TmsTimeCounter::Start() {
    FRemaining = FLimit;
    FTimer->SetEnabled(true);
}

void TmsTimeCounter::Stop() {
    FTimer->SetEnabled(false);
}

void TmsTimeCounter::Reset() {
    FRemaining = FLimit;
    FTimedOut = false;
    // A running timer is not restarted, so the first second after a Reset can be shorter than a
    // full one.
    if (!FTimer->Enabled())
        FTimer->SetEnabled(true);
}

} // namespace ms
