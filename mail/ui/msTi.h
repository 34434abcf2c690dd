#pragma once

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

// The status icon of the program in the desktop's tray, with its picture, tool tip and pop-up menu.
//
// A right click shows PopUpMenu; a double click runs the menu's default item. With NoClose the
// owner window's close box and minimise button hide it instead. The icon is added once and shows
// as soon as a tray exists; when the tray goes away and comes back the icon is added again. When no
// tray is there for a while, a hidden owner is shown, so the program can always be reached.
class TmsTrayIcon : public QObject {
public:
    static constexpr int MaxTipLength = 63;

    explicit TmsTrayIcon(QObject* AOwner = nullptr);
    ~TmsTrayIcon() override;

    const QIcon& Icon() const noexcept { return FIcon; }
    void SetIcon(const QIcon& Value);
    void UpdateIcon();
    // The tip keeps the CR between its lines; the tray shows it as a line break. Longer texts
    // are cut to MaxTipLength() bytes (63 unless changed), never inside a UTF-8 character.
    const std::string& Tip() const noexcept { return FTip; }
    void SetTip(const std::string& Value);
    // 0: no limit.
    int TipLimit() const noexcept { return FTipLimit; }
    void SetTipLimit(int Value) { FTipLimit = Value; }
    // Text cut to at most Limit bytes, shortened further so no UTF-8 character is split.
    static std::string CutText(const std::string& Text, std::size_t Limit);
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

    QSystemTrayIcon* SystemTrayIcon() const noexcept { return FTray; }
    // Whether a tray exists; QSystemTrayIcon::isSystemTrayAvailable unless replaced (tests).
    std::function<bool()> TrayProbe;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void HookOwner();
    void UnhookOwner();
    bool TrayAvailable() const;
    void HideOwnerLater();

    QIcon FIcon;
    std::string FTip;
    int FTipLimit = MaxTipLength;
    QPointer<QMenu> FPopUpMenu;
    bool FHideMainForm = true;
    bool FNoClose = true;
    bool FHooked = false;
    bool FLoaded = false;
    bool FTrayWasThere = false;
    qint64 FNoTraySince = -1;
    int FNoTrayGrace = 10000;
    QSystemTrayIcon* FTray = nullptr;
    QTimer* FWatch = nullptr;
};

} // namespace ms
