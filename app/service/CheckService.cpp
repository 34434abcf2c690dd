#include "service/CheckService.h"

#include "service/ActivityLog.h"
#include "service/CheckerThrd.h"
#include "store/ServerCheckRegistry.h"

#include <QTimer>

#include <algorithm>
#include <climits>
#include <ctime>
#include <iterator>
#include <utility>

namespace {

std::int32_t Clamp32(std::int64_t Value) {
    if (Value > INT32_MAX)
        return INT32_MAX;
    if (Value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(Value);
}

} // namespace

TCheckService::TCheckService(std::shared_ptr<TServerRegistry> Registry, const TMailbox& Mailbox,
                             TActivityLog* Log, QObject* Parent)
    : QObject(Parent), FRegistry(std::move(Registry)), FLog(Log) {
    FContext = std::make_shared<TCheckerContext>(Mailbox.Read);
    FContext->SetNewMail(Mailbox.NewMail);
    FMailboxes = [Mailbox] { return std::vector<TMailbox>{Mailbox}; };
    Setup();
}

TCheckService::TCheckService(std::shared_ptr<TServerRegistry> Registry, TMailboxList Mailboxes,
                             TActivityLog* Log, QObject* Parent)
    : QObject(Parent), FRegistry(std::move(Registry)), FMailboxes(std::move(Mailboxes)), FLog(Log) {
    // Every worker is given its own mailbox's reader.
    FContext = std::make_shared<TCheckerContext>(nullptr);
    Setup();
}

void TCheckService::Setup() {
    FTimer = new QTimer(this);
    FTimer->setObjectName(QStringLiteral("Timer"));
    FTimer->setInterval(1000);
    connect(FTimer, &QTimer::timeout, this, [this] {
        try {
            TimerTimer();
        } catch (...) {
            emit Failed(std::current_exception());
        }
    });

    FContext->OnLog = [this](const std::string& Text) { WriteLog(Text); };
    FContext->OnTerminated = [this](TCheckerThread* Worker) {
        try {
            CheckerTerminated(Worker);
        } catch (...) {
            emit Failed(std::current_exception());
        }
    };
    FPush =
        std::make_unique<TPushWatchers>([this](const std::string& Name) { PushRefresh(Name); },
                                        [this](const std::string& Name, const std::string& Text) {
                                            try {
                                                WriteLog(Several() ? Name + ": " + Text : Text);
                                            } catch (...) {
                                                // The log file cannot be written: the line is in
                                                // the view.
                                            }
                                        });
    FSecondsLeft = Clamp32(static_cast<std::int64_t>(FRegistry->TickCount()) * 60);
    // The zone is read once, here; localtime_r reuses it. (QDateTime's local time reads it anew
    // at every call, which frees and copies the zone's name under a lock of the C library that
    // the thread sanitizer cannot see.)
    tzset();
    Clock = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        return TStatusTime{static_cast<std::int64_t>(now), static_cast<int>(local.tm_gmtoff)};
    };
}

void TCheckService::NotifyStatus() {
    // Several changes in one handler (Start's check, a round's workers) make one notice.
    if (FStatusPending)
        return;
    FStatusPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            FStatusPending = false;
            emit StatusChanged();
        },
        Qt::QueuedConnection);
}

TCheckService::~TCheckService() {
    Close();
    FContext->OnLog = nullptr;
    FContext->OnTerminated = nullptr;
    FContext->Shutdown(std::chrono::milliseconds(0));
}

void TCheckService::Close() {
    if (!FRegistry)
        return;
    FTimer->stop();
    FPush->DropPending();
    FPush->StopAll();
    // Running checks stop reaching the service; their reader keeps what it reads from alive.
    FContext->Close();
    FRegistry.reset();
}

void TCheckService::WriteLog(const std::string& Text) {
    if (FLog != nullptr)
        FLog->LogMessage(Text);
}

bool TCheckService::Active() const {
    return FTimer->isActive();
}

void TCheckService::SetChecking(bool Value) {
    FChecking = Value;
    emit ActionsChanged();
}

TCheckService::TActions TCheckService::ActionsFor(bool Checking, bool Active) {
    if (Checking)
        return {false, false, std::nullopt};
    if (Active)
        return {false, true, true};
    return {true, false, false};
}

void TCheckService::Start() {
    if (!FRegistry)
        return;
    WriteLog("Service started");
    FStopped = false;
    FTimer->start();
    emit ActionsChanged();
    StartCheck();
}

void TCheckService::Stop() {
    if (!FRegistry)
        return;
    WriteLog("Service stopped");
    FStopped = true;
    FTimer->stop();
    FPush->DropPending();
    FPush->StopAll();
    emit ActionsChanged();
    NotifyStatus();
    UpdateTrayStatus();
}

void TCheckService::CheckNow() {
    if (!FRegistry)
        return;
    const std::vector<TMailbox> mailboxes = FMailboxes();
    // With several, an incomplete mailbox fails in its own check and holds up no other.
    if (mailboxes.size() == 1 && mailboxes[0].Enabled && mailboxes[0].Validate)
        mailboxes[0].Validate();
    for (TBox& box : FBoxes)
        box.BackOff.Reset();
    StartRound(mailboxes);
}

void TCheckService::TimerTimer() {
    if (!FRegistry)
        return;
    if (FSecondsLeft > INT32_MIN)
        --FSecondsLeft;
    if (FSecondsLeft % 60 == 0)
        UpdateTrayStatus();
    if (FSecondsLeft > 0 || FSleeping)
        return;
    if (!FNetworkAvailable) {
        // The check is due but cannot work: it waits for the network, without a burst later.
        FSecondsLeft = 0;
        if (!FWaitingForNetwork) {
            FWaitingForNetwork = true;
            WriteLog("Network unavailable, waiting");
            NotifyStatus();
            UpdateTrayStatus();
        }
        return;
    }
    StartCheck();
}

void TCheckService::PrepareForSleep() {
    if (!FRegistry)
        return;
    FSleeping = true;
    NotifyStatus();
    FPush->DropPending();
    // With several mailboxes one may be under way outside a round (a push).
    bool running = FChecking;
    for (const TBox& box : FBoxes)
        running = running || box.Running > 0;
    if (!running)
        return;
    WriteLog("Checking cancelled for sleep");
    FContext->CancelRunning();
    // The cancelled workers' ends change nothing; the service waits again at once.
    FTimer->start();
    SetChecking(false);
    UpdateTrayStatus();
}

void TCheckService::Resumed() {
    if (!FRegistry || !FSleeping)
        return;
    FSleeping = false;
    NotifyStatus();
    FPush->Restart();
    BringNextCheckForward();
}

void TCheckService::SetNetworkAvailable(bool Value) {
    if (!FRegistry || Value == FNetworkAvailable)
        return;
    FNetworkAvailable = Value;
    NotifyStatus();
    if (Value) {
        const bool waited = FWaitingForNetwork;
        FWaitingForNetwork = false;
        FPush->Restart();
        BringNextCheckForward();
        if (waited)
            UpdateTrayStatus();
    }
}

void TCheckService::BringNextCheckForward() {
    if (FSecondsLeft > ResumeDelay)
        FSecondsLeft = ResumeDelay;
    if (FSecondsLeft < 1)
        FSecondsLeft = 1;
}

void TCheckService::StartCheck() {
    if (!FRegistry || FContext->Closed())
        return;
    StartRound(FMailboxes());
}

TCheckService::TBox* TCheckService::FindBox(const std::string& Name) {
    for (TBox& box : FBoxes) {
        if (box.Name == Name)
            return &box;
    }
    return nullptr;
}

TCheckService::TBox TCheckService::CarriedOver(const TMailbox& Mailbox) {
    // A mailbox keeps its result and its running checks from round to round under its name.
    TBox box{Mailbox.Name,
             Mailbox.Key,
             Mailbox.Enabled,
             0,
             0,
             {},
             {},
             false,
             Mailbox.Push,
             false,
             {},
             {},
             -1,
             {},
             {}};
    if (const TBox* old = FindBox(Mailbox.Name)) {
        box.Running = old->Running;
        box.LastResult = old->LastResult;
        box.BackOff = old->BackOff;
        box.Unread = old->Unread;
        box.Failed = old->Failed;
        box.Advice = old->Advice;
        box.Imap = old->Imap;
        box.FolderMessages = old->FolderMessages;
        box.LastCheck = old->LastCheck;
        box.FailureText = old->FailureText;
        if (old->Key == Mailbox.Key)
            box.Unlooked = old->Unlooked;
    }
    return box;
}

int TCheckService::LaunchRound(const std::vector<TMailbox>& Mailboxes, std::uint64_t Round,
                               std::exception_ptr& Error) {
    const bool several = Mailboxes.size() > 1;
    int launched = 0;
    for (const TMailbox& m : Mailboxes) {
        if (!m.Enabled)
            continue;
        try {
            Launch(m, Round, several);
            ++launched;
        } catch (...) {
            // The others still run; the first failure is told once they are on their way.
            if (TBox* box = FindBox(m.Name))
                --box->Running;
            if (!Error)
                Error = std::current_exception();
        }
    }
    return launched;
}

void TCheckService::StartRound(const std::vector<TMailbox>& Mailboxes) {
    if (!FRegistry || FContext->Closed())
        return;
    std::vector<TBox> boxes;
    boxes.reserve(Mailboxes.size());
    for (const TMailbox& m : Mailboxes)
        boxes.push_back(CarriedOver(m));
    FBoxes = std::move(boxes);
    FollowList(Mailboxes);
    const bool several = Mailboxes.size() > 1;

    const bool wasRunning = FTimer->isActive();
    FTimer->stop();
    SetChecking(true);
    NotifyStatus();
    const std::uint64_t round = FNextRound++;
    for (std::size_t i = 0; i < Mailboxes.size(); ++i) {
        if (Mailboxes[i].Enabled)
            ++FBoxes[i].Running;
    }
    if (several) {
        const TTrayStatus status = TTrayState::SumUp(Boxes(), std::nullopt);
        emit PictureChanged(status.Picture);
        emit TipChanged(status.Tip);
    } else {
        emit PictureChanged(TPicture::Checking);
        emit TipChanged("Checking...");
    }

    std::exception_ptr error;
    const int launched = LaunchRound(Mailboxes, round, error);
    if (launched > 0) {
        FRounds[round] = launched;
    } else if (error) {
        // No check runs: the service goes back to where it was, so the next tick or action can
        // try again, and the caller tells why.
        if (wasRunning)
            FTimer->start();
        SetChecking(false);
        UpdateTrayStatus();
    } else {
        // Nothing enabled: the round is over at once.
        std::exception_ptr storeError;
        EndRound(storeError);
        SetChecking(false);
        UpdateTrayStatus();
        if (storeError)
            std::rethrow_exception(storeError);
    }
    if (error)
        std::rethrow_exception(error);
}

void TCheckService::EndRound(std::exception_ptr& Error) {
    try {
        // The interval, or sooner while a mailbox cannot be reached (its back-off).
        const std::int64_t interval = static_cast<std::int64_t>(FRegistry->TickCount()) * 60;
        std::int64_t wait = interval;
        for (const TBox& box : FBoxes) {
            if (box.Enabled)
                wait = std::min(wait, box.BackOff.WaitSeconds(interval));
        }
        FSecondsLeft = Clamp32(wait);
    } catch (...) {
        FSecondsLeft = 10 * 60;
        if (!Error)
            Error = std::current_exception();
    }
    FTimer->start();
}

bool TCheckService::TakeRun(TCheckerThread* Sender, TRun& Run) {
    // Which round and mailbox the worker served; one that was never registered ends a round
    // of its own, a check outside the rounds none.
    const auto it = FRuns.find(Sender);
    if (it == FRuns.end())
        return true;
    Run = it->second;
    FRuns.erase(it);
    const auto r = FRounds.find(Run.Round);
    if (Run.Round == 0 || (r != FRounds.end() && --r->second > 0))
        return false;
    if (r != FRounds.end())
        FRounds.erase(r);
    return true;
}

TCheckService::TTurn TCheckService::RecordResult(TBox& Box, const TCheckerThread& Sender) {
    if (Box.Running > 0)
        --Box.Running;
    const std::int32_t result = Sender.CheckResult();
    Box.LastResult = result;
    Box.Unread = Sender.UnreadResult();
    // Trouble is told when it begins and when it ends, not at every failing check.
    const bool failed = result == -1;
    TTurn turn = TTurn::None;
    if (failed != Box.Failed)
        turn = failed ? TTurn::Failed : TTurn::Recovered;
    Box.Failed = failed;
    Box.Advice = failed ? Sender.FailureAdvice() : std::string();
    Box.FailureText = failed ? Sender.FailureText() : std::string();
    if (const std::optional<bool> imap = Sender.ImapMailbox())
        Box.Imap = imap;
    Box.FolderMessages = Sender.FolderMessages();
    if (Clock)
        Box.LastCheck = Clock();
    const TNewMailResult& newMail = Sender.NewMail();
    if (newMail.Tracked) {
        // What is no longer listed is no longer new; what was found now is.
        const std::set<std::string> listed(newMail.ListedIds.begin(), newMail.ListedIds.end());
        for (auto it = Box.Unlooked.begin(); newMail.WholeListing && it != Box.Unlooked.end();)
            it = listed.count(*it) ? std::next(it) : Box.Unlooked.erase(it);
        Box.Unlooked.insert(newMail.NewIds.begin(), newMail.NewIds.end());
    }
    return turn;
}

void TCheckService::CheckerTerminated(TCheckerThread* Sender) {
    if (!FRegistry)
        return;
    TRun run;
    const bool roundDone = TakeRun(Sender, run);
    NotifyStatus();
    if (Sender->Cancelled()) {
        // Ended quietly for sleep: the service waits again already; only its mailbox is no
        // longer under way.
        TBox* box = FindBox(run.Box);
        if (box != nullptr && box->Running > 0 && --box->Running == 0 && Several())
            UpdateTrayStatus();
        return;
    }
    // The service always returns to waiting, whatever fails below; a store error is raised once
    // the state is sound again.
    std::exception_ptr error;
    // Each mailbox keeps its own streak of failures to reach its server.
    if (TBox* done = FindBox(run.Box))
        done->BackOff.Record(Sender->Outcome());
    if (roundDone)
        EndRound(error);
    TBox* box = FindBox(run.Box);
    const TTurn turn = box != nullptr ? RecordResult(*box, *Sender) : TTurn::None;
    const TNewMailResult& newMail = Sender->NewMail();
    if (roundDone)
        SetChecking(false);
    try {
        WriteLog(Several() && box != nullptr ? box->Name + ": Checking terminated"
                                             : std::string("Checking terminated"));
    } catch (...) {
        // The log file cannot be written: the line is in the view, and the next Start or Stop
        // reports the file.
    }
    try {
        UpdateTrayStatus();
    } catch (...) {
        if (!error)
            error = std::current_exception();
    }
    if (newMail.NewCount() > 0 && box != nullptr)
        emit NewMail(box->Key, Several() ? box->Name : std::string(), newMail);
    if (turn == TTurn::Failed)
        emit CheckFailed(box->Key, Several() ? box->Name : std::string(), Sender->FailureText(),
                         box->Advice);
    else if (turn == TTurn::Recovered)
        emit CheckRecovered(box->Key);
    // The watcher runs between checks while the service does, from the end of the first on: a
    // server building a new mailbox's index for two sessions at once can count it empty. The
    // settings may have changed with this check; a change reported meanwhile is checked now.
    // A stopped service (no countdown, no round) watches nothing.
    if (run.Taken && (FChecking || FTimer->isActive()))
        Watch(run.Box, *run.Taken);
    if (FPush->TakeHeld(run.Box))
        PushRefresh(run.Box);
    if (error)
        std::rethrow_exception(error);
}

TCheckerThread* TCheckService::Launch(const TMailbox& Mailbox, std::uint64_t Round, bool Several) {
    TCheckerContext::TMailboxReader read = Mailbox.Read;
    std::shared_ptr<TPushWatchers::TTaken> taken;
    // The watcher takes the settings the check read on its worker.
    if (Mailbox.Push && Mailbox.Read)
        read = TPushWatchers::Taking(Mailbox.Read, taken);
    TCheckerThread* worker =
        FContext->Launch(read, Several ? Mailbox.Name + ": " : std::string(), Mailbox.NewMail);
    FRuns[worker] = TRun{Round, Mailbox.Name, std::move(taken)};
    return worker;
}

void TCheckService::FollowList(const std::vector<TMailbox>& Mailboxes) {
    std::set<std::string> pushed;
    for (const TMailbox& m : Mailboxes) {
        if (m.Enabled && m.Push && m.Read)
            pushed.insert(m.Name);
    }
    FPush->Follow(pushed);
}

void TCheckService::Watch(const std::string& Name, TPushWatchers::TTaken& Taken) {
    // The last round's list decides whether the mailbox is still one to watch.
    const TBox* box = FindBox(Name);
    FPush->RetryMin = PushRetryMin;
    FPush->RetryMax = PushRetryMax;
    FPush->StableAfter = PushStableAfter;
    FPush->Watch(Name, Taken, box != nullptr && box->Enabled && box->Push);
}

TIdleWatcher* TCheckService::Watcher(const std::string& Name) const {
    return FPush->Watcher(Name);
}

void TCheckService::PushRefresh(const std::string& Name) {
    if (!FRegistry || FSleeping)
        return;
    try {
        FPush->Spacing = PushSpacing;
        const auto now = std::chrono::steady_clock::now();
        if (!FPush->Admit(Name, now))
            return;
        // The check may let the watcher go: nothing of it is used after the check started.
        if (!Several()) {
            // The one mailbox: its check is the round, and the countdown starts again after it.
            if (FChecking) {
                FPush->Hold(Name);
            } else {
                FPush->Pushed(Name, now);
                StartCheck();
            }
            return;
        }
        const TBox* box = FindBox(Name);
        if (box != nullptr && box->Running > 0) {
            FPush->Hold(Name);
        } else {
            FPush->Pushed(Name, now);
            CheckOne(Name);
        }
    } catch (...) {
        emit Failed(std::current_exception());
    }
}

void TCheckService::CheckOne(const std::string& Name) {
    if (FContext->Closed())
        return;
    // Read anew: the mailbox may have moved in the list, or gone, since the last round.
    const std::vector<TMailbox> mailboxes = FMailboxes();
    const auto m = std::find_if(mailboxes.begin(), mailboxes.end(),
                                [&Name](const TMailbox& Each) { return Each.Name == Name; });
    TBox* box = FindBox(Name);
    if (m == mailboxes.end() || !m->Enabled || !m->Push || !m->Read || box == nullptr) {
        FPush->Retire(Name);
        return;
    }
    if (box->Key != m->Key) {
        box->Key = m->Key;
        box->Unlooked.clear();
    }
    // Outside the rounds: the countdown and the other mailboxes are left as they are.
    ++box->Running;
    NotifyStatus();
    try {
        Launch(*m, 0, Several());
    } catch (...) {
        --box->Running;
        throw;
    }
    UpdateTrayStatus();
}
