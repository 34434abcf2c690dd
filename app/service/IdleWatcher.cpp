#include "service/IdleWatcher.h"

#include "core/msexcept.h"
#include "imap/msimap.h"

#include <QSocketNotifier>

#include <algorithm>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

TIdleWatcher::TIdleWatcher(TMailboxReader Reader, std::function<void()> OnChange,
                           std::function<void(const std::string&)> OnTrouble)
    : FReader(std::move(Reader)), FOnChange(std::move(OnChange)), FOnTrouble(std::move(OnTrouble)) {
    FEventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FEventFd < 0)
        ms::RaiseLastOSError();
    FNotifier = std::make_unique<QSocketNotifier>(FEventFd, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { Drain(); });
}

TIdleWatcher::~TIdleWatcher() {
    Stop();
    FNotifier.reset();
    ::close(FEventFd);
}

void TIdleWatcher::Start() {
    if (FThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStop = false;
        FReload = false;
        FRestart = false;
        FFinished = false;
    }
    FThread = std::thread([this] {
        Run();
        std::lock_guard<std::mutex> guard(FLock);
        FFinished = true;
        FEnded.notify_all();
    });
}

void TIdleWatcher::Stop() {
    if (!FThread.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(FLock);
        FStop = true;
        FWake.notify_all();
        // A blocked read returns at once when its connection is shut. A connection still being
        // made clears a cancel asked before its start, so the cancel is asked again until the
        // thread has ended.
        while (!FFinished) {
            if (FSocket >= 0)
                ::shutdown(FSocket, SHUT_RDWR);
            if (FClient != nullptr)
                FClient->SetCancelRequested(true);
            FEnded.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    FThread.join();
    FIdling.store(false);
    // What the thread reported before it ended is of no use to a stopped service.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(FEventFd, &count, sizeof count);
    FChanged.store(false);
    FTroubled.store(false);
}

void TIdleWatcher::Reload() {
    std::lock_guard<std::mutex> guard(FLock);
    FReload = true;
    FWake.notify_all();
}

void TIdleWatcher::Restart() {
    std::lock_guard<std::mutex> guard(FLock);
    FRestart = true;
    if (FSocket >= 0)
        ::shutdown(FSocket, SHUT_RDWR);
    FWake.notify_all();
}

bool TIdleWatcher::TakeRestart() {
    std::lock_guard<std::mutex> guard(FLock);
    return std::exchange(FRestart, false);
}

bool TIdleWatcher::Stopping() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FStop;
}

bool TIdleWatcher::AwaitChange(const std::optional<ms::TmsMailbox>& Current,
                               std::optional<std::chrono::milliseconds> Time) {
    const auto until = std::chrono::steady_clock::now() + Time.value_or(std::chrono::hours(0));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(FLock);
            // Without a pause there is no connection to make again: a restart is of no use.
            const auto woken = [this, &Time] { return FStop || FReload || (FRestart && Time); };
            if (Time)
                FWake.wait_until(lock, until, woken);
            else
                FWake.wait(lock, woken);
            if (FStop)
                return false;
            if (!FReload)
                return true; // the time has passed or a restart cuts it short
        }
        // Each check's end asks for a reload; only a real change of the settings counts.
        if (Read() != Current)
            return true;
    }
}

std::optional<ms::TmsMailbox> TIdleWatcher::Read() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FReload = false;
    }
    try {
        return FReader();
    } catch (...) {
        // Incomplete or damaged settings: the checks report them; nothing to watch.
        return std::nullopt;
    }
}

void TIdleWatcher::Notify() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FEventFd, &one, sizeof one);
}

void TIdleWatcher::Drain() {
    std::uint64_t count = 0;
    if (::read(FEventFd, &count, sizeof count) != sizeof count || count == 0)
        return;
    if (!FThread.joinable())
        return;
    if (FTroubled.exchange(false) && FOnTrouble) {
        std::string text;
        {
            std::lock_guard<std::mutex> guard(FLock);
            text = FTrouble;
        }
        FOnTrouble(text);
    }
    if (FChanged.exchange(false) && FOnChange)
        FOnChange();
}

void TIdleWatcher::Run() {
    std::chrono::milliseconds retry = RetryMin;
    int failures = 0; // connections in a row that failed or did not stay up
    bool told = false;
    std::optional<ms::TmsMailbox> box = Read();
    for (;;) {
        if (Stopping())
            return;
        if (!box || box->Protocol != ms::TmsMailProtocol::Imap) {
            if (!AwaitChange(box, std::nullopt))
                return;
            box = Read();
            continue;
        }
        TOutcome outcome;
        std::string failure;
        try {
            outcome = Watch(*box);
        } catch (const std::exception& e) {
            outcome = TOutcome::Broken;
            failure = e.what();
        } catch (...) {
            outcome = TOutcome::Broken;
        }
        const bool wasIdling = FIdling.exchange(false);
        if (outcome == TOutcome::Stopped || Stopping())
            return;
        // Only a connection that stayed up shows the server can be watched.
        if (wasIdling && std::chrono::steady_clock::now() - FIdleBegan >= StableAfter) {
            retry = RetryMin;
            failures = 0;
            told = false;
        }
        if (outcome == TOutcome::NoIdle) {
            // Left to the interval checks until the settings change.
            if (!AwaitChange(box, std::nullopt))
                return;
        } else if (outcome == TOutcome::Broken) {
            if (++failures >= FailuresBeforeTelling && !told) {
                told = true;
                {
                    std::lock_guard<std::mutex> guard(FLock);
                    FTrouble = "The connection that waits for new mail keeps failing" +
                               (failure.empty() ? std::string() : " (" + failure + ")") +
                               "; new mail is found by the interval checks";
                }
                FTroubled.store(true);
                Notify();
            }
            // A restart connects at once, with the pauses afresh.
            const bool now = TakeRestart();
            if (now)
                retry = RetryMin;
            if (!now) {
                if (!AwaitChange(box, retry))
                    return;
                retry = TakeRestart() ? RetryMin : std::min(retry * 2, RetryMax);
            }
        } else {
            retry = RetryMin;
            failures = 0;
        }
        box = Read();
    }
}

TIdleWatcher::TOutcome TIdleWatcher::Watch(const ms::TmsMailbox& Mailbox) {
    ms::TmsIMAPClient client(nullptr);
    client.SetBlocking(true);
    client.SetTimeOut(TimeOut);
    struct Detach {
        TIdleWatcher& Watcher;
        ~Detach() {
            std::lock_guard<std::mutex> guard(Watcher.FLock);
            Watcher.FClient = nullptr;
            Watcher.FSocket = -1;
        }
    } detach{*this};
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FStop)
            return TOutcome::Stopped;
        FClient = &client;
    }
    client.OnConnected = [this, &client](QObject*) {
        std::lock_guard<std::mutex> guard(FLock);
        FSocket = client.Socket();
        if (FStop)
            ::shutdown(FSocket, SHUT_RDWR);
    };
    client.SetSecurity(Mailbox.Security);
    client.SetTrustedCertificate(Mailbox.TrustedCertificate);
    client.SetHost(ms::ShortString(Mailbox.Server));
    client.SetUserName(ms::ShortString(Mailbox.UserName));
    client.SetPassword(ms::ShortString(Mailbox.Password));
    client.SetFolder(Mailbox.Folder.empty() ? std::string("INBOX") : Mailbox.Folder);
    FConnections.fetch_add(1);
    client.Login();
    // The number of a socket the client has closed may soon be another's: forgotten first.
    const auto forget = [this] {
        std::lock_guard<std::mutex> guard(FLock);
        FSocket = -1;
    };
    if (!client.CanIdle()) {
        forget();
        client.Logout();
        return TOutcome::NoIdle;
    }
    client.StartIdle();
    FIdleBegan = std::chrono::steady_clock::now();
    FIdling.store(true);
    for (;;) {
        // Short waits, so a reload is seen within a second.
        if (client.WaitIdle(500).Any()) {
            FChanged.store(true);
            Notify();
        }
        bool reload = false;
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FStop)
                return TOutcome::Stopped;
            // Asked before the socket was known, so it was not shut.
            if (FRestart)
                return TOutcome::Broken;
            reload = std::exchange(FReload, false);
        }
        if (reload) {
            const std::optional<ms::TmsMailbox> now = Read();
            if (now != Mailbox) {
                client.StopIdle();
                forget();
                client.Logout();
                return TOutcome::Changed;
            }
        }
    }
}
