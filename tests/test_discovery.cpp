// Finding the hub on the LAN: the hub's announcement, the Connect dialog's drop-down of hubs found
// and of recent addresses, the recent-address list as stored, and what a peer may announce.
//
// The tests against a real avahi-daemon run only inside tests/helpers/dnssd-sandbox (a network
// namespace of their own, a private system bus; CTest's test_discovery_avahi), which names the
// daemon's configuration in KELMORA_AVAHI_CONF; elsewhere they are skipped. The test without a
// daemon runs where the system bus cannot be reached (CTest points it at nothing).
#include "core/chat/profile.h"
#include "core/chat/recentservers.h"
#include "core/text/sjis.h"
#include "desktop/dnssd.h"
#include "helpers/tempdir.h"
#include "ui/dialogs/connect.h"
#include "ui/dialogs/serverlist.h"
#include "ui/mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <csignal>
#include <sys/prctl.h>

namespace {

QStringList itemTexts(const QComboBox *box)
{
    QStringList list;
    for (int i = 0; i < box->count(); ++i)
        list << box->itemText(i);
    return list;
}

int indexOf(const QComboBox *box, const QString &text)
{
    return int(itemTexts(box).indexOf(text));
}

bool inSandbox()
{
    return qEnvironmentVariableIsSet("KELMORA_AVAHI_CONF");
}

// The real daemon of the sandbox, started and ended by this test.
class AvahiDaemon {
public:
    ~AvahiDaemon() { stop(); }

    bool start()
    {
        m_process.setProgram(QStringLiteral("avahi-daemon"));
        m_process.setArguments({QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                                QStringLiteral("--no-rlimits"), QStringLiteral("-f"),
                                qEnvironmentVariable("KELMORA_AVAHI_CONF")});
        // Its log is of no interest to the test's own output.
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        // It ends with the test, however the test ends.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        // Running: on the bus, and its server state is "running" (2).
        for (int waited = 0; waited < 10000; waited += 50) {
            QDBusMessage m = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
                QStringLiteral("org.freedesktop.Avahi.Server"), QStringLiteral("GetState"));
            m.setAutoStartService(false);
            const QDBusMessage r = QDBusConnection::systemBus().call(m, QDBus::Block, 1000);
            if (r.type() == QDBusMessage::ReplyMessage && r.arguments().value(0).toInt() == 2)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
};

// A main window of its own, with its settings in a folder of its own.
struct Window {
    TempExe exe;
    std::unique_ptr<TfmMain> main;

    explicit Window(const QString &user)
    {
        main = std::make_unique<TfmMain>(exe.exe);
        main->start();
        main->chatState().gUserName = sjis::fromUnicode(user);
    }

    // Makes the window a hub on a port the system picks; returns the port.
    quint16 host()
    {
        main->chatState().gServerMode = true;
        main->chatState().gPort = 0;
        main->ConnectChosenRole(false, QByteArray());
        return main->hub().server().localPort();
    }
};

// Raw calls to the daemon, for what no copy of the program would announce.
QDBusMessage avahi(const QString &path, const QString &interface, const QString &method, const QVariantList &args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Avahi"), path, interface, method);
    m.setArguments(args);
    return QDBusConnection::systemBus().call(m, QDBus::Block, 5000);
}

// A stand-in for the daemon on the sandbox's bus, for what a real one does only with another
// machine on the link: a name collision found while the service is being registered. Its first
// Commit is answered by the state "collision", every later one by "established".
class FakeAvahi : public QDBusVirtualObject {
public:
    QStringList calls;

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &m, const QDBusConnection &connection) override
    {
        QDBusConnection bus(connection);
        const QString member = m.member();
        calls << (member == QLatin1String("AddService") ? member + u' ' + m.arguments().value(3).toString() : member);
        if (member == QLatin1String("EntryGroupNew")) {
            bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/fake/group")))));
        } else if (member == QLatin1String("GetAlternativeServiceName")) {
            bus.send(m.createReply(m.arguments().value(0).toString() + QStringLiteral(" #2")));
        } else {
            bus.send(m.createReply());
            if (member == QLatin1String("Commit")) {
                QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/fake/group"),
                                                                 QStringLiteral("org.freedesktop.Avahi.EntryGroup"),
                                                                 QStringLiteral("StateChanged"));
                signal << (m_commits++ == 0 ? 3 : 2) << QString();
                bus.send(signal);
            }
        }
        return true;
    }

private:
    int m_commits = 0;
};

} // namespace

// Skips a test outside the sandbox; inside, starts the daemon unless it runs.
#define NEED_DAEMON()                                                                                                  \
    do {                                                                                                               \
        if (!inSandbox())                                                                                              \
            QSKIP("needs the DNS-SD sandbox (tests/helpers/dnssd-sandbox)");                                           \
        QVERIFY2(daemonRunning(), "avahi-daemon did not start");                                                       \
    } while (false)

class TestDiscovery : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void recentServers_data();
    void recentServers();
    void recentServersStored();
    void otherPortIsForThatHubOnly();
    void instanceNames_data();
    void instanceNames();
    void plainText_data();
    void plainText();
    void usableAddresses_data();
    void usableAddresses();

    void withoutSystemBus();
    void everyOpeningShowsTheList();

    void withoutDaemon();
    void collisionWhileRegistering();
    void hubFoundChosenAndGone();
    void sameNameTwice();
    void listGrowsWhileOpen();
    void daemonGoesAndComesBack();
    void announceOff();
    void badAnnouncements();

private:
    bool daemonRunning();
    AvahiDaemon m_daemon;
    bool m_daemonUp = false;
};

void TestDiscovery::initTestCase()
{
    qDBusRegisterMetaType<QList<QByteArray>>();
}

bool TestDiscovery::daemonRunning()
{
    if (!m_daemonUp)
        m_daemonUp = m_daemon.start();
    return m_daemonUp;
}

// ---------------------------------------------------------------------------------------------
// The recent addresses

void TestDiscovery::recentServers_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("port"); // the user's Port is 1024
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("first") << QByteArray() << QByteArray("192.168.1.5") << 1024 << QByteArray("192.168.1.5");
    QTest::newRow("newest first") << QByteArray("10.0.0.1,10.0.0.2") << QByteArray("10.0.0.3") << 1024
                                  << QByteArray("10.0.0.3,10.0.0.1,10.0.0.2");
    QTest::newRow("again: moved to the front, once")
        << QByteArray("10.0.0.1,10.0.0.2,10.0.0.3") << QByteArray("10.0.0.3") << 1024
        << QByteArray("10.0.0.3,10.0.0.1,10.0.0.2");
    QTest::newRow("already first") << QByteArray("10.0.0.1,10.0.0.2") << QByteArray("10.0.0.1") << 1024
                                   << QByteArray("10.0.0.1,10.0.0.2");
    QTest::newRow("ten kept, the oldest goes")
        << QByteArray("10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8,10.0.0.9,10.0.0.10")
        << QByteArray("10.0.0.11") << 1024
        << QByteArray("10.0.0.11,10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8,10.0.0.9");
    QTest::newRow("stored: duplicates, junk and past the cap dropped")
        << QByteArray(",10.0.0.1,,10.0.0.1,host.example,1.2.3,01.2.3.4,10.0.0.2 ,::1,256.1.1.1,"
                      "10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8,10.0.0.9,10.0.0.10,10.0.0.11")
        << QByteArray("10.0.0.4") << 1024
        << QByteArray("10.0.0.4,10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8,10.0.0.9,10.0.0.10");
    QTest::newRow("not an address: the list as it was")
        << QByteArray("10.0.0.1") << QByteArray("a,b") << 1024 << QByteArray("10.0.0.1");
    QTest::newRow("not an address: a name")
        << QByteArray("10.0.0.1") << QByteArray("hub.local") << 1024 << QByteArray("10.0.0.1");
    // A hub on another port is kept with its port, apart from the same address on the user's Port.
    QTest::newRow("another port") << QByteArray("10.0.0.1") << QByteArray("10.0.0.1") << 31201
                                  << QByteArray("10.0.0.1:31201,10.0.0.1");
    QTest::newRow("another port again: moved, once") << QByteArray("10.0.0.2,10.0.0.1:31201") << QByteArray("10.0.0.1")
                                                     << 31201 << QByteArray("10.0.0.1:31201,10.0.0.2");
    QTest::newRow("kept with a port that is now the user's Port: kept once, as the address")
        << QByteArray("10.0.0.2,10.0.0.1:1024") << QByteArray("10.0.0.1") << 1024 << QByteArray("10.0.0.1,10.0.0.2");
    QTest::newRow("stored: ports read strictly")
        << QByteArray("10.0.0.1:0,10.0.0.1:65536,10.0.0.1:031201,10.0.0.1:+5,10.0.0.1:,10.0.0.1:1:2,:5,"
                      "10.0.0.1:65535")
        << QByteArray("10.0.0.9") << 1024 << QByteArray("10.0.0.9,10.0.0.1:65535");
    QTest::newRow("a port no hub has: the list as it was")
        << QByteArray("10.0.0.1") << QByteArray("10.0.0.2") << 0 << QByteArray("10.0.0.1");
}

void TestDiscovery::recentServers()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, address);
    QFETCH(int, port);
    QFETCH(QByteArray, after);
    QCOMPARE(recentservers::remember(stored, address, port, 1024), after);
}

// Connected to, saved at the end, read back at the next start and offered in the drop-down, most
// recent first. Choosing one fills the address; the port of one kept with its port is for that
// attempt, and the user's Port stays.
void TestDiscovery::recentServersStored()
{
    TempExe exe;
    {
        TProFile p(exe.exe);
        p.Port = 4321;
        p.RecentServers = "10.0.0.2:31201,10.0.0.1";
        p.Save();
    }
    QVERIFY(exe.readIni().contains("\r\nAnnounce=1\r\nRecentServers=10.0.0.2:31201,10.0.0.1\r\n"));
    TfmMain w(exe.exe);
    w.start();
    QCOMPARE(w.chatState().gProFile->RecentServers, QByteArray("10.0.0.2:31201,10.0.0.1"));
    w.chatState().gUserName = "taro";
    struct Choice {
        QString entry;
        QString address;
        quint16 port;
    };
    for (const Choice &c : {Choice{QStringLiteral("10.0.0.2:31201（最近の接続先）"), QStringLiteral("10.0.0.2"), 31201},
                            Choice{QStringLiteral("10.0.0.1（最近の接続先）"), QStringLiteral("10.0.0.1"), 0}}) {
        TfmConnect d(w.chatState(), &w);
        auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
        QVERIFY(box);
        const QStringList items = itemTexts(box);
        const qsizetype first = items.indexOf(QStringLiteral("10.0.0.2:31201（最近の接続先）"));
        QVERIFY2(first >= 0, qPrintable(items.join(u'|')));
        QCOMPARE(items.value(first + 1), QStringLiteral("10.0.0.1（最近の接続先）"));
        emit box->activated(indexOf(box, c.entry));
        QCOMPARE(d.findChild<QLineEdit *>(QStringLiteral("edIp"))->text(), c.address);
        d.findChild<QPushButton *>(QStringLiteral("btOk"))->click();
        QVERIFY(!w.chatState().gCanceled);
        QCOMPARE(w.chatState().gServerIp, c.address.toLatin1());
        QCOMPARE(w.chatState().gServerPort, c.port);
        QCOMPARE(w.chatState().clientPort(), c.port ? qint32(c.port) : 4321);
        QCOMPARE(w.chatState().gPort, 4321);
    }
    w.finish();
    TProFile again(exe.exe);
    again.Load();
    QCOMPARE(again.RecentServers, QByteArray("10.0.0.2:31201,10.0.0.1"));
    QCOMPARE(again.Port, 4321);
}

// A hub on another port, chosen from the list: joined there, and joined there again when it comes
// back; then the hub role listens on the user's Port, and Port is saved as it was read.
void TestDiscovery::otherPortIsForThatHubOnly()
{
    Window hub(QStringLiteral("hub"));
    const quint16 hubPort = hub.host();
    QVERIFY(hubPort != 0);
    const QByteArray entry = "127.0.0.1:" + QByteArray::number(hubPort);
    TempExe exe;
    {
        TProFile p(exe.exe);
        p.Port = 0; // any free port, for the hub role below
        p.RecentServers = entry;
        p.Save();
    }
    {
        TfmMain w(exe.exe);
        w.start();
        w.client().setReconnectDelays(20, 100);
        w.chatState().gUserName = "hanako";
        {
            TfmConnect d(w.chatState(), &w);
            auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
            emit box->activated(indexOf(box, QString::fromLatin1(entry) + QStringLiteral("（最近の接続先）")));
            d.findChild<QPushButton *>(QStringLiteral("btOk"))->click();
        }
        QVERIFY(!w.chatState().gCanceled);
        w.ConnectChosenRole(false, QByteArray());
        QTRY_COMPARE_WITH_TIMEOUT(hub.main->hub().server().ActiveConnections(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(w.windowTitle().startsWith(QStringLiteral("Client(")), 5000);

        // The hub goes and comes back on its port: the copy joins it there again.
        hub.main->CloseConnections(true, hub.main->chatState().gServerIp);
        QTRY_VERIFY_WITH_TIMEOUT(w.windowTitle() == QStringLiteral("Kelmora"), 5000);
        hub.main->chatState().gPort = hubPort;
        hub.main->ConnectChosenRole(false, QByteArray());
        QVERIFY(hub.main->hub().server().Active());
        QTRY_COMPARE_WITH_TIMEOUT(hub.main->hub().server().ActiveConnections(), 1, 5000);
        QCOMPARE(w.chatState().gProFile->RecentServers, entry);

        // Becoming the hub: on the user's Port, not the one the other hub came with.
        w.chatState().gServerMode = true;
        try {
            w.ConnectChosenRole(false, w.chatState().gServerIp);
        } catch (...) {
            QFAIL("the hub role could not listen");
        }
        QVERIFY(w.hub().server().Active());
        QVERIFY(w.hub().server().localPort() != hubPort);
        QCOMPARE(w.chatState().gPort, 0);
        w.finish();
    }
    TProFile again(exe.exe);
    again.Load();
    QCOMPARE(again.Port, 0);
    QCOMPARE(again.RecentServers, entry);
}

// ---------------------------------------------------------------------------------------------
// What is announced, and what a peer's announcement becomes

void TestDiscovery::instanceNames_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("name");
    QTest::newRow("short") << "taro"
                           << "taroのサーバ";
    QTest::newRow("Japanese") << "たろう"
                              << "たろうのサーバ";
    // 51 + 12 bytes is 63: it fits exactly.
    QTest::newRow("63 bytes exactly") << QString(51, u'a') << QString(51, u'a') + "のサーバ";
    QTest::newRow("64 bytes: the last character goes") << QString(52, u'a') << QString(52, u'a') + "のサー";
    // 21 three-byte characters are 63 bytes; the suffix does not fit at all.
    QTest::newRow("long Japanese, cut at a character") << QString(22, u'あ') << QString(21, u'あ');
    QTest::newRow("cut never splits a character") << QString(62, u'a') + "あ" << QString(62, u'a');
}

void TestDiscovery::instanceNames()
{
    QFETCH(QString, user);
    QFETCH(QString, name);
    const QString got = TfmMain::announcedName(sjis::fromUnicode(user));
    QCOMPARE(got, name);
    QVERIFY(got.toUtf8().size() <= 63);
    const QList<QByteArray> txt = TfmMain::announcedTxt(sjis::fromUnicode(user));
    QCOMPARE(txt.value(0), QByteArray("enc=cp932"));
    QCOMPARE(txt.value(1), "name=" + user.toUtf8());
}

void TestDiscovery::plainText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "taroのサーバ"
                           << "taroのサーバ";
    QTest::newRow("controls become spaces") << QString::fromUtf8("a\x01"
                                                                 "b\tc\nd\x7f"
                                                                 "e")
                                            << "a b c d e";
    QTest::newRow("invalid UTF-8 as replacement characters") << QString::fromUtf8("ab\xff\xfe"
                                                                                  "c")
                                                             << QString::fromUtf8("ab\xef\xbf\xbd\xef\xbf\xbd"
                                                                                  "c");
    QTest::newRow("markup stays text") << "<b>x</b>&amp;"
                                       << "<b>x</b>&amp;";
    QTest::newRow("direction overrides become spaces") << QString::fromUtf8("a\u202eb") << "a b";
    QTest::newRow("100 KB cut to 63 characters") << QString(100 * 1024, u'x') << QString(63, u'x');
    QTest::newRow("surrogate pair never split")
        << QString(62, u'x') + QString::fromUtf8("😀😀") << QString(62, u'x') + QString::fromUtf8("😀");
}

void TestDiscovery::plainText()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(dnssd::plainText(text), shown);
}

void TestDiscovery::usableAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("usable");
    QTest::newRow("LAN") << "192.168.1.5" << true;
    QTest::newRow("loopback") << "127.0.0.1" << true;
    QTest::newRow("link-local") << "169.254.10.1" << false;
    QTest::newRow("IPv6") << "fe80::1" << false;
    QTest::newRow("IPv4-mapped IPv6") << "::ffff:192.168.1.5" << false;
    QTest::newRow("unspecified") << "0.0.0.0" << false;
    QTest::newRow("multicast") << "224.0.0.251" << false;
    QTest::newRow("broadcast") << "255.255.255.255" << false;
    QTest::newRow("not dotted quad") << "3232235781" << false;
    QTest::newRow("leading zero") << "192.168.01.5" << false;
    QTest::newRow("five parts") << "1.2.3.4.5" << false;
    QTest::newRow("part over 255") << "1.2.3.256" << false;
    QTest::newRow("blank inside") << "1.2. 3.4" << false;
    QTest::newRow("empty") << "" << false;
}

void TestDiscovery::usableAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, usable);
    QCOMPARE(dnssd::usableIPv4(address), usable);
}

// ---------------------------------------------------------------------------------------------
// Without a daemon

// No system bus: the dialog opens as before, and its list says in one line why there is no search.
void TestDiscovery::withoutSystemBus()
{
    if (inSandbox())
        QSKIP("the sandbox has a system bus");
    if (QDBusConnection::systemBus().isConnected())
        QSKIP("a system bus is reachable here (CTest points it at nothing)");
    Window w(QStringLiteral("taro"));
    TfmConnect d(w.main->chatState(), w.main.get());
    d.show();
    auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
    QTRY_COMPARE_WITH_TIMEOUT(box->itemText(0), dnssd::Browser::noBusText(), 1000);
    QCOMPARE(box->placeholderText(), QStringLiteral("自動検索なし"));
    QVERIFY(!(box->model()->flags(box->model()->index(0, 0)) & Qt::ItemIsSelectable));
    // A hub listens without announcing, and nothing fails.
    Window hub(QStringLiteral("hub"));
    QVERIFY(hub.host() != 0);
    QVERIFY(hub.main->announcer());
    QVERIFY(hub.main->announcer()->wanted());
}

// Each opening of the list, in one dialog or the next, shows why there is no search and the
// recent hubs.
void TestDiscovery::everyOpeningShowsTheList()
{
    if (inSandbox() || QDBusConnection::systemBus().isConnected())
        QSKIP("needs a system bus that cannot be reached (CTest points it at nothing)");
    Window w(QStringLiteral("taro"));
    w.main->chatState().gProFile->RecentServers = "10.0.0.5,10.0.0.6:31201";
    w.main->show();
    const QStringList want{dnssd::Browser::noBusText(), QString(), QStringLiteral("10.0.0.5（最近の接続先）"),
                           QStringLiteral("10.0.0.6:31201（最近の接続先）")};
    for (int dialog = 0; dialog < 2; ++dialog) {
        TfmConnect d(w.main->chatState(), w.main.get());
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
        for (int opening = 0; opening < 2; ++opening) {
            const QString where = QStringLiteral("dialog %1, opening %2").arg(dialog).arg(opening);
            QTest::keyClick(d.findChild<QLineEdit *>(QStringLiteral("edIp")), Qt::Key_Down, Qt::AltModifier);
            QTRY_VERIFY2_WITH_TIMEOUT(box->view()->isVisible(), qPrintable(where), 2000);
            // The second time, the search reports a change while the list is open.
            if (opening == 1)
                emit d.findChild<dnssd::Browser *>()->changed();
            QVERIFY2(box->view()->isVisible(), qPrintable(where));
            QCOMPARE(itemTexts(box), want);
            QCOMPARE(box->placeholderText(), QStringLiteral("自動検索なし"));
            // Every line lies inside the open list, top to bottom.
            auto *view = qobject_cast<QListView *>(box->view());
            for (int row = 0; row < box->count(); ++row) {
                QVERIFY2(!view->isRowHidden(row), qPrintable(where));
                const QRect line = view->visualRect(view->model()->index(row, 0));
                QVERIFY2(line.top() >= 0 && line.bottom() < view->viewport()->height(),
                         qPrintable(where + QStringLiteral(": row %1 at %2,%3 %4x%5 in %6x%7")
                                                .arg(row)
                                                .arg(line.x())
                                                .arg(line.y())
                                                .arg(line.width())
                                                .arg(line.height())
                                                .arg(view->viewport()->width())
                                                .arg(view->viewport()->height())));
            }
            box->hidePopup();
            QTRY_VERIFY_WITH_TIMEOUT(!box->view()->isVisible(), 2000);
        }
        d.close();
    }
}

// A system bus, but no daemon on it: the same, with that reason.
void TestDiscovery::withoutDaemon()
{
    if (!inSandbox())
        QSKIP("needs the DNS-SD sandbox (tests/helpers/dnssd-sandbox)");
    QVERIFY(!m_daemonUp);
    Window w(QStringLiteral("taro"));
    TfmConnect d(w.main->chatState(), w.main.get());
    d.show();
    auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
    QTRY_COMPARE_WITH_TIMEOUT(box->itemText(0), dnssd::Browser::noDaemonText(), 2000);
    QCOMPARE(box->placeholderText(), QStringLiteral("自動検索なし"));
}

// The daemon reports a collision for a name it had taken: the publisher asks it for another name
// and registers the service again under that one.
void TestDiscovery::collisionWhileRegistering()
{
    if (!inSandbox())
        QSKIP("needs the DNS-SD sandbox (tests/helpers/dnssd-sandbox)");
    QVERIFY(!m_daemonUp);
    QDBusConnection bus = QDBusConnection::systemBus();
    FakeAvahi fake;
    QVERIFY(bus.registerVirtualObject(QStringLiteral("/"), &fake, QDBusConnection::SubPath));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Avahi")));
    // The real daemon needs the name and the object tree back, however the test ends.
    const auto release = qScopeGuard([&] {
        bus.unregisterService(QStringLiteral("org.freedesktop.Avahi"));
        bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    });
    {
        dnssd::Publisher publisher;
        QSignalSpy established(&publisher, &dnssd::Publisher::established);
        publisher.announce(QStringLiteral("jiroのサーバ"), ServerList::kServiceType, 2000, {"enc=cp932"});
        QVERIFY(established.wait(5000));
        QCOMPARE(established.at(0).at(0).toString(), QStringLiteral("jiroのサーバ #2"));
        QCOMPARE(publisher.name(), QStringLiteral("jiroのサーバ #2"));
        QCOMPARE(fake.calls,
                 (QStringList{"EntryGroupNew", "AddService jiroのサーバ", "Commit", "GetAlternativeServiceName",
                              "Reset", "AddService jiroのサーバ #2", "Commit"}));
        publisher.withdraw();
        QTRY_COMPARE_WITH_TIMEOUT(fake.calls.last(), QStringLiteral("Free"), 5000);
    }
}

// ---------------------------------------------------------------------------------------------
// With the daemon

// A hub announces; a client's dialog lists it within a second with its name and port; choosing it
// fills the address and, confirmed, the port; the hub stops and the entry goes.
void TestDiscovery::hubFoundChosenAndGone()
{
    NEED_DAEMON();
    Window hub(QStringLiteral("たろう"));
    const quint16 port = hub.host();
    QVERIFY(port != 0);
    QSignalSpy established(hub.main->announcer(), &dnssd::Publisher::established);
    QVERIFY(established.wait(10000));
    QCOMPARE(established.at(0).at(0).toString(), QStringLiteral("たろうのサーバ"));

    Window client(QStringLiteral("はなこ"));
    client.main->chatState().gPort = port == 1024 ? 1025 : 1024;
    TfmConnect d(client.main->chatState(), client.main.get());
    d.show();
    auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
    const QString entry = QStringLiteral("たろうのサーバ  127.0.0.1:%1").arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box, entry) >= 0, 1000);
    QCOMPARE(box->placeholderText(), QStringLiteral("1件見つかりました"));
    // Found hubs come before anything else: no searching line once one is there.
    QCOMPARE(indexOf(box, entry), 0);

    emit box->activated(indexOf(box, entry));
    QCOMPARE(d.findChild<QLineEdit *>(QStringLiteral("edIp"))->text(), QStringLiteral("127.0.0.1"));
    d.findChild<QPushButton *>(QStringLiteral("btOk"))->click();
    QVERIFY(!client.main->chatState().gCanceled);
    QCOMPARE(client.main->chatState().gServerIp, QByteArray("127.0.0.1"));
    QCOMPARE(client.main->chatState().gServerPort, port);
    const qint32 ownPort = client.main->chatState().gPort;

    // Joined: the hub becomes the most recent one, with its port; the user's Port stays.
    client.main->ConnectChosenRole(false, QByteArray());
    const QByteArray recent = "127.0.0.1:" + QByteArray::number(port);
    QTRY_COMPARE_WITH_TIMEOUT(client.main->chatState().gProFile->RecentServers, recent, 5000);
    QCOMPARE(client.main->chatState().gPort, ownPort);

    TfmConnect again(client.main->chatState(), client.main.get());
    again.show();
    auto *box2 = again.findChild<QComboBox *>(QStringLiteral("cbFound"));
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box2, entry) >= 0, 1000);
    QVERIFY(indexOf(box2, QString::fromLatin1(recent) + QStringLiteral("（最近の接続先）")) > indexOf(box2, entry));
    // Chosen, then another address typed over it: the hub's port is not taken for that one.
    emit box2->activated(indexOf(box2, entry));
    again.findChild<QLineEdit *>(QStringLiteral("edIp"))->setText(QStringLiteral("127.0.0.2"));
    again.findChild<QPushButton *>(QStringLiteral("btOk"))->click();
    QCOMPARE(client.main->chatState().gServerIp, QByteArray("127.0.0.2"));
    QCOMPARE(client.main->chatState().gServerPort, quint16(0));
    QCOMPARE(client.main->chatState().clientPort(), ownPort);
    hub.main->CloseConnections(true, hub.main->chatState().gServerIp);
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box2, entry) < 0, 5000);
    QCOMPARE(box2->itemText(0), ServerList::searchingText());
}

// Two hubs of the same name on one machine: the second is renamed, both are listed, newest first.
void TestDiscovery::sameNameTwice()
{
    NEED_DAEMON();
    Window client(QStringLiteral("client"));
    TfmConnect d(client.main->chatState(), client.main.get());
    d.show();
    auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));

    Window first(QStringLiteral("jiro"));
    const quint16 firstPort = first.host();
    const QString firstEntry = QStringLiteral("jiroのサーバ  127.0.0.1:%1").arg(firstPort);
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box, firstEntry) >= 0, 10000);

    Window second(QStringLiteral("jiro"));
    const quint16 secondPort = second.host();
    QSignalSpy established(second.main->announcer(), &dnssd::Publisher::established);
    QVERIFY(established.wait(10000));
    const QString renamed = established.at(0).at(0).toString();
    QVERIFY2(renamed != QStringLiteral("jiroのサーバ") && renamed.startsWith(QStringLiteral("jiroのサーバ")),
             qPrintable(renamed));
    const QString secondEntry = QStringLiteral("%1  127.0.0.1:%2").arg(renamed).arg(secondPort);
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box, secondEntry) >= 0, 5000);
    QVERIFY(indexOf(box, secondEntry) < indexOf(box, firstEntry));
}

// The list is open while hubs are found: it grows to show every line, and stays open.
void TestDiscovery::listGrowsWhileOpen()
{
    NEED_DAEMON();
    // Every window is there before the list opens: a window that comes up closes an open list.
    std::vector<std::unique_ptr<Window>> hubs;
    for (const QString &name : {QStringLiteral("rokuro"), QStringLiteral("shichiro"), QStringLiteral("hachiro")})
        hubs.push_back(std::make_unique<Window>(name));
    Window client(QStringLiteral("client"));
    client.main->show();
    TfmConnect d(client.main->chatState(), client.main.get());
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
    QTest::keyClick(d.findChild<QLineEdit *>(QStringLiteral("edIp")), Qt::Key_F4);
    QTRY_VERIFY_WITH_TIMEOUT(box->view()->isVisible(), 2000);
    QCOMPARE(itemTexts(box), QStringList{ServerList::searchingText()});

    QStringList entries;
    for (const auto &hub : hubs) {
        const quint16 port = hub->host();
        entries << QStringLiteral("%1のサーバ  127.0.0.1:%2")
                       .arg(sjis::toUnicode(hub->main->chatState().gUserName))
                       .arg(port);
    }
    for (const QString &entry : entries)
        QTRY_VERIFY2_WITH_TIMEOUT(indexOf(box, entry) >= 0, qPrintable(itemTexts(box).join(u'|')), 10000);
    QVERIFY(box->view()->isVisible());
    auto *view = qobject_cast<QListView *>(box->view());
    for (int row = 0; row < box->count(); ++row) {
        const QRect line = view->visualRect(view->model()->index(row, 0));
        QVERIFY2(line.top() >= 0 && line.bottom() < view->viewport()->height(),
                 qPrintable(QStringLiteral("row %1 at %2..%3 of %4")
                                .arg(row)
                                .arg(line.top())
                                .arg(line.bottom())
                                .arg(view->viewport()->height())));
    }
    box->hidePopup();
}

// The daemon stops while the dialog is open: the list says so, and the hub stays up. It comes
// back: the hub announces itself again and the list finds it again.
void TestDiscovery::daemonGoesAndComesBack()
{
    NEED_DAEMON();
    Window hub(QStringLiteral("saburo"));
    const quint16 port = hub.host();
    Window client(QStringLiteral("client"));
    TfmConnect d(client.main->chatState(), client.main.get());
    d.show();
    auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
    const QString entry = QStringLiteral("saburoのサーバ  127.0.0.1:%1").arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box, entry) >= 0, 10000);

    m_daemon.stop();
    m_daemonUp = false;
    QTRY_COMPARE_WITH_TIMEOUT(box->itemText(0), dnssd::Browser::noDaemonText(), 5000);
    QCOMPARE(indexOf(box, entry), -1);
    QVERIFY(hub.main->hub().server().Active());

    NEED_DAEMON();
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box, entry) >= 0, 10000);
}

// With the setting off, a hub is not announced; turned on while it listens, it is.
void TestDiscovery::announceOff()
{
    NEED_DAEMON();
    Window client(QStringLiteral("client"));
    TfmConnect d(client.main->chatState(), client.main.get());
    d.show();
    auto *box = d.findChild<QComboBox *>(QStringLiteral("cbFound"));
    Window hub(QStringLiteral("shiro"));
    hub.main->chatState().gProFile->Announce = false;
    const quint16 port = hub.host();
    const QString entry = QStringLiteral("shiroのサーバ  127.0.0.1:%1").arg(port);
    // Another hub, announced after it, is seen: by then the first would have been too.
    Window other(QStringLiteral("goro"));
    const quint16 otherPort = other.host();
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box, QStringLiteral("goroのサーバ  127.0.0.1:%1").arg(otherPort)) >= 0, 10000);
    QCOMPARE(indexOf(box, entry), -1);
    hub.main->chatState().gProFile->Announce = true;
    hub.main->updateAnnouncement();
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(box, entry) >= 0, 10000);
}

// What no copy of the program announces: control characters and invalid UTF-8 in names, a
// link-local address, port 0, more services than the list keeps. All shown as plain text, bounded.
void TestDiscovery::badAnnouncements()
{
    NEED_DAEMON();
    const QString entryGroup = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
    const auto newGroup = [&] {
        const QDBusMessage created =
            avahi(QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server"), QStringLiteral("EntryGroupNew"));
        return created.arguments().value(0).value<QDBusObjectPath>().path();
    };
    const auto add = [&](const QString &group, const QString &name, const QString &host, quint16 port,
                         const QList<QByteArray> &txt) {
        const QDBusMessage r = avahi(group, entryGroup, QStringLiteral("AddService"),
                                     {-1, 0, 0u, name, QStringLiteral("_kelmora._tcp"), QString(), host,
                                      QVariant::fromValue(port), QVariant::fromValue(txt)});
        return r.type() == QDBusMessage::ReplyMessage ? QString() : r.errorName() + u' ' + r.errorMessage();
    };
    dnssd::Browser browser(ServerList::kServiceType);
    QComboBox box;
    ServerList list(&box, &browser, {});
    browser.start();

    const QString odd = newGroup();
    QVERIFY(!odd.isEmpty());
    QString error = add(odd, QStringLiteral("odd\x01name\tx"), QString(), 2001,
                        {QByteArray("name=\xff\xfe\x01<b>x</b>"), QByteArray("enc=") + QByteArray(250, 'e')});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // A host of its own whose only address is link-local.
    QCOMPARE(avahi(odd, entryGroup, QStringLiteral("AddAddress"),
                   {-1, 0, 0u, QStringLiteral("linklocal.local"), QStringLiteral("169.254.7.7")})
                 .type(),
             QDBusMessage::ReplyMessage);
    error = add(odd, QStringLiteral("linklocal"), QStringLiteral("linklocal.local"), 2002, {});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Port 0: nothing listens there.
    error = add(odd, QStringLiteral("portless"), QString(), 0, {});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(avahi(odd, entryGroup, QStringLiteral("Commit")).type(), QDBusMessage::ReplyMessage);

    const auto find = [&](quint16 port) {
        for (const dnssd::Service &s : browser.services())
            if (s.port == port)
                return s;
        return dnssd::Service();
    };
    QTRY_VERIFY_WITH_TIMEOUT(find(2001).port == 2001, 10000);
    const dnssd::Service s = find(2001);
    QCOMPARE(s.name, QStringLiteral("odd name x"));
    QCOMPARE(s.userName, QString::fromUtf8("\xef\xbf\xbd\xef\xbf\xbd <b>x</b>"));
    QCOMPARE(s.encoding, QString(63, u'e'));
    QCOMPARE(box.itemText(0), QStringLiteral("odd name x  127.0.0.1:2001"));
    // Its name as a tool tip, markup shown as text.
    QCOMPARE(box.itemData(0, Qt::ToolTipRole).toString(),
             QStringLiteral("<p style=\"white-space:pre\">\uFFFD\uFFFD &lt;b&gt;x&lt;/b&gt;</p>"));

    // More than the list keeps: the rest are counted as left out, and the list stays bounded.
    const QString manyGroup = newGroup();
    const int many = dnssd::kMaxServices + 50;
    for (int i = 0; i < many && error.isEmpty(); ++i)
        error = add(manyGroup, QStringLiteral("many %1").arg(i), QString(), quint16(3000 + i), {});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(avahi(manyGroup, entryGroup, QStringLiteral("Commit")).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(browser.ignored(), many + 3 - dnssd::kMaxServices, 30000);
    // The link-local one and the one on port 0 are kept (so they are not resolved again) but never
    // shown.
    QTRY_COMPARE_WITH_TIMEOUT(int(browser.services().size()), dnssd::kMaxServices - 2, 30000);
    QCOMPARE(box.count(), dnssd::kMaxServices - 2);
    QVERIFY(find(2002).port == 0);
    for (const dnssd::Service &s : browser.services())
        QVERIFY2(s.name != QStringLiteral("portless"), qPrintable(s.address));
    avahi(odd, entryGroup, QStringLiteral("Free"));
    avahi(manyGroup, entryGroup, QStringLiteral("Free"));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestDiscovery test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_discovery.moc"
