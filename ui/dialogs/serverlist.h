// The Connect dialog's drop-down of hubs to choose from: the hubs found on the LAN while the
// dialog is open (name, address:port), newest first, then the addresses connected to last, most
// recent first. Peer-supplied names are shown as plain text (dnssd makes them so; the items are
// never rich text).
//
// Closed, the drop-down shows a short summary (searching, how many found, or that automatic
// search is not available); open, its first line says why when the search does not work, or that
// it is still searching while nothing has been found. Every opening is built afresh from what the
// search knows and the recent hubs, and a change while it is open opens it again at its new size. Choosing an entry
// emits chosen() and shows the summary again, so the same entry can be chosen twice. The list is rebuilt whenever the
// browser reports a change; the popup is made wide enough for its longest line.
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QList>
#include <QObject>
#include <QString>

namespace dnssd {
class Browser;
}

// The drop-down's box: a combo box that says when its list is about to open, however it is
// opened (a click, its keys, or ServerList::open()).
class ServerBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override;

signals:
    void aboutToOpen();
};

class ServerList : public QObject {
    Q_OBJECT
public:
    // The DNS-SD service type of a hub.
    static constexpr const char *kServiceType = "_kelmora._tcp";

    ServerList(QComboBox *box, dnssd::Browser *browser, QList<QByteArray> recent, QObject *parent = nullptr);

    // The summary shown while closed.
    QString summary() const;

    // Opens the list, as a click on the box does; the focus stays where it is.
    void open();

    static QString searchingText();

signals:
    // An entry was chosen: its address, and the port that came with it (0 for a recent hub on the
    // user's Port).
    void chosen(const QString &address, quint16 port);

private:
    void rebuild();
    void activated(int index);

    QComboBox *m_box;
    dnssd::Browser *m_browser;
    QList<QByteArray> m_recent;
    bool m_reopening = false;
};
