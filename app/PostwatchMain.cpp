/*
 * Drives a mailbox checker that sits in the tray. FormCreate publishes the running instance, loads
 * the icons and joins the settings store to the check context; from then on a one-second timer
 * counts SecondsLeft down, StartCheck stops it and launches a check, and CheckerTerminated takes
 * the result, refills the count and starts the timer again. Timer ticks and actions run through
 * Guard, which shows what they throw and queues a refresh of the enabled actions. FormClose takes
 * down what FormCreate built, and handlers that need the settings return early once FRegistry is
 * empty.
 */
#include "PostwatchMain.h"

#include "CheckerThrd.h"
#include "ErrorBox.h"
#include "OptionsDialog.h"
#include "ServerCheckRegistry.h"
#include "SingleInstance.h"
#include "core/msexcept.h"
#include "sys/msabout.h"
#include "sys/mssharedmem.h"
#include "sys/msvinfo.h"
#include "ui/msTi.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStandardPaths>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Set by FormCreate, not by the constructor, so it stays null while a form is only constructed.
TForm1* Form1 = nullptr;

// The pictures are in a static library: their registration must be pulled in by hand.
static void InitResources() {
    // The macro declares a function of the global namespace, so this helper must stay outside the
    // unnamed namespace below.
    Q_INIT_RESOURCE(postwatch);
}

namespace {

// The bars' highlight and empty-area colour: red 226, green 225, blue 219.
constexpr const char* BarStyle = "QMenuBar { background: #E2E1DB; }"
                                 "QMenuBar::item { background: transparent; }"
                                 "QMenuBar::item:selected { background: #E2E1DB; }"
                                 "QToolBar { background: #E2E1DB; border: none; }";

// Saturates instead of wrapping. Callers multiply minutes by 60 in 64 bits first: 40,000,000
// minutes make 2,400,000,000 seconds, which comes back as 2,147,483,647 and not as a negative
// count.
std::int32_t Clamp32(std::int64_t Value) {
    if (Value > INT32_MAX)
        return INT32_MAX;
    if (Value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(Value);
}

[[noreturn]] void RaiseInOut(int Error) {
    throw ms::EInOutError(std::strerror(Error));
}

// Creates every missing folder of Path (ending in a slash), the new ones private to the user.
void MakeFolders(const std::string& Path) {
    // Starting at 1 skips the leading slash, which would give an empty name. For "/a/b/" the calls
    // are "/a", "/a/b" and, at the end of the string, "/a/b/", which then already exists.
    for (std::size_t i = 1; i <= Path.size(); ++i) {
        if (i == Path.size() || Path[i] == '/') {
            const std::string part = Path.substr(0, i);
            // An existing folder is the normal case on later starts, so EEXIST is no error.
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                RaiseInOut(errno);
        }
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the finished path is
    // looked at once more. stat follows links: a symbolic link to a folder passes.
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0)
        RaiseInOut(errno);
    if (!S_ISDIR(st.st_mode))
        RaiseInOut(ENOTDIR);
}

// "start" gives ":/icons/start-16.png" and ":/icons/start-32.png". Nothing here tests that the
// files exist, unlike LoadTrayIcon, which throws.
QIcon ActionImage(const char* Name) {
    QIcon icon;
    for (int size : {16, 32})
        icon.addFile(QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(Name)).arg(size),
                     QSize(size, size));
    return icon;
}

} // namespace

// Builds the widgets only. The settings store, the check context and the log folder come with
// FormCreate, and the timer is set up here but not started.
TForm1::TForm1(QWidget* Parent) : QMainWindow(Parent) {
    InitResources();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Kestrava Postwatch"));
    QFont windowFont(QStringLiteral("MS Sans Serif"), 8);
    windowFont.setStyleHint(QFont::SansSerif);
    setFont(windowFont);
    resize(696, 480);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The available area leaves out desktop panels. An area of 1920 by 1040 at the origin has
        // its centre at (959, 519); less half the window, (348, 240), the window goes to (611,
        // 279).
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }

    Now = [] { return std::chrono::system_clock::now(); };

    // The order matters: CreateBars puts the action pointers into the menus, and the tray icon
    // below needs PopupMenu1 from CreateBars.
    CreateActions();
    CreateBars();

    // The form is the parent of this and the other widgets, so Qt deletes them after the
    // destructor's body; FormClose can still use Timer when called from there.
    LogEdit = new QPlainTextEdit(this);
    LogEdit->setObjectName(QStringLiteral("LogEdit"));
    LogEdit->setReadOnly(true);
    LogEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    LogEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lucida Console where it exists, else the desktop's monospace family.
    QFont logFont = QFontDatabase::hasFamily(QStringLiteral("Lucida Console"))
                        ? QFont(QStringLiteral("Lucida Console"))
                        : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    logFont.setStyleHint(QFont::TypeWriter);
    logFont.setPixelSize(12);
    LogEdit->setFont(logFont);
    setCentralWidget(LogEdit);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    setStatusBar(StatusBar1);

    Timer = new QTimer(this);
    Timer->setObjectName(QStringLiteral("Timer"));
    // One tick is one second, the unit of SecondsLeft; another interval would change the time
    // between checks.
    Timer->setInterval(1000);
    connect(Timer, &QTimer::timeout, this, [this] { Guard([this] { TimerTimer(Timer); }); });

    msTrayIcon1 = new ms::TmsTrayIcon(this);
    msTrayIcon1->setObjectName(QStringLiteral("msTrayIcon1"));
    msTrayIcon1->SetTip("Kestrava Serverwatch");
    msTrayIcon1->SetPopUpMenu(PopupMenu1);
}

// FormClose does its work only once, so calling it here covers a form that was never closed and
// costs nothing for one that was.
TForm1::~TForm1() {
    FormClose(this);
    if (FContext) {
        // Both callbacks capture this form. FormClose closes the context but keeps it, so they are
        // dropped here, before the form's memory goes.
        FContext->OnLog = nullptr;
        FContext->OnTerminated = nullptr;
        FContext->Shutdown(std::chrono::milliseconds(0));
    }
    // A second form may have put itself here in its own FormCreate; its pointer must stay.
    if (Form1 == this)
        Form1 = nullptr;
}

// Works from a table: each row names the member that receives the action and the method that runs
// it. The Enabled column only holds until the first ActionManager1Update; with the timer idle and
// no check running, that turns Start on and Stop and Check Now off.
void TForm1::CreateActions() {
    struct Spec {
        QAction** Target;
        const char* Name;
        const char* Caption;
        const char* Hint;
        const char* Image; // nullptr: no image
        bool Enabled;
        void (TForm1::*Handler)(QObject*);
    };
    const Spec specs[] = {
        {&StartAction, "StartAction", "&Start", "Start", "start", false,
         &TForm1::StartActionExecute},
        {&StopAction, "StopAction", "S&top", "Stop", "stop", true, &TForm1::StopActionExecute},
        {&ExitAction, "ExitAction", "E&xit", "Exit", "exit", true, &TForm1::ExitActionExecute},
        {&OptionsAction, "OptionsAction", "&Options", "Options", "options", true,
         &TForm1::OptionsActionExecute},
        {&CheckNowAction, "CheckNowAction", "Check &Now", "Check Now", "checknow", true,
         &TForm1::CheckNowActionExecute},
        {&AboutAction, "AboutAction", "&About", "About", nullptr, true,
         &TForm1::AboutActionExecute},
        {&ShowAction, "ShowAction", "&Show", "Show", "show", true, &TForm1::ShowActionExecute},
    };
    for (const Spec& s : specs) {
        auto* action = new QAction(QString::fromLatin1(s.Caption), this);
        action->setObjectName(QString::fromLatin1(s.Name));
        action->setToolTip(QString::fromLatin1(s.Hint));
        if (s.Image != nullptr)
            action->setIcon(ActionImage(s.Image));
        action->setEnabled(s.Enabled);
        // The table is gone when the action fires, so the handler is copied into the lambda. The
        // inner lambda may capture by reference because Guard calls it before returning.
        const auto handler = s.Handler;
        connect(action, &QAction::triggered, this,
                [this, action, handler] { Guard([&] { (this->*handler)(action); }); });
        *s.Target = action;
    }
}

// The menu bar, the tool bar and the tray menu share the same QAction objects, so enabling or
// disabling an action once shows in all places that hold it. CreateActions must have run.
void TForm1::CreateBars() {
    ActionMainMenuBar1 = new QMenuBar(this);
    ActionMainMenuBar1->setObjectName(QStringLiteral("ActionMainMenuBar1"));
    QFont barFont(QStringLiteral("Tahoma"), 8);
    barFont.setStyleHint(QFont::SansSerif);
    ActionMainMenuBar1->setFont(barFont);
    FileMenu = ActionMainMenuBar1->addMenu(QStringLiteral("&File"));
    FileMenu->addAction(StartAction);
    FileMenu->addAction(StopAction);
    FileMenu->addSeparator();
    FileMenu->addAction(ExitAction);
    ToolsMenu = ActionMainMenuBar1->addMenu(QStringLiteral("&Tools"));
    ToolsMenu->addAction(OptionsAction);
    ToolsMenu->addAction(CheckNowAction);
    HelpMenu = ActionMainMenuBar1->addMenu(QStringLiteral("&Help"));
    HelpMenu->addAction(AboutAction);
    setMenuBar(ActionMainMenuBar1);

    ActionToolBar1 = new QToolBar(this);
    ActionToolBar1->setObjectName(QStringLiteral("ActionToolBar1"));
    ActionToolBar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ActionToolBar1->setMovable(false);
    ActionToolBar1->setIconSize(QSize(16, 16));
    ActionToolBar1->addAction(StartAction);
    ActionToolBar1->addAction(StopAction);
    ActionToolBar1->addSeparator();
    ActionToolBar1->addAction(OptionsAction);
    ActionToolBar1->addAction(CheckNowAction);
    addToolBar(Qt::TopToolBarArea, ActionToolBar1);

    ActionMainMenuBar1->setStyleSheet(QString::fromLatin1(BarStyle));
    ActionToolBar1->setStyleSheet(QString::fromLatin1(BarStyle));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu1->addAction(ShowAction);
    PopupMenu1->addSeparator();
    PopupMenu1->addAction(StartAction);
    PopupMenu1->addAction(StopAction);
    PopupMenu1->addSeparator();
    PopupMenu1->addAction(OptionsAction);
    PopupMenu1->addAction(CheckNowAction);
    PopupMenu1->addSeparator();
    PopupMenu1->addAction(ExitAction);
    // The default item: drawn bold, run by a double click on the tray icon.
    PopupMenu1->setDefaultAction(ShowAction);
}

// All five sizes must be present. QIcon::addFile reports no missing file, so each is looked up
// first, and an absent one ends FormCreate with an exception before the settings store is made.
QIcon TForm1::LoadTrayIcon(const char* ResourceName) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        const QString file =
            QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(ResourceName)).arg(size);
        if (!QFile::exists(file))
            throw ms::Exception(std::string("Icon resource not found: ") + ResourceName);
        icon.addFile(file, QSize(size, size));
    }
    return icon;
}

// Exceptions must not pass through Qt's event loop, so they end here in an error box. The refresh
// is asked for after failures too, since a handler may have changed Timer or Checking before it
// threw.
void TForm1::Guard(const std::function<void()>& Handler) {
    try {
        Handler();
    } catch (...) {
        ErrorBox::ShowException(std::current_exception());
    }
    RequestActionUpdate();
}

// Gathers requests: however many handlers ask before the event loop gets to run, a single update
// is queued. With this form as the context object, Qt drops the call if the form is destroyed
// first.
void TForm1::RequestActionUpdate() {
    if (FUpdatePending)
        return;
    FUpdatePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the update runs, so a request made during it queues another one
            // instead of being lost.
            FUpdatePending = false;
            bool handled = false;
            try {
                ActionManager1Update(nullptr, handled);
            } catch (...) {
                ErrorBox::ShowException(std::current_exception());
            }
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Start-up and shut-down

void TForm1::FormCreate(QObject* Sender) {
    Form1 = this;
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    // Comes before the slower steps, so that a second start can find this process early.
    SingleInstance::Publish(self, SharedMemory, FEndpoint);
    if (FEndpoint) {
        FEndpoint->OnShow = [this] { Guard([this] { WMShowInstance(); }); };
        // No Guard is needed around these two: the triggered action brings its own, and
        // QuitRequested puts one inside its queued call.
        FEndpoint->OnCheckNow = [this] { CheckNowRequested(); };
        FEndpoint->OnQuit = [this] { QuitRequested(); };
        FPublished = self;
    }

    VersionInfo = std::make_unique<ms::TmsVersionInfo>();
    // The path of the executable is only known once an application object exists; without one,
    // VersionInfo stays as constructed.
    if (QCoreApplication::instance() != nullptr)
        VersionInfo->ReadFromFile(
            QCoreApplication::applicationFilePath().toLocal8Bit().toStdString());
    setWindowTitle(QString::fromLocal8Bit(VersionInfo->ProductName().c_str()));

    IdleIcon = LoadTrayIcon("mainicon");
    MailIcon = LoadTrayIcon("hoticon");
    CheckIcon = LoadTrayIcon("checkicon");
    setWindowIcon(IdleIcon);
    msTrayIcon1->SetIcon(IdleIcon);
    msTrayIcon1->Loaded();

    AppFolder = QCoreApplication::instance() != nullptr
                    ? QCoreApplication::applicationDirPath().toStdString() + "/"
                    : std::string("./");
    // The executable's folder is usually not writable: the logs go to the user's data folder.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        throw ms::EInOutError("No data folder for the log files");
    // The closing slash is required: MakeFolders expects it and GetLogFileName appends the bare
    // file name. With the usual Linux default this is ~/.local/share/Kestrava/Postwatch/logs/.
    LogFolder = data.toLocal8Bit().toStdString() + "/Kestrava/Postwatch/logs/";
    MakeFolders(LogFolder);

    auto registry = std::make_shared<TServerRegistry>();
    FContext = std::make_shared<TCheckerContext>(registry);
    // Set before the auto-start at the end, so the first check already finds both callbacks in
    // place.
    FContext->OnLog = [this](const std::string& Text) { LogMessage(Text); };
    FContext->OnTerminated = [this](TCheckerThread* Worker) {
        Guard([this, Worker] { CheckerTerminated(Worker); });
    };
    FRegistry = registry;
    ServerRegistry = registry;
    // Where passwords are kept is logged like a check's steps: from the store's own thread through
    // the checks' hand-over, which returns at once once the window has closed.
    FRegistry->Passwords().SetLog([this, context = FContext.get()](const std::string& Text) {
        // Widgets may only be touched on their own thread. A line from that thread is logged
        // directly; one from elsewhere goes through the context, whose raw pointer holds because
        // FormClose clears this callback and FContext is not released before the destructor.
        if (QThread::currentThread() == thread()) {
            Guard([&] { LogMessage(Text); });
            return;
        }
        try {
            context->ReportStatus(Text);
        } catch (...) {
            // The program is ending, or the log file cannot be written: the view has the line.
        }
    });
    // Never waits: the move runs on the store's thread.
    FRegistry->Passwords().MoveToKeyring(FRegistry->MailboxId());

    SecondsLeft = Clamp32(static_cast<std::int64_t>(FRegistry->TickCount()) * 60);
    Checking = false;
    // Asked for outright, because without auto-start no handler need have gone through Guard yet.
    RequestActionUpdate();
    // With its own Guard, a first check that cannot start shows an error box but does not break
    // off the start-up.
    if (FRegistry->AutoStart())
        Guard([this, Sender] { StartActionExecute(Sender); });
}

// Reached from closeEvent and from the destructor. Each member is tested before use, so it also
// works after a FormCreate that threw halfway.
void TForm1::FormClose(QObject*) {
    if (FClosed)
        return;
    // Set before anything else, so that a further close from within OnClosed returns at once.
    FClosed = true;
    Timer->stop();
    // Running checks stop reaching the window; they keep their own reference to the store.
    if (FContext)
        FContext->Close();
    // Running checks can keep the store alive longer than the form, and its log callback captures
    // the form, so it is removed while the store can still be reached.
    if (FRegistry)
        FRegistry->Passwords().SetLog(nullptr);
    // The global is left alone if it has come to hold another store.
    if (ServerRegistry == FRegistry)
        ServerRegistry.reset();
    FRegistry.reset();
    CheckIcon = QIcon();
    MailIcon = QIcon();
    IdleIcon = QIcon();
    if (SharedMemory) {
        // The block is cleared and unlinked only while it still holds this process's id. If
        // another instance has written its own, only our handle is released.
        if (SharedMemory->ReadValue() == FPublished) {
            SharedMemory->WriteValue(0);
            SharedMemory->Unlink();
        }
        SharedMemory.reset();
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
    // Accepted even when FormClose threw and Guard showed the error, so a failure there cannot
    // keep the window open.
    Event->accept();
}

// ---------------------------------------------------------------------------------------------
// Actions

void TForm1::ExitActionExecute(QObject*) {
    // Qt sends the close event to a hidden window too, so Exit in the tray menu also leads to
    // closeEvent.
    close();
}

void TForm1::ShowActionExecute(QObject*) {
    // show() alone would leave a minimized window minimized.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

int TForm1::WMShowInstance() {
    ShowActionExecute(this);
    return 0;
}

void TForm1::CheckNowRequested() {
    // Exactly what the menu item does, including doing nothing while it is disabled.
    CheckNowAction->trigger();
}

void TForm1::QuitRequested() {
    // Queued: the request's endpoint goes away with the window and is still in use here.
    QMetaObject::invokeMethod(
        this, [this] { Guard([this] { ExitActionExecute(this); }); }, Qt::QueuedConnection);
}

// The order carries weight. LogMessage throws if the log file cannot be written, and the service
// then does not start. The timer runs before StartCheck so that a failed launch finds it active
// and turns it back on.
void TForm1::StartActionExecute(QObject*) {
    if (!FRegistry)
        return;
    LogMessage("Service started");
    Timer->start();
    StartCheck();
}

void TForm1::StopActionExecute(QObject*) {
    if (!FRegistry)
        return;
    LogMessage("Service stopped");
    // SecondsLeft may stay as it is: the next Start checks at once, and CheckerTerminated sets the
    // count anew.
    Timer->stop();
}

// Refuses by throwing; the Guard around the action shows the text to the user.
void TForm1::CheckNowActionExecute(QObject*) {
    if (!FRegistry)
        return;
    if (FRegistry->Server().empty())
        throw ms::Exception("Server is not specified");
    if (FRegistry->UserName().empty())
        throw ms::Exception("User name is not specified");
    // The keyring is not waited for here; the check itself finds out.
    if (!FRegistry->MayHavePassword())
        throw ms::Exception("Password is not specified");
    StartCheck();
}

void TForm1::OptionsActionExecute(QObject*) {
    if (!FRegistry)
        return;
    RunOptionsDialog(this, *FRegistry);
}

void TForm1::AboutActionExecute(QObject*) {
    // Used while VersionInfo is still null, that is, before FormCreate has made it.
    static const ms::TmsVersionInfo NoVersion;
    ms::RunAboutDialog(this, VersionInfo ? *VersionInfo : NoVersion, ErrorBox::ShowException);
}

// Checking is tested first because the timer also stands still during a check; by the timer alone,
// a running check would look like a stopped service and Start would be enabled.
void TForm1::ActionManager1Update(QAction*, bool& Handled) {
    if (Checking) {
        StartAction->setEnabled(false);
        StopAction->setEnabled(false);
    } else if (Timer->isActive()) {
        StartAction->setEnabled(false);
        StopAction->setEnabled(true);
        CheckNowAction->setEnabled(true);
    } else {
        StartAction->setEnabled(true);
        StopAction->setEnabled(false);
        CheckNowAction->setEnabled(false);
    }
    Handled = false;
}

// ---------------------------------------------------------------------------------------------
// Check cycle

void TForm1::TimerTimer(QObject*) {
    if (!FRegistry)
        return;
    // The count can go below zero while launches keep failing; stopping at the minimum avoids
    // signed overflow.
    if (SecondsLeft > INT32_MIN)
        --SecondsLeft;
    // The tip shows minutes only, so it is rebuilt once every 60 ticks.
    if (SecondsLeft % 60 == 0)
        UpdateTrayStatus();
    // Not a test for zero alone: after a failed launch the timer runs on and the count turns
    // negative, so the next tick tries again.
    if (SecondsLeft <= 0)
        StartCheck();
}

// The countdown rests while a check runs; CheckerTerminated starts it again.
void TForm1::StartCheck() {
    if (!FContext || FClosed)
        return;
    // Read before the stop, since the catch below must know whether to turn the timer back on.
    const bool wasRunning = Timer->isActive();
    Timer->stop();
    Checking = true;
    msTrayIcon1->SetIcon(CheckIcon);
    msTrayIcon1->SetTip("Checking...");
    try {
        FContext->Launch();
    } catch (...) {
        // No check runs: the service goes back to where it was, so the next tick or action can
        // try again, and the error box tells why.
        Checking = false;
        if (wasRunning)
            Timer->start();
        UpdateTrayStatus();
        throw;
    }
}

void TForm1::CheckerTerminated(TCheckerThread* Sender) {
    if (!FRegistry)
        return;
    // The service always returns to waiting, whatever fails below; a store error is shown once
    // the state is sound again.
    std::exception_ptr error;
    try {
        SecondsLeft = Clamp32(static_cast<std::int64_t>(FRegistry->TickCount()) * 60);
    } catch (...) {
        // The interval could not be read, so the next check comes after ten minutes.
        SecondsLeft = 10 * 60;
        error = std::current_exception();
    }
    Timer->start();
    Checking = false;
    // Must be stored before UpdateTrayStatus, which chooses the text and the icon by it.
    LastResult = Sender->CheckResult();
    try {
        LogMessage("Checking terminated");
    } catch (...) {
        // The log file cannot be written: the line is in the view, and the next Start or Stop
        // reports the file.
    }
    try {
        UpdateTrayStatus();
    } catch (...) {
        // Only one error can be passed on, and the earlier one wins.
        if (!error)
            error = std::current_exception();
    }
    if (error)
        std::rethrow_exception(error);
}

// Builds the tip from LastResult and SecondsLeft. With 3 messages and 600 seconds left it reads "3
// messages", a carriage return and "Next check: 9 minutes".
void TForm1::UpdateTrayStatus() {
    if (!FRegistry)
        return;
    std::string tip;
    const QIcon* picture = &IdleIcon;
    if (LastResult == -1) {
        tip = "Error... See log";
    } else if (LastResult == 0) {
        tip = "No messages";
    } else if (LastResult == 1) {
        tip = "1 message";
        picture = &MailIcon;
    } else {
        tip = std::to_string(LastResult) + " messages";
        picture = &MailIcon;
    }
    if (FRegistry->ShowNextCheck()) {
        // The text has to hold until the next refresh a minute later, so it names the whole
        // minutes that remain throughout. Set at 120 seconds it stands until 61, hence "1 minute";
        // set at 60 it reads "less than a minute".
        const std::int32_t n = SecondsLeft / 60;
        tip += '\r';
        if (n == 1)
            tip += "Next check: less than a minute";
        else if (n == 2)
            tip += "Next check: 1 minute";
        else
            tip += "Next check: " + std::to_string(static_cast<std::int64_t>(n) - 1) + " minutes";
    }
    msTrayIcon1->SetTip(tip);
    msTrayIcon1->SetIcon(*picture);
}

// ---------------------------------------------------------------------------------------------
// Activity log

std::string TForm1::FormatDateTime(std::chrono::system_clock::time_point Time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(Time);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[128];
    // The user's short date and long time.
    const std::size_t n = std::strftime(text, sizeof text, "%x %X", &local);
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the length
    // decides: the result is then empty.
    return std::string(text, n);
}

// The view gets the line before the file does. Callers that swallow a write error rely on this, as
// the line can still be read there.
void TForm1::LogMessage(const std::string& Text) {
    // One reading of the clock: a line stamped just before midnight stays in that day's file.
    const auto time = Now();
    const std::string line = FormatDateTime(time) + " - " + Text;
    LogEdit->appendPlainText(QString::fromLocal8Bit(line));
    if (FRegistry && FRegistry->LogToFile()) {
        // Hands the stamp to GetLogFileName by way of WriteToLogFile. It is reset on both ways
        // out, or later calls for the name would keep giving this line's day.
        FLineTime = time;
        try {
            WriteToLogFile(line);
        } catch (...) {
            FLineTime.reset();
            throw;
        }
        FLineTime.reset();
    }
}

// One file per local day: 5 March 2024 gives "20240305.txt". Outside a write FLineTime is empty
// and the current time counts.
std::string TForm1::GetLogFileName() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(FLineTime.value_or(Now()));
    std::tm local{};
    ::localtime_r(&t, &local);
    char day[16];
    const std::size_t n = std::strftime(day, sizeof day, "%Y%m%d", &local);
    return LogFolder + std::string(day, n) + ".txt";
}

void TForm1::WriteToLogFile(const std::string& Line) {
    // In the open below, O_APPEND puts each write at the end of the file as it is then, O_NOFOLLOW
    // fails if the name is a symbolic link, and mode 0600 matters only when the file is created.
    const std::string name = GetLogFileName();
    // Opened and closed for every line; no handle stays open between lines.
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        RaiseInOut(errno);
    const std::string data = Line + "\r\n";
    std::size_t written = 0;
    int error = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // interrupted call is repeated; other errors leave the loop but still reach the close.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // close can report a late write error. It counts only if no earlier one was saved.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // Thrown only after the close, so a failed write leaves no descriptor open.
    if (error != 0)
        RaiseInOut(error);
}
