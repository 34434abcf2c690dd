/*
 * Turns the login manager's sleep signal and Qt's network reachability into the signals Sleeping,
 * Resumed and NetworkChanged. Watch subscribes to both sources, and either may be absent without
 * affecting the other. FLastAvailable keeps the last known state, so NetworkChanged is emitted
 * only when availability flips.
 */
#include "SystemEvents.h"

#include <QDBusConnection>
#include <QNetworkInformation>

TSystemEvents::TSystemEvents(QObject* Parent) : QObject(Parent) {}

TSystemEvents::~TSystemEvents() = default;

void TSystemEvents::Watch() {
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
            // Read after FNetworkWatched is set, because NetworkAvailable answers true without
            // looking while that flag is false.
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

// The login manager sends true just before sleep and false after waking.
void TSystemEvents::OnPrepareForSleep(bool Start) {
    if (Start)
        emit Sleeping();
    else
        emit Resumed();
}
