#pragma once

#include "ui/msuiexport.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>

class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace ms {

class TmsStatusNotifierItem;

// The status icon of the program in the desktop's tray, with its picture, tool tip and pop-up menu.
//
// Two ways into a tray. Where the session bus has a StatusNotifierWatcher the icon is a D-Bus
// StatusNotifierItem of our own: a left click (Activate) runs the menu's default item, a middle
// click (SecondaryActivate) emits MiddleClick, and the watcher is followed by name-owner signals,
// so one that starts late or restarts gets the icon. Without a watcher, on X11, Qt's tray docks
// through XEmbed: a right click shows PopUpMenu and a double click runs the default item. Qt is
// not asked about trays while a watcher is there, since it would then make a D-Bus icon of its own.
//
// With NoClose the owner window's close box and minimise button hide it instead. When no tray is
// there for a while, a hidden owner is shown, so the program can always be reached.
class MSUI_EXPORT TmsTrayIcon : public QObject {
    Q_OBJECT
public:
    // The longest tip, in characters.
    static constexpr int MaxTipLength = 63;

    // An icon for the owner window AOwner.
    explicit TmsTrayIcon(QObject* AOwner = nullptr);

    // Pixels with the name the same picture is installed under in the icon theme. A D-Bus tray
    // gets both, and can draw the themed one sharp at its own size; the name is kept only when the
    // theme has it, and the pixels are always these, never a theme's scaled copy.
    static QIcon NamedIcon(const QIcon& Pixels, const QString& ThemeName);
    ~TmsTrayIcon() override;

    // The picture; UpdateIcon shows it in the tray again.
    const QIcon& Icon() const noexcept { return FIcon; }
    void SetIcon(const QIcon& Value);
    void UpdateIcon();
    // The tip keeps the CR between its two lines; the tray shows it as a line break. Longer texts
    // are cut to 63 characters.
    const std::string& Tip() const noexcept { return FTip; }
    void SetTip(const std::string& Value);
    QMenu* PopUpMenu() const { return FPopUpMenu.data(); }
    void SetPopUpMenu(QMenu* Value);
    bool HideMainForm() const noexcept { return FHideMainForm; }
    void SetHideMainForm(bool Value) { FHideMainForm = Value; }
    bool NoClose() const noexcept { return FNoClose; }
    void SetNoClose(bool Value);

    // Run once the owner is set up: applies NoClose and the picture and puts the icon in the tray.
    void Loaded();

    // The owner when it is a window, else nullptr.
    QWidget* GetOwnerHandle() const;

    // What the tray reports (public so the behaviour can be driven without a tray).
    void RightButtonDown();
    void LeftDoubleClick();

    // How long a hidden owner may stay hidden while no tray exists (milliseconds).
    int NoTrayGrace() const noexcept { return FNoTrayGrace; }
    void SetNoTrayGrace(int Value) { FNoTrayGrace = Value; }
    // Checks the tray once (the watch timer calls it): re-adds the icon when a tray came back, and
    // shows a hidden owner when none has been there for NoTrayGrace.
    void CheckTray();

    // Qt's tray icon; nullptr while the D-Bus item has been used from the start.
    QSystemTrayIcon* SystemTrayIcon() const noexcept { return FTray; }
    TmsStatusNotifierItem* StatusNotifierItem() const noexcept { return FSni; }
    // The left click of a StatusNotifierItem host: the default item, as a double click.
    void Activate();
    // The middle click of a StatusNotifierItem host.
    void SecondaryActivate();
    // Whether a tray exists; QSystemTrayIcon::isSystemTrayAvailable unless replaced (tests).
    std::function<bool()> TrayProbe;

signals:
    // The middle click of a StatusNotifierItem host.
    void MiddleClick();

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void HookOwner();
    void UnhookOwner();
    bool TrayAvailable() const;
    void HideOwnerLater();
    void MakeQtTray();
    void ShowQtTray();
    void ItemRegistered(bool Registered);
    QString ShownTip() const;

    QIcon FIcon;
    std::string FTip;
    QPointer<QMenu> FPopUpMenu;
    bool FHideMainForm = true;
    bool FNoClose = true;
    bool FHooked = false;
    bool FLoaded = false;
    bool FTrayWasThere = false;
    qint64 FNoTraySince = -1;
    int FNoTrayGrace = 10000;
    QSystemTrayIcon* FTray = nullptr;
    TmsStatusNotifierItem* FSni = nullptr;
    QTimer* FWatch = nullptr;
};

} // namespace ms
