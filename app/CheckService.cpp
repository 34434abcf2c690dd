#include "CheckService.h"

#include "ActivityLog.h"
#include "CheckerThrd.h"
#include "IdleWatcher.h"
#include "ServerCheckRegistry.h"

#include <QTimer>

#include <climits>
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
    : QObject(Parent), FRegistry(std::move(Registry)), FMailbox(std::move(Mailbox)), FLog(Log) {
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

    FContext = std::make_shared<TCheckerContext>(FMailbox.Read);
    FContext->OnLog = [this](const std::string& Text) { WriteLog(Text); };
    FContext->OnTerminated = [this](TCheckerThread* Worker) {
        try {
            CheckerTerminated(Worker);
        } catch (...) {
            emit Failed(std::current_exception());
        }
    };
    FSecondsLeft = Clamp32(static_cast<std::int64_t>(FRegistry->TickCount()) * 60);
    if (FMailbox.Push) {
        FWatched = std::make_shared<TWatched>();
        auto reader = [watched = FWatched] {
            std::lock_guard<std::mutex> guard(watched->Lock);
            if (!watched->Mailbox)
                throw ms::Exception("No mailbox to watch");
            return *watched->Mailbox;
        };
        FWatcher = std::make_unique<TIdleWatcher>(reader, [this] { PushRefresh(); });
    }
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
    if (FWatcher)
        FWatcher->Stop();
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
    FTimer->start();
    emit ActionsChanged();
    StartCheck();
}

void TCheckService::Stop() {
    if (!FRegistry)
        return;
    WriteLog("Service stopped");
    FTimer->stop();
    FPushPending = false;
    if (FWatcher)
        FWatcher->Stop();
    emit ActionsChanged();
}

void TCheckService::CheckNow() {
    if (!FRegistry)
        return;
    if (FMailbox.Validate)
        FMailbox.Validate();
    StartCheck();
}

void TCheckService::TimerTimer() {
    if (!FRegistry)
        return;
    if (FSecondsLeft > INT32_MIN)
        --FSecondsLeft;
    if (FSecondsLeft % 60 == 0)
        UpdateTrayStatus();
    if (FSecondsLeft <= 0)
        StartCheck();
}

void TCheckService::StartCheck() {
    if (!FRegistry || FContext->Closed())
        return;
    const bool wasRunning = FTimer->isActive();
    FTimer->stop();
    SetChecking(true);
    emit PictureChanged(TPicture::Checking);
    emit TipChanged("Checking...");
    try {
        FContext->Launch();
    } catch (...) {
        // No check runs: the service goes back to where it was, so the next tick or action can
        // try again, and the caller tells why.
        if (wasRunning)
            FTimer->start();
        SetChecking(false);
        UpdateTrayStatus();
        throw;
    }
}

void TCheckService::CheckerTerminated(TCheckerThread* Sender) {
    if (!FRegistry)
        return;
    // The service always returns to waiting, whatever fails below; a store error is raised once
    // the state is sound again.
    std::exception_ptr error;
    try {
        FSecondsLeft = Clamp32(static_cast<std::int64_t>(FRegistry->TickCount()) * 60);
    } catch (...) {
        FSecondsLeft = 10 * 60;
        error = std::current_exception();
    }
    FTimer->start();
    FLastResult = Sender->CheckResult();
    FLastUnread = Sender->UnreadResult();
    SetChecking(false);
    try {
        WriteLog("Checking terminated");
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
    // The watcher runs between checks while the service does, from the end of the first on: a
    // server building a new mailbox's index for two sessions at once can count it empty. The
    // settings may have changed with this check; a change reported meanwhile is checked now.
    if (FWatcher) {
        // Read here rather than on the watcher's thread: the settings file is the main thread's
        // between checks, and the watcher needs only what the check just used.
        std::optional<ms::TmsMailbox> mailbox;
        try {
            mailbox = FMailbox.Read();
        } catch (...) {
            // Settings a check cannot use leave nothing to watch; the checks report them.
        }
        {
            std::lock_guard<std::mutex> guard(FWatched->Lock);
            FWatched->Mailbox = std::move(mailbox);
        }
        FWatcher->Start();
        FWatcher->Reload();
    }
    if (std::exchange(FPushPending, false) && FWatcher && FWatcher->Running()) {
        try {
            StartCheck();
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);
}

void TCheckService::PushRefresh() {
    if (!FRegistry || !FWatcher || !FWatcher->Running())
        return;
    if (FChecking) {
        FPushPending = true;
        return;
    }
    try {
        StartCheck();
    } catch (...) {
        emit Failed(std::current_exception());
    }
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
    TPicture picture = TPicture::Idle;
    std::string tip = ResultText(FLastResult, FLastUnread, picture);
    if (FRegistry->ShowNextCheck()) {
        const std::int32_t n = FSecondsLeft / 60;
        tip += '\r';
        if (n == 1)
            tip += "Next check: less than a minute";
        else if (n == 2)
            tip += "Next check: 1 minute";
        else
            tip += "Next check: " + std::to_string(static_cast<std::int64_t>(n) - 1) + " minutes";
    }
    emit TipChanged(tip);
    emit PictureChanged(picture);
}
