#pragma once

#include "pop/mscheck.h"
#include "service/BackOff.h"
#include "service/PushWatchers.h"
#include "service/ServiceStatus.h"
#include "service/TrayText.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;
class TActivityLog;
class TCheckerContext;
class TCheckerThread;
class TIdleWatcher;
class TServerRegistry;
class TNewMailTracker;
struct TNewMailResult;

// The mailbox a service checks: how its settings are read for one check.
struct TMailbox {
    // On the check's worker thread: everything a check needs, read anew; raises the error that
    // ends the check (a missing field, a setting that cannot be read).
    std::function<ms::TmsMailbox()> Read;
    // On the main thread, for Check Now: raises when a field the check needs is missing.
    std::function<void()> Validate;
    // The mailbox's identity: its settings group, which keys its seen ids and its notification;
    // and its name, which starts its log lines and its line of the tip while several are
    // configured.
    std::string Key = "Email";
    std::string Name;
    bool Enabled = true;
    // Its new-mail bookkeeping; none leaves new mail untold.
    std::shared_ptr<TNewMailTracker> NewMail;
    // While the service runs (from the end of its first check on), an IMAP mailbox whose server
    // offers IDLE is watched, and a change the server reports checks it at once.
    bool Push = false;
};

// The configured mailboxes in their order, read anew on the main thread at the start of each
// round of checks.
using TMailboxList = std::function<std::vector<TMailbox>()>;

// The checking service: the one-second countdown, the state (active, checking, seconds left, last
// result), the start and end of each check's worker, and the tray status (its texts are
// TTrayState's, the push watchers TPushWatchers'). It shows nothing itself: the view follows its
// signals. Main thread only.
//
// Several mailboxes share one schedule. At each due time a round starts: every enabled mailbox
// gets a worker of its own, all side by side, and the countdown starts again when the last
// worker of the round has ended. A worker's end updates only its mailbox, so a slow or failing
// one holds up no other. With one mailbox configured a round is exactly one check, and the log
// lines and the tip are those of a single mailbox; with several, each mailbox's lines start
// with its name and ": ", and the tip has one line per enabled mailbox.
class TCheckService : public QObject {
    Q_OBJECT

public:
    using TPicture = TTrayPicture;
    using TBoxStatus = ::TBoxStatus;
    using TTrayStatus = ::TTrayStatus;
    // What the actions may do; CheckNow unset leaves it as it is (during a check).
    struct TActions {
        bool Start = false;
        bool Stop = false;
        std::optional<bool> CheckNow;
        bool operator==(const TActions&) const = default;
    };

    // Registry: the program's options (interval, next-check line); Log: where the lines go.
    TCheckService(std::shared_ptr<TServerRegistry> Registry, const TMailbox& Mailbox,
                  TActivityLog* Log, QObject* Parent = nullptr);
    TCheckService(std::shared_ptr<TServerRegistry> Registry, TMailboxList Mailboxes,
                  TActivityLog* Log, QObject* Parent = nullptr);
    ~TCheckService() override;

    // The actions. Each logs first, so a failing log file raises before anything changes.
    void Start();
    void Stop();
    // Refuses (raises) incomplete mailbox settings; else a check, also during another one. Ends
    // a back-off.
    void CheckNow();
    // No more checks: the timer stops, running checks stop reaching the service, the store is
    // let go. Every call afterwards does nothing.
    void Close();
    bool Closed() const noexcept { return !FRegistry; }

    // The system's events (TSystemEvents). Before sleep a running check ends quietly and none
    // starts until the resume; after it, and when the network comes back, the next check is at
    // most ResumeDelay seconds away. While there is no network a due check waits for it.
    static constexpr std::int32_t ResumeDelay = 5;
    void PrepareForSleep();
    void Resumed();
    void SetNetworkAvailable(bool Value);
    bool NetworkAvailable() const noexcept { return FNetworkAvailable; }

    // The cycle: one tick of the countdown, the start of a check, the end of one, the tray.
    void TimerTimer();
    void StartCheck();
    void CheckerTerminated(TCheckerThread* Sender);
    void UpdateTrayStatus();
    // The server of the mailbox Name reported a change: that mailbox is checked now, or once
    // more right after its check under way. With one mailbox configured that check is a round
    // of its own, as the interval's; with several it is the one mailbox's alone, and the
    // countdown goes on. Such pushed checks of one mailbox are at least PushSpacing apart:
    // changes reported in between are folded into one check at the end of that time. Interval
    // checks and Check Now are not held back by them.
    void PushRefresh(const std::string& Name);
    // The watcher of the mailbox Name (empty for a mailbox given alone), null while it has
    // none: made at the end of its first check when it is an enabled IMAP mailbox that asks for
    // push, let go when a round no longer lists it so or a check finds it is no longer IMAP.
    TIdleWatcher* Watcher(const std::string& Name = {}) const;
    // The pauses before a broken push connection is opened again, for the watchers made from
    // then on.
    std::chrono::milliseconds PushRetryMin{2000};
    std::chrono::milliseconds PushRetryMax{std::chrono::minutes(5)};
    // How long a push connection stays up before its pauses start afresh, for the watchers
    // made from then on; the least time between two pushed checks of one mailbox.
    std::chrono::milliseconds PushStableAfter{std::chrono::minutes(1)};
    std::chrono::milliseconds PushSpacing{std::chrono::seconds(15)};

    bool Active() const;
    bool Checking() const noexcept { return FChecking; }
    // Stop was chosen and nothing has run since: nothing is checked until Start.
    bool Stopped() const { return FStopped && !Active() && !FChecking; }
    // The line the tip ends with while the service is stopped.
    static constexpr const char* StoppedText = TTrayState::StoppedText;
    std::int32_t SecondsLeft() const noexcept { return FSecondsLeft; }
    void SetSecondsLeft(std::int32_t Value) { FSecondsLeft = Value; }
    // Consecutive checks that could not reach the server; they shorten the wait (TBackOff).
    // The first mailbox's back-off (the one mailbox's, when only one is configured).
    const TBackOff& BackOff() const noexcept {
        static const TBackOff None;
        return FBoxes.empty() ? None : FBoxes.front().BackOff;
    }
    // The count of the last check, -1 after a failed one, 0 before the first has ended: the
    // first mailbox's (the one mailbox's, when only one is configured).
    std::int32_t LastResult() const noexcept { return Alone().LastResult; }
    void SetLastResult(std::int32_t Value);
    // More than one mailbox was configured at the start of the last round.
    bool Several() const noexcept { return FBoxes.size() > 1; }
    // The enabled mailboxes as of the last round, with their own state.
    std::vector<TBoxStatus> Boxes() const;

    // The tray's texts (TTrayState), here for those who know them by the service's name.
    static TTrayStatus SumUp(const std::vector<TBoxStatus>& Boxes,
                             std::optional<std::int32_t> NextCheckSeconds) {
        return TTrayState::SumUp(Boxes, NextCheckSeconds);
    }
    static std::string ResultText(std::int32_t LastResult, bool Unread = false) {
        TPicture picture = TPicture::Idle;
        return TTrayState::ResultText(LastResult, Unread, picture);
    }
    static std::string ResultText(std::int32_t Result, bool Unread, TPicture& Picture) {
        return TTrayState::ResultText(Result, Unread, Picture);
    }
    static std::string NewText(const TBoxStatus& Box) { return TTrayState::NewText(Box); }
    static std::string NextCheckText(std::int32_t SecondsLeft) {
        return TTrayState::NextCheckText(SecondsLeft);
    }
    // What the tray says now.
    TTrayState TrayState() const;
    // The state and each enabled mailbox's, for status bars and scripts (StatusChanged tells
    // when it changes). Times are Clock()'s.
    TServiceStatus Status() const;
    // The wall clock of Status(): now, with the local offset.
    std::function<TStatusTime()> Clock;

    // New messages the user has not looked at yet (shown in the tip), pruned to what the server
    // still lists, in all mailboxes; the window shown, or the mail reader opened, counts as
    // looked at.
    std::int32_t UnlookedCount() const noexcept;
    void MailLookedAt();
    // For the tray picture: the last check failed (with several, the last of an enabled mailbox
    // that is not checking now); the unread (IMAP) and new (POP3) messages of the last results.
    bool Trouble() const;
    std::int64_t MailCount() const;
    // The last result counts unread messages (an IMAP folder): the tip says "%d unread". The
    // first mailbox's, as LastResult.
    bool LastUnread() const noexcept { return Alone().Unread; }
    void SetLastUnread(bool Value);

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
    // A check of the mailbox Key (shown as Name while several are configured, else empty) found
    // new messages (after its end has been handled).
    void NewMail(const std::string& Key, const std::string& Name, const TNewMailResult& Result);
    // The check of the mailbox Key failed after one that did not (or as the first of the run):
    // Text is the failure as logged, Advice a sentence on what to do or empty. Recovered comes
    // with the next check of it that does not fail.
    void CheckFailed(const std::string& Key, const std::string& Name, const std::string& Text,
                     const std::string& Advice);
    void CheckRecovered(const std::string& Key);
    // What Status() says has changed: a check started or ended, Start, Stop, sleep, the
    // network, mail looked at. Once per turn of the event loop at most, after the change.
    void StatusChanged();

private:
    struct TBox {
        std::string Name;
        std::string Key;
        bool Enabled = true;
        int Running = 0;
        std::int32_t LastResult = 0;
        std::set<std::string> Unlooked; // new ids not looked at yet
        TBackOff BackOff;
        bool Unread = false;
        bool Push = false;
        // The last check failed; what to do about it, when something can be said.
        bool Failed = false;
        std::string Advice;
        // What Status() tells of the last check that ended.
        std::optional<bool> Imap;
        std::int64_t FolderMessages = -1;
        std::optional<TStatusTime> LastCheck;
        std::string FailureText;
    };
    struct TRun {
        std::uint64_t Round = 0; // 0: a check of one mailbox outside the rounds
        std::string Box;
        std::shared_ptr<TPushWatchers::TTaken> Taken;
    };

    // Whether trouble began or ended with a check.
    enum class TTurn { None, Failed, Recovered };

    void Setup();
    // Forgets Sender's run (into Run); true when its round has ended with it.
    bool TakeRun(TCheckerThread* Sender, TRun& Run);
    // A finished check's result, failure and new mail in its mailbox's state.
    TTurn RecordResult(TBox& Box, const TCheckerThread& Sender);
    void StartRound(const std::vector<TMailbox>& Mailboxes);
    // The box of Mailbox for a new round: what the last round knew of it under its name.
    TBox CarriedOver(const TMailbox& Mailbox);
    // Launches the round's enabled checks; the first that could not start is kept in Error.
    int LaunchRound(const std::vector<TMailbox>& Mailboxes, std::uint64_t Round,
                    std::exception_ptr& Error);
    TCheckerThread* Launch(const TMailbox& Mailbox, std::uint64_t Round, bool Several);
    void CheckOne(const std::string& Name);
    // Push: the watchers follow the list of a round, and each check's settings.
    void FollowList(const std::vector<TMailbox>& Mailboxes);
    void Watch(const std::string& Name, TPushWatchers::TTaken& Taken);
    // The one mailbox's state: its box, or before a round has listed it one of its own.
    TBox& Alone() { return FBoxes.empty() ? FUnlisted : FBoxes.front(); }
    const TBox& Alone() const { return FBoxes.empty() ? FUnlisted : FBoxes.front(); }
    TBoxStatus StatusOf(const TBox& Box) const;
    void EndRound(std::exception_ptr& Error);
    TBox* FindBox(const std::string& Name);
    void SetChecking(bool Value);
    void BringNextCheckForward();
    void WriteLog(const std::string& Text);
    void NotifyStatus();

    std::shared_ptr<TServerRegistry> FRegistry;
    TMailboxList FMailboxes;
    std::vector<TBox> FBoxes;
    std::map<TCheckerThread*, TRun> FRuns;
    std::map<std::uint64_t, int> FRounds; // workers still running in each round
    std::uint64_t FNextRound = 1;
    TActivityLog* FLog;
    bool FStopped = false;
    QTimer* FTimer;
    std::shared_ptr<TCheckerContext> FContext;
    std::int32_t FSecondsLeft = 0;
    bool FChecking = false;
    bool FSleeping = false;
    bool FNetworkAvailable = true;
    bool FWaitingForNetwork = false; // a due check waits; logged once
    // Stands for the one mailbox until a round has listed it.
    TBox FUnlisted;
    std::unique_ptr<TPushWatchers> FPush;
    bool FStatusPending = false;
};
