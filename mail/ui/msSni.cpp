/*
 * Publishes a tray icon and its menu on the D-Bus session bus. Start exports two virtual objects,
 * one for the icon and one for the menu, and watches the watcher service; Register announces the
 * item, and once accepted, AskForHost finds out whether anything displays it. Both answers arrive
 * asynchronously and end in SetRegistered. Hosts then call in through handleMessage, which reads
 * the item's current state or queues the wanted action. Setters and menu events send change
 * signals that prompt hosts to fetch the new state. A generation counter discards answers that
 * belong to an earlier registration.
 */
#include "msSni.h"

#include <QAction>
#include <QActionEvent>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QtEndian>

#include <unistd.h>

namespace ms {

namespace {

constexpr const char* ItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* MenuInterface = "com.canonical.dbusmenu";
constexpr const char* PropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* IntrospectableInterface = "org.freedesktop.DBus.Introspectable";

// The names and types must agree with ItemProperties and with ItemObject::handleMessage, since
// callers may build their calls from this description. The text is an interface fragment, which
// introspect returns as it is and Document wraps into a complete answer.
const char* const ItemXml = R"xml(<interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/>
<property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/>
<property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/>
<signal name="NewIcon"/>
<signal name="NewAttentionIcon"/>
<signal name="NewOverlayIcon"/>
<signal name="NewToolTip"/>
<signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml";

// Describes what MenuObject::handleMessage answers and, like the item's text, has to be changed
// together with it. The signatures of layouts and property lists are those that the marshalling
// operators below produce.
const char* const MenuXml = R"xml(<interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/>
<property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/><arg name="propertyNames" type="as" direction="in"/><arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/></method>
<method name="GetGroupProperties"><arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/><arg name="properties" type="a(ia{sv})" direction="out"/></method>
<method name="GetProperty"><arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="out"/></method>
<method name="Event"><arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/><arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/></method>
<method name="EventGroup"><arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/></method>
<method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
<method name="AboutToShowGroup"><arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/></signal>
<signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
<signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface>
)xml";

// Direct Introspect calls are answered by the objects themselves, so the standard interfaces have
// to be added by hand around the given fragment.
QString Document(const char* Interface) {
    return QStringLiteral(
               "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
               "<interface name=\"org.freedesktop.DBus.Introspectable\"><method "
               "name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>"
               "</interface>\n<interface name=\"org.freedesktop.DBus.Properties\"><method "
               "name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"v\" direction=\"out\"/></method><method name=\"GetAll\"><arg "
               "type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/></method>"
               "</interface>\n") +
           QString::fromLatin1(Interface) + QStringLiteral("</node>\n");
}

void RegisterTypes() {
    // The static initialiser runs once, however many items are started. SniPixmap comes before its
    // list and the tooltip, because registering a type works out its D-Bus signature from the
    // types it contains.
    static const bool done = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmapList>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<SniMenuNode>();
        qDBusRegisterMetaType<SniMenuItemProperties>();
        qDBusRegisterMetaType<SniMenuItemPropertiesList>();
        return true;
    }();
    (void)done;
}

// An "ai" argument: QtDBus hands arrays other than strings and bytes over undecoded.
QList<int> IntList(const QVariant& Value) {
    QList<int> out;
    if (Value.canConvert<QDBusArgument>())
        Value.value<QDBusArgument>() >> out;
    else
        out = Value.value<QList<int>>();
    return out;
}

bool Reply(const QDBusConnection& Bus, const QDBusMessage& Call, const QVariantList& Values) {
    // A caller that asked for no reply gets none, yet the message counts as handled. Returning
    // false would make QtDBus treat it as unknown.
    if (!Call.isReplyRequired())
        return true;
    return Bus.send(Call.createReply(Values));
}

bool Error(const QDBusConnection& Bus, const QDBusMessage& Call, const char* Name,
           const QString& Text) {
    // A sent error counts as handled too: the true that comes back keeps QtDBus from adding an
    // error of its own.
    return Bus.send(Call.createErrorReply(QString::fromLatin1(Name), Text));
}

} // namespace

// ---- Marshalling ------------------------------------------------------------------------------

QDBusArgument& operator<<(QDBusArgument& Arg, const SniPixmap& Value) {
    // The order of the fields is the wire format, here (iiay), and the reading operator must
    // follow the same order.
    Arg.beginStructure();
    Arg << Value.Width << Value.Height << Value.Data;
    Arg.endStructure();
    return Arg;
}

const QDBusArgument& operator>>(const QDBusArgument& Arg, SniPixmap& Value) {
    Arg.beginStructure();
    Arg >> Value.Width >> Value.Height >> Value.Data;
    Arg.endStructure();
    return Arg;
}

QDBusArgument& operator<<(QDBusArgument& Arg, const SniToolTip& Value) {
    // Gives (sa(iiay)ss): icon name, pictures, title and text.
    Arg.beginStructure();
    Arg << Value.IconName << Value.Pixmaps << Value.Title << Value.Text;
    Arg.endStructure();
    return Arg;
}

const QDBusArgument& operator>>(const QDBusArgument& Arg, SniToolTip& Value) {
    Arg.beginStructure();
    Arg >> Value.IconName >> Value.Pixmaps >> Value.Title >> Value.Text;
    Arg.endStructure();
    return Arg;
}

QDBusArgument& operator<<(QDBusArgument& Arg, const SniMenuNode& Value) {
    Arg.beginStructure();
    Arg << Value.Id << Value.Properties;
    // A D-Bus signature cannot refer to itself, so each child travels inside a variant and the
    // node has the fixed type (ia{sv}av). Naming the element type gives the array its signature
    // even when there are no children.
    Arg.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const SniMenuNode& child : Value.Children)
        Arg << QDBusVariant(QVariant::fromValue(child));
    Arg.endArray();
    Arg.endStructure();
    return Arg;
}

const QDBusArgument& operator>>(const QDBusArgument& Arg, SniMenuNode& Value) {
    Arg.beginStructure();
    Arg >> Value.Id >> Value.Properties;
    // Without this, reading into a node that was used before would add to its old children.
    Value.Children.clear();
    Arg.beginArray();
    while (!Arg.atEnd()) {
        QDBusVariant v;
        Arg >> v;
        SniMenuNode child;
        const QVariant inner = v.variant();
        // A child that came over the bus is still undecoded and is read with this same operator,
        // level by level. One that never left the process already holds the finished node.
        if (inner.canConvert<QDBusArgument>())
            inner.value<QDBusArgument>() >> child;
        else
            child = inner.value<SniMenuNode>();
        Value.Children.push_back(std::move(child));
    }
    Arg.endArray();
    Arg.endStructure();
    return Arg;
}

QDBusArgument& operator<<(QDBusArgument& Arg, const SniMenuItemProperties& Value) {
    Arg.beginStructure();
    Arg << Value.Id << Value.Properties;
    Arg.endStructure();
    return Arg;
}

const QDBusArgument& operator>>(const QDBusArgument& Arg, SniMenuItemProperties& Value) {
    Arg.beginStructure();
    Arg >> Value.Id >> Value.Properties;
    Arg.endStructure();
    return Arg;
}

// ---- The two exported objects -----------------------------------------------------------------

class TmsStatusNotifierItem::ItemObject : public QDBusVirtualObject {
public:
    explicit ItemObject(TmsStatusNotifierItem* AItem) : QDBusVirtualObject(AItem), FItem(AItem) {}

    QString introspect(const QString&) const override { return QString::fromLatin1(ItemXml); }

    bool handleMessage(const QDBusMessage& Message, const QDBusConnection& Bus) override {
        const QString iface = Message.interface();
        const QString member = Message.member();
        const QVariantList args = Message.arguments();
        if (iface == QLatin1String(IntrospectableInterface))
            return member == QLatin1String("Introspect") &&
                   Reply(Bus, Message, {Document(ItemXml)});
        if (iface == QLatin1String(PropertiesInterface)) {
            if (member == QLatin1String("Get") && args.size() == 2) {
                // An unknown name gives an invalid variant, while a property with an empty text is
                // still valid. That is how the test below tells the two apart.
                const QVariant v = FItem->ItemProperty(args[1].toString());
                if (!v.isValid() || args[0].toString() != QLatin1String(ItemInterface))
                    return Error(Bus, Message, "org.freedesktop.DBus.Error.UnknownProperty",
                                 args[1].toString());
                return Reply(Bus, Message, {QVariant::fromValue(QDBusVariant(v))});
            }
            if (member == QLatin1String("GetAll") && args.size() == 1) {
                // A request for another interface gets an empty map here, where Get answers with
                // an error.
                return Reply(Bus, Message,
                             {args[0].toString() == QLatin1String(ItemInterface)
                                  ? FItem->ItemProperties()
                                  : QVariantMap()});
            }
            // Set ends up here, as the item's properties can only be read.
            return Error(Bus, Message, "org.freedesktop.DBus.Error.PropertyReadOnly", member);
        }
        // D-Bus lets a caller leave out the interface, so an empty one is accepted and the member
        // name alone decides.
        if (!iface.isEmpty() && iface != QLatin1String(ItemInterface))
            return false;
        if (member == QLatin1String("Activate")) {
            // The handler runs later from the event loop, so the caller has its reply before a
            // window or menu opens. The queued call belongs to the item and is dropped with it,
            // which keeps the captured pointer usable.
            FItem->Queue([item = FItem] {
                if (item->OnActivate)
                    item->OnActivate();
            });
        } else if (member == QLatin1String("SecondaryActivate")) {
            FItem->Queue([item = FItem] {
                if (item->OnSecondaryActivate)
                    item->OnSecondaryActivate();
            });
        } else if (member == QLatin1String("ContextMenu")) {
            // Missing or unsuitable arguments become 0, so the handler always receives a point.
            const QPoint at(args.value(0).toInt(), args.value(1).toInt());
            FItem->Queue([item = FItem, at] {
                if (item->OnContextMenu)
                    item->OnContextMenu(at);
            });
        } else if (member != QLatin1String("Scroll") &&
                   member != QLatin1String("ProvideXdgActivationToken")) {
            // Scroll and ProvideXdgActivationToken are answered but have no effect; any other
            // member is left to QtDBus, which reports it as unknown.
            return false;
        }
        return Reply(Bus, Message, {});
    }

private:
    TmsStatusNotifierItem* FItem;
};

class TmsStatusNotifierItem::MenuObject : public QDBusVirtualObject {
public:
    explicit MenuObject(TmsStatusNotifierItem* AItem) : QDBusVirtualObject(AItem), FItem(AItem) {}

    QString introspect(const QString&) const override { return QString::fromLatin1(MenuXml); }

    static QVariantMap Properties() {
        // The u suffix matters: the version is declared as an unsigned number, and a plain 3 would
        // be sent as a signed one.
        return {{QStringLiteral("Version"), QVariant::fromValue(3u)},
                {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
                {QStringLiteral("Status"), QStringLiteral("normal")},
                {QStringLiteral("IconThemePath"), QStringList()}};
    }

    bool handleMessage(const QDBusMessage& Message, const QDBusConnection& Bus) override {
        const QString iface = Message.interface();
        const QString member = Message.member();
        const QVariantList args = Message.arguments();
        if (iface == QLatin1String(IntrospectableInterface))
            return member == QLatin1String("Introspect") &&
                   Reply(Bus, Message, {Document(MenuXml)});
        if (iface == QLatin1String(PropertiesInterface)) {
            // These values are constant, so one map serves both Get and GetAll.
            const QVariantMap all = Properties();
            if (member == QLatin1String("Get") && args.size() == 2) {
                const QVariant v = all.value(args[1].toString());
                if (!v.isValid() || args[0].toString() != QLatin1String(MenuInterface))
                    return Error(Bus, Message, "org.freedesktop.DBus.Error.UnknownProperty",
                                 args[1].toString());
                return Reply(Bus, Message, {QVariant::fromValue(QDBusVariant(v))});
            }
            if (member == QLatin1String("GetAll") && args.size() == 1)
                return Reply(
                    Bus, Message,
                    {args[0].toString() == QLatin1String(MenuInterface) ? all : QVariantMap()});
            return Error(Bus, Message, "org.freedesktop.DBus.Error.PropertyReadOnly", member);
        }
        if (!iface.isEmpty() && iface != QLatin1String(MenuInterface))
            return false;

        if (member == QLatin1String("GetLayout") && args.size() == 3) {
            // Id 0 means the root, which has no action behind it and is therefore exempt from the
            // lookup.
            const int parent = args[0].toInt();
            if (parent != 0 && FItem->ActionOf(parent) == nullptr)
                return Error(Bus, Message, "org.freedesktop.DBus.Error.InvalidArgs",
                             QStringLiteral("unknown menu item"));
            const SniMenuNode node = FItem->Layout(parent, args[1].toInt(), args[2].toStringList());
            // The revision goes out with the layout so that a host can relate it to the number in
            // a LayoutUpdated signal.
            return Reply(Bus, Message,
                         {QVariant::fromValue(FItem->FRevision), QVariant::fromValue(node)});
        }
        if (member == QLatin1String("GetGroupProperties") && args.size() == 2) {
            SniMenuItemPropertiesList out;
            const QStringList names = args[1].toStringList();
            // Ids that no longer lead to an action are left out of the answer instead of failing
            // the whole request.
            for (int id : IntList(args[0])) {
                if (id == 0) {
                    out.append({0, FItem->Layout(0, 0, names).Properties});
                } else if (QAction* a = FItem->ActionOf(id)) {
                    out.append({id, FItem->ActionProperties(a, names)});
                }
            }
            return Reply(Bus, Message, {QVariant::fromValue(out)});
        }
        if (member == QLatin1String("GetProperty") && args.size() == 2) {
            const int id = args[0].toInt();
            const QString name = args[1].toString();
            // Only the one property is asked for, so the map is empty both for an unknown id and
            // for a property the item does not have, such as toggle-state on an action that cannot
            // be checked. Both end in the same error.
            const QVariantMap props = id == 0 ? FItem->Layout(0, 0, {name}).Properties
                                      : FItem->ActionOf(id) != nullptr
                                          ? FItem->ActionProperties(FItem->ActionOf(id), {name})
                                          : QVariantMap();
            if (!props.contains(name))
                return Error(Bus, Message, "org.freedesktop.DBus.Error.InvalidArgs", name);
            return Reply(Bus, Message, {QVariant::fromValue(QDBusVariant(props.value(name)))});
        }
        if (member == QLatin1String("Event") && args.size() == 4) {
            // Success means only that the id is known. A click is carried out later, and other
            // events are accepted without effect.
            if (!FItem->MenuEvent(args[0].toInt(), args[1].toString()))
                return Error(Bus, Message, "org.freedesktop.DBus.Error.InvalidArgs",
                             QStringLiteral("unknown menu item"));
            return Reply(Bus, Message, {});
        }
        if (member == QLatin1String("EventGroup") && args.size() == 1) {
            QList<int> errors;
            // The list of (isvu) structures has no registered type, so it is taken apart by hand.
            const QDBusArgument events = args[0].value<QDBusArgument>();
            events.beginArray();
            while (!events.atEnd()) {
                int id = 0;
                QString eventId;
                QDBusVariant data;
                uint timestamp = 0;
                events.beginStructure();
                // The values can only be read in sequence, so data and timestamp are taken out
                // although nothing uses them.
                events >> id >> eventId >> data >> timestamp;
                events.endStructure();
                // An unknown id is noted and the remaining events are still handled.
                if (!FItem->MenuEvent(id, eventId))
                    errors.append(id);
            }
            events.endArray();
            return Reply(Bus, Message, {QVariant::fromValue(errors)});
        }
        // The answer false says that no refresh is needed before opening, because changes are
        // announced by LayoutUpdated when they happen.
        if (member == QLatin1String("AboutToShow") && args.size() == 1)
            return Reply(Bus, Message, {false});
        // The two empty lists say that no item needs an update and that no id was wrong.
        if (member == QLatin1String("AboutToShowGroup") && args.size() == 1)
            return Reply(Bus, Message,
                         {QVariant::fromValue(QList<int>()), QVariant::fromValue(QList<int>())});
        return false;
    }

private:
    TmsStatusNotifierItem* FItem;
};

// A watcher says when a host comes or goes; either way the item asks again whether one is there.
class TmsStatusNotifierItem::HostSignals : public QObject {
    Q_OBJECT
public:
    explicit HostSignals(TmsStatusNotifierItem* AItem) : QObject(AItem), FItem(AItem) {}
public slots:
    // A real slot is needed because the connections in Start name their receiver by text. The
    // signal's arguments are ignored, since AskForHost fetches the current state anyway.
    void Changed() { FItem->AskForHost(); }

private:
    TmsStatusNotifierItem* FItem;
};

// ---- The item ---------------------------------------------------------------------------------

TmsStatusNotifierItem::TmsStatusNotifierItem(QObject* AOwner, QDBusConnection ABus)
    : QObject(AOwner), FBus(std::move(ABus)) {}

QDBusConnection TmsStatusNotifierItem::SessionBus() {
    // The places the D-Bus library itself looks: the address, else the runtime folder's socket.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // An address that is set decides alone: with one beginning "disabled:" the runtime folder is
    // not looked at.
    bool configured = !address.isEmpty() && !address.startsWith("disabled:");
    if (address.isEmpty()) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        configured = !runtime.isEmpty() &&
                     QFileInfo::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus"));
    }
    // Without a configured bus the caller receives a connection that is not connected. Start then
    // returns at once and WatcherPresent gives false.
    return configured ? QDBusConnection::sessionBus() : QDBusConnection(QString());
}

TmsStatusNotifierItem::~TmsStatusNotifierItem() {
    if (FStarted) {
        // The objects are children of this item and are deleted only by the QObject destructor, so
        // they are taken off the bus first and no call can reach a half-destroyed item.
        FBus.unregisterObject(QString::fromLatin1(ItemPath));
        FBus.unregisterObject(QString::fromLatin1(MenuPath));
        // Dropping the name tells the watcher at once that the item is gone.
        if (!FServiceName.isEmpty() && FServiceName != FBus.baseService())
            FBus.unregisterService(FServiceName);
    }
}

bool TmsStatusNotifierItem::WatcherPresent() const {
    // After Start the answer comes from the state that OwnerChanged maintains; before it, the bus
    // is asked directly and the call waits for the reply.
    if (FStarted)
        return FWatcherThere;
    if (!FBus.isConnected() || FBus.interface() == nullptr)
        return false;
    return FBus.interface()->isServiceRegistered(QString::fromLatin1(WatcherService)).value();
}

void TmsStatusNotifierItem::Start() {
    // A call without a bus leaves FStarted unset, so Start can be called again later; a second
    // call after success does nothing.
    if (FStarted || !FBus.isConnected())
        return;
    // The types must be known before the first property is sent. Likewise both objects are
    // exported before Register, because a host may read them as soon as it hears of the item.
    RegisterTypes();
    FItemObject = new ItemObject(this);
    FMenuObject = new MenuObject(this);
    FBus.registerVirtualObject(QString::fromLatin1(ItemPath), FItemObject);
    FBus.registerVirtualObject(QString::fromLatin1(MenuPath), FMenuObject);
    // Name-owner signals on this same connection; the watcher is never polled.
    FWatch = new QDBusServiceWatcher(QString::fromLatin1(WatcherService), FBus,
                                     QDBusServiceWatcher::WatchForOwnerChange, this);
    QObject::connect(FWatch, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString&, const QString&, const QString& NewOwner) {
                         OwnerChanged(NewOwner);
                     });
    FHostSignals = new HostSignals(this);
    for (const char* name : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        FBus.connect(QString::fromLatin1(WatcherService), QStringLiteral("/StatusNotifierWatcher"),
                     QString::fromLatin1(WatcherService), QString::fromLatin1(name), FHostSignals,
                     SLOT(Changed()));
    // Asked only after the owner signal is connected, so a watcher that appears in between is not
    // missed. It must also come before FStarted is set, since WatcherPresent would otherwise
    // return FWatcherThere, which is not filled in yet.
    const bool there = WatcherPresent();
    FStarted = true;
    FWatcherThere = there;
    if (there)
        Register();
}

// An empty NewOwner means the watcher has gone; any other value means that one has started or has
// replaced another. In the second case FRegistered keeps its value until the new watcher has
// answered, so a quick replacement does not report a change.
void TmsStatusNotifierItem::OwnerChanged(const QString& NewOwner) {
    ++FGeneration; // a reply still on its way belongs to the old watcher
    FWatcherThere = !NewOwner.isEmpty();
    FAccepted = false;
    FHostThere = false;
    if (FWatcherThere)
        Register();
    else
        SetRegistered(false);
}

void TmsStatusNotifierItem::AskForHost() {
    // Before acceptance the question is pointless; Register asks it as soon as the watcher has
    // taken the item.
    if (!FAccepted)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(WatcherService), QStringLiteral("/StatusNotifierWatcher"),
        QString::fromLatin1(PropertiesInterface), QStringLiteral("Get"));
    call << QString::fromLatin1(WatcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    // The number is only copied, not raised, so questions within one registration do not cancel
    // each other. If it is 3 here and OwnerChanged makes it 4, the reply is dropped.
    const unsigned generation = FGeneration;
    auto* pending = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, this,
                     [this, generation](QDBusPendingCallWatcher* Call) {
                         Call->deleteLater();
                         if (generation != FGeneration)
                             return;
                         const QDBusMessage reply = Call->reply();
                         // A watcher that cannot say is taken at its word that it shows items.
                         FHostThere = Call->isError() || reply.arguments().isEmpty() ||
                                      reply.arguments()[0].value<QDBusVariant>().variant().toBool();
                         // The item counts as registered only when the watcher has accepted it and
                         // a host is there to show it.
                         SetRegistered(FAccepted && FHostThere);
                     });
}

void TmsStatusNotifierItem::Register() {
    // Runs only the first time: the name is kept for later registrations with a restarted watcher.
    // Process 4711 asks for "org.kde.StatusNotifierItem-4711-1" and, if refused, uses the
    // connection's unique name, which it has in any case.
    if (FServiceName.isEmpty()) {
        const QString name = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
        FServiceName = FBus.registerService(name) ? name : FBus.baseService();
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(WatcherService), QStringLiteral("/StatusNotifierWatcher"),
        QString::fromLatin1(WatcherService), QStringLiteral("RegisterStatusNotifierItem"));
    call << FServiceName;
    // Raising the number makes replies to earlier registrations and host questions stale, so only
    // the latest one can change the state.
    const unsigned generation = ++FGeneration;
    auto* pending = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, this,
                     [this, generation](QDBusPendingCallWatcher* Call) {
                         Call->deleteLater();
                         if (generation != FGeneration)
                             return;
                         if (Call->isError()) {
                             qWarning("The tray did not take the icon: %s",
                                      qPrintable(Call->error().message()));
                             FAccepted = false;
                             SetRegistered(false);
                             return;
                         }
                         // Must be set before the next call, as AskForHost returns at once while
                         // it is false.
                         FAccepted = true;
                         AskForHost();
                     });
}

void TmsStatusNotifierItem::SetRegistered(bool Value) {
    // Several paths report the same result again, for example each time a host signal arrives. The
    // callback hears only real changes, and FRegistered is already updated when it runs.
    if (FRegistered == Value)
        return;
    FRegistered = Value;
    if (OnRegisteredChanged)
        OnRegisteredChanged(Value);
}

void TmsStatusNotifierItem::Emit(const char* Path, const char* Interface, const char* Name,
                                 const QVariantList& Arguments) {
    // Before Start nothing is exported, so a change is simply not announced; hosts read the
    // current values after registration.
    if (!FStarted)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(Path), QString::fromLatin1(Interface), QString::fromLatin1(Name));
    signal.setArguments(Arguments);
    FBus.send(signal);
}

void TmsStatusNotifierItem::SetIcon(const QIcon& Value) {
    // The check cycle sets the same picture every minute; hosts would fetch it anew each time.
    if (!FIcon.isNull() && FIcon.cacheKey() == Value.cacheKey())
        return;
    FIcon = Value;
    Emit(ItemPath, ItemInterface, "NewIcon");
    // Hosts fetch the tooltip's icon with the tooltip.
    Emit(ItemPath, ItemInterface, "NewToolTip");
}

void TmsStatusNotifierItem::SetToolTip(const QString& Value) {
    // An unchanged text sends no signal and so costs the hosts no fresh fetch.
    if (FTip == Value)
        return;
    FTip = Value;
    Emit(ItemPath, ItemInterface, "NewToolTip");
}

void TmsStatusNotifierItem::SetMenu(QMenu* Value) {
    if (FMenu == Value)
        return;
    // The filter leaves the old menu first, so its later changes no longer announce a new layout.
    if (FMenu)
        FMenu->removeEventFilter(this);
    FMenu = Value;
    FFilteredMenu = Value;
    if (FMenu)
        FMenu->installEventFilter(this);
    // A null menu is announced too; hosts then fetch a root without children.
    MenuChanged();
}

// Turns an icon into raw pictures, one for each size it offers. A null icon gives an empty list.
SniPixmapList TmsStatusNotifierItem::PixmapsOf(const QIcon& Icon) {
    SniPixmapList out;
    if (Icon.isNull())
        return out;
    QList<QSize> sizes = Icon.availableSizes();
    // An icon that can be drawn at any size may name none, so two usual tray sizes are drawn
    // instead.
    if (sizes.isEmpty())
        sizes = {QSize(22, 22), QSize(32, 32)};
    for (const QSize& size : sizes) {
        const QImage image = Icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        SniPixmap p;
        // The size is taken from the picture itself, because an icon may deliver another size than
        // the one asked for. A picture of 22 by 22 needs 22 * 22 * 4 = 1936 bytes.
        p.Width = image.width();
        p.Height = image.height();
        p.Data.resize(qsizetype(p.Width) * p.Height * 4);
        char* dst = p.Data.data();
        for (int y = 0; y < p.Height; ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // The protocol wants the bytes in the order alpha, red, green, blue on every machine.
            // The pixel 0x80FF0000, a half-transparent red, is written as 80 FF 00 00.
            for (int x = 0; x < p.Width; ++x, dst += 4)
                qToBigEndian<quint32>(row[x], dst);
        }
        out.append(std::move(p));
    }
    return out;
}

// "Mail\n2 new" becomes the title "Mail" and the text "2 new". Later line breaks stay in the text,
// and a tip of one line has an empty text.
std::pair<QString, QString> TmsStatusNotifierItem::SplitTip(const QString& Tip) {
    const qsizetype at = Tip.indexOf(QLatin1Char('\n'));
    if (at < 0)
        return {Tip, QString()};
    return {Tip.left(at), Tip.mid(at + 1)};
}

// Qt marks the access key with an ampersand, the menu protocol with an underscore, and each
// doubles its mark to show it literally. "&Save_as && quit" therefore becomes "_Save__as & quit".
QString TmsStatusNotifierItem::MenuLabel(const QString& Text) {
    QString out;
    out.reserve(Text.size());
    for (qsizetype i = 0; i < Text.size(); ++i) {
        const QChar c = Text[i];
        if (c == QLatin1Char('_')) {
            out += QLatin1String("__");
        } else if (c == QLatin1Char('&')) {
            if (i + 1 < Text.size() && Text[i + 1] == QLatin1Char('&')) {
                out += c;
                // Steps over the second ampersand, which would otherwise be taken for the mark of
                // the next character.
                ++i;
            } else if (i + 1 < Text.size()) {
                // An ampersand at the very end marks no character and is left out.
                out += QLatin1Char('_');
            }
        } else {
            out += c;
        }
    }
    return out;
}

SniPixmapList TmsStatusNotifierItem::IconPixmap() const {
    return PixmapsOf(FIcon);
}

SniToolTip TmsStatusNotifierItem::ToolTip() const {
    SniToolTip tip;
    tip.IconName = IconName();
    // Hosts show the two parts separately, so the first line serves as the heading.
    const auto [title, text] = SplitTip(FTip);
    tip.Title = title;
    tip.Text = text;
    return tip;
}

QVariant TmsStatusNotifierItem::ItemProperty(const QString& Name) const {
    // The two values that change most are built directly; other names go through the complete map,
    // which also draws the icon's pictures. A name that the map lacks gives an invalid variant,
    // which the caller reports as unknown.
    if (Name == QLatin1String("IconPixmap"))
        return QVariant::fromValue(IconPixmap());
    if (Name == QLatin1String("ToolTip"))
        return QVariant::fromValue(ToolTip());
    return ItemProperties().value(Name);
}

QVariantMap TmsStatusNotifierItem::ItemProperties() const {
    // The desktop file name comes first, with the application name as the substitute when none is
    // set.
    QString id = QGuiApplication::desktopFileName();
    if (id.isEmpty())
        id = QCoreApplication::applicationName();
    const QString title = QGuiApplication::applicationDisplayName();
    return {
        {QStringLiteral("Category"), QStringLiteral("Communications")},
        {QStringLiteral("Id"), id},
        {QStringLiteral("Title"), title},
        {QStringLiteral("Status"), QStringLiteral("Active")},
        {QStringLiteral("WindowId"), 0},
        {QStringLiteral("IconThemePath"), QString()},
        {QStringLiteral("IconName"), IconName()},
        {QStringLiteral("IconPixmap"), QVariant::fromValue(IconPixmap())},
        {QStringLiteral("OverlayIconName"), QString()},
        {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(SniPixmapList())},
        {QStringLiteral("AttentionIconName"), QString()},
        {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(SniPixmapList())},
        {QStringLiteral("AttentionMovieName"), QString()},
        {QStringLiteral("ToolTip"), QVariant::fromValue(ToolTip())},
        // Not only a menu: a left click has its own meaning.
        {QStringLiteral("ItemIsMenu"), false},
        {QStringLiteral("Menu"),
         QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(MenuPath)))},
    };
}

// Gives an action a number on first sight and the same one afterwards, so hosts can keep their ids
// across layout updates. Ids arise only while a layout is built, so a host learns an id before it
// can use it.
int TmsStatusNotifierItem::IdOf(QAction* Action) {
    auto it = FIds.constFind(Action);
    if (it != FIds.constEnd())
        return it.value();
    const int id = FNextId++;
    FIds.insert(Action, id);
    FActions.insert(id, Action);
    // An id is never given to another action, even when this one goes away.
    QObject::connect(Action, &QObject::destroyed, this, [this, Action] { FIds.remove(Action); });
    return id;
}

QAction* TmsStatusNotifierItem::ActionOf(int Id) const {
    // An id that was never handed out gives null, which callers use as their test for unknown
    // items.
    return FActions.value(Id).data();
}

QVariantMap TmsStatusNotifierItem::ActionProperties(QAction* Action, const QStringList& Names) {
    QVariantMap props;
    // A separator carries only its type and visibility; label, state and submenu mean nothing for
    // it.
    if (Action->isSeparator()) {
        props.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        props.insert(QStringLiteral("label"), MenuLabel(Action->text()));
        props.insert(QStringLiteral("enabled"), Action->isEnabled());
        if (Action->isCheckable()) {
            // An action in an exclusive group is shown as a radio button; a checkable action
            // elsewhere is shown as a check mark.
            props.insert(QStringLiteral("toggle-type"),
                         Action->actionGroup() != nullptr && Action->actionGroup()->isExclusive()
                             ? QStringLiteral("radio")
                             : QStringLiteral("checkmark"));
            props.insert(QStringLiteral("toggle-state"), Action->isChecked() ? 1 : 0);
        }
        if (Action->menu() != nullptr)
            props.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    }
    props.insert(QStringLiteral("visible"), Action->isVisible());
    // An empty list of names asks for everything. Otherwise names the action does not have are
    // passed over, so the result may be empty.
    if (Names.isEmpty())
        return props;
    QVariantMap picked;
    for (const QString& n : Names)
        if (props.contains(n))
            picked.insert(n, props.value(n));
    return picked;
}

// Depth counts the levels still to be added: 1 gives the direct children only, as they are called
// with 0 in turn. A negative depth is passed on unchanged and gives the whole tree. Entries
// without a submenu end the recursion through the null menu.
void TmsStatusNotifierItem::AddChildren(SniMenuNode& Node, QMenu* Menu, int Depth,
                                        const QStringList& Names) {
    if (Menu == nullptr || Depth == 0)
        return;
    for (QAction* a : Menu->actions()) {
        SniMenuNode child;
        // Hidden actions are listed as well, with visible set to false, so showing one later does
        // not change its id.
        child.Id = IdOf(a);
        child.Properties = ActionProperties(a, Names);
        AddChildren(child, a->menu(), Depth < 0 ? Depth : Depth - 1, Names);
        Node.Children.push_back(std::move(child));
    }
}

// Builds a fresh tree from the live menu at each call, so the answer always matches the current
// actions. It may hand out new ids on the way. An unknown parent gives a bare node, which is why
// GetLayout checks the id first.
SniMenuNode TmsStatusNotifierItem::Layout(int ParentId, int Depth, const QStringList& Names) {
    SniMenuNode node;
    node.Id = ParentId;
    if (ParentId == 0) {
        if (Names.isEmpty() || Names.contains(QLatin1String("children-display")))
            node.Properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        AddChildren(node, FMenu.data(), Depth, Names);
    } else if (QAction* a = ActionOf(ParentId)) {
        node.Properties = ActionProperties(a, Names);
        AddChildren(node, a->menu(), Depth, Names);
    }
    return node;
}

bool TmsStatusNotifierItem::MenuEvent(int Id, const QString& EventId) {
    QAction* action = ActionOf(Id);
    // Id 0 is the root and is accepted, although there is nothing in it to trigger.
    if (Id != 0 && action == nullptr)
        return false;
    // Events such as opening or hovering need no action but are no error either.
    if (EventId != QLatin1String("clicked") || action == nullptr)
        return true;
    // The action may be deleted before the queued call runs; the guarded pointer is then null and
    // the click is dropped.
    QPointer<QAction> target(action);
    Queue([target] {
        // The state is tested when the call runs, not when the click arrived, because the host may
        // still be showing an older menu in which the action was enabled.
        if (target && target->isEnabled() && target->isVisible() && !target->isSeparator() &&
            target->menu() == nullptr)
            target->trigger();
    });
    return true;
}

void TmsStatusNotifierItem::Queue(std::function<void()> Call) {
    // The call is bound to this item: it runs from the event loop of the item's thread and is
    // discarded if the item is destroyed first.
    QMetaObject::invokeMethod(this, std::move(Call), Qt::QueuedConnection);
}

void TmsStatusNotifierItem::MenuChanged() {
    if (FMenuChangePending)
        return;
    // One update for a burst of changes, as when the enabled states follow the service.
    FMenuChangePending = true;
    Queue([this] {
        // Cleared first, so a change made from here on queues an update of its own.
        FMenuChangePending = false;
        ++FRevision;
        // Parent 0 tells hosts to fetch the whole layout again. Ten action changes in one pass of
        // the event loop raise the revision by one and send one signal.
        Emit(MenuPath, MenuInterface, "LayoutUpdated",
             {QVariant::fromValue(FRevision), QVariant::fromValue(0)});
    });
}

bool TmsStatusNotifierItem::eventFilter(QObject* Watched, QEvent* Event) {
    // Compared, never followed: a menu being destroyed still reports its actions' removal.
    if (Watched == FFilteredMenu) {
        switch (Event->type()) {
        case QEvent::ActionAdded:
        case QEvent::ActionRemoved:
        case QEvent::ActionChanged:
            // An event here only notes that something changed; the layout is read from the menu
            // later, when the change is complete.
            MenuChanged();
            break;
        default:
            break;
        }
    }
    // The event always goes on to the menu, which needs it to update itself.
    return QObject::eventFilter(Watched, Event);
}

} // namespace ms

#include "msSni.moc"
