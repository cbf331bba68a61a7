// What the desktop is told about the chat while the user is away from the window: the count of
// new lines on the tray icon, a desktop notification with the newest line, and both cleared when
// the user is back.
//
// The window calls arrived() for a text read from the network while the user is not at it (the
// same test as its attention request). The user's own lines, which a hub sends back to the client
// that sent them, are recognised by their bytes (sentOwn() keeps the last few) and count for
// nothing. userIsBack() clears the count and withdraws the notification.
//
// The tray icon is made on first use (tray(), startTray(), or the first count to show): asking
// whether a tray is there, and making the icon, may wait on the session bus, which the window's
// start does not. Its signals are forwarded as the presence's own, so they can be connected first.
#pragma once

#include "desktop/notifications.h"
#include "desktop/tray.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>

class DesktopPresence : public QObject {
    Q_OBJECT
public:
    // desktopEntry: the desktop entry's name without ".desktop".
    DesktopPresence(const QIcon &icon, const QString &desktopEntry, QObject *parent = nullptr);

    // A text read while the user is away; notify: whether to send a notification for it.
    void arrived(const QByteArray &text, bool notify);
    // A line this copy sent to the hub, which comes back to it.
    void sentOwn(const QByteArray &line);
    // A new connection: lines sent on the one before never come back.
    void forgetOwn() { m_own.clear(); }
    void userIsBack();

    int unread() const { return m_unread; }
    // The tray icon, made now if it was not yet.
    TrayIcon &tray();
    // Makes the tray icon (and shows it where a tray is) unless it exists.
    void startTray() { tray(); }
    bool trayStarted() const { return m_tray != nullptr; }
    DesktopNotifier &notifier() { return m_notifier; }

    // The number of lines in a text as the log pane adds them: its CR LF-separated parts, not
    // counting an empty part after a final CR LF.
    static int lineCount(const QByteArray &text);

    static constexpr int kOwnKept = 32;
    // The tray's badge and tooltip follow the count at most this often while lines pour in.
    static constexpr int kTrayUpdateMs = 250;

signals:
    // The tray icon's requests (see TrayIcon).
    void showRequested();
    void connectRequested();
    void exitRequested();

private:
    QIcon m_icon;
    std::unique_ptr<TrayIcon> m_tray;
    DesktopNotifier m_notifier;
    QList<QByteArray> m_own;
    int m_unread = 0;
    QTimer m_trayUpdate;
};
