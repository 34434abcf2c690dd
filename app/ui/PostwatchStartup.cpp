// The main window's start-up and shut-down: the program's parts composed in one place.
#include "ui/PostwatchMain.h"

#include "core/msstrutils.h"
#include "desktop/NewMailNotifier.h"
#include "desktop/SingleInstance.h"
#include "desktop/StatusFeed.h"
#include "desktop/SystemEvents.h"
#include "service/ActivityLog.h"
#include "service/CheckerThrd.h"
#include "service/NewMail.h"
#include "service/OAuthSessions.h"
#include "store/ServerCheckRegistry.h"
#include "sys/mssharedmem.h"
#include "sys/msvinfo.h"
#include "ui/ErrorBox.h"
#include "ui/TrayPicture.h"
#include "ui/msTi.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>
#include <utility>

// The program's parts, composed in the order they rely on each other: the instance is published
// before anything can be asked of it, the log exists before the service writes to it, the store is
// known to the window only once the service is connected, and the checks begin last. A step that
// raises ends the start-up there.
void TForm1::FormCreate(QObject* Sender) {
    Form1 = this;
    PublishInstance();
    ReadVersion();
    LoadPictures();
    CreateLog();
    ConnectService();
    RoutePasswordLines();
    MovePasswordsToKeyring();
    FollowSystemEvents();
    BeginChecking(Sender);
}

void TForm1::PublishInstance() {
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    SingleInstance::Publish(self, FSharedMemory, FEndpoint);
    if (!FEndpoint)
        return;
    FEndpoint->OnShow = [this] { Guard([this] { WMShowInstance(); }); };
    FEndpoint->OnCheckNow = [this] { CheckNowRequested(); };
    FEndpoint->OnQuit = [this] { QuitRequested(); };
    FPublished = self;
}

void TForm1::ReadVersion() {
    FVersionInfo = std::make_unique<ms::TmsVersionInfo>();
    if (QCoreApplication::instance() != nullptr)
        FVersionInfo->ReadFromFile(
            QCoreApplication::applicationFilePath().toLocal8Bit().toStdString());
    setWindowTitle(QString::fromLocal8Bit(FVersionInfo->ProductName().c_str()));
}

void TForm1::LoadPictures() {
    FIdleIcon = LoadTrayIcon("mainicon");
    FMailIcon = LoadTrayIcon("hoticon");
    FCheckIcon = LoadTrayIcon("checkicon");
    setWindowIcon(FIdleIcon);
    msTrayIcon1->SetIcon(FIdleIcon);
    msTrayIcon1->Loaded();
}

void TForm1::CreateLog() {
    // The executable's folder is usually not writable: the logs go to the user's data folder.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        throw ms::EInOutError("No data folder for the log files");
    auto log = std::make_unique<TActivityLog>(
        data.toLocal8Bit().toStdString() + "/Kestrava/Postwatch/logs/", nullptr, this);
    log->CreateFolder();
    FLog = log.release();
    connect(FLog, &TActivityLog::LineAdded, LogEdit, &QPlainTextEdit::appendPlainText);
}

namespace {

// The mailboxes as the store lists them, read anew for each round. Each worker's reader holds the
// store, so it outlives the window while checks still run. One tracker per mailbox for the whole
// run, so that checks of one mailbox share its lock.
TMailboxList StoredMailboxes(const std::shared_ptr<TServerRegistry>& Registry) {
    auto trackers = std::make_shared<std::map<std::string, std::shared_ptr<TNewMailTracker>>>();
    const auto Tracker = [trackers](const std::string& Key) {
        std::shared_ptr<TNewMailTracker>& tracker = (*trackers)[Key];
        if (!tracker)
            tracker =
                std::make_shared<TNewMailTracker>(TSeenIdStore(TSeenIdStore::DefaultFolder(), Key));
        return tracker;
    };
    return [registry = Registry, Tracker] {
        const auto entry = [&registry](int Index) {
            TMailbox mailbox;
            mailbox.Key = TServerRegistry::MailboxSection(Index);
            mailbox.Read = [registry, Index] {
                return MailboxForCheck(registry, Index, OAuthSessions());
            };
            mailbox.Validate = [store = registry.get(), Index] {
                store->CheckMailboxFields(Index);
            };
            // An IMAP mailbox whose server offers IDLE is watched between checks.
            mailbox.Push = true;
            return mailbox;
        };
        std::vector<TMailbox> list;
        try {
            const std::vector<std::string> names = registry->MailboxNames();
            for (int i = 0; i < static_cast<int>(names.size()); ++i) {
                TMailbox mailbox = entry(i);
                mailbox.Name = names[static_cast<std::size_t>(i)];
                mailbox.Enabled = registry->MailboxEnabled(i);
                mailbox.NewMail = Tracker(mailbox.Key);
                list.push_back(std::move(mailbox));
            }
        } catch (...) {
            // A list that cannot be read leaves the first mailbox, whose check then logs why.
            list.assign(1, entry(0));
            list[0].NewMail = Tracker(list[0].Key);
        }
        return list;
    };
}

} // namespace

void TForm1::ConnectService() {
    auto registry = std::make_shared<TServerRegistry>();
    FLog->SetLogToFile([store = registry.get()] { return store->LogToFile(); });
    FService = new TCheckService(registry, StoredMailboxes(registry), FLog, this);
    // Status requests are answered from here on; the endpoint goes before the service.
    if (FEndpoint)
        ServeStatus(*FEndpoint, *FService);
    ShowService();
    FRegistry = registry;
    ServerRegistry = registry;
}

void TForm1::ShowService() {
    connect(FService, &TCheckService::TipChanged, this, [this](const std::string& Tip) {
        // The single mailbox's tip keeps its classic length; several lines, or a failure's
        // advice, need room.
        const bool room = FService->Several() || FService->LastResult() == -1;
        msTrayIcon1->SetTipLimit(room ? 0 : ms::TmsTrayIcon::MaxTipLength);
        msTrayIcon1->SetTip(Tip);
    });
    connect(FService, &TCheckService::NewMail, this,
            [this](const std::string& Key, const std::string& Name, const TNewMailResult& Result) {
                Guard([&] { NotifyNewMail(Key, Name, Result); });
            });
    connect(FService, &TCheckService::CheckFailed, this,
            [this](const std::string& Key, const std::string& Name, const std::string& Text,
                   const std::string& Advice) {
                Guard([&] { NotifyTrouble(Key, Name, Text, Advice); });
            });
    connect(FService, &TCheckService::CheckRecovered, this, [this](const std::string& Key) {
        if (FNotifier)
            FNotifier->ClearTrouble(Key);
    });
    connect(FService, &TCheckService::PictureChanged, this, [this](TCheckService::TPicture Which) {
        FBasePicture = Which;
        FStartedStopped = false;
        UpdateTrayPicture();
    });
    connect(FService, &TCheckService::ActionsChanged, this, &TForm1::RequestActionUpdate);
    connect(FService, &TCheckService::Failed, this, [this](const std::exception_ptr& Error) {
        ErrorBox::ShowException(Error);
        RequestActionUpdate();
    });
}

void TForm1::RoutePasswordLines() {
    // Where passwords are kept is logged like a check's steps: from the store's own thread through
    // the checks' hand-over, which returns at once once the window has closed.
    FRegistry->Passwords().SetLog(
        [this, context = FService->CheckerContext()](const std::string& Text) {
            if (QThread::currentThread() == thread()) {
                Guard([&] { FLog->LogMessage(Text); });
                return;
            }
            try {
                context->ReportStatus(Text);
            } catch (...) {
                // The program is ending, or the log file cannot be written: the view has the line.
            }
        });
}

void TForm1::MovePasswordsToKeyring() {
    // Never waits: the moves run on the store's thread.
    try {
        for (int i = 0, count = FRegistry->MailboxCount(); i < count; ++i)
            FRegistry->Passwords().MoveToKeyring(FRegistry->MailboxId(i));
    } catch (const std::exception&) {
        // A mailbox list that cannot be read: its checks say why.
    }
}

void TForm1::FollowSystemEvents() {
    auto* events = new TSystemEvents(this);
    connect(events, &TSystemEvents::Sleeping, this,
            [this] { Guard([this] { FService->PrepareForSleep(); }); });
    connect(events, &TSystemEvents::Resumed, this, [this] { FService->Resumed(); });
    connect(events, &TSystemEvents::NetworkChanged, this,
            [this](bool Available) { FService->SetNetworkAvailable(Available); });
    events->Watch();
    FService->SetNetworkAvailable(events->NetworkAvailable());
}

void TForm1::BeginChecking(QObject* Sender) {
    RequestActionUpdate();
    if (FRegistry->AutoStart()) {
        Guard([this, Sender] { StartActionExecute(Sender); });
    } else {
        // Nothing is checked until Start: the tray says so from the start.
        FStartedStopped = true;
        msTrayIcon1->SetTip(std::string("Kestrava Postwatch\r") + TCheckService::StoppedText);
        UpdateTrayPicture();
    }
}

void TForm1::UpdateTrayPicture() {
    if (!FService || !FRegistry)
        return;
    TTrayLook look;
    look.Stopped = FStartedStopped || FService->Stopped();
    look.Trouble = FService->Trouble();
    look.Count = FService->MailCount();
    const bool fresh = look.Count > 0; // new mail not looked at, or unread mail
    TCheckService::TPicture base = FBasePicture;
    try {
        if (!FRegistry->CountOnIcon())
            look.Count = 0;
        // For mail kept on the server: the mail picture only while something is new.
        if (base == TCheckService::TPicture::Mail && FRegistry->MailPictureOnlyForNew() && !fresh)
            base = TCheckService::TPicture::Idle;
    } catch (...) {
        // The settings cannot be read now: the picture goes without what they would add.
        look.Count = 0;
    }
    msTrayIcon1->SetIcon(DecorateTrayIcon(Picture(base), look));
}

void TForm1::FormClose(QObject*) {
    if (FClosed)
        return;
    FClosed = true;
    // Running checks stop reaching the window; they keep their own reference to the store.
    if (FService)
        FService->Close();
    if (FLog)
        FLog->SetLogToFile(nullptr);
    if (FRegistry)
        FRegistry->Passwords().SetLog(nullptr);
    if (ServerRegistry == FRegistry)
        ServerRegistry.reset();
    FRegistry.reset();
    FCheckIcon = QIcon();
    FMailIcon = QIcon();
    FIdleIcon = QIcon();
    if (FSharedMemory) {
        if (FSharedMemory->ReadValue() == FPublished) {
            FSharedMemory->WriteValue(0);
            FSharedMemory->Unlink();
        }
        FSharedMemory.reset();
    }
    // After the block: a waiting quit request is answered once a new start can no longer find us.
    FEndpoint.reset();
    // Whoever runs the window decides what its close ends; quitting from here would leave a
    // stale quit request behind when no event loop runs.
    if (OnClosed)
        OnClosed();
}

void TForm1::closeEvent(QCloseEvent* Event) {
    // The close box hides the window (the tray icon sees to that); a close by the program ends it.
    Guard([this] { FormClose(this); });
    Event->accept();
}

std::shared_ptr<TCheckerContext> TForm1::CheckerContext() const {
    return FService ? FService->CheckerContext() : nullptr;
}

const QIcon& TForm1::Picture(TCheckService::TPicture Which) const {
    switch (Which) {
    case TCheckService::TPicture::Mail:
        return FMailIcon;
    case TCheckService::TPicture::Checking:
        return FCheckIcon;
    case TCheckService::TPicture::Idle:
        break;
    }
    return FIdleIcon;
}
