#pragma once

#include "core/msexcept.h"
#include "pop/mscheck.h"
#include "service/BackOff.h"
#include "service/NewMail.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QSocketNotifier;
class TCheckerThread;

// A check was cut short because the program is ending; never reported.
class ECheckAborted : public ms::Exception {
public:
    ECheckAborted() : ms::Exception("Check aborted") {}
};

// What the check workers share with the main thread: the reading of the mailbox, the hand-over of
// log lines, the end of each worker, and the stop at exit.
//
// Created and used on the main thread, except for the worker calls marked below. Every piece of
// data that crosses threads goes through one std::mutex; the main thread is woken through an
// eventfd, so no data travels inside the event queue. The context outlives its workers: destroying
// it closes it and waits for them.
class TCheckerContext {
public:
    // Mailbox is called on the worker threads, once per check; it keeps alive what it reads
    // from (the settings store) for as long as any worker needs it.
    using TMailboxReader = std::function<ms::TmsMailbox()>;
    explicit TCheckerContext(TMailboxReader Mailbox);
    ~TCheckerContext();
    TCheckerContext(const TCheckerContext&) = delete;
    TCheckerContext& operator=(const TCheckerContext&) = delete;

    // Worker side: the mailbox of one check, read anew.
    ms::TmsMailbox ReadMailbox() const { return FMailbox(); }

    // The new-mail bookkeeping of the mailbox, or none. Set on the main thread before the first
    // launch; the workers only use it.
    void SetNewMail(std::shared_ptr<TNewMailTracker> Tracker) { FNewMail = std::move(Tracker); }
    const std::shared_ptr<TNewMailTracker>& NewMail() const noexcept { return FNewMail; }

    // Main thread: writes one log line (raises on failure); runs a worker's end.
    std::function<void(const std::string& Text)> OnLog;
    std::function<void(TCheckerThread* Sender)> OnTerminated;

    // Main thread: called just before a worker's thread starts (tests make the start fail here).
    std::function<void()> OnLaunch;

    // Main thread: creates a worker with OnTerminated in place and starts it. When its thread
    // cannot be started this raises and leaves no worker behind. Without a reader the worker
    // reads the context's mailbox; Prefix starts every log line the worker hands over.
    TCheckerThread* Launch(TMailboxReader Mailbox = nullptr, std::string Prefix = {},
                           std::shared_ptr<TNewMailTracker> NewMail = nullptr);
    // Main thread: no more hand-overs; waiting workers are released and their connections shut,
    // so they end at once. OnLog and OnTerminated are not called afterwards.
    void Close();
    bool Closed() const;
    // Main thread: the running workers end quietly (no more log lines, no error line) and their
    // connections are shut; their ends still reach OnTerminated, each marked Cancelled.
    void CancelRunning();
    // Main thread: waits at most Bound for the workers and releases those that ended; true when
    // none is left.
    bool Shutdown(std::chrono::milliseconds Bound);
    int Workers() const noexcept { return static_cast<int>(FThreads.size()); }

    // Worker side.
    void ReportStatus(const std::string& Text); // raises what OnLog raised, or ECheckAborted
    void AttachSocket(TCheckerThread* Worker, int Socket);
    void DetachSocket(TCheckerThread* Worker);
    void Ended(TCheckerThread* Worker);

private:
    struct Request {
        std::string Text;
        bool Done = false;
        std::exception_ptr Error;
    };
    struct Item {
        std::shared_ptr<Request> Log; // a log line, or
        TCheckerThread* Ended = nullptr;
    };

    void Wake();
    void Drain();
    void Release(TCheckerThread* Worker);
    void Forget(TCheckerThread* Worker);

    TMailboxReader FMailbox;
    std::shared_ptr<TNewMailTracker> FNewMail;
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    bool FClosed = false;
    std::deque<Item> FQueue;
    std::map<TCheckerThread*, int> FSockets;
    std::set<TCheckerThread*> FEnded;
    int FEventFd = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::vector<TCheckerThread*> FThreads; // main thread only
};

// One check of the mailbox on a thread of its own. Created by TCheckerContext::Launch; released
// on the main thread after its end has been handled.
//
// A std::thread rather than a QThread: the end of a QThread is signalled inside Qt, where the
// thread sanitizer cannot see it, while joining a std::thread is a visible hand-over.
class TCheckerThread {
public:
    explicit TCheckerThread(TCheckerContext* Context, std::function<ms::TmsMailbox()> Mailbox = {},
                            std::string Prefix = {},
                            std::shared_ptr<TNewMailTracker> NewMail = nullptr);
    ~TCheckerThread();
    TCheckerThread(const TCheckerThread&) = delete;
    TCheckerThread& operator=(const TCheckerThread&) = delete;

    void Start();
    // Waits for the thread to end (it has reported its end already when this is called).
    void Join();

    // -1 until Login has returned, then the message count.
    std::int32_t CheckResult() const noexcept { return FCheckResult.load(); }
    // What the check found out about new mail; read on the main thread once the worker has
    // ended (its end is handed over under the context's lock).
    const TNewMailResult& NewMail() const noexcept { return FNewMail; }
    // Cut short by CancelRunning.
    bool Cancelled() const noexcept { return FCancelled.load(); }
    void Cancel() noexcept { FCancelled.store(true); }
    // What ended the check; set by the worker before it reports its end, read after that.
    TBackOff::TOutcome Outcome() const noexcept { return FOutcome.load(); }
    // The result counts unread messages (an IMAP folder) rather than all that wait.
    bool UnreadResult() const noexcept { return FUnread.load(); }
    // Once the settings were read: whether the mailbox is an IMAP folder; and for one, the
    // messages in it (-1 until known). Read after the worker's end.
    std::optional<bool> ImapMailbox() const noexcept {
        if (!FSettingsRead.load())
            return std::nullopt;
        return FUnread.load();
    }
    std::int64_t FolderMessages() const noexcept { return FFolderMessages.load(); }
    // The text last handed to ReportStatus (worker only).
    const std::string& StatusText() const noexcept { return FStatusText; }
    // What ended a failed check, as the log has it after "Error checking mail: ", and one
    // sentence on what to do about it (FailureHint); empty after a check that did not fail. Set by
    // the worker before it reports its end, read after that.
    const std::string& FailureText() const noexcept { return FFailureText; }
    const std::string& FailureAdvice() const noexcept { return FFailureAdvice; }

    void Execute();
    void CheckMail();
    void ReportStatus(const std::string& Text);

private:
    void Run();
    // One login and count; the password is wiped afterwards.
    void CheckMailbox(ms::TmsMailbox& Mailbox);

    TCheckerContext* FContext;
    std::function<ms::TmsMailbox()> FMailbox;
    const std::string FPrefix;
    std::shared_ptr<TNewMailTracker> FTracker; // else the context's
    std::thread FThread;
    std::atomic<std::int32_t> FCheckResult{-1};
    TNewMailResult FNewMail;
    std::atomic<TBackOff::TOutcome> FOutcome{TBackOff::TOutcome::Success};
    std::atomic<bool> FCancelled{false};
    std::atomic<bool> FUnread{false};
    std::atomic<bool> FSettingsRead{false};
    std::atomic<std::int64_t> FFolderMessages{-1};
    std::string FStatusText;
    std::string FFailureText;
    std::string FFailureAdvice;
    ms::TmsMailbox FChecked; // what the check connected to, without the password
};
