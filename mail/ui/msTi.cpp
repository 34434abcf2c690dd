#include "msTi.h"

#include "msSni.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindowStateChangeEvent>

namespace ms {

namespace {
// The watch wakes the process this often; cheap, and quick enough for a tray that restarts.
constexpr int WatchInterval = 3000;

// Hands out the given pixels and reports the theme name beside them.
class NamedIconEngine : public QIconEngine {
public:
    NamedIconEngine(const QIcon& Pixels, const QString& Name) : FPixels(Pixels), FName(Name) {}
    void paint(QPainter* Painter, const QRect& Rect, QIcon::Mode Mode,
               QIcon::State State) override {
        FPixels.paint(Painter, Rect, Qt::AlignCenter, Mode, State);
    }
    QPixmap pixmap(const QSize& Size, QIcon::Mode Mode, QIcon::State State) override {
        return FPixels.pixmap(Size, Mode, State);
    }
    QSize actualSize(const QSize& Size, QIcon::Mode Mode, QIcon::State State) override {
        return FPixels.actualSize(Size, Mode, State);
    }
    QList<QSize> availableSizes(QIcon::Mode Mode, QIcon::State State) override {
        return FPixels.availableSizes(Mode, State);
    }
    QString iconName() override { return FName; }
    bool isNull() override { return FPixels.isNull(); }
    QString key() const override { return QStringLiteral("NamedIconEngine"); }
    QIconEngine* clone() const override { return new NamedIconEngine(FPixels, FName); }

private:
    QIcon FPixels;
    QString FName;
};

} // namespace

QIcon TmsTrayIcon::NamedIcon(const QIcon& Pixels, const QString& ThemeName) {
    if (Pixels.isNull() || ThemeName.isEmpty() || !QIcon::hasThemeIcon(ThemeName))
        return Pixels;
    return QIcon(new NamedIconEngine(Pixels, ThemeName));
}

TmsTrayIcon::TmsTrayIcon(QObject* AOwner) : QObject(AOwner) {
    FSni = new TmsStatusNotifierItem(this);
    FSni->OnActivate = [this] { Activate(); };
    FSni->OnSecondaryActivate = [this] { SecondaryActivate(); };
    FSni->OnContextMenu = [this](QPoint At) {
        if (FPopUpMenu)
            FPopUpMenu->popup(At);
    };
    FSni->OnRegisteredChanged = [this](bool Registered) { ItemRegistered(Registered); };
    // Qt settles on its kind of tray when its first tray icon is made: only without a watcher
    // does it take XEmbed, which is all it is wanted for here.
    if (!FSni->WatcherPresent())
        MakeQtTray();
    FWatch = new QTimer(this);
    FWatch->setInterval(WatchInterval);
    QObject::connect(FWatch, &QTimer::timeout, this, [this] { CheckTray(); });
}

TmsTrayIcon::~TmsTrayIcon() {
    if (FTray != nullptr)
        FTray->hide();
    UnhookOwner();
}

void TmsTrayIcon::MakeQtTray() {
    if (FTray != nullptr)
        return;
    FTray = new QSystemTrayIcon(this);
    QObject::connect(FTray, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason Reason) {
                         if (Reason == QSystemTrayIcon::DoubleClick)
                             LeftDoubleClick();
                         // Context: the tray shows the menu set with setContextMenu itself.
                     });
    FTray->setIcon(FIcon);
    FTray->setToolTip(ShownTip());
    FTray->setContextMenu(FPopUpMenu.data());
}

void TmsTrayIcon::ShowQtTray() {
    // Made only while no watcher was there, Qt's tray is XEmbed's; shown beside a watcher that
    // has no host to show the item.
    if (FTray == nullptr || !FLoaded || FSni->Registered())
        return;
    // Wayland has no XEmbed; there only the D-Bus item can show.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return;
    FTray->show();
}

void TmsTrayIcon::ItemRegistered(bool Registered) {
    if (Registered) {
        if (FTray != nullptr)
            FTray->hide();
    } else {
        // No watcher, or one without a host: an XEmbed tray may still be there.
        if (!FSni->WatcherPresent())
            MakeQtTray();
        ShowQtTray();
    }
    FTrayWasThere = TrayAvailable();
    if (FTrayWasThere)
        FNoTraySince = -1;
    else if (FNoTraySince < 0)
        FNoTraySince = QDateTime::currentMSecsSinceEpoch();
}

void TmsTrayIcon::SetIcon(const QIcon& Value) {
    FIcon = Value;
    UpdateIcon();
}

void TmsTrayIcon::UpdateIcon() {
    if (FTray != nullptr)
        FTray->setIcon(FIcon);
    FSni->SetIcon(FIcon);
}

QString TmsTrayIcon::ShownTip() const {
    // The tray draws a bare CR as a blank; the line break it means is an LF there.
    QString shown = QString::fromLocal8Bit(FTip);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

void TmsTrayIcon::SetTip(const std::string& Value) {
    FTip = Value.substr(0, MaxTipLength);
    const QString shown = ShownTip();
    if (FTray != nullptr)
        FTray->setToolTip(shown);
    FSni->SetToolTip(shown);
}

void TmsTrayIcon::SetPopUpMenu(QMenu* Value) {
    FPopUpMenu = Value;
    if (FTray != nullptr)
        FTray->setContextMenu(Value);
    FSni->SetMenu(Value);
}

void TmsTrayIcon::SetNoClose(bool Value) {
    if (Value)
        HookOwner();
    else
        UnhookOwner();
    FNoClose = Value;
}

void TmsTrayIcon::Loaded() {
    if (FNoClose)
        SetNoClose(true);
    UpdateIcon();
    FLoaded = true;
    FSni->Start();
    FTrayWasThere = TrayAvailable();
    FNoTraySince = FTrayWasThere ? -1 : QDateTime::currentMSecsSinceEpoch();
    // Shown even without a tray: the icon docks as soon as one appears.
    ShowQtTray();
    FWatch->start();
}

QWidget* TmsTrayIcon::GetOwnerHandle() const {
    return qobject_cast<QWidget*>(parent());
}

void TmsTrayIcon::RightButtonDown() {
    if (FPopUpMenu)
        FPopUpMenu->popup(QCursor::pos());
}

void TmsTrayIcon::LeftDoubleClick() {
    if (!FPopUpMenu)
        return;
    QAction* def = FPopUpMenu->defaultAction();
    if (def == nullptr)
        return;
    for (QAction* a : FPopUpMenu->actions()) {
        if (a == def) {
            if (a->isEnabled())
                a->trigger();
            return;
        }
    }
}

void TmsTrayIcon::Activate() {
    LeftDoubleClick();
}

void TmsTrayIcon::SecondaryActivate() {
    emit MiddleClick();
}

bool TmsTrayIcon::TrayAvailable() const {
    if (TrayProbe)
        return TrayProbe();
    if (FSni->Registered())
        return true;
    // Wayland has no XEmbed tray to ask about.
    if (FTray == nullptr || QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return false;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TmsTrayIcon::CheckTray() {
    const bool there = TrayAvailable();
    if (there) {
        if (!FTrayWasThere && FLoaded && FTray != nullptr && !FSni->Registered()) {
            // A new XEmbed tray: add the icon to it again.
            FTray->hide();
            ShowQtTray();
        }
        FNoTraySince = -1;
    } else {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (FNoTraySince < 0)
            FNoTraySince = now;
        QWidget* owner = GetOwnerHandle();
        if (owner != nullptr && !owner->isVisible() && now - FNoTraySince >= FNoTrayGrace) {
            // Nothing else would let the user reach the program.
            owner->show();
            owner->raise();
        }
    }
    FTrayWasThere = there;
}

void TmsTrayIcon::HookOwner() {
    if (FHooked)
        return;
    if (QWidget* owner = GetOwnerHandle()) {
        owner->installEventFilter(this);
        FHooked = true;
    }
}

void TmsTrayIcon::UnhookOwner() {
    if (!FHooked)
        return;
    if (QWidget* owner = GetOwnerHandle())
        owner->removeEventFilter(this);
    FHooked = false;
}

void TmsTrayIcon::HideOwnerLater() {
    // Hiding inside the state change itself confuses some window managers.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (QWidget* owner = GetOwnerHandle()) {
                owner->setWindowState(owner->windowState() & ~Qt::WindowMinimized);
                owner->hide();
            }
        },
        Qt::QueuedConnection);
}

bool TmsTrayIcon::eventFilter(QObject* Watched, QEvent* Event) {
    if (FHooked && Watched == GetOwnerHandle()) {
        // Without a tray a hidden window could not be reached again: then the close box
        // minimises and minimising stays minimising.
        if (Event->type() == QEvent::Close && Event->spontaneous()) {
            Event->ignore();
            auto* w = static_cast<QWidget*>(Watched);
            if (TrayAvailable())
                w->hide();
            else
                w->showMinimized();
            return true;
        }
        if (Event->type() == QEvent::WindowStateChange && TrayAvailable()) {
            auto* w = static_cast<QWidget*>(Watched);
            if (w->windowState() & Qt::WindowMinimized)
                HideOwnerLater();
        }
    }
    return QObject::eventFilter(Watched, Event);
}

} // namespace ms
