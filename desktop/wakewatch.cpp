// Wake and network watch; see wakewatch.h.
#include "desktop/wakewatch.h"

WakeWatch::WakeWatch(QObject *parent) : QObject(parent)
{
    watch(QDBusConnection::systemBus());
}

WakeWatch::WakeWatch(const QDBusConnection &bus, QObject *parent) : QObject(parent)
{
    watch(bus);
}

void WakeWatch::watch(QDBusConnection bus)
{
    if (!bus.isConnected())
        return;
    bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                SLOT(prepareForSleep(bool)));
    bus.connect(QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager"),
                QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("StateChanged"), this,
                SLOT(networkStateChanged(uint)));
}

void WakeWatch::prepareForSleep(bool sleeping)
{
    // Sent with true before the machine sleeps and with false once it is awake again.
    if (!sleeping)
        emit chanceToReconnect();
}

void WakeWatch::networkStateChanged(uint state)
{
    // Only the step from not connected to connected: moving between connected states (local,
    // site, global) is no new chance.
    const bool wasUp = m_networkState >= kNmConnectedLocal;
    m_networkState = state;
    if (!wasUp && state >= kNmConnectedLocal)
        emit chanceToReconnect();
}
