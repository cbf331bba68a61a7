// The tray icon: the program's icon with the count of lines that came while the user was away, in
// its tooltip and as a badge drawn on the icon, and a menu to show the window, connect and quit.
//
// Qt speaks the StatusNotifierItem protocol over D-Bus where a host is registered and falls back
// to the X tray; where neither exists the icon is simply not seen, so nothing may depend on it
// (the close box hides the window only when available() says a tray is there).
#pragma once

#include <QIcon>
#include <QObject>

class QMenu;
class QSystemTrayIcon;

class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QIcon icon, QObject *parent = nullptr);
    ~TrayIcon() override;

    // Whether a tray shows icons now. Asks the desktop each time (Qt's query may wait briefly for
    // the session bus): call it on a user's action, not per text.
    static bool available();

    // Shows the count of lines not seen yet (0: none).
    void setUnread(int count);
    int unread() const { return m_unread; }

    QString toolTip() const;
    QIcon icon() const;
    QMenu *menu() const { return m_menu; }
    QSystemTrayIcon *trayIcon() const { return m_tray; }

    // The icon with count drawn as a badge in its lower right corner (count 0: the icon itself).
    static QIcon badged(const QIcon &icon, int count);
    // The badge's text: the count, "99+" past 99.
    static QString badgeText(int count);

signals:
    // The icon was clicked, or 表示 chosen.
    void showRequested();
    void connectRequested();
    void exitRequested();

private:
    QIcon m_icon;
    QSystemTrayIcon *m_tray;
    QMenu *m_menu;
    int m_unread = 0;
};
