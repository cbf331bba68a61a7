// Desktop notifications against a recording notification server on a D-Bus daemon of the test's
// own: what is sent for a line, a burst folded into one notification, the default action, nothing
// while the user is at the window or for the user's own lines, and nothing without a server.
#include "core/chat/localaddresses.h"
#include "core/chat/texts.h"
#include "core/sessionend.h"
#include "core/text/sjis.h"
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "desktop/notifications.h"
#include "desktop/presence.h"
#include "helpers/barrier.h"
#include "helpers/peers.h"
#include "helpers/privatebus.h"
#include "helpers/skip.h"
#include "helpers/tempdir.h"
#include "ui/mainwindow.h"

#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {

QByteArray sj(const char16_t *text)
{
    return sjis::fromUnicode(QString::fromUtf16(text));
}

const QStringList kWithActions{QStringLiteral("body"), QStringLiteral("actions")};

using namespace peers;

} // namespace

class TestNotifications : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void bodyFor_data();
    void bodyFor();
    void whatIsSent_data();
    void whatIsSent();
    void burstIsOneNotification_data();
    void burstIsOneNotification();
    void defaultActionBringsTheWindow();
    void hubLineWhileAway();
    void nothingWhileTheUserIsHere();
    void ownLinesNeverNotify();
    void mentionWhileScrolledAway();
    void noServerSendsNothing();
    void noBusSendsNothing();

private:
    // A notifier on its own connection to the test's bus.
    std::unique_ptr<DesktopNotifier> notifierOnBus(const QString &name);
    // The name of the connection the last notifierOnBus(name) made.
    QString lastConnection(const QString &name) const { return name + QString::number(m_connections); }
    // A call of the test's own to the notification service on the named connection, made once the
    // events due have been served and answered after everything sent before it on that connection
    // has been taken (and answered, in order); then the events those answers bring are served.
    // The barrier for "nothing is sent".
    bool roundTrip(const QString &connectionName);
    // The hub window, started and listening; a raw client joined to it.
    bool openHub(TfmMain &fm, std::shared_ptr<QTcpSocket> &client);

    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<NotificationServer> m_server;
    int m_connections = 0;
};

void TestNotifications::initTestCase()
{
    localaddresses::setAddressSource([] { return localaddresses::addressesFromTexts({"192.168.1.10"}); });
    m_bus = std::make_unique<PrivateBus>();
    if (!m_bus->ok())
        KELMORA_SKIP_MISSING("no dbus-daemon to start a bus of the test's own");
}

void TestNotifications::init()
{
    m_server = std::make_unique<NotificationServer>(m_bus->connect(QStringLiteral("server%1").arg(++m_connections)),
                                                    kWithActions);
    QVERIFY(m_server->start());
}

void TestNotifications::cleanup()
{
    m_server.reset();
}

std::unique_ptr<DesktopNotifier> TestNotifications::notifierOnBus(const QString &name)
{
    auto n = std::make_unique<DesktopNotifier>(QStringLiteral("org.example.kelmora"));
    n->setConnection(m_bus->connect(name + QString::number(++m_connections)));
    return n;
}

bool TestNotifications::roundTrip(const QString &connectionName)
{
    if (!barrier::settle())
        return false;
    const QDBusPendingCall call =
        m_bus->connect(connectionName)
            .asyncCall(QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetServerInformation")));
    return QTest::qWaitFor([&] { return call.isFinished(); }, kWait) && barrier::settle();
}

bool TestNotifications::openHub(TfmMain &fm, std::shared_ptr<QTcpSocket> &client)
{
    fm.start();
    fm.chatState().gServerMode = true;
    fm.chatState().gPort = 0;
    if (!dispatch::run([&] {
            fm.hub().server().setPort(0);
            fm.hub().server().setActive(true);
        }))
        return false;
    client = connectTo(fm.hub().server().localPort());
    return client && QTest::qWaitFor([&] { return fm.hub().server().ActiveConnections() == 1; }, kWait);
}

void TestNotifications::bodyFor_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("body");
    const QString a199(199, u'a');
    const QString a200(200, u'a');
    QTest::newRow("a line as it is") << "<花子> こんにちは" << false << "<花子> こんにちは";
    QTest::newRow("markup escaped where read") << "<b>a & b</b> \"q\"" << true << "&lt;b&gt;a &amp; b&lt;/b&gt; \"q\"";
    QTest::newRow("200 characters kept") << a200 << false << a200;
    QTest::newRow("201 characters cut") << a200 + u'b' << false << a199 + u'…';
    // U+20BB7 𠮷 is two UTF-16 units and one character.
    QTest::newRow("200 characters beyond the BMP kept")
        << QString(a199).append(QString::fromUcs4(U"\U00020BB7")) << false
        << QString(a199).append(QString::fromUcs4(U"\U00020BB7"));
    QTest::newRow("a character beyond the BMP at the cut is not split")
        << QString(198, u'a').append(QString::fromUcs4(U"\U00020BB7\U00020BB7\U00020BB7")) << false
        << QString(198, u'a').append(QString::fromUcs4(U"\U00020BB7")).append(u'…');
    QTest::newRow("a combining mark stays with its letter")
        << QString(198, u'a').append(QStringLiteral("か\u3099か\u3099")) << false << QString(198, u'a').append(u'…');
    QTest::newRow("line breaks kept, final one dropped") << "one\r\ntwo\r\n" << false << "one\ntwo";
    QTest::newRow("control characters as blanks") << QStringLiteral("a\tb\u0001c\rd") << false << "a b c d";
    QString escaped;
    for (int i = 0; i < 199; ++i)
        escaped += QStringLiteral("&lt;");
    QTest::newRow("cut counts what shows, then escapes") << QString(201, u'<') << true << escaped + u'…';
}

void TestNotifications::bodyFor()
{
    QFETCH(QString, text);
    QFETCH(bool, markup);
    QFETCH(QString, body);
    QCOMPARE(DesktopNotifier::bodyFor(text, markup), body);
}

void TestNotifications::whatIsSent_data()
{
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QString>("body");
    QTest::newRow("server with actions") << kWithActions << QStringList{"default", "表示"} << "<花子> a&b";
    QTest::newRow("server without actions") << QStringList{"body"} << QStringList{} << "<花子> a&b";
    QTest::newRow("server reading markup")
        << QStringList{"body", "body-markup"} << QStringList{} << "&lt;花子&gt; a&amp;b";
}

void TestNotifications::whatIsSent()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QStringList, actions);
    QFETCH(QString, body);
    m_server.reset();
    m_server = std::make_unique<NotificationServer>(m_bus->connect(QStringLiteral("server%1").arg(++m_connections)),
                                                    capabilities);
    QVERIFY(m_server->start());
    auto n = notifierOnBus(QStringLiteral("sent"));
    n->show(QStringLiteral("<花子> a&b"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 1, kWait);
    const NotifyCall &c = m_server->calls[0];
    QCOMPARE(c.appName, QStringLiteral("Kelmora"));
    QCOMPARE(c.replacesId, 0u);
    QCOMPARE(c.appIcon, QStringLiteral("org.example.kelmora"));
    QCOMPARE(c.summary, QStringLiteral("Kelmora"));
    QCOMPARE(c.body, body);
    QCOMPARE(c.actions, actions);
    QCOMPARE(c.hints.value("category").toString(), QStringLiteral("im.received"));
    QCOMPARE(c.hints.value("desktop-entry").toString(), QStringLiteral("org.example.kelmora"));
    QCOMPARE(c.hints.size(), 2);
    QCOMPARE(c.timeout, -1);
    QCOMPARE(m_server->capabilityQuestions, 1);
}

// Lines that come faster than the interval are one notification: the first shows at once, the
// newest replaces it once the interval is over, and nothing more is sent for them. Once the server
// says the notification was closed, the next line makes a new one; withdraw() closes it.
void TestNotifications::burstIsOneNotification_data()
{
    QTest::addColumn<int>("replyDelayMs");
    QTest::newRow("prompt server") << 0;
    QTest::newRow("server slower than the interval") << 120;
}

void TestNotifications::burstIsOneNotification()
{
    QFETCH(int, replyDelayMs);
    m_server->nextReplyDelayMs = replyDelayMs;
    auto n = notifierOnBus(QStringLiteral("burst"));
    const int interval = 80;
    n->setInterval(interval);
    // The burst comes while the first is being shown, not a moment after it, which a loaded
    // machine could stretch past the interval.
    m_server->whileNotifying = [&n] {
        for (const char *t : {"two", "three", "four"})
            n->show(QString::fromLatin1(t));
    };
    n->show(QStringLiteral("one"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 1, kWait);
    QCOMPARE(m_server->calls[0].body, QStringLiteral("one"));
    const uint id = 41; // the server's first
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 2, kWait);
    QCOMPARE(m_server->calls[1].replacesId, id);
    QCOMPARE(m_server->calls[1].body, QStringLiteral("four"));
    // Nothing more once the next interval is over (a coarse timer may be late by a twentieth, and
    // the second was sent before it was seen here): the call after that is the barrier.
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    QTRY_VERIFY_WITH_TIMEOUT(sinceSecond.elapsed() > interval + interval / 4, kWait);
    QVERIFY(roundTrip(lastConnection(QStringLiteral("burst"))));
    QCOMPARE(m_server->calls.size(), 2);

    m_server->sendSignal("NotificationClosed", {id, 2u});
    QTRY_COMPARE_WITH_TIMEOUT(n->currentId(), 0u, kWait);
    n->show(QStringLiteral("five"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 3, kWait);
    QCOMPARE(m_server->calls[2].replacesId, 0u);
    QTRY_COMPARE_WITH_TIMEOUT(n->currentId(), 42u, kWait);
    n->withdraw();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closed, QList<uint>{42u}, kWait);
    QCOMPARE(n->currentId(), 0u);
    QCOMPARE(m_server->capabilityQuestions, 1);
}

// The default action of our notification brings the hidden window up; another program's
// notification, or another action, does nothing.
void TestNotifications::defaultActionBringsTheWindow()
{
    TempExe exe;
    TfmMain fm(exe.exe);
    fm.start();
    DesktopNotifier &n = fm.presence().notifier();
    n.setConnection(m_bus->connect(QStringLiteral("window%1").arg(++m_connections)));
    // Away from the window: coming back would close the notification.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    fm.hide();
    n.show(QStringLiteral("hello"));
    QTRY_VERIFY_WITH_TIMEOUT(n.currentId() != 0, kWait);
    QSignalSpy activated(&n, &DesktopNotifier::activated);
    m_server->sendSignal("ActionInvoked", {n.currentId() + 100, QStringLiteral("default")});
    m_server->sendSignal("ActionInvoked", {n.currentId(), QStringLiteral("other")});
    m_server->sendSignal("ActivationToken", {n.currentId(), QStringLiteral("token-1")});
    m_server->sendSignal("ActionInvoked", {n.currentId(), QStringLiteral("default")});
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, kWait);
    QCOMPARE(activated[0][0].toString(), QStringLiteral("token-1"));
    QVERIFY(fm.isVisible());
    QVERIFY(QTest::qWaitForWindowActive(&fm));
    fm.finish();
}

// A hub's line from a client while another window has the focus: one notification with the line,
// the count on the tray icon; coming back clears the count and closes the notification.
void TestNotifications::hubLineWhileAway()
{
    TempExe exe;
    TfmMain fm(exe.exe);
    std::shared_ptr<QTcpSocket> client;
    QVERIFY(openHub(fm, client));
    fm.presence().notifier().setConnection(m_bus->connect(QStringLiteral("hub%1").arg(++m_connections)));
    fm.presence().notifier().setInterval(50);
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));

    const QByteArray line = sj(u"<花子> 会議は3時から");
    client->write(line);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 1, kWait);
    QCOMPARE(m_server->calls[0].body, QStringLiteral("<花子> 会議は3時から"));
    QCOMPARE(fm.presence().unread(), 1);
    QCOMPARE(fm.presence().tray().toolTip(), QStringLiteral("Kelmora - 新しい発言 1 行"));

    // Two lines in one text count as two.
    client->write("<a> x\r\n<a> y");
    QTRY_COMPARE_WITH_TIMEOUT(fm.presence().unread(), 3, kWait);
    // The notification shows the newest of them.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 2, kWait);
    QCOMPARE(m_server->calls[1].body, QStringLiteral("<a> y"));

    fm.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fm));
    QTRY_COMPARE_WITH_TIMEOUT(fm.presence().unread(), 0, kWait);
    QCOMPARE(fm.presence().tray().toolTip(), QStringLiteral("Kelmora"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->closed.size(), 1, kWait);
    fm.hub().server().setActive(false);
    fm.finish();
}

void TestNotifications::nothingWhileTheUserIsHere()
{
    TempExe exe;
    TfmMain fm(exe.exe);
    std::shared_ptr<QTcpSocket> client;
    QVERIFY(openHub(fm, client));
    const QString connection = QStringLiteral("here%1").arg(++m_connections);
    fm.presence().notifier().setConnection(m_bus->connect(connection));
    fm.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fm));
    client->write("<a> seen");
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 3, kWait);
    // The option off: the tray still counts, nothing is sent.
    fm.chatState().gProFile->Notify = false;
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    client->write("<a> away");
    QTRY_COMPARE_WITH_TIMEOUT(fm.presence().unread(), 1, kWait);
    QVERIFY(roundTrip(connection));
    QCOMPARE(m_server->calls.size(), 0);
    QCOMPARE(m_server->capabilityQuestions, 0);
    fm.hub().server().setActive(false);
    fm.finish();
}

// A line that names the user notifies even while they are at the window, when the log is scrolled
// away from the end; at the end it does not.
void TestNotifications::mentionWhileScrolledAway()
{
    TempExe exe;
    TfmMain fm(exe.exe);
    std::shared_ptr<QTcpSocket> client;
    QVERIFY(openHub(fm, client));
    fm.chatState().gUserName = "taro";
    const QString connection = QStringLiteral("mention%1").arg(++m_connections);
    fm.presence().notifier().setConnection(m_bus->connect(connection));
    fm.presence().notifier().setInterval(50);
    fm.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fm));
    for (int i = 0; i < 200; ++i)
        fm.conversation().add("<hanako> line " + QByteArray::number(i));
    client->write("<hanako> taro, at the end");
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 203, kWait);
    QVERIFY(roundTrip(connection));
    QCOMPARE(m_server->calls.size(), 0);
    fm.mmOut().verticalScrollBar()->setValue(10);
    QVERIFY(!fm.mmOut().followsEnd());
    client->write("<hanako> a line without the name");
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 204, kWait);
    QVERIFY(roundTrip(connection));
    QCOMPARE(m_server->calls.size(), 0);
    client->write("<hanako> taro, up there?");
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 1, kWait);
    QCOMPARE(m_server->calls[0].body, QStringLiteral("<hanako> taro, up there?"));
    fm.hub().server().setActive(false);
    fm.finish();
}

// A client's own line comes back from the hub: no notification and no count, while the other
// member's line that follows notifies.
void TestNotifications::ownLinesNeverNotify()
{
    TempExe hubExe;
    TfmMain hub(hubExe.exe);
    std::shared_ptr<QTcpSocket> other;
    QVERIFY(openHub(hub, other));

    TempExe exe;
    TfmMain fm(exe.exe);
    fm.start();
    fm.presence().notifier().setConnection(m_bus->connect(QStringLiteral("own%1").arg(++m_connections)));
    fm.chatState().gUserName = "taro";
    fm.chatState().gServerMode = false;
    fm.chatState().gServerIp = "127.0.0.1";
    fm.chatState().gPort = hub.hub().server().localPort();
    QVERIFY(dispatch::run([&] { fm.ConnectChosenRole(false, QByteArray()); }));
    QTRY_COMPARE_WITH_TIMEOUT(hub.hub().server().ActiveConnections(), 2, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(fm.client().socket().state(), sockets::ClientSocket::State::Established, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(fm.conversation().count() >= 1, kWait); // its own join notice

    // Typed while at the window; the echo comes back after the user has gone elsewhere.
    fm.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fm));
    auto *in = fm.findChild<QPlainTextEdit *>(QStringLiteral("mmIn"));
    QTest::keyClicks(in, "mine");
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QTest::keyClick(in, Qt::Key_Return);
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    const int before = fm.conversation().count();
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), before + 1, kWait);
    QCOMPARE(fm.conversation().line(before), texts::chatLine("taro", "mine"));
    QCOMPARE(fm.presence().unread(), 0);

    other->write("<jiro> yours");
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 1, kWait);
    QCOMPARE(m_server->calls[0].body, QStringLiteral("<jiro> yours"));
    QCOMPARE(fm.presence().unread(), 1);
    fm.finish();
    hub.hub().server().setActive(false);
    hub.finish();
}

// No server on the bus: the question fails, nothing is sent, and the next line asks again, so a
// server that starts later gets it.
void TestNotifications::noServerSendsNothing()
{
    m_server->stop();
    auto n = notifierOnBus(QStringLiteral("none"));
    n->show(QStringLiteral("lost"));
    // The notifier's question is answered (with an error) before the test's own call is.
    QVERIFY(roundTrip(lastConnection(QStringLiteral("none"))));
    QCOMPARE(n->currentId(), 0u);
    QCOMPARE(m_server->calls.size(), 0);
    QVERIFY(m_server->start());
    n->show(QStringLiteral("found"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->calls.size(), 1, kWait);
    QCOMPARE(m_server->calls[0].body, QStringLiteral("found"));
}

// Without a session bus a line changes nothing but the count.
void TestNotifications::noBusSendsNothing()
{
    TempExe exe;
    TfmMain fm(exe.exe);
    std::shared_ptr<QTcpSocket> client;
    QVERIFY(openHub(fm, client));
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("disabled:"), QStringLiteral("nobus"));
    QVERIFY(!none.isConnected());
    fm.presence().notifier().setConnection(none);
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    client->write("<a> nobody hears");
    QTRY_COMPARE_WITH_TIMEOUT(fm.presence().unread(), 1, kWait);
    QCOMPARE(fm.presence().notifier().currentId(), 0u);
    QCOMPARE(m_server->calls.size(), 0);
    fm.hub().server().setActive(false);
    fm.finish();
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestNotifications test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_notifications.moc"
