/*
 * Carries mailbox settings from a finished check to a push watcher, and change reports back to the
 * owner. Taking wraps a check's reader so that its result lands in a shared TTaken; Watch copies
 * it into the TWatched that the watcher's own reader answers from. A report leaves through
 * FOnChange; the owner asks Admit whether to check now and calls Pushed when it does, or uses Hold
 * and TakeHeld around a check already running. FWatches has no lock of its own: only the two
 * settings holders are locked.
 */
#include "service/PushWatchers.h"

#include "service/IdleWatcher.h"

#include <QTimer>

#include <utility>

TPushWatchers::TPushWatchers(std::function<void(const std::string&)> OnChange,
                             std::function<void(const std::string&, const std::string&)> OnLog,
                             QObject* Parent)
    : QObject(Parent), FOnChange(std::move(OnChange)), FOnLog(std::move(OnLog)) {}

// Defined here, where TIdleWatcher is complete: the header only forward-declares it, and
// destroying the unique_ptr members needs the full type.
TPushWatchers::~TPushWatchers() = default;

TPushWatchers::TReader TPushWatchers::Taking(TReader Read, std::shared_ptr<TTaken>& Taken) {
    Taken = std::make_shared<TTaken>();
    return [inner = std::move(Read), taken = Taken] {
        std::optional<ms::TmsMailbox> box;
        try {
            // A failed read still sets Done but leaves Mailbox empty, and the exception goes on to
            // the caller. Watch can thus tell a read that failed from one that never ran.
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

void TPushWatchers::Follow(const std::set<std::string>& Pushed) {
    // The names are copied out first because Retire erases from FWatches, which would invalidate
    // the iterator of a loop over it.
    std::vector<std::string> gone;
    for (const auto& entry : FWatches) {
        if (Pushed.count(entry.first) == 0)
            gone.push_back(entry.first);
    }
    for (const std::string& name : gone)
        Retire(name);
}

void TPushWatchers::Watch(const std::string& Name, TTaken& Taken, bool Wanted) {
    std::optional<ms::TmsMailbox> mailbox;
    {
        std::lock_guard<std::mutex> guard(Taken.Lock);
        if (!Taken.Done)
            return; // the check ended before it read its settings: nothing new to watch
        mailbox = Taken.Mailbox;
    }
    // Settings a check cannot use, or a POP3 mailbox, leave it to the interval checks.
    if (!Wanted || !mailbox || mailbox->Protocol != ms::TmsMailProtocol::Imap) {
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
            reader, [this, Name] { FOnChange(Name); },
            [this, Name](const std::string& Text) { FOnLog(Name, Text); });
        watch.Watcher->RetryMin = RetryMin;
        watch.Watcher->RetryMax = RetryMax;
        watch.Watcher->StableAfter = StableAfter;
        watch.Spacer = new QTimer(this);
        watch.Spacer->setSingleShot(true);
        connect(watch.Spacer, &QTimer::timeout, this, [this, Name] { FOnChange(Name); });
    }
    {
        // Filled before Start, since the reader above throws while there is no mailbox. A watcher
        // that already exists takes the same path, and its reader finds the new settings in the
        // same holder.
        std::lock_guard<std::mutex> guard(watch.Settings->Lock);
        watch.Settings->Mailbox = std::move(mailbox);
    }
    watch.Watcher->Start();
    watch.Watcher->Reload();
}

void TPushWatchers::Retire(const std::string& Name) {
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
    // Only the first watcher put here schedules the clearing; others retired before the event loop
    // runs go with it.
    if (FRetired.size() == 1)
        QTimer::singleShot(0, this, [this] { FRetired.clear(); });
}

void TPushWatchers::Restart() {
    for (auto& [name, watch] : FWatches) {
        if (watch.Watcher)
            watch.Watcher->Restart();
    }
}

void TPushWatchers::DropPending() {
    for (auto& [name, watch] : FWatches) {
        // LastPush stays, so the spacing still counts from the last pushed check.
        watch.Pending = false;
        if (watch.Spacer != nullptr)
            watch.Spacer->stop();
    }
}

void TPushWatchers::StopAll() {
    for (auto& [name, watch] : FWatches)
        watch.Watcher->Stop();
}

// The pointer is not owned by the caller and must not be kept past a Retire of that name.
TIdleWatcher* TPushWatchers::Watcher(const std::string& Name) const {
    const auto it = FWatches.find(Name);
    return it == FWatches.end() ? nullptr : it->second.Watcher.get();
}

bool TPushWatchers::Admit(const std::string& Name, TClock::time_point Now) {
    const auto it = FWatches.find(Name);
    if (it == FWatches.end() || !it->second.Watcher->Running())
        return false;
    TWatch& w = it->second;
    // A server may report changes many times a second: what comes within the spacing of the
    // last pushed check is checked once, when the spacing has passed.
    if (w.LastPush && Now < *w.LastPush + Spacing) {
        if (!w.Spacer->isActive())
            w.Spacer->start(
                std::chrono::ceil<std::chrono::milliseconds>(*w.LastPush + Spacing - Now));
        return false;
    }
    return true;
}

// Admit records nothing itself, so without this call the spacing would never begin.
void TPushWatchers::Pushed(const std::string& Name, TClock::time_point Now) {
    if (const auto it = FWatches.find(Name); it != FWatches.end())
        it->second.LastPush = Now;
}

void TPushWatchers::Hold(const std::string& Name) {
    if (const auto it = FWatches.find(Name); it != FWatches.end())
        it->second.Pending = true;
}

bool TPushWatchers::TakeHeld(const std::string& Name) {
    const auto it = FWatches.find(Name);
    // Reading clears the flag: however many changes were held, one call returns true and the next
    // false.
    return it != FWatches.end() && std::exchange(it->second.Pending, false);
}
