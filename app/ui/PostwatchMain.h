#pragma once

#include "service/CheckService.h"

#include <QIcon>
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

class QAction;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;
class TActivityLog;
class TCheckerContext;
class TInstanceEndpoint;
class TNewMailNotifier;
struct TNewMailResult;
class TServerRegistry;

namespace ms {
class TSharedMemory;
class TmsVersionInfo;
class TmsTrayIcon;
} // namespace ms

// The main window: the view of the check service. It wires the actions to the service, shows
// the service's tray status and the log's lines, and publishes the running instance. It lives
// behind the tray icon, hidden at start.
class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    explicit TForm1(QWidget* Parent = nullptr);
    ~TForm1() override;

    // Components, as the window lays them out.
    QMenuBar* ActionMainMenuBar1 = nullptr;
    QToolBar* ActionToolBar1 = nullptr;
    QPlainTextEdit* LogEdit = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QMenu* FileMenu = nullptr;
    QMenu* ToolsMenu = nullptr;
    QMenu* HelpMenu = nullptr;
    QAction* StartAction = nullptr;
    QAction* StopAction = nullptr;
    QAction* ExitAction = nullptr;
    QAction* OptionsAction = nullptr;
    QAction* CheckNowAction = nullptr;
    QAction* AboutAction = nullptr;
    QAction* ShowAction = nullptr;
    QAction* OpenMailReaderAction = nullptr;
    ms::TmsTrayIcon* msTrayIcon1 = nullptr;
    QMenu* PopupMenu1 = nullptr;

    // Sets up everything that lives for the whole run. Raises when a step fails; the steps after
    // it are not carried out, and without a service the handlers below do nothing.
    void FormCreate(QObject* Sender);
    // Closes the service and lets go of the store, the icons and the single-instance block; then
    // reports the close through OnClosed (once).
    void FormClose(QObject* Sender);
    // Called at the end of the first FormClose; the program's run ends its event loop here.
    std::function<void()> OnClosed;

    void StartActionExecute(QObject* Sender);
    void StopActionExecute(QObject* Sender);
    void ExitActionExecute(QObject* Sender);
    void ShowActionExecute(QObject* Sender);
    void OpenMailReaderActionExecute(QObject* Sender);
    void CheckNowActionExecute(QObject* Sender);
    // The Options dialog and the About box are wired here.
    void OptionsActionExecute(QObject* Sender);
    void AboutActionExecute(QObject* Sender);
    // Enables the actions as the service allows.
    void ActionManager1Update(QAction* Action, bool& Handled);
    void ApplyActions(const TCheckService::TActions& Actions);
    // No server is stored: nothing would be checked.
    bool NeedsMailbox() const;
    // The first start without a mailbox: the window shows with a line that says what to do, and
    // Options opens over it once the event loop runs.
    void GuideFirstUse();
    // The hand-over of a second start: shows the window; the result is 0.
    int WMShowInstance();
    // The hand-overs of "--check-now" and "--quit": Check Now as its menu item does it; Exit.
    void CheckNowRequested();
    void QuitRequested();

    // New mail: the desktop notification of a check (as the options say), and its default
    // action, which opens the mail reader command or, without one, the desktop's default mail
    // reader, or without that shows the window. Showing the window or opening the mail reader
    // counts as looking at the mail, for the tip and the notifications. A reader that cannot be
    // started is logged, and shown in a box the first time for each command.
    void NotifyNewMail(const std::string& Key, const std::string& Name,
                       const TNewMailResult& Result);
    void OpenMailReader();
    // A mailbox's checks began to fail: one notification, as the options allow.
    void NotifyTrouble(const std::string& Key, const std::string& Name, const std::string& Text,
                       const std::string& Advice);
    // The tray picture: the service's, with what the window adds (stopped, trouble, the count).
    void UpdateTrayPicture();
    TNewMailNotifier* Notifier() const noexcept { return FNotifier; }
    TNewMailNotifier& EnsureNotifier();

    // Runs one handler in the guard: an escaping exception goes to the error box, never into the
    // event loop. Afterwards the action update is queued.
    void Guard(const std::function<void()>& Handler);
    // Queues ActionManager1Update once; it runs after the current handler has returned.
    void RequestActionUpdate();

    // The service and the log, or nullptr before FormCreate made them.
    TCheckService* Service() const noexcept { return FService; }
    TActivityLog* Log() const noexcept { return FLog; }
    // The settings store, or nullptr before FormCreate created it and after FormClose.
    TServerRegistry* Registry() const noexcept { return FRegistry.get(); }
    // The running checks; empty before FormCreate made the service.
    std::shared_ptr<TCheckerContext> CheckerContext() const;
    // The tray picture the window shows for each state of the service.
    const QIcon& Picture(TCheckService::TPicture Picture) const;
    bool Closed() const noexcept { return FClosed; }

protected:
    void closeEvent(QCloseEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    bool event(QEvent* Event) override;

private:
    // The steps of FormCreate, in its order.
    void PublishInstance();
    // The caption is the version resource's product name.
    void ReadVersion();
    // The tray's pictures; raises when one is missing.
    void LoadPictures();
    // Raises when there is no folder for the log files.
    void CreateLog();
    // The store and the service over its mailboxes; the window knows the store once the service
    // is connected to the view.
    void ConnectService();
    // The service's signals to the tray, the notifications and the actions.
    void ShowService();
    void RoutePasswordLines();
    void MovePasswordsToKeyring();
    void FollowSystemEvents();
    // Starts as the settings say, or shows in the tray that nothing is checked.
    void BeginChecking(QObject* Sender);

    void CreateActions();
    void CreateBars();
    void ApplyBarStyle();
    // The log's monospace font, as large as the desktop's font asks.
    void ApplyLogFont();
    static QIcon LoadTrayIcon(const char* ResourceName);
    // A line of the program's own that must not fail what it reports on.
    void LogQuietly(const std::string& Line);

    QIcon FIdleIcon;
    QIcon FMailIcon;
    QIcon FCheckIcon;
    std::unique_ptr<ms::TSharedMemory> FSharedMemory;
    // The executable's version resource; the caption is its product name.
    std::unique_ptr<ms::TmsVersionInfo> FVersionInfo;
    std::shared_ptr<TServerRegistry> FRegistry;
    TActivityLog* FLog = nullptr;
    TCheckService* FService = nullptr;
    TNewMailNotifier* FNotifier = nullptr;
    TCheckService::TPicture FBasePicture = TCheckService::TPicture::Idle;
    bool FStartedStopped = false; // started without AutoStart, nothing shown by the service yet
    std::set<std::string> FMailReaderFailed; // commands whose failure was shown in a box
    std::unique_ptr<TInstanceEndpoint> FEndpoint;
    std::uint32_t FPublished = 0;
    bool FUpdatePending = false;
    bool FClosed = false;
};

// The main window of the run.
extern TForm1* Form1;
