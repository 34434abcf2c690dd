#pragma once

#include "pop/mscheck.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class QSocketNotifier;

namespace ms {
class TmsIMAPClient;
}

// Push for an IMAP mailbox: one connection kept in IDLE on a thread of its own, and word to the
// main thread whenever the server reports a change in the folder (new, removed or marked
// messages), so that the service can check it at once.
//
// The mailbox is read on the watcher's thread when it starts and again on Reload; a change of
// the settings opens a new connection, a POP3 mailbox or a server without IDLE is left to the
// interval checks until the settings change. A broken connection is opened again after a pause
// that doubles from RetryMin up to RetryMax; only a connection that stayed in IDLE for
// StableAfter starts the pauses afresh, so a server that drops every connection soon after IDLE
// began is not asked again every RetryMin. When FailuresBeforeTelling connections in a row have
// failed so, OnTrouble gets one line saying so (on the main thread), and no more until a
// connection has stayed up again; everything else is left to the interval checks to report.
//
// Created, started and stopped on the main thread; Reload from any thread.
class TIdleWatcher {
public:
    using TMailboxReader = std::function<ms::TmsMailbox()>;
    TIdleWatcher(TMailboxReader Reader, std::function<void()> OnChange,
                 std::function<void(const std::string&)> OnTrouble = nullptr);
    ~TIdleWatcher();
    TIdleWatcher(const TIdleWatcher&) = delete;
    TIdleWatcher& operator=(const TIdleWatcher&) = delete;

    // Starts the thread unless it runs.
    void Start();
    // Ends the thread and waits for it: its connection is shut, so this returns at once.
    void Stop();
    bool Running() const noexcept { return FThread.joinable(); }
    // The settings may have changed: the watcher reads the mailbox again.
    void Reload();
    // The machine woke up or the network came back: a connection in IDLE may be dead without
    // either end knowing, and a pause may have grown long. The connection is dropped and a new
    // one opened at once, with the pauses starting afresh. Any thread.
    void Restart();

    // A connection is in IDLE now (for tests and the view).
    bool Idling() const noexcept { return FIdling.load(); }
    // Connections opened so far (for tests).
    int Connections() const noexcept { return FConnections.load(); }

    // Set before Start.
    std::chrono::milliseconds RetryMin{2000};
    std::chrono::milliseconds RetryMax{std::chrono::minutes(5)};
    std::chrono::milliseconds StableAfter{std::chrono::minutes(1)};
    static constexpr int FailuresBeforeTelling = 5;
    std::int32_t TimeOut = 30; // seconds, for each step of the connection

private:
    enum class TOutcome { Stopped, Changed, NoIdle, Broken };

    void Run();
    // The mailbox as the settings have it; nullopt when they cannot be read.
    std::optional<ms::TmsMailbox> Read();
    TOutcome Watch(const ms::TmsMailbox& Mailbox);
    // Waits until the settings differ from Current or Time (if any) has passed; false when
    // stopping.
    bool AwaitChange(const std::optional<ms::TmsMailbox>& Current,
                     std::optional<std::chrono::milliseconds> Time);
    bool Stopping() const;
    bool TakeRestart();
    // Word to the main thread: the server reported a change, or the connections keep failing.
    void Notify();
    void Drain();

    TMailboxReader FReader;
    std::function<void()> FOnChange;
    std::function<void(const std::string&)> FOnTrouble;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::condition_variable FEnded;
    bool FStop = false;
    bool FFinished = true; // the thread has left Run
    bool FReload = false;
    bool FRestart = false;
    ms::TmsIMAPClient* FClient = nullptr; // the open connection, under FLock
    int FSocket = -1;
    std::atomic<bool> FIdling{false};
    std::atomic<int> FConnections{0};
    std::atomic<bool> FChanged{false};
    std::atomic<bool> FTroubled{false};
    std::string FTrouble;                             // under FLock
    std::chrono::steady_clock::time_point FIdleBegan; // the watcher's thread's own
    int FEventFd = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::thread FThread;
};
