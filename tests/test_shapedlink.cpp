// The hub's floor against a reader behind a link shaped in the kernel: the hub in a network
// namespace of its own, the reader in a second one, joined by a veth pair whose hub side is
// shaped by tbf. What such a link takes comes in bursts (nothing acknowledged for a second, then a
// burst), so the reader must be judged over a window long enough for them: one at 1.5 times the
// floor is kept with its queue past the bound, one at half the floor is ended.
//
// Needs root, ip and tc with tbf; otherwise the whole test is skipped (exit status 77).
#include "core/net/sockets.h"
#include "helpers/netpair.h"
#include "helpers/peers.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using sockets::Connection;
using sockets::ErrorEvent;
using sockets::ServerSocket;

namespace {

using namespace peers;

// The reader's side of the link, in a namespace held by a child process.
netpair::Pair g_net;

bool run(const QByteArray &command)
{
    return netpair::Pair::run(command);
}

bool makeNetworks()
{
    return g_net.make("10.203.0.1", "10.203.0.2") &&
           g_net.run("tc qdisc add dev vh root tbf rate 1mbit burst 16kb latency 1s");
}

int connectFromReader(quint16 port)
{
    return g_net.connectFromPeer(port);
}

} // namespace

class TestShapedLink : public QObject {
    Q_OBJECT
private slots:
    void readerIsJudgedOverItsBursts_data();
    void readerIsJudgedOverItsBursts();
};

void TestShapedLink::readerIsJudgedOverItsBursts_data()
{
    QTest::addColumn<double>("timesTheFloor");
    QTest::addColumn<bool>("kept");
    QTest::newRow("1.5 times the floor: kept") << 1.5 << true;
    QTest::newRow("half the floor: ended") << 0.5 << false;
}

// One text past the hard bound (a large paste) to a reader that reads all it gets as fast as its
// link lets it. Over half a second such a link often acknowledges nothing; over the window it
// takes what its rate gives.
void TestShapedLink::readerIsJudgedOverItsBursts()
{
    QFETCH(double, timesTheFloor);
    QFETCH(bool, kept);
    const qint64 floor = sockets::Limits{}.minTakeBytesPerSecond;
    const qint64 rate = qint64(timesTheFloor * double(floor));
    QVERIFY(run("tc qdisc replace dev vh root tbf rate " + QByteArray::number(rate * 8) + "bit burst 16kb latency 1s"));

    ServerSocket hub;
    hub.setPort(0);
    QList<int> codes;
    QList<qsizetype> queuedAtEnd;
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred,
                     [&](Connection *s, const sockets::SocketFailure &failure) {
                         codes << failure.errorNumber;
                         queuedAtEnd << s->queuedBytes();
                     });
    hub.setActive(true);
    const int reader = connectFromReader(hub.localPort());
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([&] { ::close(reader); });
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    QPointer<Connection> atHub = hub.Connections(0);
    // Past the bound by more than the system's send buffer and what the link takes meanwhile, so
    // the queue stays past it throughout.
    atHub->SendText(QByteArray(sockets::kMaxQueuedBytes + 8 * 1024 * 1024, 'p'));
    QVERIFY(atHub->queuedBytes() > sockets::kMaxQueuedBytes);

    // Two windows for the kept one (10 s; it is judged from the end of the first on); the other is
    // ended at the end of its first.
    const qint64 span = 10000;
    qint64 got = 0;
    bool ended = false;
    QElapsedTimer clock;
    clock.start();
    char buf[1 << 16];
    while (clock.elapsed() < span && codes.isEmpty()) {
        QCoreApplication::processEvents();
        for (ssize_t n; (n = ::recv(reader, buf, sizeof buf, MSG_DONTWAIT)) != 0; got += n) {
            if (n < 0) {
                ended = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
        }
        ::usleep(2000);
    }
    const qint64 took = clock.elapsed();
    if (kept) {
        QVERIFY2(codes.isEmpty(), qPrintable(QStringLiteral("ended after %1 ms, %2 bytes taken").arg(took).arg(got)));
        QVERIFY(atHub && atHub->Connected() && !ended);
        // It really took more than the floor, while its queue stayed past the bound.
        QVERIFY2(got * 1000 > floor * took, QByteArray::number(got).constData());
        QVERIFY2(atHub->queuedBytes() > sockets::kMaxQueuedBytes, QByteArray::number(atHub->queuedBytes()).constData());
    } else {
        QCOMPARE(codes, QList<int>{ENOBUFS});
        QVERIFY(queuedAtEnd.value(0) > sockets::kMaxQueuedBytes);
        QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 0, kWait);
    }
}

int main(int argc, char **argv)
{
    if (!makeNetworks()) {
        std::fprintf(stderr, "test_shapedlink: needs root, network namespaces, ip, nsenter and tc with tbf\n");
        return 77;
    }
    QCoreApplication app(argc, argv);
    TestShapedLink test;
    const int status = QTest::qExec(&test, argc, argv);
    g_net.finish();
    return status;
}

#include "test_shapedlink.moc"
