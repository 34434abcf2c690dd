#include "desktop/SystemEvents.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QNetworkInformation>

TSystemEvents::TSystemEvents(QObject* Parent) : QObject(Parent) {}

TSystemEvents::~TSystemEvents() = default;

namespace {

// Where no system bus can be there, Qt is not asked for one: it would start its D-Bus thread
// just to find nothing.
bool SystemBusConfigured() {
    const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address.isEmpty())
        return !address.startsWith("disabled:");
    return QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")) ||
           QFileInfo::exists(QStringLiteral("/var/run/dbus/system_bus_socket"));
}

} // namespace

void TSystemEvents::Watch() {
    // Both sources speak to the system bus.
    if (!SystemBusConfigured())
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        FSleepWatched = bus.connect(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
            this, SLOT(OnPrepareForSleep(bool)));
    }
    if (QNetworkInformation::loadBackendByName(u"networkmanager")) {
        QNetworkInformation* info = QNetworkInformation::instance();
        FNetworkWatched = info != nullptr;
        if (info != nullptr) {
            FLastAvailable = NetworkAvailable();
            connect(info, &QNetworkInformation::reachabilityChanged, this, [this] {
                const bool available = NetworkAvailable();
                if (available != FLastAvailable) {
                    FLastAvailable = available;
                    emit NetworkChanged(available);
                }
            });
        }
    }
}

bool TSystemEvents::NetworkAvailable() const {
    const QNetworkInformation* info = FNetworkWatched ? QNetworkInformation::instance() : nullptr;
    return info == nullptr ||
           info->reachability() != QNetworkInformation::Reachability::Disconnected;
}

void TSystemEvents::OnPrepareForSleep(bool Start) {
    if (Start)
        emit Sleeping();
    else
        emit Resumed();
}
