#pragma once

#include <QIcon>
#include <QMainWindow>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QStatusBar;
class QTimer;
class QToolBar;
class TCheckerContext;
class TCheckerThread;
class TInstanceEndpoint;
class TServerRegistry;

namespace ms {
class TSharedMemory;
class TmsVersionInfo;
class TmsTrayIcon;
} // namespace ms

// The main window: the actions, the log view, the check cycle and the tray status. It lives behind
// the tray icon, hidden at start.
class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    using TClock = std::function<std::chrono::system_clock::time_point()>;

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
    ms::TmsTrayIcon* msTrayIcon1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QTimer* Timer = nullptr;

    // Fields of the window.
    QIcon IdleIcon;
    QIcon MailIcon;
    QIcon CheckIcon;
    std::int32_t SecondsLeft = 0;
    bool Checking = false;
    std::string AppFolder;
    std::string LogFolder;
    std::unique_ptr<ms::TSharedMemory> SharedMemory;
    // The executable's version resource; the caption is its product name.
    std::unique_ptr<ms::TmsVersionInfo> VersionInfo;
    std::int32_t LastResult = 0;

    // Sets up everything that lives for the whole run. Raises when a step fails; the steps after
    // it are not carried out, and without a settings store the handlers below do nothing.
    void FormCreate(QObject* Sender);
    // Releases the store, the icons and the single-instance block; stops every running check from
    // reaching the window; then reports the close through OnClosed (once).
    void FormClose(QObject* Sender);
    // Called at the end of the first FormClose; the program's run ends its event loop here.
    std::function<void()> OnClosed;

    void StartActionExecute(QObject* Sender);
    void StopActionExecute(QObject* Sender);
    void ExitActionExecute(QObject* Sender);
    void ShowActionExecute(QObject* Sender);
    void CheckNowActionExecute(QObject* Sender);
    // The Options dialog and the About box are wired here.
    void OptionsActionExecute(QObject* Sender);
    void AboutActionExecute(QObject* Sender);
    void ActionManager1Update(QAction* Action, bool& Handled);
    void TimerTimer(QObject* Sender);
    // The hand-over of a second start: shows the window; the result is 0.
    int WMShowInstance();
    // The hand-overs of "--check-now" and "--quit": Check Now as its menu item does it; Exit.
    void CheckNowRequested();
    void QuitRequested();

    void StartCheck();
    void CheckerTerminated(TCheckerThread* Sender);
    void UpdateTrayStatus();

    void LogMessage(const std::string& Text);
    void WriteToLogFile(const std::string& Line);
    std::string GetLogFileName() const;

    // Runs one handler in the guard: an escaping exception goes to the error box, never into the
    // event loop. Afterwards the action update is queued.
    void Guard(const std::function<void()>& Handler);
    // Queues ActionManager1Update once; it runs after the current handler has returned.
    void RequestActionUpdate();

    // The clock of the log (tests set it).
    TClock Now;
    static std::string FormatDateTime(std::chrono::system_clock::time_point Time);

    // The settings store, or nullptr before FormCreate created it and after FormClose.
    TServerRegistry* Registry() const noexcept { return FRegistry.get(); }
    // Shared with the running checks; outlives the window until they have ended.
    const std::shared_ptr<TCheckerContext>& CheckerContext() const noexcept { return FContext; }
    bool Closed() const noexcept { return FClosed; }

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    void CreateActions();
    void CreateBars();
    static QIcon LoadTrayIcon(const char* ResourceName);

    std::shared_ptr<TServerRegistry> FRegistry;
    std::shared_ptr<TCheckerContext> FContext;
    std::unique_ptr<TInstanceEndpoint> FEndpoint;
    std::uint32_t FPublished = 0;
    bool FUpdatePending = false;
    bool FClosed = false;
    // The time stamp of the line being written, so its file is named by the same moment.
    std::optional<std::chrono::system_clock::time_point> FLineTime;
};

// The main window of the run.
extern TForm1* Form1;
