// Moments when a lost connection is worth trying again at once: the machine woke from sleep
// (logind's PrepareForSleep(false)) or a network came up (NetworkManager's StateChanged into a
// connected state). Both are signals on the system bus, watched through QtDBus.
//
// Only the named services are listened to: a signal from any other sender on the bus is ignored.
// When there is no system bus, or the services are absent, nothing is ever reported and nothing
// fails. The program works without it; an attempt then waits for its delay. Every chance is
// reported, however many come: the window starts at most one attempt for them in a few seconds.
#pragma once

#include <QDBusConnection>
#include <QObject>

class WakeWatch : public QObject {
    Q_OBJECT
public:
    // Watches the system bus.
    explicit WakeWatch(QObject *parent = nullptr);
    // Watches the given bus (tests use a private one).
    WakeWatch(const QDBusConnection &bus, QObject *parent);

    // NetworkManager's states from "connected, local only" (50) up count as a network being up.
    static constexpr uint kNmConnectedLocal = 50;

signals:
    // The machine woke, or a network came up: a pending reconnection should start now.
    void chanceToReconnect();

private slots:
    void prepareForSleep(bool sleeping);
    void networkStateChanged(uint state);

private:
    void watch(QDBusConnection bus);
    uint m_networkState = 0;
};
