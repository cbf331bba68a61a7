// DNS-SD on the local network through the Avahi daemon's D-Bus interface on the system bus: a
// Publisher announces one service while its owner wants it; a Browser lists the services of one
// type that the daemon finds.
//
// Every call to the daemon is asynchronous: nothing here waits for the daemon or the network, and
// results arrive through the event loop. Neither class fails when there is no system bus or no
// daemon: a Browser then says why in problem(), and a Publisher keeps its wish and announces as
// soon as the daemon appears. Both follow the daemon going away and coming back.
//
// IPv4 only: services are browsed and resolved over IPv4; a result that resolves to anything but
// a routable IPv4 address (IPv6, link-local 169.254/16, unparsable) is left out. What a peer
// announces is bounded and made plain before anyone sees it: names and TXT values are decoded as
// UTF-8 (invalid bytes become U+FFFD), control characters become spaces, and each is cut to
// kMaxShownChars; at most kMaxServices services are kept, further ones are ignored.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

namespace dnssd {

// DNS-SD's limit for an instance name, in bytes of UTF-8.
constexpr int kMaxLabelBytes = 63;
// A TXT string's limit, in bytes.
constexpr int kMaxTxtBytes = 255;
// At most this many services are kept by a Browser (resolved or still resolving).
constexpr int kMaxServices = 200;
// A peer's name or TXT value is shown with at most this many characters.
constexpr int kMaxShownChars = 63;
// How many resolves a Browser has under way at once; the others wait their turn.
constexpr int kMaxResolving = 8;
// Renames after a name collision before a Publisher gives up.
constexpr int kMaxRenames = 32;

// text in UTF-8, cut at a character (grapheme) boundary to at most maxBytes bytes.
QByteArray cutUtf8(const QString &text, int maxBytes);
// A peer's text made fit to show: control and format characters as spaces, at most maxChars
// characters, cut at a character boundary.
QString plainText(const QString &text, int maxChars = kMaxShownChars);
// Whether address is IPv4 text that a client can connect to across a LAN (not link-local,
// unspecified, broadcast or multicast).
bool usableIPv4(const QString &address);

class Publisher : public QObject {
    Q_OBJECT
public:
    explicit Publisher(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~Publisher() override;

    // Announces instance (cut to kMaxLabelBytes) of type on port with the TXT strings txt (each
    // cut to kMaxTxtBytes), replacing what was announced before (the same service again changes
    // nothing). On a name collision the daemon's alternative name is taken, and so on up to
    // kMaxRenames times.
    void announce(const QString &instance, const QByteArray &type, quint16 port, const QList<QByteArray> &txt);
    // Withdraws the service; nothing when none is announced.
    void withdraw();

    bool wanted() const { return m_wanted; }
    // The instance name last asked for or given by the daemon.
    QString name() const { return m_name; }

signals:
    // The daemon has registered the service on the network under name.
    void established(const QString &name);
    // The daemon refused the service (or gave up renaming it); the wish stays until withdraw().
    void failed(const QString &why);

private:
    void create();
    void resetAndAdd();
    void addAndCommit();
    void rename();
    void dropGroup();

private slots:
    void groupStateChanged(const QDBusMessage &message);

private:
    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    bool m_wanted = false;
    bool m_creating = false;
    QString m_asked; // the instance name as announce() was given it
    QString m_name;
    QByteArray m_type;
    quint16 m_port = 0;
    QList<QByteArray> m_txt;
    QString m_group; // the daemon's entry group object, empty while there is none
    int m_renames = 0;
    quint64 m_generation = 0; // counts announce and withdraw: a late reply of an older one is dropped
};

// One service found: what a peer announced, made plain.
struct Service {
    QString name;     // the instance name
    QString userName; // TXT "name=" (empty without one)
    QString encoding; // TXT "enc=" (empty without one)
    QString address;  // IPv4 text
    quint16 port = 0;
    quint64 order = 0; // larger: found later
};

class Browser : public QObject {
    Q_OBJECT
public:
    explicit Browser(QByteArray type, QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~Browser() override;

    // Starts browsing (once); the first results arrive through the event loop.
    void start();
    // The services resolved so far, newest first.
    QList<Service> services() const;
    // Why there can be no results, in one line ("" while browsing works).
    QString problem() const { return m_problem; }
    // Services left out because kMaxServices were kept already.
    int ignored() const { return m_ignored; }

    static QString noBusText();
    static QString noDaemonText();

signals:
    // services() or problem() changed.
    void changed();

private:
    struct Entry {
        int interface = -1;
        QString name;
        QString type;
        QString domain;
        bool resolving = false;
        bool resolved = false;
        Service service;
    };

    void browse();
    void lost(const QString &why);
    void itemNew(const QDBusMessage &message);
    void itemRemove(const QDBusMessage &message);
    void browserFailure(const QDBusMessage &message);
    void resolveMore();
    void resolved(const QString &key, quint64 generation, const QDBusMessage &reply);
    void setProblem(const QString &problem);

private slots:
    // A signal of one of the daemon's service browsers.
    void handle(const QDBusMessage &message);

private:
    QByteArray m_type;
    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    bool m_started = false;
    bool m_pendingBrowser = false;
    QString m_browserPath;
    // Signals that came before the daemon told this browser's path (bounded).
    QList<QDBusMessage> m_early;
    QHash<QString, Entry> m_entries;
    QList<QString> m_toResolve;
    int m_resolving = 0;
    int m_ignored = 0;
    quint64 m_order = 0;
    quint64 m_generation = 0; // counts browses: replies of an older one are dropped
    QString m_problem;
};

} // namespace dnssd
