// A connection the user can trust, through real windows and raw loopback peers: what the caption
// and the status line say in each state, Enter with nobody to say it to, the reason of a failed
// attempt (refused, no answer within the timeout, unreachable), the reconnection with its delays,
// a hub restarted under its clients, and dead peers noticed by keepalive.
//
// The last test moves the whole process into a network namespace of its own (root only): there
// the loopback device can be taken down and packets dropped with nftables.
#include "core/chat/backoff.h"
#include "core/chat/localaddresses.h"
#include "core/chat/texts.h"
#include "core/net/socketbase.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "desktop/wakewatch.h"
#include "helpers/barrier.h"
#include "helpers/modal.h"
#include "helpers/peers.h"
#include "helpers/skip.h"
#include "helpers/tempdir.h"
#include "ui/mainwindow.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWait = 10000;

QPlainTextEdit *pane(TfmMain &fm, const char *name)
{
    return fm.findChild<QPlainTextEdit *>(QString::fromLatin1(name));
}

// The reconnection's first and longest delays in these tests (the program's are seconds).
constexpr int kFirstDelayMs = 10;
constexpr int kMostDelayMs = 50;

// A hub that accepts every connection and, while closeAtOnce holds, closes it at once; it counts
// what it accepted and the peers' ports, oldest first.
struct ClosingHub {
    QTcpServer server;
    bool closeAtOnce = true;
    int accepted = 0;
    QList<quint16> peerPorts;
    QList<QTcpSocket *> kept;
    ClosingHub()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                ++accepted;
                peerPorts.append(s->peerPort());
                if (closeAtOnce)
                    s->close();
                else
                    kept.append(s);
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
};

struct Window {
    TempExe exe;
    std::unique_ptr<TfmMain> w;
    Window()
    {
        w = std::make_unique<TfmMain>(exe.exe);
        w->start();
        w->client().setReconnectDelays(kFirstDelayMs, kMostDelayMs);
        w->setInfoClearInterval(50);
        w->client().setConnectTimeout(300);
    }
    TfmMain &operator*() { return *w; }
    TfmMain *operator->() { return w.get(); }
};

// The Connect command's effect once its dialog is confirmed.
bool connectAsClient(TfmMain &fm, quint16 port, const QByteArray &name = "taro",
                     const QByteArray &address = "127.0.0.1")
{
    const bool previousMode = fm.chatState().gServerMode;
    const QByteArray previousIp = fm.chatState().gServerIp;
    fm.chatState().gUserName = name;
    fm.chatState().gServerMode = false;
    fm.chatState().gServerIp = address;
    fm.chatState().gPort = port;
    return dispatch::run([&] { fm.ConnectChosenRole(previousMode, previousIp); });
}

bool hostHub(TfmMain &fm, quint16 port)
{
    const bool previousMode = fm.chatState().gServerMode;
    const QByteArray previousIp = fm.chatState().gServerIp;
    const QByteArray previousName = fm.chatState().gUserName;
    fm.chatState().gUserName = "hub";
    fm.chatState().gServerMode = true;
    fm.chatState().gPort = port;
    return dispatch::run([&] { fm.ConnectChosenRole(previousMode, previousIp, previousName); });
}

bool logHas(TfmMain &fm, const QByteArray &line)
{
    for (int i = 0; i < fm.conversation().count(); ++i)
        if (fm.conversation().line(i) == line)
            return true;
    return false;
}

int logCountStarting(TfmMain &fm, const QByteArray &prefix)
{
    int n = 0;
    for (int i = 0; i < fm.conversation().count(); ++i)
        n += fm.conversation().line(i).startsWith(prefix) ? 1 : 0;
    return n;
}

bool run(const char *command)
{
    return std::system(command) == 0;
}

} // namespace

// Counts a test-only signal on a bus connection: sent after what must not count, it is the barrier
// that shows the connection has been handed everything sent before it.
class BusBarrier : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kPath = "/org/kelmora/test";
    static constexpr const char *kInterface = "org.kelmora.Test";
    int seen = 0;
    bool listenOn(QDBusConnection &c)
    {
        return c.connect(QString(), QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("Barrier"), this,
                         SLOT(arrived()));
    }
    static QDBusMessage signal()
    {
        return QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("Barrier"));
    }
public slots:
    void arrived() { ++seen; }
};

class TestConnection : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void backoffDelays_data();
    void backoffDelays();
    void failureReasons_data();
    void failureReasons();
    void captionAndStatusThroughALife();
    void enterWithNobody_data();
    void enterWithNobody();
    void attemptTimesOutWithItsReason();
    void reconnectBacksOffAndComesBack();
    void reconnectTurnedOff();
    void hubRestartedUnderItsClients();
    void hubOnATakenPortKeepsTheRole_data();
    void hubOnATakenPortKeepsTheRole();
    void wakeAndNetworkWatch();
    void wakeStartsAWaitingAttempt();
    void hubThatClosesAtOnceIsBackedOffFrom();
    void burstOfWakesStartsOneAttempt();
    // Root only; moves the process into a network namespace of its own, so it comes last.
    void inANamespace();
};

void TestConnection::init()
{
    localaddresses::setAddressSource([] { return localaddresses::addressesFromTexts({"127.0.0.1"}); });
}

void TestConnection::cleanup()
{
    localaddresses::setAddressSource(nullptr);
    QCOMPARE(msgbox::openCount(), 0);
}

void TestConnection::backoffDelays_data()
{
    QTest::addColumn<int>("attempt");
    QTest::addColumn<double>("unit");
    QTest::addColumn<int>("want");
    QTest::newRow("first, no jitter") << 1 << 0.0 << 1000;
    QTest::newRow("first, shortest") << 1 << -1.0 << 800;
    QTest::newRow("first, longest") << 1 << 1.0 << 1200;
    QTest::newRow("second") << 2 << 0.0 << 2000;
    QTest::newRow("third, longest") << 3 << 1.0 << 4800;
    QTest::newRow("fifth") << 5 << 0.0 << 16000;
    QTest::newRow("sixth reaches the cap") << 6 << 0.0 << 30000;
    QTest::newRow("at the cap, shortest") << 6 << -1.0 << 24000;
    QTest::newRow("at the cap, never longer") << 6 << 1.0 << 30000;
    QTest::newRow("far on") << 1000 << 0.0 << 30000;
    QTest::newRow("out of range unit is clamped") << 1 << 5.0 << 1200;
}

void TestConnection::backoffDelays()
{
    QFETCH(int, attempt);
    QFETCH(double, unit);
    QFETCH(int, want);
    QCOMPARE(backoff::delayMs(attempt, unit), want);
    QCOMPARE(backoff::kSteadyMs, 5000);
    QCOMPARE(backoff::kSoonGapMs, 5000);
}

void TestConnection::failureReasons_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused") << ECONNREFUSED << QStringLiteral("接続を拒否されました");
    QTest::newRow("timeout") << ETIMEDOUT << QStringLiteral("10秒以内に応答がありません");
    QTest::newRow("network unreachable") << ENETUNREACH << QStringLiteral("ネットワークに到達できません");
    QTest::newRow("host unreachable") << EHOSTUNREACH << QStringLiteral("ネットワークに到達できません");
}

void TestConnection::failureReasons()
{
    QFETCH(int, error);
    QFETCH(QString, reason);
    QCOMPARE(texts::attemptFailureText("192.168.1.5", 1024, error),
             QStringLiteral("サーバへの接続に失敗しました。\n192.168.1.5:1024：") + reason);
    // The port the connection uses: the low 16 bits of the setting.
    QVERIFY(texts::attemptFailureText("10.0.0.1", 65536 + 80, error).contains(QStringLiteral("10.0.0.1:80：")));
}

// One window through its states: idle, an attempt under way, connected, the hub gone, a failed
// attempt, a failed hub start; the caption and the status line say each one.
void TestConnection::captionAndStatusThroughALife()
{
    Window fm;
    fm->chatState().gProFile->AutoReconnect = false;
    QCOMPARE(fm->windowTitle(), QStringLiteral("Kelmora"));
    QCOMPARE(fm->statusText(), QString());

    {
        peers::SilentPort silent;
        QVERIFY(silent.port);
        fm->client().setConnectTimeout(kWait);
        QVERIFY(connectAsClient(*fm, silent.port));
        QCOMPARE(fm->client().socket().state(), sockets::ClientSocket::State::Connecting);
        QCOMPARE(fm->windowTitle(), QStringLiteral("Kelmora"));
        const QString connecting = QStringLiteral("127.0.0.1:%1 に接続中…").arg(silent.port);
        QCOMPARE(fm->statusText(), connecting);
        // Held while it runs, past the status line's reset.
        fm->ShowStatus("passing");
        QTRY_COMPARE_WITH_TIMEOUT(fm->statusText(), connecting, kWait);
        fm->CloseConnections(false, {});
        fm->client().setConnectTimeout(300);
    }

    QTcpServer hub;
    QVERIFY(hub.listen(QHostAddress::LocalHost, 0));
    QVERIFY(connectAsClient(*fm, hub.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(fm->client().socket().Active(), kWait);
    // Both name the hub as it is reached.
    const QString hubText = QStringLiteral("127.0.0.1:%1").arg(hub.serverPort());
    QCOMPARE(fm->windowTitle(), QStringLiteral("Client(127.0.0.1) - %1 - Kelmora").arg(hubText));
    QCOMPARE(fm->statusText(), QStringLiteral("サーバへ接続しました。(%1)").arg(hubText));
    QTRY_VERIFY_WITH_TIMEOUT(hub.hasPendingConnections(), kWait);
    std::unique_ptr<QTcpSocket> peer(hub.nextPendingConnection());
    peer->write(sjis::fromUnicode(QStringLiteral("◆サーバがシャットダウンしました。(127.0.0.1) x")));
    peer->flush();
    // Shown before the hub's side ends.
    QTRY_VERIFY_WITH_TIMEOUT(fm->conversation().count() > 0 && fm->conversation()
                                                                   .line(fm->conversation().count() - 1)
                                                                   .startsWith(sjis::fromUnicode(QStringLiteral(
                                                                       "◆サーバがシャットダウンしました。"))),
                             kWait);
    peer->close();
    QTRY_COMPARE_WITH_TIMEOUT(fm->client().socket().state(), sockets::ClientSocket::State::Idle, kWait);
    QCOMPARE(fm->windowTitle(), QStringLiteral("Kelmora"));
    const QString lost = QStringLiteral("サーバとの接続が切れました。(127.0.0.1:%1)").arg(hub.serverPort());
    QCOMPARE(fm->statusText(), lost);
    // The hub's notice is still the log's last line.
    QVERIFY(fm->conversation()
                .line(fm->conversation().count() - 1)
                .startsWith(sjis::fromUnicode(QStringLiteral("◆サーバがシャットダウンしました。"))));
    fm->ShowStatus("passing");
    QTRY_COMPARE_WITH_TIMEOUT(fm->statusText(), lost, kWait);

    // A failed attempt: no role, and the box says where and why.
    const quint16 dead = peers::deadPort();
    ModalAnswerer boxes(kWait);
    boxes.answer(QStringLiteral("enter"));
    QVERIFY(connectAsClient(*fm, dead));
    QVERIFY(boxes.waitDone(kWait));
    QCOMPARE(boxes.record(0).text,
             QStringLiteral("サーバへの接続に失敗しました。\n127.0.0.1:%1：接続を拒否されました").arg(dead));
    QCOMPARE(fm->windowTitle(), QStringLiteral("Kelmora"));
    QVERIFY(!fm->statusText().contains(QStringLiteral("接続中")));

    // A failed hub start leaves no role either, and no count.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    ModalAnswerer bindBox(kWait);
    bindBox.answer(QStringLiteral("enter"));
    QVERIFY(!hostHub(*fm, taken.serverPort()));
    QVERIFY(bindBox.waitDone(kWait));
    QCOMPARE(fm->windowTitle(), QStringLiteral("Kelmora"));
    fm->ShowStatus("passing");
    QTRY_COMPARE_WITH_TIMEOUT(fm->statusText(), QString(), kWait);
}

void TestConnection::enterWithNobody_data()
{
    QTest::addColumn<bool>("hub");
    QTest::newRow("client idle") << false;
    QTest::newRow("hub not listening") << true;
}

void TestConnection::enterWithNobody()
{
    QFETCH(bool, hub);
    Window fm;
    fm->chatState().gServerMode = hub;
    fm->chatState().gUserName = "taro";
    QPlainTextEdit *in = pane(*fm, "mmIn");
    in->setReadOnly(false);
    in->setFocus();
    in->insertPlainText(QStringLiteral("聞こえますか"));
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(fm->conversation().count(), 0);
    // Kept as typed, without the line break Enter would have left.
    QCOMPARE(in->toPlainText(), QStringLiteral("聞こえますか"));
    QCOMPARE(fm->statusText(), QStringLiteral("接続していません。ファイル→接続(Ctrl+S)で接続して下さい。"));

    // The next connection keeps it, and Enter then sends it.
    QTcpServer peerHub;
    QVERIFY(peerHub.listen(QHostAddress::LocalHost, 0));
    if (hub) {
        QVERIFY(hostHub(*fm, 0));
        QCOMPARE(in->toPlainText(), QStringLiteral("聞こえますか"));
        QTest::keyClick(in, Qt::Key_Return);
        QVERIFY(logHas(*fm, texts::chatLine("hub", sjis::fromUnicode(QStringLiteral("聞こえますか")))));
    } else {
        QVERIFY(connectAsClient(*fm, peerHub.serverPort()));
        QTRY_VERIFY_WITH_TIMEOUT(fm->client().socket().Active(), kWait);
        QCOMPARE(in->toPlainText(), QStringLiteral("聞こえますか"));
        QTRY_VERIFY_WITH_TIMEOUT(peerHub.hasPendingConnections(), kWait);
        std::unique_ptr<QTcpSocket> peer(peerHub.nextPendingConnection());
        QTest::keyClick(in, Qt::Key_Return);
        const QByteArray line = texts::chatLine("taro", sjis::fromUnicode(QStringLiteral("聞こえますか")));
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += peer->readAll()).contains(line), kWait);
    }
    QCOMPARE(fm->mmIn().text(), QByteArray("\r\n"));
    fm->CloseConnections(fm->chatState().gServerMode, fm->chatState().gServerIp);
}

// A silent address: the attempt is abandoned after the (here short) timeout, with its reason.
void TestConnection::attemptTimesOutWithItsReason()
{
    QCOMPARE(sockets::kConnectTimeoutMs, 10000);
    peers::SilentPort silent;
    QVERIFY(silent.port);
    Window fm;
    fm->chatState().gProFile->AutoReconnect = false;
    ModalAnswerer boxes(kWait);
    boxes.answer(QStringLiteral("enter"));
    QVERIFY(connectAsClient(*fm, silent.port));
    QCOMPARE(fm->client().socket().state(), sockets::ClientSocket::State::Connecting);
    QVERIFY(boxes.waitDone(kWait));
    QCOMPARE(
        boxes.record(0).text,
        QStringLiteral("サーバへの接続に失敗しました。\n127.0.0.1:%1：10秒以内に応答がありません").arg(silent.port));
    QCOMPARE(fm->client().socket().state(), sockets::ClientSocket::State::Idle);
    QCOMPARE(fm->windowTitle(), QStringLiteral("Kelmora"));
}

// A lost connection is tried again, each delay within its bounds, until the hub is back; the log
// stays, the gap is marked, and the text that could not be sent is still in the compose pane.
void TestConnection::reconnectBacksOffAndComesBack()
{
    Window hub;
    QVERIFY(hostHub(*hub, 0));
    const quint16 port = hub->hub().server().localPort();
    Window fm;
    QVERIFY(connectAsClient(*fm, port));
    QTRY_COMPARE_WITH_TIMEOUT(hub->hub().server().ActiveConnections(), 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(fm->conversation().count() >= 1, kWait);
    const int linesBefore = fm->conversation().count();

    hub->CloseConnections(true, hub->chatState().gServerIp);
    QTRY_VERIFY_WITH_TIMEOUT(fm->client().reconnectAttempt() >= 3, kWait);
    // Each wait is the doubled delay, moved by at most a fifth, never past the longest.
    for (int seen = 0; seen < 5;) {
        QVERIFY(QTest::qWaitFor([&] { return fm->client().reconnectTimer().isActive(); }, kWait));
        const int n = fm->client().reconnectAttempt();
        const int nominal = std::min(kMostDelayMs, kFirstDelayMs << std::min(n - 1, 10));
        const int delay = fm->client().reconnectTimer().interval();
        QVERIFY2(delay >= nominal * 8 / 10 && delay <= std::min(kMostDelayMs, nominal * 12 / 10 + 1),
                 qPrintable(QStringLiteral("attempt %1 waits %2 ms").arg(n).arg(delay)));
        QVERIFY2(fm->statusText().endsWith(QStringLiteral("再接続中… (%1回目、1秒後)").arg(n)),
                 qPrintable(fm->statusText()));
        QVERIFY(fm->statusText().startsWith(QStringLiteral("サーバとの接続が切れました。(127.0.0.1:%1)").arg(port)));
        ++seen;
        QVERIFY(QTest::qWaitFor([&] { return fm->client().reconnectAttempt() != n; }, kWait));
    }

    QPlainTextEdit *in = pane(*fm, "mmIn");
    in->setFocus();
    QTest::keyClicks(in, QStringLiteral("draft"));
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(in->toPlainText(), QStringLiteral("draft"));

    QVERIFY(hostHub(*hub, port));
    QTRY_VERIFY_WITH_TIMEOUT(fm->client().socket().Active(), kWait);
    // Counted as made once the hub's first bytes (the join notice coming back) arrive.
    QTRY_COMPARE_WITH_TIMEOUT(fm->client().reconnectAttempt(), 0, kWait);
    QCOMPARE(fm->windowTitle(), QStringLiteral("Client(127.0.0.1) - 127.0.0.1:%1 - Kelmora").arg(port));
    // The log was not cleared: the old lines, then the marker, shown here only.
    QVERIFY(fm->conversation().count() > linesBefore);
    const QByteArray marker = sjis::fromUnicode(QStringLiteral("◆再接続しました。(127.0.0.1:%1) ").arg(port));
    QCOMPARE(logCountStarting(*fm, marker), 1);
    QCOMPARE(logCountStarting(*hub, marker), 0);
    QCOMPARE(in->toPlainText(), QStringLiteral("draft"));
    fm->CloseConnections(false, {});
    hub->CloseConnections(true, hub->chatState().gServerIp);
}

void TestConnection::reconnectTurnedOff()
{
    Window hub;
    QVERIFY(hostHub(*hub, 0));
    Window fm;
    fm->chatState().gProFile->AutoReconnect = false;
    QVERIFY(connectAsClient(*fm, hub->hub().server().localPort()));
    QTRY_COMPARE_WITH_TIMEOUT(hub->hub().server().ActiveConnections(), 1, kWait);
    hub->CloseConnections(true, hub->chatState().gServerIp);
    QTRY_COMPARE_WITH_TIMEOUT(fm->client().socket().state(), sockets::ClientSocket::State::Idle, kWait);
    QVERIFY(barrier::settle());
    QVERIFY(!fm->client().reconnectTimer().isActive());
    QCOMPARE(fm->client().reconnectAttempt(), 0);
    QVERIFY(fm->statusText().startsWith(QStringLiteral("サーバとの接続が切れました。")));
}

// A hub stopped and started again (as a restart is seen by its clients): all of them come back.
void TestConnection::hubRestartedUnderItsClients()
{
    Window hub;
    QVERIFY(hostHub(*hub, 0));
    const quint16 port = hub->hub().server().localPort();
    std::vector<std::unique_ptr<Window>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Window>());
        QVERIFY(connectAsClient(**clients.back(), port, "c" + QByteArray::number(i)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(hub->hub().server().ActiveConnections(), 3, kWait);
    // The hub vanishes without its notice: every connection is reset.
    for (int i = 0; i < hub->hub().server().ActiveConnections(); ++i) {
        const linger hard{1, 0};
        ::setsockopt(hub->hub().server().Connections(i)->handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    hub->hub().server().setActive(false);
    for (auto &c : clients)
        QTRY_VERIFY_WITH_TIMEOUT((**c).client().reconnectAttempt() >= 1, kWait);
    QVERIFY(hostHub(*hub, port));
    QTRY_COMPARE_WITH_TIMEOUT(hub->hub().server().ActiveConnections(), 3, kWait);
    for (auto &c : clients) {
        QTRY_VERIFY_WITH_TIMEOUT((**c).client().socket().Active(), kWait);
        QCOMPARE((**c).windowTitle(), QStringLiteral("Client(127.0.0.1) - 127.0.0.1:%1 - Kelmora").arg(port));
    }
    // Each comes back as an ordinary client: its join notice reaches the others.
    QTRY_COMPARE_WITH_TIMEOUT(logCountStarting(*hub, sjis::fromUnicode(QStringLiteral("◆c"))), 3, kWait);
    for (auto &c : clients)
        (**c).CloseConnections(false, {});
    hub->CloseConnections(true, hub->chatState().gServerIp);
}

// Only the named services' signals count, and only a wake or a step into a connected state.
// Another program holds the port: ticking サーバになる must not cost the role that works. The
// box says why, keeps the socket's own text as its first line, and names where the port is set
// (the application's error box adds its full stop).
void TestConnection::hubOnATakenPortKeepsTheRole_data()
{
    QTest::addColumn<bool>("wasHub");
    QTest::newRow("connected client") << false;
    QTest::newRow("listening hub") << true;
}

void TestConnection::hubOnATakenPortKeepsTheRole()
{
    QFETCH(bool, wasHub);

    // The port, held by someone else the way a program that uses it would.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    QVERIFY(::bind(holder, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0);
    QVERIFY(::listen(holder, 1) == 0);
    socklen_t len = sizeof sin;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&sin), &len);
    const quint16 taken = ntohs(sin.sin_port);
    const auto closeHolder = qScopeGuard([holder] { ::close(holder); });

    Window fm;
    Window room;
    // The peer on the other side of the role that works: a raw client of this hub, or the hub
    // this client has joined.
    QTcpSocket peer;
    if (wasHub) {
        QVERIFY(hostHub(*fm, 0));
        peer.connectToHost(QHostAddress::LocalHost, fm->hub().server().localPort());
        QTRY_COMPARE_WITH_TIMEOUT(fm->hub().server().ActiveConnections(), 1, kWait);
    } else {
        QVERIFY(hostHub(*room, 0));
        QVERIFY(connectAsClient(*fm, room->hub().server().localPort()));
        QTRY_VERIFY_WITH_TIMEOUT(fm->client().socket().Active(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(logCountStarting(*room, sjis::fromUnicode(QStringLiteral("◆taroさんが接続"))) == 1,
                                 kWait);
    }
    const QString caption = fm->windowTitle();
    const QByteArray hubIp = fm->chatState().gServerIp;

    ModalAnswerer box(kWait);
    box.answer(QStringLiteral("enter"));
    QVERIFY(!hostHub(*fm, taken));
    QVERIFY(box.waitDone(kWait));
    QCOMPARE(box.record(0).caption, dispatch::applicationTitle());
    QCOMPARE(box.record(0).text,
             QStringLiteral("'bind' API でWindows ソケットエラー: Address already in use (98)") +
                 QStringLiteral(
                     "\nポート %1 はほかのプログラムが使っているため、サーバになれません。今の接続はそのままです。"
                     "\nポートは設定ファイル %2 の Port で設定します（Kelmora を終了してから変えて下さい）。.")
                     .arg(taken)
                     .arg(fm->chatState().gProFile->fileName()));

    // The role goes on as it was, under the name it had; what the peer gets next is what is said
    // next, nothing before it.
    QCOMPARE(fm->windowTitle(), caption);
    QCOMPARE(fm->chatState().gServerIp, hubIp);
    QCOMPARE(fm->chatState().gServerMode, wasHub);
    const QByteArray name = wasHub ? "hub" : "taro";
    QCOMPARE(fm->chatState().gUserName, name);
    if (wasHub) {
        QVERIFY(fm->hub().server().Active());
        QCOMPARE(fm->hub().server().ActiveConnections(), 1);
        peer.write("<c> still here");
        // Who was here when it joined (nobody who named themselves), then the line.
        const QByteArray expected = sjis::fromUnicode(QStringLiteral("◆参加者 0人\r\n")) + "<c> still here";
        QByteArray got;
        QVERIFY(peers::waitUntil(
            [&] {
                got += peer.readAll();
                return got.size() >= expected.size();
            },
            kWait));
        QCOMPARE(got, expected);
    } else {
        QVERIFY(fm->client().socket().Active());
        const int before = room->conversation().count();
        // Enter still sends: the copy is still a client.
        QPlainTextEdit *in = pane(*fm, "mmIn");
        in->setFocus();
        in->insertPlainText(QStringLiteral("still here"));
        QTest::keyClick(in, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(room->conversation().count(), before + 1, kWait);
        QCOMPARE(room->conversation().line(before), QByteArray("<taro> still here"));
        QCOMPARE(logCountStarting(*room, sjis::fromUnicode(QStringLiteral("◆taroさんの接続が終了"))), 0);
    }
}

void TestConnection::wakeAndNetworkWatch()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        KELMORA_SKIP_MISSING("no dbus-daemon for a private bus");
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(daemon.waitForStarted(kWait));
    QVERIFY(QTest::qWaitFor([&] { return daemon.canReadLine(); }, kWait));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        QDBusConnection watched = QDBusConnection::connectToBus(address, QStringLiteral("watched"));
        QDBusConnection services = QDBusConnection::connectToBus(address, QStringLiteral("services"));
        QDBusConnection stranger = QDBusConnection::connectToBus(address, QStringLiteral("stranger"));
        QVERIFY(watched.isConnected() && services.isConnected() && stranger.isConnected());
        QVERIFY(services.registerService(QStringLiteral("org.freedesktop.login1")));
        QVERIFY(services.registerService(QStringLiteral("org.freedesktop.NetworkManager")));
        WakeWatch watch(watched, nullptr);
        QSignalSpy chances(&watch, &WakeWatch::chanceToReconnect);
        BusBarrier arrivals;
        QVERIFY(arrivals.listenOn(watched));
        // A call to the bus on a connection returns once the bus has taken everything that
        // connection sent before it (the watch's and the barrier's match rules, a stranger's
        // signal); a barrier sent after that reaches the watched connection after them, and the
        // events that delivers are served.
        const auto busTookAll = [](QDBusConnection &c) {
            return c.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")).value();
        };
        QVERIFY(busTookAll(watched));
        const auto passBarrier = [&] {
            if (!busTookAll(stranger) || !services.send(BusBarrier::signal()))
                return false;
            const int expected = arrivals.seen + 1;
            return QTest::qWaitFor([&] { return arrivals.seen == expected; }, kWait) && barrier::settle();
        };
        const auto sleep = [](bool sleeping) {
            QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                        QStringLiteral("org.freedesktop.login1.Manager"),
                                                        QStringLiteral("PrepareForSleep"));
            return m << sleeping;
        };
        const auto network = [](uint state) {
            QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/NetworkManager"),
                                                        QStringLiteral("org.freedesktop.NetworkManager"),
                                                        QStringLiteral("StateChanged"));
            return m << state;
        };
        // Going to sleep, and a wake from anyone but logind, are no chance.
        QVERIFY(services.send(sleep(true)));
        QVERIFY(stranger.send(sleep(false)));
        QVERIFY(services.send(network(20)));
        QVERIFY(passBarrier());
        QCOMPARE(chances.count(), 0);
        QVERIFY(services.send(sleep(false)));
        QTRY_COMPARE_WITH_TIMEOUT(chances.count(), 1, kWait);
        // Disconnected (20) to connected (70) is one; connected to another connected state is none.
        QVERIFY(services.send(network(70)));
        QTRY_COMPARE_WITH_TIMEOUT(chances.count(), 2, kWait);
        QVERIFY(services.send(network(60)));
        QVERIFY(passBarrier());
        QCOMPARE(chances.count(), 2);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("watched"));
    QDBusConnection::disconnectFromBus(QStringLiteral("services"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
    daemon.terminate();
    QVERIFY(daemon.waitForFinished(kWait));
}

// A chance to reconnect starts the waiting attempt at once, however long its delay.
void TestConnection::wakeStartsAWaitingAttempt()
{
    Window hub;
    QVERIFY(hostHub(*hub, 0));
    const quint16 port = hub->hub().server().localPort();
    Window fm;
    fm->client().setReconnectDelays(60000, 60000);
    QVERIFY(connectAsClient(*fm, port));
    QTRY_COMPARE_WITH_TIMEOUT(hub->hub().server().ActiveConnections(), 1, kWait);
    hub->CloseConnections(true, hub->chatState().gServerIp);
    QTRY_VERIFY_WITH_TIMEOUT(fm->client().reconnectTimer().isActive(), kWait);
    QVERIFY(hostHub(*hub, port));
    fm->client().reconnectSoon();
    QTRY_VERIFY_WITH_TIMEOUT(fm->client().socket().Active(), 2000);
    fm->CloseConnections(false, {});
    hub->CloseConnections(true, hub->chatState().gServerIp);
}

// A hub that accepts and at once closes: each connection it takes counts as a failed attempt, so
// the delays grow and no reconnection is marked; once a connection lasts, both are as usual.
void TestConnection::hubThatClosesAtOnceIsBackedOffFrom()
{
    ClosingHub hub;
    Window fm;
    fm->client().setSteadyTime(300);
    QVERIFY(connectAsClient(*fm, hub.port()));
    QTRY_VERIFY_WITH_TIMEOUT(hub.accepted >= 6, kWait);
    QVERIFY2(fm->client().reconnectAttempt() >= 5, qPrintable(QString::number(fm->client().reconnectAttempt())));
    const QByteArray marker = sjis::fromUnicode(QStringLiteral("◆再接続しました。"));
    QCOMPARE(logCountStarting(*fm, marker), 0);

    hub.closeAtOnce = false;
    QTRY_VERIFY_WITH_TIMEOUT(fm->client().socket().Active(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(fm->client().reconnectAttempt(), 0, kWait);
    QCOMPARE(logCountStarting(*fm, marker), 1);
    fm->CloseConnections(false, {});
}

// Wakes and network-up signals in a burst start one attempt at once; the next waits for the gap.
void TestConnection::burstOfWakesStartsOneAttempt()
{
    ClosingHub hub;
    Window fm;
    fm->client().setReconnectDelays(60000, 60000);
    fm->client().setSoonGap(30000);
    QVERIFY(connectAsClient(*fm, hub.port()));
    for (int i = 0; i < 20; ++i) {
        QVERIFY(QTest::qWaitFor([&] { return fm->client().reconnectTimer().isActive(); }, kWait));
        fm->client().reconnectSoon();
    }
    // Barrier: a probe connects after every attempt the calls started.
    auto probe = peers::connectTo(hub.port());
    QVERIFY(probe);
    const quint16 probePort = probe->localPort();
    QVERIFY(QTest::qWaitFor([&] { return hub.peerPorts.contains(probePort); }, kWait));
    QCOMPARE(hub.peerPorts.indexOf(probePort), 2); // the user's attempt and one more
    QVERIFY(fm->client().reconnectTimer().isActive());
    // Moved to the end of the gap (a coarse timer may be set up to 5 % later), and the status says so.
    QVERIFY(fm->client().reconnectTimer().remainingTime() <= 30000 * 105 / 100);
    QVERIFY2(fm->statusText().endsWith(QStringLiteral("(2回目、30秒後)")), qPrintable(fm->statusText()));
    fm->CloseConnections(false, {});
}

void TestConnection::inANamespace()
{
    if (::geteuid() != 0)
        KELMORA_SKIP_MISSING("needs root for a network namespace of its own");
    if (::unshare(CLONE_NEWNET) != 0)
        KELMORA_SKIP_MISSING("no network namespace can be made");
    // A fresh namespace: the loopback device is down, so no address can be reached.
    {
        Window fm;
        fm->chatState().gProFile->AutoReconnect = false;
        ModalAnswerer boxes(kWait);
        boxes.answer(QStringLiteral("enter"));
        QVERIFY(connectAsClient(*fm, 1024));
        QVERIFY(boxes.waitDone(kWait));
        QCOMPARE(boxes.record(0).text,
                 QStringLiteral("サーバへの接続に失敗しました。\n127.0.0.1:1024：ネットワークに到達できません"));
        QCOMPARE(fm->windowTitle(), QStringLiteral("Kelmora"));
    }
    QVERIFY(run("ip link set lo up"));
    if (!run("nft add table inet kelmoratest 2>/dev/null"))
        KELMORA_SKIP_MISSING("nftables is not available");
    QVERIFY(run("nft add chain inet kelmoratest input '{ type filter hook input priority 0; }'"));

    // Keepalive with short times: a hub and a client whose packets are then all dropped each see
    // the other's end.
    sockets::DeadPeerTimes quick;
    quick.idleS = 1;
    quick.intervalS = 1;
    quick.probes = 1;
    quick.userTimeoutMs = 1500;
    {
        Window hub;
        sockets::Limits limits = hub->hub().server().limits();
        limits.deadPeer = quick;
        hub->hub().server().setLimits(limits);
        QVERIFY(hostHub(*hub, 0));
        Window fm;
        limits = fm->client().socket().limits();
        limits.deadPeer = quick;
        fm->client().socket().setLimits(limits);
        fm->chatState().gProFile->AutoReconnect = false;
        QVERIFY(connectAsClient(*fm, hub->hub().server().localPort()));
        QTRY_COMPARE_WITH_TIMEOUT(hub->hub().server().ActiveConnections(), 1, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(fm->client().socket().Active(), kWait);
        // The ends are failures: a box for the first, answered; failure boxes never stack, so the
        // other end's may have gone to its status line while the first was open.
        ModalAnswerer boxes(kWait);
        boxes.answer(QStringLiteral("enter")).answer(QStringLiteral("enter"));
        QVERIFY(run("nft add rule inet kelmoratest input drop"));
        QTRY_COMPARE_WITH_TIMEOUT(fm->client().socket().state(), sockets::ClientSocket::State::Idle, kWait);
        QCOMPARE(fm->windowTitle(), QStringLiteral("Kelmora"));
        QTRY_COMPARE_WITH_TIMEOUT(hub->hub().server().ActiveConnections(), 0, kWait);
        QVERIFY(run("nft flush chain inet kelmoratest input"));
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.records().isEmpty() && boxes.records().at(0).seen, kWait);
        boxes.waitDone(1000);
    }

    // SYNs to one port dropped: the attempt ends with the timeout's reason.
    {
        QTcpServer target;
        QVERIFY(target.listen(QHostAddress::LocalHost, 0));
        const QByteArray rule =
            "nft add rule inet kelmoratest input tcp dport " + QByteArray::number(target.serverPort()) + " drop";
        QVERIFY(run(rule.constData()));
        Window fm;
        fm->chatState().gProFile->AutoReconnect = false;
        ModalAnswerer boxes(kWait);
        boxes.answer(QStringLiteral("enter"));
        QVERIFY(connectAsClient(*fm, target.serverPort()));
        QVERIFY(boxes.waitDone(kWait));
        QVERIFY2(boxes.record(0).text.endsWith(QStringLiteral("：10秒以内に応答がありません")),
                 qPrintable(boxes.record(0).text));
    }
    run("nft delete table inet kelmoratest");
}

QTEST_MAIN(TestConnection)
#include "test_connection.moc"
