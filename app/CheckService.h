#pragma once

#include "pop/mscheck.h"

#include <QObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QTimer;
class TActivityLog;
class TCheckerContext;
class TCheckerThread;
class TIdleWatcher;
class TServerRegistry;

// The mailbox a service checks: how its settings are read for one check.
struct TMailbox {
    // On the check's worker thread: everything a check needs, read anew; raises the error that
    // ends the check (a missing field, a setting that cannot be read).
    std::function<ms::TmsMailbox()> Read;
    // On the main thread, for Check Now: raises when a field the check needs is missing.
    std::function<void()> Validate;
    // While the service runs (from the end of its first check on), an IMAP mailbox whose server
    // offers IDLE is watched, and a change the server reports starts a check at once.
    bool Push = false;
};

// The checking service of one mailbox: the one-second countdown, the state (active, checking,
// seconds left, last result), the start and end of each check's worker, and the tray status.
// It shows nothing itself: the view follows its signals. Main thread only.
class TCheckService : public QObject {
    Q_OBJECT

public:
    enum class TPicture { Idle, Mail, Checking };
    // What the actions may do; CheckNow unset leaves it as it is (during a check).
    struct TActions {
        bool Start = false;
        bool Stop = false;
        std::optional<bool> CheckNow;
        bool operator==(const TActions&) const = default;
    };

    // Registry: the program's options (interval, next-check line); Log: where the lines go.
    TCheckService(std::shared_ptr<TServerRegistry> Registry, TMailbox Mailbox, TActivityLog* Log,
                  QObject* Parent = nullptr);
    ~TCheckService() override;

    // The actions. Each logs first, so a failing log file raises before anything changes.
    void Start();
    void Stop();
    // Refuses (raises) incomplete mailbox settings; else a check, also during another one.
    void CheckNow();
    // No more checks: the timer stops, running checks stop reaching the service, the store is
    // let go. Every call afterwards does nothing.
    void Close();
    bool Closed() const noexcept { return !FRegistry; }

    // The cycle: one tick of the countdown, the start of a check, the end of one, the tray.
    void TimerTimer();
    void StartCheck();
    void CheckerTerminated(TCheckerThread* Sender);
    void UpdateTrayStatus();
    // The server reported a change: a check now, or right after the one that runs.
    void PushRefresh();
    // Null unless the mailbox asks for push.
    TIdleWatcher* Watcher() const noexcept { return FWatcher.get(); }

    bool Active() const;
    bool Checking() const noexcept { return FChecking; }
    std::int32_t SecondsLeft() const noexcept { return FSecondsLeft; }
    void SetSecondsLeft(std::int32_t Value) { FSecondsLeft = Value; }
    // The count of the last check, -1 after a failed one, 0 before the first has ended.
    std::int32_t LastResult() const noexcept { return FLastResult; }
    void SetLastResult(std::int32_t Value) { FLastResult = Value; }
    // The last result counts unread messages (an IMAP folder): the tip says "%d unread".
    bool LastUnread() const noexcept { return FLastUnread; }
    void SetLastUnread(bool Value) { FLastUnread = Value; }
    // The first line of the tip and the picture for a result.
    static std::string ResultText(std::int32_t Result, bool Unread, TPicture& Picture);

    TActions Actions() const { return ActionsFor(FChecking, Active()); }
    static TActions ActionsFor(bool Checking, bool Active);

    QTimer* Timer() const noexcept { return FTimer; }
    // Shared with the running checks; outlives the service until they have ended.
    const std::shared_ptr<TCheckerContext>& CheckerContext() const noexcept { return FContext; }

signals:
    void TipChanged(const std::string& Tip);
    void PictureChanged(TCheckService::TPicture Picture);
    // Active or checking changed: the actions are to be updated.
    void ActionsChanged();
    // A failure of the timer's tick or of a check's end, for the view to show.
    void Failed(std::exception_ptr Error);

private:
    void SetChecking(bool Value);
    void WriteLog(const std::string& Text);

    std::shared_ptr<TServerRegistry> FRegistry;
    TMailbox FMailbox;
    TActivityLog* FLog;
    QTimer* FTimer;
    std::shared_ptr<TCheckerContext> FContext;
    std::int32_t FSecondsLeft = 0;
    bool FChecking = false;
    std::int32_t FLastResult = 0;
    bool FLastUnread = false;
    // The mailbox the watcher reads, as the main thread read it at the end of the last check.
    struct TWatched {
        std::mutex Lock;
        std::optional<ms::TmsMailbox> Mailbox;
    };
    std::shared_ptr<TWatched> FWatched;
    std::unique_ptr<TIdleWatcher> FWatcher;
    bool FPushPending = false;
};
