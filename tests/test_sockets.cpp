// The socket components against raw loopback peers: event order, the connection list, queued
// sends and their bound, graceful and failed ends, and the error texts.
#include "core/net/descriptorreserve.h"
#include "core/net/epollwatch.h"
#include "core/net/socketio.h"
#include "core/net/sockets.h"
#include "helpers/barrier.h"
#include "helpers/peers.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using sockets::ClientSocket;
using sockets::Connection;
using sockets::ErrorEvent;
using sockets::ServerSocket;

namespace {

using namespace peers;

// The texts of the failures a hub's connections report.
QStringList *recordFailureTexts(ServerSocket &hub, QStringList &texts)
{
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred,
                     [&texts](Connection *, const sockets::SocketFailure &failure) { texts << failure.text; });
    return &texts;
}

// Limits as the defaults, with the take floor's window (and first look) changed.
sockets::Limits takeFloor(int windowMs, int firstLookMs = sockets::kTakeFirstLookMs)
{
    sockets::Limits limits;
    limits.takeWindowMs = windowMs;
    limits.takeFirstLookMs = firstLookMs;
    return limits;
}

// The tests of a failed connection's last bytes keep the event loop from running, so the socket's
// state is polled directly: bounded waits, without events.
bool untilWithoutEvents(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < kWait)
        ::usleep(1000);
    return done();
}

// Exactly n bytes wait unread on fd.
bool waitForUnreadBytes(int fd, qsizetype n)
{
    return untilWithoutEvents([&] {
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == n;
    });
}

// The peer of fd has reset its end.
bool waitForPeerReset(int fd)
{
    return untilWithoutEvents([&] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
    });
}

// A client socket aimed at a loopback listener of the test's own, which stands for the hub. The
// client's failures are recorded.
struct ClientOfListener {
    QTcpServer server;
    ClientSocket client;
    QList<sockets::SocketFailure> failures;
    std::unique_ptr<QTcpSocket> peer; // the hub's side, once accepted

    ClientOfListener()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&client, &ClientSocket::errorOccurred,
                         [this](Connection *, const sockets::SocketFailure &failure) { failures << failure; });
        client.setPort(server.serverPort());
        client.setAddress("127.0.0.1");
    }
    // Opens the connection, takes the hub's side of it and waits until the client is established.
    bool open()
    {
        if (!server.isListening())
            return false;
        client.setActive(true);
        if (!server.waitForNewConnection(kWait))
            return false;
        peer.reset(server.nextPendingConnection());
        return QTest::qWaitFor([&] { return client.Active(); }, kWait);
    }
};

// The hub's rule for these tests: what one connection sends goes to every other.
void relayToTheOthers(ServerSocket &hub)
{
    QObject::connect(&hub, &ServerSocket::clientRead, [&hub](Connection *from) {
        const QByteArray text = from->ReceiveText();
        for (int i = 0; i < hub.ActiveConnections(); ++i) {
            if (hub.Connections(i) != from)
                hub.Connections(i)->SendText(text);
        }
    });
}

// Each failure's code and what was queued for that connection then; the failure is handled.
void recordErrors(ServerSocket &hub, QList<int> &codes, QList<qsizetype> &queued)
{
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred,
                     [&codes, &queued](Connection *s, const sockets::SocketFailure &failure) {
                         codes << failure.errorNumber;
                         queued << s->queuedBytes();
                     });
}

QByteArray pattern(qsizetype n, int seed)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

} // namespace

class TestSockets : public QObject {
    Q_OBJECT
private slots:
    // First: the table grows only, so no listen may come before it.
    void listenGrowsTheDescriptorTable();
    void errorTexts();
    void limitsDefaultToTheConstants();
    void listenRunsBetweenBindAndListen();
    void bindOnTakenPortFails();
    void portTakesLow16Bits();
    void acceptListsInOrderWithPeerAddress();
    void acceptedConnectionsHaveTheirOptions();
    void burstOfConnectsIsAcceptedWithoutRetries();
    void connectionsTakenDuringLongWorkFollowInOrder();
    void readGivesWaitingBytesAsOneText();
    void peerCloseReleasesAfterTheEvent();
    void resetIsReportedThenEnded();
    void textWaitingWhenASendFailsIsStillRead_data();
    void textWaitingWhenASendFailsIsStillRead();
    void largeSendIsQueuedAndDelivered();
    void textInPartsArrivesWholeAndInOrder_data();
    void textInPartsArrivesWholeAndInOrder();
    void stalledPeerIsEndedPastTheBound();
    void slowReaderSlowsTheSenderInstead();
    void pacedReaderIsNeverCutOffStalledOneIs();
    void idleReaderHoldsReadsOnlyAtTheBound_data();
    void idleReaderHoldsReadsOnlyAtTheBound();
    void everyReadyDescriptorIsServed();
    void joinerWithoutDescriptorsIsDropped_data();
    void joinerWithoutDescriptorsIsDropped();
    void stopDeliversQueuedBytesThenEnds();
    void lingerEndsAHeldConnection();
    void hubSignalsInOrder();
    void clientSignalsInOrder();
    void clientConnectsOutsideOpen();
    void clientRefusedAttempt();
    void clientRefusedAtOnce();
    void clientHubCloses();
    void clientResetEndsOnce();
    void clientTextWaitingWhenASendFailsIsStillRead();
    void clientReopenAbandonsAttempt();
    void valuesRefusedWhileActive();
};

void TestSockets::errorTexts()
{
    QCOMPARE(sockets::apiErrorText("bind", EADDRINUSE),
             QStringLiteral("'bind' API でWindows ソケットエラー: Address already in use (98)"));
    QCOMPARE(sockets::asyncErrorText(104), QStringLiteral("非同期ソケットエラー 104"));
    // The system's texts lose a trailing full stop.
    QVERIFY(!sockets::systemErrorDescription(ECONNRESET).endsWith(u'.'));
}

// Each component starts with the constants as its limits and keeps its own; values out of range
// are brought into it.
void TestSockets::limitsDefaultToTheConstants()
{
    const sockets::Limits l;
    QCOMPARE(l.deadPeer.idleS, 10);
    QCOMPARE(l.deadPeer.intervalS, 5);
    QCOMPARE(l.deadPeer.probes, 3);
    QCOMPARE(l.deadPeer.userTimeoutMs, 30000);
    QCOMPARE(l.connectTimeoutMs, 10000);
    QCOMPARE(l.minTakeBytesPerSecond, qint64(64 * 1024));
    QCOMPARE(l.takeWindowMs, 5000);
    QCOMPARE(l.takeFirstLookMs, 500);
    QCOMPARE(l.replayWindowMs, 10000);
    QCOMPARE(l.replayBytesPerTurn, qsizetype(16 * 1024 * 1024));
    QCOMPARE(l.minReplayChunkBytes, qsizetype(64 * 1024));
    QCOMPARE(l.maxReplayChunkBytes, qsizetype(1024 * 1024));
    QCOMPARE(l.closeLingerMs, 30000);
    // A share per replay under way, between the least and the largest chunk.
    QCOMPARE(l.replayChunkBytes(1), qsizetype(1024 * 1024));
    QCOMPARE(l.replayChunkBytes(64), qsizetype(256 * 1024));
    QCOMPARE(l.replayChunkBytes(100000), qsizetype(64 * 1024));

    sockets::Limits odd;
    odd.takeWindowMs = 0;
    odd.takeFirstLookMs = 900;
    odd.minReplayChunkBytes = 4096;
    odd.maxReplayChunkBytes = 1;
    odd.closeLingerMs = -5;
    ServerSocket hub(odd);
    ServerSocket other;
    QCOMPARE(hub.limits().takeWindowMs, 1);
    QCOMPARE(hub.limits().takeFirstLookMs, 1);
    QCOMPARE(hub.limits().maxReplayChunkBytes, qsizetype(4096));
    QCOMPARE(hub.limits().closeLingerMs, 0);
    QCOMPARE(other.limits().takeWindowMs, sockets::kTakeWindowMs);
    QCOMPARE(ClientSocket().limits().connectTimeoutMs, sockets::kConnectTimeoutMs);
}

void TestSockets::listenRunsBetweenBindAndListen()
{
    ServerSocket hub;
    hub.setPort(0);
    bool ran = false;
    bool refused = false;
    QObject::connect(&hub, &ServerSocket::listened, [&](Connection *listener) {
        ran = true;
        QVERIFY(!hub.Active());
        // Bound but not listening yet: a connect to its port is refused.
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        ::getsockname(listener->handle(), reinterpret_cast<sockaddr *>(&sin), &len);
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        refused = ::connect(probe, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 && errno == ECONNREFUSED;
        ::close(probe);
    });
    hub.setActive(true);
    QVERIFY(ran);
    QVERIFY(refused);
    QVERIFY(hub.Active());
    QVERIFY(hub.localPort() != 0);
    QVERIFY(connectTo(hub.localPort()));
}

void TestSockets::bindOnTakenPortFails()
{
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::Any, 0));
    ServerSocket hub;
    hub.setPort(other.serverPort());
    bool ran = false;
    QObject::connect(&hub, &ServerSocket::listened, [&](Connection *) { ran = true; });
    const std::optional<sockets::SocketFailure> failure = hub.setActive(true);
    QVERIFY(failure);
    QCOMPARE(failure->text, QStringLiteral("'bind' API でWindows ソケットエラー: Address already in use (98)"));
    QCOMPARE(failure->errorNumber, EADDRINUSE);
    // The probe finds the same.
    QCOMPARE(ServerSocket::probe(other.serverPort()).value_or(sockets::SocketFailure{}).text, failure->text);
    QVERIFY(!ran);
    QVERIFY(!hub.Active());
}

void TestSockets::portTakesLow16Bits()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::Any, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    ServerSocket hub;
    hub.setPort(qint32(0x10000 + port));
    hub.setActive(true);
    QCOMPARE(hub.localPort(), port);
}

void TestSockets::acceptListsInOrderWithPeerAddress()
{
    ServerSocket hub;
    hub.setPort(0);
    QList<Connection *> accepted;
    QObject::connect(&hub, &ServerSocket::accepted, [&](Connection *s) {
        // Already listed, at the end, when the accept event runs.
        QCOMPARE(hub.Connections(hub.ActiveConnections() - 1), s);
        QCOMPARE(s->RemoteAddress(), QByteArray("127.0.0.1"));
        accepted << s;
    });
    hub.setActive(true);
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(connectTo(hub.localPort()));
        QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), qsizetype(i + 1), kWait);
        QCOMPARE(accepted.last()->RemotePort(), peers.back()->localPort());
    }
    for (int i = 0; i < 3; ++i)
        QCOMPARE(hub.Connections(i), accepted[i]);
}

// Every accepted connection has its options (no delay, the bounded receive buffer, the dead-peer
// times of the limits when it joined), though they are set once on the listener, not per join.
void TestSockets::acceptedConnectionsHaveTheirOptions()
{
    ServerSocket hub;
    sockets::Limits limits;
    limits.deadPeer = {7, 3, 4, 9000};
    hub.setLimits(limits);
    hub.setPort(0);
    QList<Connection *> accepted;
    QObject::connect(&hub, &ServerSocket::accepted, [&](Connection *s) { accepted << s; });
    QVERIFY(!hub.setActive(true));
    const auto option = [](int fd, int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
    };
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    const auto check = [&](const sockets::DeadPeerTimes &t) {
        peers.push_back(connectTo(hub.localPort()));
        QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), qsizetype(peers.size()), kWait);
        const int fd = accepted.last()->handle();
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        QCOMPARE(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), t.idleS);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), t.intervalS);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPCNT), t.probes);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), t.userTimeoutMs);
        // The system doubles what it is asked for; a buffer left to grow would read as its default.
        QCOMPARE(option(fd, SOL_SOCKET, SO_RCVBUF), 2 * 1024 * 1024);
    };
    check(limits.deadPeer);
    if (QTest::currentTestFailed())
        return;
    // Limits changed while listening count for those who join after.
    limits.deadPeer = {11, 2, 5, 4000};
    hub.setLimits(limits);
    check(limits.deadPeer);
}

// Before a hub listens, the process's descriptor table is grown to its soft limit, so no accept
// in a storm of joins waits for the system to grow it. (Run first: the table never shrinks.)
void TestSockets::listenGrowsTheDescriptorTable()
{
    const auto tableSize = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("FDSize:", 0) == 0)
                return std::stol(line.substr(7));
        return -1L;
    };
    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    rlimit lowered = saved;
    lowered.rlim_cur = qMin<rlim_t>(saved.rlim_max, 40000);
    if (lowered.rlim_cur < 8192)
        QSKIP("the hard descriptor limit is too low to tell");
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &lowered) == 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &saved); });
    QVERIFY(tableSize() < long(lowered.rlim_cur));
    ServerSocket hub;
    hub.setPort(0);
    QVERIFY(!hub.setActive(true));
    QVERIFY2(tableSize() >= long(lowered.rlim_cur), std::to_string(tableSize()).c_str());
}

// Hundreds of clients connecting at once (a hub restarted under a full room): the listen queue
// holds them all, so none of their connection requests is dropped and sent again a second or more
// later, one look takes them all from it, and every one is accepted.
void TestSockets::burstOfConnectsIsAcceptedWithoutRetries()
{
    constexpr int kClients = 500;
    sockets::raiseDescriptorLimit();
    ServerSocket hub;
    hub.setPort(0);
    int listenFd = -1;
    QObject::connect(&hub, &ServerSocket::listened, [&](Connection *listener) { listenFd = listener->handle(); });
    hub.setActive(true);
    // A listening socket's TCP_INFO carries the backlog the kernel applies: ours, capped at the
    // kernel's somaxconn, so all of it when we asked for the largest.
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    tcp_info listening{};
    socklen_t infoLen = sizeof listening;
    QVERIFY(::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &listening, &infoLen) == 0);
    if (somaxconn > 0)
        QCOMPARE(int(listening.tcpi_sacked), somaxconn);
    QVERIFY(listening.tcpi_sacked >= 128u);

    std::vector<int> clients;
    const auto closeClients = qScopeGuard([&] {
        for (int fd : clients)
            ::close(fd);
    });
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(hub.localPort());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        QVERIFY(fd >= 0);
        clients.push_back(fd);
        const int r = ::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        QVERIFY2(r == 0 || errno == EINPROGRESS, qPrintable(sockets::systemErrorDescription(errno)));
    }
    // They all wait in the system's queue (the hub's loop has not turned); one look takes every one
    // of them, however many came while the hub was busy, so the queue never fills in a storm.
    const auto queued = [&] {
        tcp_info info{};
        socklen_t len = sizeof info;
        return ::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? int(info.tcpi_unacked) : -1;
    };
    QElapsedTimer handshakes;
    handshakes.start();
    while (queued() < kClients && handshakes.elapsed() < kWait)
        ::usleep(1000);
    QCOMPARE(queued(), kClients);
    hub.takeWaiting();
    QCOMPARE(queued(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), kClients, kWait);
    // No connection request had to be sent a second time.
    int retried = 0;
    for (int fd : clients) {
        tcp_info info{};
        socklen_t len = sizeof info;
        QVERIFY(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0);
        QCOMPARE(int(info.tcpi_state), int(TCP_ESTABLISHED));
        if (info.tcpi_total_retrans != 0)
            ++retried;
    }
    QCOMPARE(retried, 0);
}

// Work that holds the event loop up (a text relayed to thousands) empties the system's listen
// queue meanwhile. What it took runs no handler and is not listed then; it becomes connections in
// order in the turns after, though the listener has nothing left to report; what it took and what
// the system still queued when the hub stops is reset alike.
void TestSockets::connectionsTakenDuringLongWorkFollowInOrder()
{
    constexpr int kClients = 150;
    ServerSocket hub;
    hub.setPort(0);
    int listenFd = -1;
    QObject::connect(&hub, &ServerSocket::listened, [&](Connection *listener) { listenFd = listener->handle(); });
    QList<quint16> acceptedPorts;
    QObject::connect(&hub, &ServerSocket::accepted, [&](Connection *s) { acceptedPorts << s->RemotePort(); });
    hub.setActive(true);
    // A listening socket's TCP_INFO gives the length of its queue in tcpi_unacked.
    const auto queued = [&] {
        tcp_info info{};
        socklen_t len = sizeof info;
        return ::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? int(info.tcpi_unacked) : -1;
    };
    std::vector<int> clients;
    const auto closeClients = qScopeGuard([&] {
        for (int fd : clients)
            ::close(fd);
    });
    QList<quint16> clientPorts;
    const auto connectMore = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = rawConnect(hub.localPort());
            if (fd < 0)
                return false;
            clients.push_back(fd);
            sockaddr_in local{};
            socklen_t len = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
            clientPorts << ntohs(local.sin_port);
        }
        return true;
    };

    QVERIFY(connectMore(kClients));
    QVERIFY(untilWithoutEvents([&] { return queued() == kClients; }));
    hub.takeWaiting();
    QCOMPARE(queued(), 0);
    QCOMPARE(hub.ActiveConnections(), 0);
    QVERIFY(acceptedPorts.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), kClients, kWait);
    QCOMPARE(acceptedPorts, clientPorts);
    for (int i = 0; i < kClients; ++i)
        QCOMPARE(hub.Connections(i)->RemotePort(), clientPorts[i]);

    // One taken, one left in the system's queue, then the hub stops.
    QVERIFY(connectMore(1));
    QVERIFY(untilWithoutEvents([&] { return queued() == 1; }));
    hub.takeWaiting();
    QVERIFY(connectMore(1));
    QVERIFY(untilWithoutEvents([&] { return queued() == 1; }));
    hub.setActive(false);
    for (int fd : {clients[kClients], clients[kClients + 1]}) {
        char byte;
        QVERIFY(waitForPeerReset(fd));
        QCOMPARE(::recv(fd, &byte, 1, MSG_DONTWAIT), ssize_t(-1));
        QCOMPARE(errno, ECONNRESET);
    }
}

void TestSockets::readGivesWaitingBytesAsOneText()
{
    ServerSocket hub;
    hub.setPort(0);
    QList<QByteArray> reads;
    QObject::connect(&hub, &ServerSocket::clientRead, [&](Connection *s) { reads << s->ReceiveText(); });
    hub.setActive(true);
    auto peer = connectTo(hub.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    // Two writes that are both waiting when the hub looks: one text, zero byte and all.
    const QByteArray a("first\0text", 10), b("\x82\xa0second");
    peer->write(a);
    QVERIFY(peer->waitForBytesWritten(kWait));
    peer->write(b);
    QVERIFY(peer->waitForBytesWritten(kWait));
    QTRY_COMPARE_WITH_TIMEOUT(reads.size(), qsizetype(1), kWait);
    QCOMPARE(reads[0], a + b);
}

void TestSockets::peerCloseReleasesAfterTheEvent()
{
    ServerSocket hub;
    hub.setPort(0);
    int disconnects = 0;
    bool listedDuring = false, connectedDuring = false;
    QObject::connect(&hub, &ServerSocket::clientDisconnected, [&](Connection *s) {
        ++disconnects;
        listedDuring = hub.ActiveConnections() == 2 && hub.Connections(0) == s;
        connectedDuring = s->Connected();
        QCOMPARE(s->RemoteAddress(), QByteArray("127.0.0.1"));
    });
    hub.setActive(true);
    auto first = connectTo(hub.localPort());
    auto second = connectTo(hub.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 2, kWait);
    first->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(disconnects, 1, kWait);
    QVERIFY(listedDuring);
    QVERIFY(connectedDuring);
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    QCOMPARE(hub.Connections(0)->RemotePort(), second->localPort());
    QVERIFY(seesEnd(*first));
}

void TestSockets::resetIsReportedThenEnded()
{
    ServerSocket hub;
    hub.setPort(0);
    QStringList texts;
    recordFailureTexts(hub, texts);
    QList<ErrorEvent> errors;
    QList<int> codes;
    int disconnects = 0;
    int countDuringError = -1;
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred,
                     [&](Connection *s, const sockets::SocketFailure &failure) {
                         errors << failure.kind;
                         codes << failure.errorNumber;
                         countDuringError = hub.ActiveConnections();
                         // Sends to it do nothing while its error is shown.
                         s->SendText("ignored");
                     });
    QObject::connect(&hub, &ServerSocket::clientDisconnected, [&](Connection *) {
        ++disconnects;
        QCOMPARE(errors.size(), qsizetype(1));
    });
    hub.setActive(true);
    auto peer = connectTo(hub.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    resetAndClose(*peer);
    QTRY_COMPARE_WITH_TIMEOUT(disconnects, 1, kWait);
    QCOMPARE(errors, QList<ErrorEvent>{ErrorEvent::Disconnect});
    QCOMPARE(codes, QList<int>{ECONNRESET});
    QCOMPARE(countDuringError, 1);
    QCOMPARE(texts, QStringList{sockets::asyncErrorText(ECONNRESET)});
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 0, kWait);
}

// A peer sent a text and then its end was reset, or it stopped reading, before the hub read the
// text: a send to it fails first and ends the connection. The text had reached the hub's side, so
// it is still read, as one read event after the end (never inside the send that failed), and the
// connection leaves the list only after it.
void TestSockets::textWaitingWhenASendFailsIsStillRead_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("peer reset") << true;
    QTest::newRow("queue past its bound") << false;
}

void TestSockets::textWaitingWhenASendFailsIsStillRead()
{
    QFETCH(bool, reset);
    ServerSocket hub;
    hub.setPort(0);
    QStringList order;
    QList<QByteArray> reads;
    int listedDuringRead = -1;
    QObject::connect(&hub, &ServerSocket::clientRead, [&](Connection *s) {
        order << QStringLiteral("read");
        reads << s->ReceiveText();
        listedDuringRead = hub.ActiveConnections();
    });
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred,
                     [&](Connection *, const sockets::SocketFailure &) { order << QStringLiteral("error"); });
    QObject::connect(&hub, &ServerSocket::clientDisconnected,
                     [&](Connection *) { order << QStringLiteral("disconnect"); });
    hub.setActive(true);
    const int peer = rawConnect(hub.localPort());
    QVERIFY(peer >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    Connection *c = hub.Connections(0);

    // From here on the event loop does not run until the send has failed.
    const QByteArray text("last words\0\x81\x20\r\n", 16);
    QCOMPARE(::send(peer, text.constData(), size_t(text.size()), 0), ssize_t(text.size()));
    QVERIFY(waitForUnreadBytes(c->handle(), text.size()));
    QString error;
    if (reset) {
        const linger hard{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(peer);
        QVERIFY(waitForPeerReset(c->handle()));
        if (const std::optional<sockets::SocketFailure> failure = c->SendText("to a reset peer"))
            error = failure->text;
        QVERIFY(error.startsWith(QStringLiteral("'send' API")));
    } else {
        const QByteArray chunk(1024 * 1024, 'q');
        for (int i = 0; i < 64 && error.isEmpty(); ++i) {
            if (const std::optional<sockets::SocketFailure> failure = c->SendText(chunk))
                error = failure->text;
        }
        QCOMPARE(error, sockets::apiErrorText("send", ENOBUFS));
    }
    QCOMPARE(order, (QStringList{QStringLiteral("error"), QStringLiteral("disconnect")}));
    QVERIFY(reads.isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 0, kWait);
    QCOMPARE(reads, QList<QByteArray>{text});
    QCOMPARE(order.last(), QStringLiteral("read"));
    QCOMPARE(listedDuringRead, 1);
    if (!reset)
        ::close(peer);
}

void TestSockets::largeSendIsQueuedAndDelivered()
{
    ServerSocket hub;
    hub.setPort(0);
    hub.setActive(true);
    auto peer = connectTo(hub.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    // Far more than the network takes at once, in several texts: all of it arrives, in order.
    QByteArray all;
    for (int i = 0; i < 6; ++i) {
        const QByteArray part = pattern(1024 * 1024 + i, i);
        hub.Connections(0)->SendText(part);
        all += part;
    }
    QVERIFY(hub.Connections(0)->queuedBytes() > 0);
    const QByteArray got = readBytes(*peer, all.size());
    QCOMPARE(got.size(), all.size());
    QVERIFY(got == all);
    QTRY_COMPARE_WITH_TIMEOUT(hub.Connections(0)->queuedBytes(), qsizetype(0), kWait);
}

void TestSockets::textInPartsArrivesWholeAndInOrder_data()
{
    QTest::addColumn<qsizetype>("textBytes");
    QTest::addColumn<qsizetype>("partBytes");
    // Another text is sent after this many parts (-1: none).
    QTest::addColumn<int>("otherAfter");
    // Small enough for the network to take every part whole.
    QTest::newRow("parts taken whole") << qsizetype(192 * 1024) << qsizetype(64 * 1024) << -1;
    QTest::newRow("a text between parts") << qsizetype(192 * 1024) << qsizetype(64 * 1024) << 1;
    QTest::newRow("a text before the last part") << qsizetype(192 * 1024 + 5) << qsizetype(64 * 1024) << 3;
    // Far more than the network takes while the peer does not read: a part goes out in part, and
    // the rest of the text is queued.
    QTest::newRow("network full midway") << qsizetype(24 * 1024 * 1024) << qsizetype(1024 * 1024) << -1;
    QTest::newRow("a text after the network filled") << qsizetype(24 * 1024 * 1024) << qsizetype(1024 * 1024) << 20;
}

void TestSockets::textInPartsArrivesWholeAndInOrder()
{
    QFETCH(qsizetype, textBytes);
    QFETCH(qsizetype, partBytes);
    QFETCH(int, otherAfter);
    ServerSocket hub;
    hub.setPort(0);
    hub.setActive(true);
    auto peer = connectTo(hub.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    Connection &c = *hub.Connections(0);
    const QByteArray text = pattern(textBytes, 7);
    const QByteArray other = pattern(1000, 99);
    int parts = 0;
    for (qsizetype from = 0; from < text.size(); from += partBytes) {
        if (parts++ == otherAfter)
            QVERIFY(!c.SendText(other));
        QVERIFY(!c.SendTextPart(text, from, from + partBytes));
    }
    // The large rows fill the network, so that a part goes out only in part; a text between parts
    // queues the rest of the text before it.
    QCOMPARE(c.queuedBytes() > 0, textBytes > 1024 * 1024 || otherAfter >= 0);
    // Then a barrier: nothing comes between the texts and it (the rest of the text not twice).
    const QByteArray barrier("barrier");
    QVERIFY(!c.SendText(barrier));
    const QByteArray expected = (otherAfter < 0 ? text : text + other) + barrier;
    const QByteArray got = readBytes(*peer, expected.size());
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QTRY_COMPARE_WITH_TIMEOUT(c.queuedBytes(), qsizetype(0), kWait);
}

void TestSockets::stalledPeerIsEndedPastTheBound()
{
    ServerSocket hub(takeFloor(50));
    hub.setPort(0);
    int disconnects = 0;
    QList<int> codes;
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred,
                     [&](Connection *, const sockets::SocketFailure &failure) {
                         QCOMPARE(failure.kind, ErrorEvent::Send);
                         codes << failure.errorNumber;
                     });
    QObject::connect(&hub, &ServerSocket::clientDisconnected, [&](Connection *) { ++disconnects; });
    hub.setActive(true);
    const int stalled = rawConnect(hub.localPort());
    QVERIFY(stalled >= 0);
    const auto closeStalled = qScopeGuard([&] { ::close(stalled); });
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    // The hub may end the connection between two sends (at the end of a window), and then deletes
    // it: held by QPointer.
    QPointer<Connection> c = hub.Connections(0);
    const QByteArray chunk = pattern(1024 * 1024, 7);
    QString error;
    // The peer never reads: the floor finds it stalled, and once its queue is past the bound, the
    // next text, or the end of the window, ends it.
    for (int i = 0; i < 64 && error.isEmpty() && c && c->Connected(); ++i) {
        if (const std::optional<sockets::SocketFailure> failure = c->SendText(chunk))
            error = failure->text;
        if (c)
            QVERIFY(c->queuedBytes() <= sockets::kMaxQueuedBytes + chunk.size());
        QTest::qWait(10);
    }
    QVERIFY(error.isEmpty() || error == sockets::apiErrorText("send", ENOBUFS));
    QTRY_COMPARE_WITH_TIMEOUT(codes, QList<int>{ENOBUFS}, kWait);
    QCOMPARE(disconnects, 1);
    QVERIFY(!c || !c->Connected());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 0, kWait);
}

// A hub that relays everything one client sends to two readers, one of which reads in sips: the
// reads wait for the slow one, so it is never ended and every byte reaches both.
void TestSockets::slowReaderSlowsTheSenderInstead()
{
    ServerSocket hub;
    hub.setPort(0);
    int failures = 0;
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred,
                     [&](Connection *, const sockets::SocketFailure &) { ++failures; });
    relayToTheOthers(hub);
    hub.setActive(true);
    const int sender = rawConnect(hub.localPort());
    const int fast = rawConnect(hub.localPort());
    const int slow = rawConnect(hub.localPort());
    QVERIFY(sender >= 0 && fast >= 0 && slow >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 3, kWait);

    // Three times the bound in all, sent as fast as the hub takes it.
    const QByteArray all = pattern(3 * sockets::kMaxQueuedBytes, 3);
    qsizetype sent = 0, atFast = 0, atSlow = 0;
    bool same = true;
    char buf[256 * 1024];
    QElapsedTimer clock;
    clock.start();
    while ((atFast < all.size() || atSlow < all.size()) && clock.elapsed() < 60000) {
        if (sent < all.size()) {
            const ssize_t n = ::send(sender, all.constData() + sent,
                                     size_t(qMin<qsizetype>(all.size() - sent, 1 << 20)), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
        }
        QCoreApplication::processEvents();
        for (ssize_t n; (n = ::recv(fast, buf, sizeof buf, MSG_DONTWAIT)) > 0; atFast += n)
            same = same && memcmp(buf, all.constData() + atFast, size_t(n)) == 0;
        // The slow reader takes at most 16 KiB a turn.
        const ssize_t n = ::recv(slow, buf, 16 * 1024, MSG_DONTWAIT);
        if (n > 0) {
            same = same && memcmp(buf, all.constData() + atSlow, size_t(n)) == 0;
            atSlow += n;
        }
    }
    QCOMPARE(failures, 0);
    QCOMPARE(hub.ActiveConnections(), 3);
    QCOMPARE(atFast, all.size());
    QCOMPARE(atSlow, all.size());
    QVERIFY(same);
    for (int fd : {sender, fast, slow})
        ::close(fd);
}

// One sender far faster than a reader that reads at a steady, modest rate, and a peer that never
// reads: the reads wait for the paced reader for as long as it takes bytes above the floor, however
// long that is, so it gets every byte and its queue stays under the bound; the one that never
// reads is ended by the floor once its queue is past the bound.
void TestSockets::pacedReaderIsNeverCutOffStalledOneIs()
{
    ServerSocket hub(takeFloor(250));
    hub.setPort(0);
    QList<int> codes;
    QList<qsizetype> queuedAtEnd;
    recordErrors(hub, codes, queuedAtEnd);
    relayToTheOthers(hub);
    hub.setActive(true);
    const int sender = rawConnect(hub.localPort());
    const int paced = rawConnect(hub.localPort());
    const int never = rawConnect(hub.localPort());
    QVERIFY(sender >= 0 && paced >= 0 && never >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 3, kWait);
    Connection *atHub = hub.Connections(1);

    // Twice the bound, taken at 48 MiB/s: far below what the sender offers, far above the floor.
    constexpr qint64 kRate = 48 * 1024; // bytes per ms
    const QByteArray all = pattern(2 * sockets::kMaxQueuedBytes, 5);
    qsizetype sent = 0, got = 0, mostQueued = 0;
    bool same = true;
    char buf[256 * 1024];
    QElapsedTimer clock;
    clock.start();
    while (got < all.size() && clock.elapsed() < 30000) {
        if (sent < all.size()) {
            const ssize_t n = ::send(sender, all.constData() + sent,
                                     size_t(qMin<qsizetype>(all.size() - sent, 1 << 20)), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
        }
        QCoreApplication::processEvents();
        if (hub.ActiveConnections() >= 2 && hub.Connections(1) == atHub)
            mostQueued = qMax(mostQueued, atHub->queuedBytes());
        const qsizetype budget = qMin<qsizetype>(clock.elapsed() * kRate - got, qsizetype(sizeof buf));
        if (budget > 0) {
            const ssize_t n = ::recv(paced, buf, size_t(budget), MSG_DONTWAIT);
            if (n > 0) {
                same = same && memcmp(buf, all.constData() + got, size_t(n)) == 0;
                got += n;
            }
        }
    }
    QCOMPARE(got, all.size());
    QVERIFY(same);
    QVERIFY2(mostQueued <= sockets::kMaxQueuedBytes, QByteArray::number(mostQueued).constData());
    // Only the peer that never read was ended, by the bound, and past it.
    QCOMPARE(codes, QList<int>{ENOBUFS});
    QVERIFY(queuedAtEnd.value(0) > sockets::kMaxQueuedBytes);
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 2, kWait);
    QCOMPARE(hub.Connections(1), atHub);
    for (int fd : {sender, paced, never})
        ::close(fd);
}

void TestSockets::idleReaderHoldsReadsOnlyAtTheBound_data()
{
    QTest::addColumn<bool>("readsLater");
    QTest::newRow("never reads") << false;
    QTest::newRow("pauses, then reads") << true;
}

// A peer that takes nothing holds the reads up for a first look only, far shorter than the window
// (here the window never ends on its own): the relay to a reading peer goes on while its queue
// grows to the hard bound. There it holds the reads again, and is not ended, until its window
// decides: one that still takes nothing is ended past the bound; one that reads again is kept and
// gets every byte.
void TestSockets::idleReaderHoldsReadsOnlyAtTheBound()
{
    QFETCH(bool, readsLater);
    ServerSocket hub(takeFloor(600000, 20));
    hub.setPort(0);
    QList<int> codes;
    QList<qsizetype> queuedAtEnd;
    recordErrors(hub, codes, queuedAtEnd);
    relayToTheOthers(hub);
    hub.setActive(true);
    const int sender = rawConnect(hub.localPort());
    const int reader = rawConnect(hub.localPort());
    const int idle = rawConnect(hub.localPort());
    QVERIFY(sender >= 0 && reader >= 0 && idle >= 0);
    const auto closeAll = qScopeGuard([&] {
        for (int fd : {sender, reader, idle})
            ::close(fd);
    });
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 3, kWait);
    QPointer<Connection> atHub = hub.Connections(2);

    const QByteArray all = pattern(3 * sockets::kMaxQueuedBytes, 9);
    qsizetype sent = 0, atReader = 0, atIdle = 0, mostQueued = 0;
    bool same = true;
    char buf[256 * 1024];
    bool reading = false;
    // One turn: the sender offers what it can, the reader takes all, the idle peer reads only when
    // told.
    const auto turn = [&] {
        if (sent < all.size()) {
            const ssize_t n = ::send(sender, all.constData() + sent,
                                     size_t(qMin<qsizetype>(all.size() - sent, 1 << 20)), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
        }
        QCoreApplication::processEvents();
        if (atHub)
            mostQueued = qMax(mostQueued, atHub->queuedBytes());
        for (ssize_t n; (n = ::recv(reader, buf, sizeof buf, MSG_DONTWAIT)) > 0; atReader += n)
            same = same && memcmp(buf, all.constData() + atReader, size_t(n)) == 0;
        for (ssize_t n; reading && (n = ::recv(idle, buf, sizeof buf, MSG_DONTWAIT)) > 0; atIdle += n)
            same = same && memcmp(buf, all.constData() + atIdle, size_t(n)) == 0;
    };
    QElapsedTimer clock;
    clock.start();
    // Past the soft mark it holds the reads up only for its first look: the relay goes on.
    while (atHub && atHub->queuedBytes() <= sockets::kMaxQueuedBytes && clock.elapsed() < kWait)
        turn();
    QVERIFY2(atHub && atHub->queuedBytes() > sockets::kMaxQueuedBytes,
             QByteArray::number(atHub ? atHub->queuedBytes() : -1).constData());
    // At the bound it holds them again and is kept, however long the sender goes on offering: the
    // sender finds no room turn after turn and the queue stays as it is, over several of the
    // first look's intervals (a hold that let go at its next look would show).
    clock.restart();
    int heldTurns = 0;
    while ((heldTurns < 100 || clock.elapsed() < 5 * 20) && clock.elapsed() < kWait) {
        const qsizetype sentBefore = sent;
        const qsizetype queuedBefore = atHub ? atHub->queuedBytes() : -1;
        turn();
        const bool held = sent == sentBefore && atHub && atHub->queuedBytes() == queuedBefore;
        heldTurns = held ? heldTurns + 1 : 0;
    }
    QVERIFY2(heldTurns >= 100, qPrintable(QStringLiteral("held for %1 turns").arg(heldTurns)));
    QVERIFY(codes.isEmpty());
    QVERIFY(atHub);
    QVERIFY2(mostQueued <= sockets::kMaxQueuedBytes + 4 * 1024 * 1024, QByteArray::number(mostQueued).constData());
    QVERIFY(sent < all.size());

    if (readsLater) {
        reading = true;
        clock.restart();
        while (atIdle < 1024 * 1024 && clock.elapsed() < kWait)
            turn();
    }
    // Windows end from now on: the peer is judged by what it took over its own.
    hub.setLimits(takeFloor(40, 20));
    clock.restart();
    while ((atReader < all.size() || (readsLater && atIdle < all.size())) && clock.elapsed() < 30000)
        turn();
    QCOMPARE(atReader, all.size());
    QVERIFY(same);
    if (readsLater) {
        QCOMPARE(atIdle, all.size());
        QVERIFY(codes.isEmpty());
        QCOMPARE(hub.ActiveConnections(), 3);
    } else {
        QCOMPARE(codes, QList<int>{ENOBUFS});
        QVERIFY(queuedAtEnd.value(0) > sockets::kMaxQueuedBytes);
        QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 2, kWait);
    }
}

// Out of descriptors, a joiner is closed at once instead of waiting in the system's listen queue
// (the spare descriptor takes it), and the listener is not notified again and again meanwhile (a
// level-triggered notifier would spin the event loop); so is one whose descriptor falls among the
// numbers kept free for the rest of the program. Once descriptors are free, joiners are accepted.
// Hundreds of descriptors that stay ready, more than a turn handles, and one that becomes ready
// behind them (a listener, or a probe's line, behind replays under way): it is served within a
// round of them, not once they are done.
void TestSockets::everyReadyDescriptorIsServed()
{
    struct Counted : sockets::Watched {
        int *calls = nullptr;
        bool told = false;
        void ready(bool, bool) override
        {
            told = true;
            if (calls)
                ++*calls;
        }
    };
    constexpr int kBusy = 400;
    int busyCalls = 0;
    std::vector<Counted> busy(kBusy);
    std::vector<int> fds;
    std::vector<quint64> ids(kBusy + 1, 0);
    const auto closeAll = qScopeGuard([&] {
        for (size_t i = 0; i < fds.size(); ++i) {
            sockets::EpollWatch::forThisThread().unwatch(ids[i], fds[i]);
            ::close(fds[i]);
        }
    });
    sockets::EpollWatch &watch = sockets::EpollWatch::forThisThread();
    QVERIFY(watch.ensureReady());
    // Each readable from the start, and never read: ready on every turn.
    for (int i = 0; i < kBusy; ++i) {
        fds.push_back(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
        QVERIFY(fds.back() >= 0);
        busy[size_t(i)].calls = &busyCalls;
        QVERIFY(watch.watch(ids[size_t(i)], fds.back(), &busy[size_t(i)], true, false));
    }
    Counted late;
    fds.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    QVERIFY(fds.back() >= 0);
    QVERIFY(watch.watch(ids[kBusy], fds.back(), &late, true, false));
    // A few turns with the busy ones alone, then the late one becomes ready.
    QVERIFY(waitUntil([&] { return busyCalls >= 3 * kBusy; }));
    const quint64 one = 1;
    QCOMPARE(::write(fds.back(), &one, sizeof one), ssize_t(sizeof one));
    const int before = busyCalls;
    QVERIFY(waitUntil([&] { return late.told || busyCalls - before > 20 * kBusy; }));
    QVERIFY2(late.told, "the descriptor that became ready last was never served");
    QVERIFY2(busyCalls - before <= 2 * kBusy, qPrintable(QString::number(busyCalls - before)));
}

void TestSockets::joinerWithoutDescriptorsIsDropped_data()
{
    QTest::addColumn<bool>("fill");
    QTest::newRow("table full") << true;
    QTest::newRow("in the reserve") << false;
}

void TestSockets::joinerWithoutDescriptorsIsDropped()
{
    QFETCH(bool, fill);
    // Connections that earlier cases closed gracefully would free their descriptors meanwhile.
    sockets::finishPendingCloses(1000);
    ServerSocket hub;
    hub.setPort(0);
    hub.setActive(true);
    const int client = rawConnect(hub.localPort());
    QVERIFY(client >= 0);
    const auto closeClient = qScopeGuard([client] { ::close(client); });
    int activations = 0;
    std::vector<QMetaObject::Connection> counting;
    for (QSocketNotifier *n : sockets::EpollWatch::forThisThread().findChildren<QSocketNotifier *>())
        counting.push_back(QObject::connect(n, &QSocketNotifier::activated, n, [&] { ++activations; }));
    const auto stopCounting = qScopeGuard([&] {
        for (const QMetaObject::Connection &c : counting)
            QObject::disconnect(c);
    });

    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    std::vector<int> fillers;
    const int base = ::open("/dev/null", O_RDONLY);
    QVERIFY(base >= 0);
    fillers.push_back(base);
    rlimit low = saved;
    if (fill) {
        // Every descriptor number below the lowered limit is taken, so the accept fails (EMFILE).
        low.rlim_cur = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0)
                low.rlim_cur = rlim_t(fd + 1);
        }
    } else {
        // The accept gets the lowest free number, one of the top kReservedDescriptors.
        low.rlim_cur = rlim_t(base + sockets::kReservedDescriptors);
    }
    ::close(base);
    fillers.clear();
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    for (int fd; fill && (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    // The hub's user is told once.
    QTest::ignoreMessage(QtWarningMsg, "kelmora: out of descriptors; joiners are closed at once until connections end");
    // Longer than the listener's pause after a failed accept, so it would be seen to look again.
    QTest::qWait(300);
    const int whileFull = activations;
    const int listedWhileFull = hub.ActiveConnections();
    const quint64 dropped = hub.droppedJoiners();
    for (int fd : fillers)
        ::close(fd);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);

    QCOMPARE(listedWhileFull, 0);
    QCOMPARE(dropped, quint64(1));
    QVERIFY2(whileFull >= 1 && whileFull <= 3, qPrintable(QString::number(whileFull)));
    // The joiner was told: its connection has ended.
    char byte;
    QVERIFY(untilWithoutEvents([&] {
        const ssize_t n = ::recv(client, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && !sockets::io::wouldBlock(errno));
    }));
    const int next = rawConnect(hub.localPort());
    QVERIFY(next >= 0);
    const auto closeNext = qScopeGuard([next] { ::close(next); });
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
}

void TestSockets::stopDeliversQueuedBytesThenEnds()
{
    ServerSocket hub;
    hub.setPort(0);
    int disconnects = 0;
    QObject::connect(&hub, &ServerSocket::clientDisconnected, [&](Connection *) { ++disconnects; });
    hub.setActive(true);
    auto a = connectTo(hub.localPort());
    auto b = connectTo(hub.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 2, kWait);
    const QByteArray big = pattern(5 * 1024 * 1024, 3);
    hub.Connections(0)->SendText(big);
    hub.Connections(1)->SendText("bye");
    hub.setActive(false);
    QVERIFY(!hub.Active());
    QCOMPARE(hub.ActiveConnections(), 0);
    QCOMPARE(readBytes(*b, 3), QByteArray("bye"));
    QVERIFY(seesEnd(*b));
    const QByteArray got = readBytes(*a, big.size());
    QVERIFY(got == big);
    QVERIFY(seesEnd(*a));
    QCOMPARE(disconnects, 0);
    // The port can be listened on again at once.
    hub.setPort(0);
    hub.setActive(true);
    QVERIFY(hub.Active());
}

// A gracefully closed connection whose peer never closes is held (its input read and dropped) for
// its listener's linger time, then closed: the peer's next bytes are answered with a reset. The
// linger is each listener's own: another one's, the default, still holds its connection then.
void TestSockets::lingerEndsAHeldConnection()
{
    QCOMPARE(sockets::Limits{}.closeLingerMs, 30000);
    sockets::Limits brief;
    brief.closeLingerMs = 250;
    ServerSocket hub(brief);
    ServerSocket other;
    std::vector<int> peers;
    const auto closePeers = qScopeGuard([&] {
        for (int fd : peers)
            ::close(fd);
    });
    for (ServerSocket *s : {&hub, &other}) {
        s->setPort(0);
        QVERIFY(!s->setActive(true));
        peers.push_back(rawConnect(s->localPort()));
        QVERIFY(peers.back() >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(s->ActiveConnections(), 1, kWait);
        s->setActive(false);
    }

    // The hubs' sides have ended their sending at once ...
    char byte;
    for (int fd : peers)
        QVERIFY(untilWithoutEvents([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }));
    // ... and are still held: what the peers send now is taken, not reset.
    const auto resetSeen = [&](int fd) {
        ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        QCoreApplication::processEvents();
        // Half-closed by the hub, the peer's connection hangs up only once it is reset.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    };
    QVERIFY(!resetSeen(peers[0]));
    QVERIFY(!resetSeen(peers[1]));
    // Past its linger the first is closed; the other is still held.
    QVERIFY(QTest::qWaitFor([&] { return resetSeen(peers[0]); }, kWait));
    QVERIFY(!resetSeen(peers[1]));
}

// Every event is told by its signal, in order; a failure comes as a value with its kind, number
// and the component's text, and the connection is ended after it.
void TestSockets::hubSignalsInOrder()
{
    ServerSocket hub;
    hub.setPort(0);
    QStringList seen;
    QObject::connect(&hub, &ServerSocket::listened, [&](Connection *) { seen << "listened"; });
    QObject::connect(&hub, &ServerSocket::accepted, [&](Connection *s) {
        seen << "accepted";
        QCOMPARE(hub.Connections(hub.ActiveConnections() - 1), s);
    });
    QObject::connect(&hub, &ServerSocket::clientRead, [&](Connection *s) { seen << "read " + s->ReceiveText(); });
    QObject::connect(&hub, &ServerSocket::clientDisconnected, [&](Connection *) { seen << "disconnected"; });
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred, [&](Connection *, const sockets::SocketFailure &f) {
        seen << QStringLiteral("error %1 %2 %3").arg(int(f.kind)).arg(f.errorNumber).arg(f.text);
    });
    QVERIFY(!hub.setActive(true));
    auto peer = connectTo(hub.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    peer->write("hi");
    QVERIFY(peer->waitForBytesWritten(kWait));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), qsizetype(3), kWait);
    peer->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 0, kWait);
    peer = connectTo(hub.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    resetAndClose(*peer);
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 0, kWait);
    QCOMPARE(seen, (QStringList{"listened", "accepted", "read hi", "disconnected", "accepted",
                                QStringLiteral("error %1 %2 %3")
                                    .arg(int(ErrorEvent::Disconnect))
                                    .arg(ECONNRESET)
                                    .arg(sockets::asyncErrorText(ECONNRESET)),
                                "disconnected"}));
}

void TestSockets::clientSignalsInOrder()
{
    ClientOfListener f;
    ClientSocket &client = f.client;
    QStringList seen;
    QObject::connect(&client, &ClientSocket::connected, [&](Connection *s) {
        seen << "connected";
        QCOMPARE(client.Socket(), s);
    });
    QObject::connect(&client, &ClientSocket::read, [&](Connection *s) { seen << "read " + s->ReceiveText(); });
    QObject::connect(&client, &ClientSocket::disconnected, [&](Connection *) { seen << "disconnected"; });
    QObject::connect(&client, &ClientSocket::errorOccurred, [&](Connection *, const sockets::SocketFailure &e) {
        seen << QStringLiteral("error %1 %2 %3").arg(int(e.kind)).arg(e.errorNumber).arg(e.text);
    });
    QVERIFY(f.open());
    f.peer->write("hi");
    QVERIFY(f.peer->waitForBytesWritten(kWait));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), qsizetype(2), kWait);
    resetAndClose(*f.peer);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), ClientSocket::State::Idle, kWait);
    QCOMPARE(seen, (QStringList{"connected", "read hi",
                                QStringLiteral("error %1 %2 %3")
                                    .arg(int(ErrorEvent::Disconnect))
                                    .arg(ECONNRESET)
                                    .arg(sockets::asyncErrorText(ECONNRESET)),
                                "disconnected"}));
}

void TestSockets::clientConnectsOutsideOpen()
{
    ClientOfListener f;
    ClientSocket &client = f.client;
    int connects = 0;
    QObject::connect(&client, &ClientSocket::connected, [&](Connection *s) {
        ++connects;
        QVERIFY(client.Active());
        s->SendText("hello");
    });
    QList<QByteArray> reads;
    QObject::connect(&client, &ClientSocket::read, [&](Connection *s) { reads << s->ReceiveText(); });
    client.setActive(true);
    QCOMPARE(connects, 0);
    QVERIFY(!client.Active());
    QCOMPARE(client.state(), ClientSocket::State::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(connects, 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(f.server.hasPendingConnections(), kWait);
    std::unique_ptr<QTcpSocket> peer(f.server.nextPendingConnection());
    QCOMPARE(readBytes(*peer, 5), QByteArray("hello"));
    peer->write("back");
    QVERIFY(peer->waitForBytesWritten(kWait));
    QTRY_COMPARE_WITH_TIMEOUT(reads, QList<QByteArray>{"back"}, kWait);
    QVERIFY(f.failures.isEmpty());
}

void TestSockets::clientRefusedAttempt()
{
    ClientOfListener f;
    ClientSocket &client = f.client;
    // Nobody listens on the port any more.
    f.server.close();
    QList<int> codes;
    int disconnects = 0;
    QObject::connect(&client, &ClientSocket::errorOccurred, [&](Connection *, const sockets::SocketFailure &failure) {
        QCOMPARE(failure.kind, ErrorEvent::Connect);
        // Idle by the time the failure is reported.
        QCOMPARE(client.state(), ClientSocket::State::Idle);
        codes << failure.errorNumber;
    });
    QObject::connect(&client, &ClientSocket::disconnected, [&](Connection *) { ++disconnects; });
    client.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(codes, QList<int>{ECONNREFUSED}, kWait);
    QVERIFY(barrier::settle());
    QCOMPARE(disconnects, 0);
    QCOMPARE(f.failures.size(), qsizetype(1));
    QCOMPARE(f.failures[0].text, sockets::asyncErrorText(ECONNREFUSED));
    // Closing an idle client does nothing.
    client.setActive(false);
    QCOMPARE(disconnects, 0);
}

void TestSockets::clientRefusedAtOnce()
{
    ClientSocket client;
    int disconnects = 0;
    int connects = 0;
    QObject::connect(&client, &ClientSocket::disconnected, [&](Connection *s) {
        ++disconnects;
        s->SendText("nowhere");
    });
    QObject::connect(&client, &ClientSocket::connected, [&](Connection *) { ++connects; });
    client.setPort(1024);
    // Not an address inet_addr reads: no name is looked up, and the connect is refused at once.
    client.setAddress("localhost");
    int errors = 0;
    QObject::connect(&client, &ClientSocket::errorOccurred, [&] { ++errors; });
    const std::optional<sockets::SocketFailure> refused = client.setActive(true);
    QVERIFY(refused);
    const QString text = refused->text;
    QCOMPARE(refused->kind, ErrorEvent::Connect);
    QVERIFY(refused->errorNumber != 0);
    // Returned to the caller alone.
    QCOMPARE(errors, 0);
    QVERIFY2(text.startsWith(QStringLiteral("'connect' API でWindows ソケットエラー: ")), qPrintable(text));
    QVERIFY(text.endsWith(u')'));
    QCOMPARE(disconnects, 1);
    QCOMPARE(client.state(), ClientSocket::State::Idle);
    QVERIFY(barrier::settle());
    QCOMPARE(connects, 0);
}

void TestSockets::clientHubCloses()
{
    ClientOfListener f;
    ClientSocket &client = f.client;
    int disconnects = 0;
    bool activeDuring = true;
    QObject::connect(&client, &ClientSocket::disconnected, [&](Connection *s) {
        ++disconnects;
        activeDuring = client.Active();
        s->SendText("leaving");
    });
    QVERIFY(f.open());
    // Half-close, so the notice sent at the end can still be read here.
    ::shutdown(int(f.peer->socketDescriptor()), SHUT_WR);
    QTRY_COMPARE_WITH_TIMEOUT(disconnects, 1, kWait);
    QVERIFY(!activeDuring);
    QCOMPARE(readBytes(*f.peer, 7), QByteArray("leaving"));
    QCOMPARE(client.state(), ClientSocket::State::Idle);
    QVERIFY(seesEnd(*f.peer));
}

void TestSockets::clientResetEndsOnce()
{
    ClientOfListener f;
    ClientSocket &client = f.client;
    int errors = 0, disconnects = 0;
    QObject::connect(&client, &ClientSocket::errorOccurred, [&](Connection *, const sockets::SocketFailure &failure) {
        ++errors;
        QCOMPARE(failure.errorNumber, ECONNRESET);
    });
    QObject::connect(&client, &ClientSocket::disconnected, [&](Connection *s) {
        ++disconnects;
        // Into a broken connection: fails quietly, and the end is not started again.
        s->SendText("leaving");
        s->SendText("leaving");
    });
    QVERIFY(f.open());
    resetAndClose(*f.peer);
    QTRY_COMPARE_WITH_TIMEOUT(disconnects, 1, kWait);
    QVERIFY(barrier::settle());
    QCOMPARE(errors, 1);
    QCOMPARE(disconnects, 1);
    QCOMPARE(client.state(), ClientSocket::State::Idle);
    QCOMPARE(f.failures.size(), qsizetype(1));
    QCOMPARE(f.failures[0].text, sockets::asyncErrorText(ECONNRESET));
}

// The hub's last text, arrived but not yet read when a send fails on the reset connection, still
// reaches OnRead: after the disconnect handling, never inside the send.
void TestSockets::clientTextWaitingWhenASendFailsIsStillRead()
{
    ClientOfListener f;
    ClientSocket &client = f.client;
    QStringList order;
    QList<QByteArray> reads;
    QObject::connect(&client, &ClientSocket::read, [&](Connection *s) {
        order << QStringLiteral("read");
        reads << s->ReceiveText();
    });
    QObject::connect(&client, &ClientSocket::errorOccurred,
                     [&](Connection *, const sockets::SocketFailure &) { order << QStringLiteral("error"); });
    QObject::connect(&client, &ClientSocket::disconnected,
                     [&](Connection *) { order << QStringLiteral("disconnect"); });
    QVERIFY(f.open());
    Connection *connection = client.Socket();

    // From here on the event loop does not run until the send has failed.
    const QByteArray text("the hub's last words\0\x81\x20\r\n", 26);
    QCOMPARE(f.peer->write(text), qint64(text.size()));
    QVERIFY(f.peer->waitForBytesWritten(kWait));
    QVERIFY(waitForUnreadBytes(connection->handle(), text.size()));
    const int fd = connection->handle();
    resetAndClose(*f.peer);
    QVERIFY(waitForPeerReset(fd));
    const std::optional<sockets::SocketFailure> failed = client.SendText("to a reset hub");
    QVERIFY(failed);
    QCOMPARE(failed->kind, ErrorEvent::Send);
    QVERIFY(failed->text.startsWith(QStringLiteral("'send' API")));
    QCOMPARE(order, (QStringList{QStringLiteral("error"), QStringLiteral("disconnect")}));
    QCOMPARE(client.state(), ClientSocket::State::Idle);

    QTRY_COMPARE_WITH_TIMEOUT(reads, QList<QByteArray>{text}, kWait);
    QCOMPARE(order, (QStringList{QStringLiteral("error"), QStringLiteral("disconnect"), QStringLiteral("read")}));
    QCOMPARE(f.failures.size(), qsizetype(1));
    QCOMPARE(f.failures[0].text, failed->text);
}

void TestSockets::clientReopenAbandonsAttempt()
{
    ClientOfListener f;
    ClientSocket &client = f.client;
    QTcpServer second;
    QVERIFY(second.listen(QHostAddress::LocalHost, 0));
    QList<quint16> connectedTo;
    QObject::connect(&client, &ClientSocket::connected, [&](Connection *s) { connectedTo << s->RemotePort(); });
    int errors = 0;
    QObject::connect(&client, &ClientSocket::errorOccurred,
                     [&](Connection *, const sockets::SocketFailure &) { ++errors; });
    client.setActive(true);
    // A second open while the first attempt is under way: only the second one's outcome arrives.
    client.setPort(second.serverPort());
    client.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(connectedTo.size(), qsizetype(1), kWait);
    QCOMPARE(connectedTo[0], second.serverPort());
    QVERIFY(barrier::settle());
    QCOMPARE(connectedTo.size(), qsizetype(1));
    QCOMPARE(errors, 0);
    QCOMPARE(client.Socket()->RemotePort(), second.serverPort());
}

void TestSockets::valuesRefusedWhileActive()
{
    ServerSocket hub;
    hub.setPort(0);
    hub.setActive(true);
    const QString busy = QStringLiteral("使用中のソケットは値を変更できません");
    QCOMPARE(hub.setPort(1).value_or(sockets::SocketFailure{}).text, busy);
    QCOMPARE(hub.Port(), 0);
    ClientOfListener f;
    QVERIFY(f.open());
    QCOMPARE(f.client.setAddress("127.0.0.2").value_or(sockets::SocketFailure{}).text, busy);
    QCOMPARE(f.client.setPort(1).value_or(sockets::SocketFailure{}).text, busy);
    QCOMPARE(f.client.Address(), QByteArray("127.0.0.1"));
    QVERIFY(f.failures.isEmpty());
}

QTEST_GUILESS_MAIN(TestSockets)
#include "test_sockets.moc"
