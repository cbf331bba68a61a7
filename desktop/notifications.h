// Desktop notifications through the freedesktop notification service (org.freedesktop.Notifications
// on the session bus), over QtDBus.
//
// show() puts a text into the program's one notification: the first text of a burst makes a new
// notification, later ones replace it (replaces_id), at most one Notify call per interval (1 s;
// settable for tests); texts that come faster are folded into the next update, which shows the
// newest. withdraw() closes the notification; the next text starts a new one. The notification's
// body is plain text: at most kBodyChars characters, cut at a character boundary, escaped only where
// the server would read markup (the "body-markup" capability).
//
// The notification has a default action only when the server offers actions (GetCapabilities);
// invoking it emits activated(). Nothing here raises a window or takes the keyboard focus.
//
// Every bus call is asynchronous: the GUI thread never waits for the bus or a server. Without a
// session bus, or without a notification server on it, nothing is sent: a text that finds no
// server is dropped, and the next text asks again (a server may have started meanwhile). The
// server's capabilities are asked once and asked again when the service changes hands.
#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

class QDBusPendingCallWatcher;

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int kBodyChars = 200;
    static constexpr int kIntervalMs = 1000;

    // desktopEntry: the program's desktop entry name without ".desktop" (also its icon's name).
    explicit DesktopNotifier(QString desktopEntry, QObject *parent = nullptr);
    ~DesktopNotifier() override;

    // The bus to use; the session bus (connected at the first text) unless set.
    void setConnection(const QDBusConnection &bus);
    // The least time between two Notify calls.
    void setInterval(int ms) { m_intervalMs = ms; }

    // A new text for the notification: shown now or with the next update.
    void show(const QString &text);
    // Closes the notification, if one is shown, and drops a text not yet shown.
    void withdraw();

    // The body for a text: line breaks kept as "\n", other control characters as blanks, at most
    // kBodyChars characters (a longer text ends in "…"), never split inside a character or before
    // a combining mark; with markup escaped when markup is true.
    static QString bodyFor(const QString &text, bool markup);

    // The id of the notification shown (0: none).
    uint currentId() const { return m_id; }

signals:
    // The user invoked the notification's default action. token: the activation token the server
    // gave with it (empty when none), for the window system's focus rules.
    void activated(const QString &token);

private slots:
    void onActionInvoked(uint id, const QString &action);
    void onNotificationClosed(uint id, uint reason);
    void onActivationToken(uint id, const QString &token);

private:
    bool ensureConnection();
    void askCapabilities();
    void schedule();
    void send();
    void forgetServer();

    QString m_desktopEntry;
    std::optional<QDBusConnection> m_bus;
    bool m_connected = false;
    std::optional<QStringList> m_capabilities;
    bool m_asking = false;
    bool m_inFlight = false;
    bool m_withdrawWhenSent = false;
    uint m_id = 0;
    QSet<uint> m_ours;
    QString m_token;
    std::optional<QString> m_pending;
    int m_intervalMs = kIntervalMs;
    QElapsedTimer m_sinceSent;
    QTimer m_next;
};
