#include "ui/PostwatchMain.h"

#include "core/msexcept.h"
#include "core/msstrutils.h"
#include "desktop/DesktopFont.h"
#include "desktop/MailReader.h"
#include "desktop/NewMailNotifier.h"
#include "desktop/SingleInstance.h"
#include "service/ActivityLog.h"
#include "service/NewMail.h"
#include "store/ServerCheckRegistry.h"
#include "sys/msabout.h"
#include "sys/mssharedmem.h"
#include "sys/msvinfo.h"
#include "ui/ErrorBox.h"
#include "ui/OptionsDialog.h"
#include "ui/TrayPicture.h"
#include "ui/msSni.h"
#include "ui/msTi.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>

#include <cmath>

TForm1* Form1 = nullptr;

// The pictures are in a static library: their registration must be pulled in by hand.
static void InitResources() {
    Q_INIT_RESOURCE(postwatch);
}

namespace {

// The bars' empty-area colour: red 226, green 225, blue 219 where the desktop's colours are light.
// A dark palette keeps its own window colour, so the menu titles stay readable; the title under
// the mouse or the keyboard takes the palette's highlight either way.
QString BarStyle(const QPalette& Palette) {
    const bool dark = Palette.color(QPalette::Window).lightness() < 128;
    const QString bar = dark ? QStringLiteral("palette(window)") : QStringLiteral("#E2E1DB");
    return QStringLiteral("QMenuBar { background: %1; }"
                          "QMenuBar::item { background: transparent; }"
                          "QMenuBar::item:selected { background: palette(highlight); "
                          "color: palette(highlighted-text); }"
                          "QToolBar { background: %1; border: none; }")
        .arg(bar);
}

QIcon ActionImage(const char* Name) {
    QIcon icon;
    for (int size : {16, 32})
        icon.addFile(QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(Name)).arg(size),
                     QSize(size, size));
    return icon;
}

} // namespace

TForm1::TForm1(QWidget* Parent) : QMainWindow(Parent) {
    InitResources();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Kestrava Postwatch"));
    QFont windowFont(QStringLiteral("MS Sans Serif"), 8);
    windowFont.setStyleHint(QFont::SansSerif);
    setFont(windowFont);
    resize(696, 480);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }

    CreateActions();
    CreateBars();

    LogEdit = new QPlainTextEdit(this);
    LogEdit->setObjectName(QStringLiteral("LogEdit"));
    LogEdit->setReadOnly(true);
    // A line longer than the window wraps rather than being cut off.
    LogEdit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    LogEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ApplyLogFont();
    setCentralWidget(LogEdit);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    setStatusBar(StatusBar1);

    msTrayIcon1 = new ms::TmsTrayIcon(this);
    msTrayIcon1->setObjectName(QStringLiteral("msTrayIcon1"));
    msTrayIcon1->SetTip("Kestrava Postwatch");
    msTrayIcon1->SetPopUpMenu(PopupMenu1);
    // A middle click on the tray item checks at once.
    connect(msTrayIcon1, &ms::TmsTrayIcon::MiddleClick, CheckNowAction, &QAction::trigger);
}

TForm1::~TForm1() {
    FormClose(this);
    // The service goes before the log it writes to.
    delete FService;
    FService = nullptr;
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::CreateActions() {
    struct Spec {
        QAction** Target;
        const char* Name;
        const char* Caption;
        const char* Hint;
        const char* Image; // nullptr: no image
        bool Enabled;
        void (TForm1::*Handler)(QObject*);
        QKeySequence Key = {}; // the usual desktop keys, shown in the menus
    };
    const Spec specs[] = {
        {&StartAction, "StartAction", "&Start", "Start", "start", false,
         &TForm1::StartActionExecute},
        {&StopAction, "StopAction", "S&top", "Stop", "stop", true, &TForm1::StopActionExecute},
        {&ExitAction, "ExitAction", "E&xit", "Exit", "exit", true, &TForm1::ExitActionExecute,
         QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {&OptionsAction, "OptionsAction", "&Options", "Options", "options", true,
         &TForm1::OptionsActionExecute, QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {&CheckNowAction, "CheckNowAction", "Check &Now", "Check Now", "checknow", true,
         &TForm1::CheckNowActionExecute, QKeySequence(Qt::Key_F5)},
        {&AboutAction, "AboutAction", "&About", "About", nullptr, true,
         &TForm1::AboutActionExecute},
        {&ShowAction, "ShowAction", "&Show", "Show", "show", true, &TForm1::ShowActionExecute},
        {&OpenMailReaderAction, "OpenMailReaderAction", "Open &Mail Reader", "Open Mail Reader",
         nullptr, true, &TForm1::OpenMailReaderActionExecute},
    };
    for (const Spec& s : specs) {
        auto* action = new QAction(QString::fromLatin1(s.Caption), this);
        action->setObjectName(QString::fromLatin1(s.Name));
        action->setToolTip(QString::fromLatin1(s.Hint));
        if (s.Image != nullptr)
            action->setIcon(ActionImage(s.Image));
        action->setEnabled(s.Enabled);
        action->setShortcut(s.Key);
        const auto handler = s.Handler;
        connect(action, &QAction::triggered, this,
                [this, action, handler] { Guard([&] { (this->*handler)(action); }); });
        *s.Target = action;
    }
}

void TForm1::ApplyBarStyle() {
    const QString style = BarStyle(palette());
    ActionMainMenuBar1->setStyleSheet(style);
    ActionToolBar1->setStyleSheet(style);
}

void TForm1::changeEvent(QEvent* Event) {
    // The desktop switched between a light and a dark theme.
    if (Event->type() == QEvent::PaletteChange && ActionMainMenuBar1 && ActionToolBar1)
        ApplyBarStyle();
    QMainWindow::changeEvent(Event);
}

bool TForm1::event(QEvent* Event) {
    // The desktop's font changed size.
    if (Event->type() == QEvent::ApplicationFontChange && LogEdit)
        ApplyLogFont();
    return QMainWindow::event(Event);
}

void TForm1::ApplyLogFont() {
    // Lucida Console where it exists, else the desktop's monospace family; 12 px for the design
    // size, larger in step with a larger desktop font.
    QFont logFont = QFontDatabase::hasFamily(QStringLiteral("Lucida Console"))
                        ? QFont(QStringLiteral("Lucida Console"))
                        : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    logFont.setStyleHint(QFont::TypeWriter);
    logFont.setPixelSize(static_cast<int>(std::lround(12 * DesktopFont(screen()).Scale)));
    LogEdit->setFont(logFont);
}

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
    ToolsMenu->addAction(OpenMailReaderAction);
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

    ApplyBarStyle();

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu1->addAction(ShowAction);
    PopupMenu1->addAction(OpenMailReaderAction);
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

QIcon TForm1::LoadTrayIcon(const char* ResourceName) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        const QString file =
            QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(ResourceName)).arg(size);
        if (!QFile::exists(file))
            throw ms::Exception(std::string("Icon resource not found: ") + ResourceName);
        icon.addFile(file, QSize(size, size));
    }
    // The same pictures are installed in the icon theme (data/) under these names.
    static const std::pair<const char*, const char*> Themed[] = {
        {"mainicon", "com.kestrava.Postwatch-idle"},
        {"hoticon", "com.kestrava.Postwatch-mail"},
        {"checkicon", "com.kestrava.Postwatch-checking"},
    };
    for (const auto& [resource, name] : Themed)
        if (std::strcmp(resource, ResourceName) == 0)
            return ms::TmsTrayIcon::NamedIcon(icon, QLatin1String(name));
    return icon;
}

void TForm1::Guard(const std::function<void()>& Handler) {
    ErrorBox::Guard(Handler);
    RequestActionUpdate();
}

void TForm1::RequestActionUpdate() {
    if (FUpdatePending)
        return;
    FUpdatePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            FUpdatePending = false;
            ErrorBox::Guard([this] {
                bool handled = false;
                ActionManager1Update(nullptr, handled);
            });
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Actions

void TForm1::ExitActionExecute(QObject*) {
    close();
}

void TForm1::ShowActionExecute(QObject*) {
    if (FService)
        FService->MailLookedAt();
    if (FNotifier)
        FNotifier->MailLookedAt();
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

void TForm1::LogQuietly(const std::string& Line) {
    if (!FLog)
        return;
    try {
        FLog->LogMessage(Line);
    } catch (...) {
        // The log file cannot be written: the line is in the view, and the next action that
        // logs reports the file.
    }
}

TNewMailNotifier& TForm1::EnsureNotifier() {
    // The bus is reached only once there is something to say.
    if (!FNotifier) {
        // Never a bus of its own started on the way (no autolaunch where none is configured).
        FNotifier = new TNewMailNotifier(ms::TmsStatusNotifierItem::SessionBus(), this);
        FNotifier->OnLog = [this](const std::string& Line) { LogQuietly(Line); };
        FNotifier->OnActivated = [this](const std::string& Key) {
            // Trouble is told in the log; new mail is read in the mail reader.
            if (Key.rfind("trouble:", 0) == 0)
                Guard([this] { ShowActionExecute(this); });
            else
                Guard([this] { OpenMailReader(); });
        };
    }
    return *FNotifier;
}

void TForm1::NotifyTrouble(const std::string& Key, const std::string& Name, const std::string& Text,
                           const std::string& Advice) {
    if (!FRegistry || !FService || !FRegistry->NotifyNewMail())
        return;
    EnsureNotifier().NotifyTrouble(Key, MakeTroubleNotice(Name, Text, Advice));
}

void TForm1::NotifyNewMail(const std::string& Key, const std::string& Name,
                           const TNewMailResult& Result) {
    if (!FRegistry || !FService || !FRegistry->NotifyNewMail())
        return;
    EnsureNotifier();
    FNotifier->PlaySound = FRegistry->PlaySound();
    FNotifier->Notify(Key, Result, Name, FRegistry->ShowSenderAndSubject());
}

void TForm1::OpenMailReaderActionExecute(QObject*) {
    OpenMailReader();
}

void TForm1::OpenMailReader() {
    if (!FRegistry)
        return;
    std::string command = FRegistry->MailReaderCommand();
    if (ms::Trim(command).empty()) {
        const std::optional<std::string> handler = DefaultMailReaderCommand();
        if (!handler) {
            ShowActionExecute(this);
            return;
        }
        command = *handler;
    }
    std::string error;
    if (!StartMailReader(command, error)) {
        LogQuietly(error);
        // A mistyped command is said once where it is seen; the log has every later failure.
        if (FMailReaderFailed.insert(command).second)
            ErrorBox::ShowException(std::make_exception_ptr(ms::Exception(error)));
        return;
    }
    if (FService)
        FService->MailLookedAt();
    if (FNotifier)
        FNotifier->MailLookedAt();
}

void TForm1::StartActionExecute(QObject*) {
    if (FService)
        FService->Start();
}

void TForm1::StopActionExecute(QObject*) {
    if (FService)
        FService->Stop();
}

void TForm1::CheckNowActionExecute(QObject*) {
    if (FService)
        FService->CheckNow();
}

void TForm1::OptionsActionExecute(QObject*) {
    if (!FRegistry)
        return;
    RunOptionsDialog(this, *FRegistry);
}

bool TForm1::NeedsMailbox() const {
    // A store that cannot be read is no first start; its error shows where it is used.
    try {
        return FRegistry && ms::Trim(FRegistry->Server()).empty();
    } catch (...) {
        return false;
    }
}

void TForm1::GuideFirstUse() {
    ShowActionExecute(this);
    Guard([this] {
        if (FLog)
            FLog->LogMessage("No mailbox is set up: open Options (Tools menu) to enter the "
                             "server, user name and password");
    });
    QMetaObject::invokeMethod(
        this, [this] { Guard([this] { OptionsActionExecute(this); }); }, Qt::QueuedConnection);
}

void TForm1::AboutActionExecute(QObject*) {
    static const ms::TmsVersionInfo NoVersion;
    ms::RunAboutDialog(this, FVersionInfo ? *FVersionInfo : NoVersion, ErrorBox::ShowException);
}

void TForm1::ActionManager1Update(QAction*, bool& Handled) {
    // Before the service exists the actions show what a stopped service allows.
    ApplyActions(FService ? FService->Actions() : TCheckService::ActionsFor(false, false));
    Handled = false;
}

void TForm1::ApplyActions(const TCheckService::TActions& Actions) {
    StartAction->setEnabled(Actions.Start);
    StopAction->setEnabled(Actions.Stop);
    if (Actions.CheckNow)
        CheckNowAction->setEnabled(*Actions.CheckNow);
}
