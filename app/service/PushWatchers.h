#pragma once

#include "pop/mscheck.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;
class TIdleWatcher;

// The push watchers of the service's mailboxes, one per mailbox under its name: made from what
// a check of it read, let go when the list no longer has it pushed, started afresh after sleep
// or the network's return. A change a server reports comes back through OnChange; pushed checks
// of one mailbox are kept at least Spacing apart, and a change reported within that time comes
// back once when it has passed. Main thread only.
class TPushWatchers : public QObject {
    Q_OBJECT

public:
    // The settings a check of a pushed mailbox read on its worker, for its watcher.
    struct TTaken {
        std::mutex Lock;
        bool Done = false;
        std::optional<ms::TmsMailbox> Mailbox; // none when they could not be read
    };
    using TReader = std::function<ms::TmsMailbox()>;
    using TClock = std::chrono::steady_clock;

    // OnChange(Name): the mailbox Name is to be checked; OnLog(Name, Text): a line of its
    // watcher.
    TPushWatchers(std::function<void(const std::string&)> OnChange,
                  std::function<void(const std::string&, const std::string&)> OnLog,
                  QObject* Parent = nullptr);
    ~TPushWatchers() override;

    // Read wrapped so that what it reads is kept for the watcher: no settings or keyring read on
    // the main thread, and the watcher watches exactly what was just checked.
    static TReader Taking(TReader Read, std::shared_ptr<TTaken>& Taken);

    // Only the mailboxes named in Pushed keep their watchers.
    void Follow(const std::set<std::string>& Pushed);
    // A check of Name read Taken: its watcher watches that from now on, made when it has none.
    // Wanted false, settings that could not be read or a POP3 mailbox let it go.
    void Watch(const std::string& Name, TTaken& Taken, bool Wanted);
    void Retire(const std::string& Name);
    // After sleep or a network loss: connections in IDLE may be dead, pauses grown long.
    void Restart();
    // No pushed check is to come: nothing pending, no spacing waited out.
    void DropPending();
    void StopAll();

    TIdleWatcher* Watcher(const std::string& Name) const;
    // A change of Name may be checked at Now: its watcher runs and the spacing since its last
    // pushed check has passed. Within the spacing the change comes back once it has.
    bool Admit(const std::string& Name, TClock::time_point Now);
    // The pushed check of Name started at Now.
    void Pushed(const std::string& Name, TClock::time_point Now);
    // A change of Name came during a check of it: it is checked once that has ended.
    void Hold(const std::string& Name);
    // Whether a change of Name was held, and no longer.
    bool TakeHeld(const std::string& Name);

    // For the watchers made from then on (TIdleWatcher), and the least time between two pushed
    // checks of one mailbox.
    std::chrono::milliseconds RetryMin{2000};
    std::chrono::milliseconds RetryMax{std::chrono::minutes(5)};
    std::chrono::milliseconds StableAfter{std::chrono::minutes(1)};
    std::chrono::milliseconds Spacing{std::chrono::seconds(15)};

private:
    // The mailbox a watcher reads: what the last check of it read.
    struct TWatched {
        std::mutex Lock;
        std::optional<ms::TmsMailbox> Mailbox;
    };
    struct TWatch {
        std::shared_ptr<TWatched> Settings;
        std::unique_ptr<TIdleWatcher> Watcher;
        bool Pending = false; // a change came during a check of the mailbox
        // The start of the last pushed check, and the wait for the next one to be allowed.
        std::optional<TClock::time_point> LastPush;
        QTimer* Spacer = nullptr;
    };

    std::function<void(const std::string&)> FOnChange;
    std::function<void(const std::string&, const std::string&)> FOnLog;
    std::map<std::string, TWatch> FWatches;
    // Stopped watchers wait here to be let go outside their own callback.
    std::vector<std::unique_ptr<TIdleWatcher>> FRetired;
};
