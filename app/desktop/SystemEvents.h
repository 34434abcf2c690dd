#pragma once

#include <QObject>

// What the system says about sleep and the network, as signals for the check service.
//
// Sleep: the login manager's PrepareForSleep on the system bus (true before sleep, false after
// the resume). Network: Qt's network information with its network-manager backend, asked for
// by name (loaded by features it would fall back to a backend that ignores the test's bus).
// Where either is missing (no system bus at all, no login or network manager on it), its
// signals never come and the network counts as available. Main thread only.
class TSystemEvents : public QObject {
    Q_OBJECT

public:
    explicit TSystemEvents(QObject* Parent = nullptr);
    ~TSystemEvents() override;

    // Starts listening; false for each source that is not there.
    void Watch();
    bool SleepWatched() const noexcept { return FSleepWatched; }
    bool NetworkWatched() const noexcept { return FNetworkWatched; }
    // False only while a backend reports no connection at all.
    bool NetworkAvailable() const;

signals:
    void Sleeping();
    void Resumed();
    void NetworkChanged(bool Available);

private slots:
    void OnPrepareForSleep(bool Start);

private:
    bool FSleepWatched = false;
    bool FNetworkWatched = false;
    bool FLastAvailable = true;
};
