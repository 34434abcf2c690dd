#include "service/CheckService.h"

#include "service/ActivityLog.h"
#include "service/CheckerThrd.h"
#include "service/IdleWatcher.h"
#include "service/NewMail.h"
#include "store/ServerCheckRegistry.h"

#include <QTimer>

#include <algorithm>
#include <climits>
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

TCheckService::TCheckService(std::shared_ptr<TServerRegistry> Registry, TMailbox Mailbox,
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
    FSecondsLeft = Clamp32(static_cast<std::int64_t>(FRegistry->TickCount()) * 60);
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
    DropPendingPushes();
    for (auto& [name, watch] : FWatches)
        watch.Watcher->Stop();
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
    DropPendingPushes();
    for (auto& [name, watch] : FWatches)
        watch.Watcher->Stop();
    emit ActionsChanged();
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
    DropPendingPushes();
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
    RestartWatchers();
    BringNextCheckForward();
}

void TCheckService::RestartWatchers() {
    for (auto& [name, watch] : FWatches) {
        if (watch.Watcher)
            watch.Watcher->Restart();
    }
}

void TCheckService::DropPendingPushes() {
    for (auto& [name, watch] : FWatches) {
        watch.Pending = false;
        if (watch.Spacer != nullptr)
            watch.Spacer->stop();
    }
}

void TCheckService::SetNetworkAvailable(bool Value) {
    if (!FRegistry || Value == FNetworkAvailable)
        return;
    FNetworkAvailable = Value;
    if (Value) {
        const bool waited = FWaitingForNetwork;
        FWaitingForNetwork = false;
        RestartWatchers();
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

void TCheckService::StartRound(const std::vector<TMailbox>& Mailboxes) {
    if (!FRegistry || FContext->Closed())
        return;
    // A mailbox keeps its result and its running checks from round to round under its name.
    std::vector<TBox> boxes;
    for (const TMailbox& m : Mailboxes) {
        TBox box{m.Name, m.Key, m.Enabled, 0, 0, {}, {}, false, m.Push, false, {}};
        if (const TBox* old = FindBox(m.Name)) {
            box.Running = old->Running;
            box.LastResult = old->LastResult;
            box.BackOff = old->BackOff;
            box.Unread = old->Unread;
            box.Failed = old->Failed;
            box.Advice = old->Advice;
            if (old->Key == m.Key)
                box.Unlooked = old->Unlooked;
        }
        boxes.push_back(box);
    }
    FBoxes = std::move(boxes);
    FollowList(Mailboxes);
    const bool several = Mailboxes.size() > 1;

    const bool wasRunning = FTimer->isActive();
    FTimer->stop();
    SetChecking(true);
    const std::uint64_t round = FNextRound++;
    for (std::size_t i = 0; i < Mailboxes.size(); ++i) {
        if (Mailboxes[i].Enabled)
            ++FBoxes[i].Running;
    }
    if (several) {
        const TTrayStatus status = SumUp(Boxes(), std::nullopt);
        emit PictureChanged(status.Picture);
        emit TipChanged(status.Tip);
    } else {
        emit PictureChanged(TPicture::Checking);
        emit TipChanged("Checking...");
    }

    std::exception_ptr error;
    int launched = 0;
    for (std::size_t i = 0; i < Mailboxes.size(); ++i) {
        const TMailbox& m = Mailboxes[i];
        if (!m.Enabled)
            continue;
        try {
            Launch(m, round, several);
            ++launched;
        } catch (...) {
            // The others still run; the first failure is told once they are on their way.
            if (TBox* box = FindBox(m.Name))
                --box->Running;
            if (!error)
                error = std::current_exception();
        }
    }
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

void TCheckService::CheckerTerminated(TCheckerThread* Sender) {
    if (!FRegistry)
        return;
    // Which round and mailbox the worker served; one that was never registered ends a round
    // of its own, a check outside the rounds none.
    TRun run;
    bool roundDone = true;
    if (const auto it = FRuns.find(Sender); it != FRuns.end()) {
        run = it->second;
        FRuns.erase(it);
        const auto r = FRounds.find(run.Round);
        if (run.Round == 0 || (r != FRounds.end() && --r->second > 0))
            roundDone = false;
        else if (r != FRounds.end())
            FRounds.erase(r);
    }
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
    FLastResult = Sender->CheckResult();
    TBox* box = FindBox(run.Box);
    // Trouble is told when it begins and when it ends, not at every failing check.
    enum class TTurn { None, Failed, Recovered } turn = TTurn::None;
    if (box != nullptr) {
        if (box->Running > 0)
            --box->Running;
        box->LastResult = FLastResult;
        box->Unread = Sender->UnreadResult();
        const bool failed = FLastResult == -1;
        if (failed != box->Failed)
            turn = failed ? TTurn::Failed : TTurn::Recovered;
        box->Failed = failed;
        box->Advice = failed ? Sender->FailureAdvice() : std::string();
    }
    const TNewMailResult& newMail = Sender->NewMail();
    if (box != nullptr && newMail.Tracked) {
        // What is no longer listed is no longer new; what was found now is.
        const std::set<std::string> listed(newMail.ListedIds.begin(), newMail.ListedIds.end());
        for (auto it = box->Unlooked.begin(); newMail.WholeListing && it != box->Unlooked.end();)
            it = listed.count(*it) ? std::next(it) : box->Unlooked.erase(it);
        box->Unlooked.insert(newMail.NewIds.begin(), newMail.NewIds.end());
    }
    if (roundDone)
        SetChecking(false);
    FLastUnread = Sender->UnreadResult();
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
    const auto watch = FWatches.find(run.Box);
    if (watch != FWatches.end() && std::exchange(watch->second.Pending, false))
        PushRefresh(run.Box);
    if (error)
        std::rethrow_exception(error);
}

TCheckerThread* TCheckService::Launch(const TMailbox& Mailbox, std::uint64_t Round, bool Several) {
    TCheckerContext::TMailboxReader read = Mailbox.Read;
    std::shared_ptr<TTaken> taken;
    if (Mailbox.Push && Mailbox.Read) {
        // The watcher takes the settings the check read on its worker: no settings or keyring
        // read on the main thread, and it watches exactly what was just checked.
        taken = std::make_shared<TTaken>();
        read = [inner = Mailbox.Read, taken] {
            std::optional<ms::TmsMailbox> box;
            try {
                box = inner();
            } catch (...) {
                std::lock_guard<std::mutex> guard(taken->Lock);
                taken->Done = true;
                throw;
            }
            std::lock_guard<std::mutex> guard(taken->Lock);
            taken->Done = true;
            taken->Mailbox = box;
            return *box;
        };
    }
    TCheckerThread* worker =
        FContext->Launch(read, Several ? Mailbox.Name + ": " : std::string(), Mailbox.NewMail);
    FRuns[worker] = TRun{Round, Mailbox.Name, std::move(taken)};
    return worker;
}

void TCheckService::FollowList(const std::vector<TMailbox>& Mailboxes) {
    std::vector<std::string> gone;
    for (const auto& entry : FWatches) {
        const std::string& name = entry.first;
        const auto m = std::find_if(Mailboxes.begin(), Mailboxes.end(),
                                    [&name](const TMailbox& Each) { return Each.Name == name; });
        if (m == Mailboxes.end() || !m->Enabled || !m->Push || !m->Read)
            gone.push_back(name);
    }
    for (const std::string& name : gone)
        Retire(name);
}

void TCheckService::Watch(const std::string& Name, TTaken& Taken) {
    std::optional<ms::TmsMailbox> mailbox;
    {
        std::lock_guard<std::mutex> guard(Taken.Lock);
        if (!Taken.Done)
            return; // the check ended before it read its settings: nothing new to watch
        mailbox = Taken.Mailbox;
    }
    // The last round's list decides whether the mailbox is still one to watch; settings a check
    // cannot use, or a POP3 mailbox, leave it to the interval checks.
    const TBox* box = FindBox(Name);
    if (box == nullptr || !box->Enabled || !box->Push || !mailbox ||
        mailbox->Protocol != ms::TmsMailProtocol::Imap) {
        Retire(Name);
        return;
    }
    TWatch& watch = FWatches[Name];
    if (!watch.Watcher) {
        watch.Settings = std::make_shared<TWatched>();
        auto reader = [settings = watch.Settings] {
            std::lock_guard<std::mutex> guard(settings->Lock);
            if (!settings->Mailbox)
                throw ms::Exception("No mailbox to watch");
            return *settings->Mailbox;
        };
        watch.Watcher = std::make_unique<TIdleWatcher>(
            reader, [this, Name] { PushRefresh(Name); },
            [this, Name](const std::string& Text) {
                try {
                    WriteLog(Several() ? Name + ": " + Text : Text);
                } catch (...) {
                    // The log file cannot be written: the line is in the view.
                }
            });
        watch.Watcher->RetryMin = PushRetryMin;
        watch.Watcher->RetryMax = PushRetryMax;
        watch.Watcher->StableAfter = PushStableAfter;
        watch.Spacer = new QTimer(this);
        watch.Spacer->setSingleShot(true);
        connect(watch.Spacer, &QTimer::timeout, this, [this, Name] { PushRefresh(Name); });
    }
    {
        std::lock_guard<std::mutex> guard(watch.Settings->Lock);
        watch.Settings->Mailbox = std::move(mailbox);
    }
    watch.Watcher->Start();
    watch.Watcher->Reload();
}

void TCheckService::Retire(const std::string& Name) {
    const auto it = FWatches.find(Name);
    if (it == FWatches.end())
        return;
    it->second.Watcher->Stop();
    if (it->second.Spacer != nullptr) {
        it->second.Spacer->stop();
        it->second.Spacer->deleteLater();
    }
    // This may run inside the watcher's own report: it is let go once that has returned.
    FRetired.push_back(std::move(it->second.Watcher));
    FWatches.erase(it);
    if (FRetired.size() == 1)
        QTimer::singleShot(0, this, [this] { FRetired.clear(); });
}

TIdleWatcher* TCheckService::Watcher(const std::string& Name) const {
    const auto it = FWatches.find(Name);
    return it == FWatches.end() ? nullptr : it->second.Watcher.get();
}

std::vector<TCheckService::TBoxStatus> TCheckService::Boxes() const {
    std::vector<TBoxStatus> out;
    for (const TBox& box : FBoxes) {
        if (box.Enabled)
            out.push_back(TBoxStatus{box.Name, box.Running > 0, box.LastResult,
                                     static_cast<std::int32_t>(box.Unlooked.size()), box.Unread,
                                     box.Advice});
    }
    return out;
}

std::string TCheckService::ResultText(std::int32_t LastResult, bool Unread) {
    TPicture picture = TPicture::Idle;
    return ResultText(LastResult, Unread, picture);
}

std::string TCheckService::NextCheckText(std::int32_t SecondsLeft) {
    const std::int32_t n = SecondsLeft / 60;
    if (n == 1)
        return "Next check: less than a minute";
    if (n == 2)
        return "Next check: 1 minute";
    return "Next check: " + std::to_string(static_cast<std::int64_t>(n) - 1) + " minutes";
}

TCheckService::TTrayStatus TCheckService::SumUp(const std::vector<TBoxStatus>& Boxes,
                                                std::optional<std::int32_t> NextCheckSeconds) {
    TTrayStatus status;
    bool mail = false;
    bool checking = false;
    std::vector<std::string> lines;
    for (const TBoxStatus& box : Boxes) {
        if (box.Checking) {
            checking = true;
            lines.push_back(box.Name + ": Checking...");
        } else {
            // A result from before the check under way is no longer news.
            mail = mail || box.LastResult > 0;
            lines.push_back(box.Name + ": " + ResultText(box.LastResult, box.Unread) +
                            NewText(box));
            if (box.LastResult == -1 && !box.Advice.empty())
                lines.push_back("  " + box.Advice);
        }
    }
    if (NextCheckSeconds)
        lines.push_back(NextCheckText(*NextCheckSeconds));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            status.Tip += '\r';
        status.Tip += lines[i];
    }
    status.Picture = mail ? TPicture::Mail : checking ? TPicture::Checking : TPicture::Idle;
    return status;
}

std::string TCheckService::NewText(const TBoxStatus& Box) {
    if (Box.LastResult <= 0 || Box.New <= 0)
        return {};
    return " (" + std::to_string(Box.New) + " new)";
}

std::int32_t TCheckService::UnlookedCount() const noexcept {
    std::size_t count = 0;
    for (const TBox& box : FBoxes)
        count += box.Unlooked.size();
    return static_cast<std::int32_t>(count);
}

bool TCheckService::Trouble() const {
    if (!Several())
        return !FChecking && FLastResult == -1;
    for (const TBox& box : FBoxes)
        if (box.Enabled && box.Running == 0 && box.LastResult == -1)
            return true;
    return false;
}

std::int64_t TCheckService::MailCount() const {
    if (!Several())
        return FLastUnread ? std::max(FLastResult, 0) : UnlookedCount();
    std::int64_t count = 0;
    for (const TBox& box : FBoxes) {
        if (box.Enabled && box.Running == 0)
            count += box.Unread ? std::max(box.LastResult, 0)
                                : static_cast<std::int64_t>(box.Unlooked.size());
    }
    return count;
}

void TCheckService::MailLookedAt() {
    if (UnlookedCount() == 0)
        return;
    for (TBox& box : FBoxes)
        box.Unlooked.clear();
    // While a check runs the tip says so; the next refresh has no count then.
    if (!FChecking)
        UpdateTrayStatus();
}

void TCheckService::PushRefresh(const std::string& Name) {
    const auto watch = FWatches.find(Name);
    if (!FRegistry || FSleeping || watch == FWatches.end() || !watch->second.Watcher->Running())
        return;
    TWatch& w = watch->second;
    try {
        // A server may report changes many times a second: what comes within the spacing of
        // the last pushed check is checked once, when the spacing has passed.
        const auto now = std::chrono::steady_clock::now();
        if (w.LastPush && now < *w.LastPush + PushSpacing) {
            if (!w.Spacer->isActive())
                w.Spacer->start(
                    std::chrono::ceil<std::chrono::milliseconds>(*w.LastPush + PushSpacing - now));
            return;
        }
        // The check may let the watcher go: nothing of it is used after the check started.
        if (!Several()) {
            // The one mailbox: its check is the round, and the countdown starts again after it.
            if (FChecking) {
                w.Pending = true;
            } else {
                w.LastPush = now;
                StartCheck();
            }
            return;
        }
        const TBox* box = FindBox(Name);
        if (box != nullptr && box->Running > 0) {
            w.Pending = true;
        } else {
            w.LastPush = now;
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
        Retire(Name);
        return;
    }
    if (box->Key != m->Key) {
        box->Key = m->Key;
        box->Unlooked.clear();
    }
    // Outside the rounds: the countdown and the other mailboxes are left as they are.
    ++box->Running;
    try {
        Launch(*m, 0, Several());
    } catch (...) {
        --box->Running;
        throw;
    }
    UpdateTrayStatus();
}

std::string TCheckService::ResultText(std::int32_t Result, bool Unread, TPicture& Picture) {
    Picture = Result == -1 || Result == 0 ? TPicture::Idle : TPicture::Mail;
    if (Result == -1)
        return "Error... See log";
    if (Unread)
        return Result == 0 ? "No unread messages" : std::to_string(Result) + " unread";
    if (Result == 0)
        return "No messages";
    if (Result == 1)
        return "1 message";
    return std::to_string(Result) + " messages";
}

void TCheckService::UpdateTrayStatus() {
    if (!FRegistry)
        return;
    if (Several()) {
        // No next-check line while the round is still under way: no countdown runs then.
        std::optional<std::int32_t> next;
        if (!FChecking && !FWaitingForNetwork && !Stopped() && FRegistry->ShowNextCheck())
            next = FSecondsLeft;
        TTrayStatus status = SumUp(Boxes(), next);
        if (Stopped())
            status.Tip += std::string("\r") + StoppedText;
        else if (FWaitingForNetwork)
            status.Tip += "\rNetwork unavailable, waiting";
        emit TipChanged(status.Tip);
        emit PictureChanged(status.Picture);
        return;
    }
    TPicture picture = TPicture::Idle;
    std::string tip = ResultText(FLastResult, FLastUnread, picture);
    if (FLastResult > 0 && UnlookedCount() > 0)
        tip += " (" + std::to_string(UnlookedCount()) + " new)";
    if (FLastResult == -1 && !FBoxes.empty() && !FBoxes.front().Advice.empty())
        tip += '\r' + FBoxes.front().Advice;
    if (Stopped())
        tip += std::string("\r") + StoppedText;
    else if (FWaitingForNetwork)
        tip += "\rNetwork unavailable, waiting";
    else if (FRegistry->ShowNextCheck())
        tip += '\r' + NextCheckText(FSecondsLeft);
    emit TipChanged(tip);
    emit PictureChanged(picture);
}
