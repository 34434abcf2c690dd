#pragma once

#include "ui/msuiexport.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <utility>
#include <vector>

class QAction;
class QDBusServiceWatcher;
class QMenu;

namespace ms {

// One picture of the item as the D-Bus tray wants it: ARGB32, each pixel in network byte order.
struct SniPixmap {
    int Width = 0;
    int Height = 0;
    QByteArray Data;
};
using SniPixmapList = QList<SniPixmap>;

struct SniToolTip {
    QString IconName;
    SniPixmapList Pixmaps;
    QString Title;
    QString Text;
};

// One node of the exported menu: id, properties and the child nodes (sent as variants).
struct SniMenuNode {
    int Id = 0;
    QVariantMap Properties;
    std::vector<SniMenuNode> Children;
};

// The properties of one menu item, as GetGroupProperties returns them.
struct SniMenuItemProperties {
    int Id = 0;
    QVariantMap Properties;
};
using SniMenuItemPropertiesList = QList<SniMenuItemProperties>;

MSUI_EXPORT QDBusArgument& operator<<(QDBusArgument& Arg, const SniPixmap& Value);
MSUI_EXPORT const QDBusArgument& operator>>(const QDBusArgument& Arg, SniPixmap& Value);
MSUI_EXPORT QDBusArgument& operator<<(QDBusArgument& Arg, const SniToolTip& Value);
MSUI_EXPORT const QDBusArgument& operator>>(const QDBusArgument& Arg, SniToolTip& Value);
MSUI_EXPORT QDBusArgument& operator<<(QDBusArgument& Arg, const SniMenuNode& Value);
MSUI_EXPORT const QDBusArgument& operator>>(const QDBusArgument& Arg, SniMenuNode& Value);
MSUI_EXPORT QDBusArgument& operator<<(QDBusArgument& Arg, const SniMenuItemProperties& Value);
MSUI_EXPORT const QDBusArgument& operator>>(const QDBusArgument& Arg, SniMenuItemProperties& Value);

// The tray icon as a StatusNotifierItem with its menu, spoken on the one session-bus connection.
//
// The item watches for the StatusNotifierWatcher by name-owner signals: whenever a watcher takes
// the name (at start, later, or after a restart) the item registers with it again. Nothing here
// polls. Clicks and menu events reach the program queued, so a handler that opens a modal dialog
// never holds up the reply to the desktop.
class MSUI_EXPORT TmsStatusNotifierItem : public QObject {
public:
    static constexpr const char* WatcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* ItemPath = "/StatusNotifierItem";
    static constexpr const char* MenuPath = "/MenuBar";

    explicit TmsStatusNotifierItem(QObject* AOwner = nullptr, QDBusConnection ABus = SessionBus());
    ~TmsStatusNotifierItem() override;

    // The session bus when one is configured, else a connection that is never connected. Asking
    // Qt for a bus that cannot exist would still start its D-Bus thread.
    static QDBusConnection SessionBus();

    // Whether a watcher owns its name: asked on the bus before Start, followed by signals after.
    bool WatcherPresent() const;
    // Exports the item and starts watching; registers at once when a watcher is there.
    void Start();
    // True while a watcher has taken the item and says a host is there to show it.
    bool Registered() const noexcept { return FRegistered; }
    // The bus name the item is registered under.
    const QString& ServiceName() const noexcept { return FServiceName; }

    void SetIcon(const QIcon& Value);
    // Line breaks are LF: the first line becomes the title, the rest the text.
    void SetToolTip(const QString& Value);
    void SetMenu(QMenu* Value);

    std::function<void()> OnActivate;
    std::function<void()> OnSecondaryActivate;
    std::function<void(QPoint)> OnContextMenu;
    std::function<void(bool)> OnRegisteredChanged;

    // What the item exports, also for tests.
    QString IconName() const { return FIcon.name(); }
    SniPixmapList IconPixmap() const;
    SniToolTip ToolTip() const;
    unsigned Revision() const noexcept { return FRevision; }
    // The menu below ParentId to Depth levels (-1: all), with the named properties (none: all).
    SniMenuNode Layout(int ParentId, int Depth, const QStringList& Names);
    // Runs the menu event EventId ("clicked") for the item Id; false for an unknown item.
    bool MenuEvent(int Id, const QString& EventId);

    static SniPixmapList PixmapsOf(const QIcon& Icon);
    static std::pair<QString, QString> SplitTip(const QString& Tip);
    // A menu text with Qt's & mnemonics turned into the D-Bus menu's underscores.
    static QString MenuLabel(const QString& Text);

private:
    class ItemObject;
    class MenuObject;
    class HostSignals;

    void OwnerChanged(const QString& NewOwner);
    void Register();
    void SetRegistered(bool Value);
    void AskForHost();
    void Emit(const char* Path, const char* Interface, const char* Name,
              const QVariantList& Arguments = {});
    void MenuChanged();
    QVariant ItemProperty(const QString& Name) const;
    QVariantMap ItemProperties() const;
    QVariantMap ActionProperties(QAction* Action, const QStringList& Names);
    void AddChildren(SniMenuNode& Node, QMenu* Menu, int Depth, const QStringList& Names);
    int IdOf(QAction* Action);
    QAction* ActionOf(int Id) const;
    void Queue(std::function<void()> Call);

    bool eventFilter(QObject* Watched, QEvent* Event) override;

    QDBusConnection FBus;
    QDBusServiceWatcher* FWatch = nullptr;
    ItemObject* FItemObject = nullptr;
    MenuObject* FMenuObject = nullptr;
    QString FServiceName;
    bool FStarted = false;
    bool FRegistered = false;
    bool FAccepted = false;
    bool FHostThere = false;
    HostSignals* FHostSignals = nullptr;
    bool FWatcherThere = false;
    unsigned FGeneration = 0;
    QIcon FIcon;
    QString FTip;
    QPointer<QMenu> FMenu;
    const QObject* FFilteredMenu = nullptr;
    unsigned FRevision = 1;
    bool FMenuChangePending = false;
    int FNextId = 1;
    QHash<QAction*, int> FIds;
    QHash<int, QPointer<QAction>> FActions;
};

} // namespace ms

Q_DECLARE_METATYPE(ms::SniPixmap)
Q_DECLARE_METATYPE(ms::SniToolTip)
Q_DECLARE_METATYPE(ms::SniMenuNode)
Q_DECLARE_METATYPE(ms::SniMenuItemProperties)
