// A D-Bus daemon of the test's own, and a notification server on it that records every call.
//
// PrivateBus starts "dbus-daemon --session" with an address of its own and ends it with the test;
// no test touches the desktop's session bus. NotificationServer answers as a freedesktop
// notification server would, offering the capabilities the test gives, and sends its signals
// (ActionInvoked, NotificationClosed) when the test says so. It lives on the test's thread, so the
// sender's lines can be given while a call is in flight, whatever the machine's load.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <functional>
#include <utility>

class PrivateBus {
public:
    PrivateBus()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return;
        m_daemon.setProgram(QStringLiteral("dbus-daemon"));
        m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                               QStringLiteral("--print-address=1")});
        m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
        m_daemon.setStandardErrorFile(QProcess::nullDevice());
        m_daemon.start();
        if (!m_daemon.waitForStarted(5000))
            return;
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
        }
        m_address = QString::fromLatin1(m_daemon.readLine().trimmed());
    }
    ~PrivateBus()
    {
        for (const QString &name : m_names)
            QDBusConnection::disconnectFromBus(name);
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(5000))
                m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool ok() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }

    // A new connection to the bus, under a name of its own.
    QDBusConnection connect(const QString &name)
    {
        m_names.append(name);
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

struct NotifyCall {
    QString appName;
    uint replacesId = 0;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    NotificationServer(QDBusConnection bus, QStringList capabilities)
        : m_bus(std::move(bus)), m_capabilities(std::move(capabilities))
    {
    }
    ~NotificationServer() override { stop(); }

    bool start()
    {
        return m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                    QDBusConnection::ExportAllSlots) &&
               m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    void stop()
    {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }

    QList<NotifyCall> calls;
    // Run once, inside the next Notify call, before it is answered: the sender is waiting for its id.
    std::function<void()> whileNotifying;
    // How long the next Notify call takes to answer, as a busy server's may.
    int nextReplyDelayMs = 0;
    QList<uint> closed;
    int capabilityQuestions = 0;

    void sendSignal(const char *name, const QVariantList &args)
    {
        QDBusMessage m =
            QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                       QStringLiteral("org.freedesktop.Notifications"), QString::fromLatin1(name));
        m.setArguments(args);
        m_bus.send(m);
    }

public slots:
    QStringList GetCapabilities()
    {
        ++capabilityQuestions;
        return m_capabilities;
    }
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        QThread::msleep(std::exchange(nextReplyDelayMs, 0));
        calls.append({appName, replacesId, appIcon, summary, body, actions, hints, timeout});
        if (whileNotifying)
            std::exchange(whileNotifying, nullptr)();
        return replacesId != 0 ? replacesId : ++m_lastId;
    }
    void CloseNotification(uint id) { closed.append(id); }
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("recorder");
    }

private:
    QDBusConnection m_bus;
    QStringList m_capabilities;
    uint m_lastId = 40;
};
