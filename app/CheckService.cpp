#include "CheckService.h"

#include "ActivityLog.h"
#include "CheckerThrd.h"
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
    emit ActionsChanged();
}

void TCheckService::CheckNow() {
    if (!FRegistry)
        return;
    if (FMailbox.Validate)
        FMailbox.Validate();
    FBackOff.Reset();
    StartCheck();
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
    if (!FChecking)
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
    BringNextCheckForward();
}

void TCheckService::SetNetworkAvailable(bool Value) {
    if (!FRegistry || Value == FNetworkAvailable)
        return;
    FNetworkAvailable = Value;
    if (Value) {
        const bool waited = FWaitingForNetwork;
        FWaitingForNetwork = false;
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
    if (!FRegistry || Sender->Cancelled())
        return;
    // The service always returns to waiting, whatever fails below; a store error is raised once
    // the state is sound again.
    std::exception_ptr error;
    FBackOff.Record(Sender->Outcome());
    try {
        FSecondsLeft =
            Clamp32(FBackOff.WaitSeconds(static_cast<std::int64_t>(FRegistry->TickCount()) * 60));
    } catch (...) {
        FSecondsLeft = 10 * 60;
        error = std::current_exception();
    }
    FTimer->start();
    FLastResult = Sender->CheckResult();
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
    if (error)
        std::rethrow_exception(error);
}

void TCheckService::UpdateTrayStatus() {
    if (!FRegistry)
        return;
    std::string tip;
    TPicture picture = TPicture::Idle;
    if (FLastResult == -1) {
        tip = "Error... See log";
    } else if (FLastResult == 0) {
        tip = "No messages";
    } else if (FLastResult == 1) {
        tip = "1 message";
        picture = TPicture::Mail;
    } else {
        tip = std::to_string(FLastResult) + " messages";
        picture = TPicture::Mail;
    }
    if (FWaitingForNetwork) {
        tip += "\rNetwork unavailable, waiting";
    } else if (FRegistry->ShowNextCheck()) {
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
