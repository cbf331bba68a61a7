// The client unit with no window, against a raw loopback hub: the order of what it reports from an
// attempt to a lost connection and back, the join and leave notices it sends, the reconnection's
// backoff and steady rule, the soon gap, why an attempt failed, and that the user's own close
// starts nothing again. Runs on a QCoreApplication: nothing here needs a GUI.
#include "core/chat/chatclient.h"
#include "core/chat/chatstate.h"
#include "core/chat/profile.h"
#include "core/chat/texts.h"
#include "core/text/sjis.h"
#include "helpers/barrier.h"
#include "helpers/peers.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace peers;

QByteArray sj(const char16_t *text)
{
    return sjis::fromUnicode(QString::fromUtf16(text));
}

// The reconnection's delays here (the program's are seconds).
constexpr int kFirstMs = 20;
constexpr int kMostMs = 80;

// A hub on a loopback port the system picks: it accepts every connection and records what each
// sends; it echoes what it reads (as a real hub relays a text to its sender) while echo holds, and
// closes a connection at once while closeAtOnce holds.
struct RawHub {
    struct Conn {
        QPointer<QTcpSocket> socket;
        QByteArray received;
    };
    QTcpServer server;
    bool echo = true;
    bool closeAtOnce = false;
    std::vector<std::unique_ptr<Conn>> conns;

    RawHub()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                auto c = std::make_unique<Conn>();
                c->socket = s;
                Conn *raw = c.get();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, raw, s] {
                    const QByteArray bytes = s->readAll();
                    raw->received += bytes;
                    if (echo && s->state() == QAbstractSocket::ConnectedState)
                        s->write(bytes);
                });
                conns.push_back(std::move(c));
                if (closeAtOnce)
                    s->close();
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    Conn &last() { return *conns.back(); }
    // Ends the hub's side of the newest connection for writing: the client sees the end, and what
    // it sends then still arrives here.
    void shutDownNewest() { ::shutdown(int(last().socket->socketDescriptor()), SHUT_WR); }
};

// A client unit with its chat state, every signal written down in order as a short word.
struct Client {
    ChatState state;
    std::unique_ptr<ChatClient> unit;
    QStringList events;
    QList<int> delays; // of each reconnecting(), in order
    QList<ReplayFilter::Piece> pieces;
    QList<int> errorNumbers; // of each failed(), in order
    QByteArray reconnectedStamp;

    explicit Client(quint16 port, bool autoReconnect = true)
    {
        state.gProFile = std::make_unique<TProFile>(QDir::temp().filePath(QStringLiteral("kelmora-clientunit")));
        state.gProFile->AutoReconnect = autoReconnect;
        state.gPort = port;
        state.gServerIp = "127.0.0.1";
        state.gUserName = "taro";
        unit = std::make_unique<ChatClient>(state);
        unit->setReconnectDelays(kFirstMs, kMostMs);
        unit->setConnectTimeout(2000);
        ChatClient *c = unit.get();
        QObject::connect(c, &ChatClient::attempting, c,
                         [this](bool automatic) { events << (automatic ? "attempting auto" : "attempting"); });
        QObject::connect(c, &ChatClient::connected, c,
                         [this](bool again) { events << (again ? "connected again" : "connected"); });
        QObject::connect(c, &ChatClient::received, c, [this](const ReplayFilter::Piece &p) {
            events << "received";
            pieces << p;
        });
        QObject::connect(c, &ChatClient::reconnected, c, [this](const QByteArray &stamp) {
            events << "reconnected";
            reconnectedStamp = stamp;
        });
        QObject::connect(c, &ChatClient::failed, c, [this](sockets::ErrorEvent kind, int errorNumber, bool retrying) {
            events << QStringLiteral("failed %1%2")
                          .arg(kind == sockets::ErrorEvent::Connect ? "connect" : "connection",
                               retrying ? " retrying" : "");
            errorNumbers << errorNumber;
        });
        QObject::connect(c, &ChatClient::lost, c, [this] { events << "lost"; });
        QObject::connect(c, &ChatClient::reconnecting, c, [this](int attempt, int delayMs) {
            events << QStringLiteral("reconnecting %1").arg(attempt);
            delays << delayMs;
        });
        QObject::connect(c, &ChatClient::reconnectStopped, c, [this] { events << "stopped"; });
    }
    ChatClient *operator->() { return unit.get(); }
    bool waitFor(const QString &event, int count = 1)
    {
        return waitUntil([&] { return events.count(event) >= count; });
    }
};

// The join notice up to its timestamp, as the client sends it.
QByteArray joinStart(const QByteArray &name, const QByteArray &myIp)
{
    return sj(u"◆") + name + sj(u"さんが接続しました。(") + myIp + ") ";
}

QByteArray leaveStart(const QByteArray &name, const QByteArray &myIp)
{
    return sj(u"◆") + name + sj(u"さんの接続が終了しました。(") + myIp + ") ";
}

} // namespace

class TestClientUnit : public QObject {
    Q_OBJECT
private slots:
    void attemptToLostAndBack();
    void backoffWhileTheHubClosesAtOnce();
    void steadyWithoutBytesCountsAttemptsAgain();
    void attemptFails_data();
    void attemptFails();
    void connectionFailure_data();
    void connectionFailure();
    void soonGap();
    void userCloseStartsNothingAgain();
    void lostWithoutAutoReconnect();
    void openAgainAbandonsTheAttempt();
};

// One connection through its life: the notices on the wire, and every signal in order.
void TestClientUnit::attemptToLostAndBack()
{
    RawHub hub;
    Client c(hub.port());
    c->open();
    QCOMPARE(c.events, QStringList{"attempting"});
    QVERIFY(c.waitFor("received"));
    QCOMPARE(c.events, (QStringList{"attempting", "connected", "received"}));
    QVERIFY(c->isConnected());
    // gMyIp was set once the attempt started; the join notice names it.
    QVERIFY(hub.last().received.startsWith(joinStart("taro", c.state.gMyIp)));
    QCOMPARE(*c.pieces[0].pane, hub.last().received);
    QCOMPARE(*c.pieces[0].live, hub.last().received);

    // What the hub sends comes as it came.
    hub.last().socket->write("hello\r\nworld");
    QVERIFY(c.waitFor("received", 2));
    QCOMPARE(*c.pieces[1].pane, QByteArray("hello\r\nworld"));
    QVERIFY(c->send("<taro> hi"));
    QVERIFY(c.waitFor("received", 3));
    QCOMPARE(*c.pieces[2].pane, QByteArray("<taro> hi"));

    // Renamed after joining: the leave notice still names whoever joined.
    c.state.gUserName = "jiro";
    hub.last().received.clear();
    hub.echo = false;
    hub.shutDownNewest();
    QVERIFY(c.waitFor("reconnecting 1"));
    QVERIFY(waitUntil([&] { return !hub.conns.front()->received.isEmpty(); }));
    QVERIFY(hub.conns.front()->received.startsWith(leaveStart("taro", c.state.gMyIp)));
    QCOMPARE(c.events.mid(5), (QStringList{"lost", "reconnecting 1"}));
    QVERIFY(c.delays[0] >= kFirstMs * 4 / 5 && c.delays[0] <= kFirstMs * 6 / 5);
    QCOMPARE(c->reconnectAttempt(), 1);
    QVERIFY(c->isLost());

    // The reconnection: the conversation goes on, the new name joins, and the gap is marked once
    // the connection brings bytes.
    hub.echo = true;
    QVERIFY(c.waitFor("received", 4));
    QCOMPARE(c.events.mid(7), (QStringList{"attempting auto", "connected again", "reconnected", "received"}));
    QCOMPARE(hub.conns.size(), size_t(2));
    QVERIFY(hub.last().received.startsWith(joinStart("jiro", c.state.gMyIp)));
    QVERIFY(!c.reconnectedStamp.isEmpty());
    QCOMPARE(c->reconnectAttempt(), 0);
    QVERIFY(!c->isLost());
    QVERIFY(!c->reconnectTimer().isActive());
}

// A hub that accepts and closes at once is backed off from as one that refuses: the delays double
// up to the most, and no reconnection is marked.
void TestClientUnit::backoffWhileTheHubClosesAtOnce()
{
    RawHub hub;
    Client c(hub.port());
    c->setSteadyTime(60000);
    c->open();
    QVERIFY(c.waitFor("connected"));
    hub.closeAtOnce = true;
    hub.last().socket->close();
    QVERIFY(c.waitFor("reconnecting 4"));
    c->close();
    // 20, 40, 80 and 80 ms, each up to a fifth either way, never past the most.
    const int nominal[] = {20, 40, 80, 80};
    for (int i = 0; i < 4; ++i) {
        QVERIFY2(c.delays[i] >= nominal[i] * 4 / 5 && c.delays[i] <= qMin(nominal[i] * 6 / 5, kMostMs),
                 qPrintable(QString::number(c.delays[i])));
    }
    QVERIFY(c.events.count("connected again") >= 3);
    QCOMPARE(c.events.count("reconnected"), 0);
    QCOMPARE(c.events.count("lost"), 4);
}

// A connection that lasts the steady time without a byte counts as made: the attempts start from
// the first again, and the reconnection is marked.
void TestClientUnit::steadyWithoutBytesCountsAttemptsAgain()
{
    RawHub hub;
    hub.echo = false;
    Client c(hub.port());
    c->setSteadyTime(200);
    c->open();
    QVERIFY(c.waitFor("connected"));
    hub.closeAtOnce = true;
    hub.last().socket->close();
    QVERIFY(c.waitFor("reconnecting 2"));
    hub.closeAtOnce = false;
    QVERIFY(c.waitFor("reconnected"));
    QCOMPARE(c->reconnectAttempt(), 0);
    QCOMPARE(c.events.count("received"), 0);
    QVERIFY(c->isConnected());
    c->close();
}

void TestClientUnit::attemptFails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("errorNumber");
    QTest::newRow("refused") << "refused" << ECONNREFUSED;
    QTest::newRow("timed out") << "silent" << ETIMEDOUT;
}

// The user's attempt fails with its reason; nothing is tried again and nothing was connected.
void TestClientUnit::attemptFails()
{
    QFETCH(QString, kind);
    QFETCH(int, errorNumber);
    peers::SilentPort silent;
    const quint16 port = kind == "refused" ? peers::deadPort() : silent.port;
    QVERIFY(port != 0);
    Client c(port);
    c->setConnectTimeout(150);
    c->open();
    QVERIFY(c.waitFor("failed connect"));
    QCOMPARE(c.errorNumbers, QList<int>{errorNumber});
    QVERIFY(barrier::settle());
    QCOMPARE(c.events, (QStringList{"attempting", "failed connect"}));
    QVERIFY(!c->reconnectTimer().isActive());
    QCOMPARE(c->socket().state(), sockets::ClientSocket::State::Idle);
}

void TestClientUnit::connectionFailure_data()
{
    QTest::addColumn<bool>("autoReconnect");
    QTest::newRow("reconnects") << true;
    QTest::newRow("does not") << false;
}

// A reset: failed with its number, retrying only when the reconnection will try; then lost.
void TestClientUnit::connectionFailure()
{
    QFETCH(bool, autoReconnect);
    RawHub hub;
    Client c(hub.port(), autoReconnect);
    c->setReconnectDelays(60000, 60000);
    c->open();
    QVERIFY(c.waitFor("received"));
    resetAndClose(*hub.last().socket);
    QVERIFY(c.waitFor("lost"));
    QVERIFY(barrier::settle());
    QStringList expected{"attempting", "connected", "received"};
    expected << (autoReconnect ? "failed connection retrying" : "failed connection") << "lost";
    if (autoReconnect)
        expected << "reconnecting 1";
    QCOMPARE(c.events, expected);
    QCOMPARE(c.errorNumbers, QList<int>{ECONNRESET});
    QCOMPARE(c->reconnectTimer().isActive(), autoReconnect);
    c->close();
}

// A chance to reconnect starts a waiting attempt at once, but not twice within the soon gap: the
// second moves the attempt to the end of the gap instead.
void TestClientUnit::soonGap()
{
    RawHub hub;
    Client c(hub.port());
    c->setReconnectDelays(60000, 60000);
    c->setSoonGap(1500);
    // Nothing waits: a chance to reconnect starts nothing.
    c->reconnectSoon();
    QVERIFY(c.events.isEmpty());
    c->open();
    QVERIFY(c.waitFor("connected"));
    hub.closeAtOnce = true;
    hub.last().socket->close();
    QVERIFY(c.waitFor("reconnecting 1"));
    QVERIFY(c->reconnectTimer().remainingTime() > 10000);
    c->reconnectSoon();
    QCOMPARE(c.events.count("attempting auto"), 1);
    QVERIFY(c.waitFor("reconnecting 2"));
    c->reconnectSoon();
    QCOMPARE(c.events.count("attempting auto"), 1);
    QCOMPARE(c.events.count("reconnecting 2"), 2);
    QCOMPARE(c.delays.size(), 3);
    QVERIFY(c.delays[2] <= 1500);
    // The wait of a minute is gone (a coarse timer may end up to a twentieth late).
    QVERIFY(c->reconnectTimer().remainingTime() <= 1500 * 21 / 20 + 1);
    // At the end of the gap the attempt starts.
    QVERIFY(c.waitFor("attempting auto", 2));
    c->close();
}

// The user's own close sends the leave notice and starts nothing again.
void TestClientUnit::userCloseStartsNothingAgain()
{
    RawHub hub;
    Client c(hub.port());
    c->open();
    QVERIFY(c.waitFor("received"));
    hub.echo = false;
    hub.last().received.clear();
    c->close();
    QVERIFY(!c->isConnected());
    QVERIFY(waitUntil([&] { return hub.last().received.startsWith(leaveStart("taro", c.state.gMyIp)); }));
    QVERIFY(barrier::settle());
    QCOMPARE(c.events, (QStringList{"attempting", "connected", "received", "stopped"}));
    QVERIFY(!c->reconnectTimer().isActive());
    QVERIFY(!c->isLost());
    QCOMPARE(hub.conns.size(), size_t(1));
}

// With AutoReconnect off a lost connection is only reported; turned off while a reconnection
// waits, it waits no more.
void TestClientUnit::lostWithoutAutoReconnect()
{
    RawHub hub;
    Client c(hub.port(), false);
    c->open();
    QVERIFY(c.waitFor("connected"));
    hub.last().socket->close();
    QVERIFY(c.waitFor("lost"));
    QVERIFY(barrier::settle());
    QCOMPARE(c.events.count("reconnecting 1"), 0);
    QVERIFY(!c->reconnectTimer().isActive());

    c.state.gProFile->AutoReconnect = true;
    c->setReconnectDelays(60000, 60000);
    c->open();
    QVERIFY(c.waitFor("connected", 2));
    hub.last().socket->close();
    QVERIFY(c.waitFor("reconnecting 1"));
    c.state.gProFile->AutoReconnect = false;
    c->settingsChanged();
    QVERIFY(!c->reconnectTimer().isActive());
    QCOMPARE(c->reconnectAttempt(), 0);
    QCOMPARE(c.events.last(), QString("stopped"));
}

// A new attempt while one is under way abandons it: its outcome never arrives.
void TestClientUnit::openAgainAbandonsTheAttempt()
{
    peers::SilentPort silent;
    RawHub hub;
    Client c(silent.port);
    c->setConnectTimeout(100);
    c->open();
    c.state.gPort = hub.port();
    c->open();
    QVERIFY(c.waitFor("received"));
    QVERIFY(barrier::settle());
    QCOMPARE(c.events, (QStringList{"attempting", "attempting", "connected", "received"}));
    c->close();
}

QTEST_GUILESS_MAIN(TestClientUnit)
#include "test_clientunit.moc"
