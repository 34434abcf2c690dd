#include "msTi.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindowStateChangeEvent>

namespace ms {

namespace {
// The watch wakes the process this often; cheap, and quick enough for a tray that restarts.
constexpr int WatchInterval = 3000;
} // namespace

TmsTrayIcon::TmsTrayIcon(QObject* AOwner) : QObject(AOwner) {
    FTray = new QSystemTrayIcon(this);
    QObject::connect(FTray, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason Reason) {
                         if (Reason == QSystemTrayIcon::DoubleClick)
                             LeftDoubleClick();
                         // Context: the tray shows the menu set with setContextMenu itself.
                     });
    FWatch = new QTimer(this);
    FWatch->setInterval(WatchInterval);
    QObject::connect(FWatch, &QTimer::timeout, this, [this] { CheckTray(); });
}

TmsTrayIcon::~TmsTrayIcon() {
    if (FTray != nullptr)
        FTray->hide();
    UnhookOwner();
}

void TmsTrayIcon::SetIcon(const QIcon& Value) {
    FIcon = Value;
    UpdateIcon();
}

void TmsTrayIcon::UpdateIcon() {
    FTray->setIcon(FIcon);
}

std::string TmsTrayIcon::CutText(const std::string& Text, std::size_t Limit) {
    if (Text.size() <= Limit)
        return Text;
    std::size_t end = Limit;
    // Back to the start of the character the cut falls in; a stray continuation byte that
    // starts no character at all is cut as a byte.
    std::size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(Text[start]) & 0xC0) == 0x80 && end - start < 3)
        --start;
    if (start != end && (static_cast<unsigned char>(Text[start]) & 0xC0) == 0xC0)
        end = start;
    return Text.substr(0, end);
}

void TmsTrayIcon::SetTip(const std::string& Value) {
    FTip = FTipLimit > 0 ? CutText(Value, static_cast<std::size_t>(FTipLimit)) : Value;
    // The tray draws a bare CR as a blank; the line break it means is an LF there.
    QString shown = QString::fromLocal8Bit(FTip);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    FTray->setToolTip(shown);
}

void TmsTrayIcon::SetPopUpMenu(QMenu* Value) {
    FPopUpMenu = Value;
    FTray->setContextMenu(Value);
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
    FTrayWasThere = TrayAvailable();
    FNoTraySince = FTrayWasThere ? -1 : QDateTime::currentMSecsSinceEpoch();
    // Shown even without a tray: the icon docks as soon as one appears.
    FTray->show();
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

bool TmsTrayIcon::TrayAvailable() const {
    return TrayProbe ? TrayProbe() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TmsTrayIcon::CheckTray() {
    const bool there = TrayAvailable();
    if (there) {
        if (!FTrayWasThere && FLoaded) {
            // A new tray: add the icon to it again.
            FTray->hide();
            FTray->show();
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
