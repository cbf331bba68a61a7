// The hub's floor against a reader behind a link shaped in the kernel: the hub in a network
// namespace of its own, the reader in a second one, joined by a veth pair whose hub side is
// shaped by tbf. What such a link takes comes in bursts (nothing acknowledged for a second, then a
// burst), so the reader must be judged over a window long enough for them: one at 1.5 times the
// floor is kept with its queue past the bound, one at half the floor is ended.
//
// Needs root, ip and tc with tbf; otherwise the whole test is skipped (exit status 77).
#include "core/net/sockets.h"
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

// The reader's namespace is held by a child process that waits until this process ends.
pid_t g_holder = -1;
int g_holderPipe = -1;
constexpr const char *kHubAddress = "10.203.0.1";

bool run(const QByteArray &command)
{
    return std::system((command + " >/dev/null 2>&1").constData()) == 0;
}

QByteArray inReader(const QByteArray &command)
{
    return "nsenter -t " + QByteArray::number(g_holder) + " -n " + command;
}

// This process in a network namespace of its own, a second one held by a child, and the veth pair
// between them; false when any of it cannot be made here.
bool makeNetworks()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
        return false;
    g_holder = ::fork();
    if (g_holder == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        const char ok = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char byte;
        // Until the test process ends (its end of the pipe closes).
        while (::read(hold[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    g_holderPipe = hold[1];
    char ok = 'n';
    if (g_holder < 0 || ::read(ready[0], &ok, 1) != 1 || ok != 'y')
        return false;
    ::close(ready[0]);
    return run("ip link set lo up") &&
           run("ip link add vh type veth peer name vr netns " + QByteArray::number(g_holder)) &&
           run(QByteArray("ip addr add ") + kHubAddress + "/30 dev vh") && run("ip link set vh up") &&
           run(inReader("ip addr add 10.203.0.2/30 dev vr")) && run(inReader("ip link set vr up")) &&
           run("tc qdisc add dev vh root tbf rate 1mbit burst 16kb latency 1s");
}

// A blocking connection to the hub's side of the link, made in the reader's namespace.
int connectFromReader(quint16 port)
{
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other =
        ::open(QByteArray("/proc/" + QByteArray::number(g_holder) + "/ns/net").constData(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::setns(own, CLONE_NEWNET) != 0)
            std::abort();
    }
    for (int d : {own, other}) {
        if (d >= 0)
            ::close(d);
    }
    if (fd < 0)
        return -1;
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, kHubAddress, &sin.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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
    ::close(g_holderPipe);
    ::waitpid(g_holder, nullptr, 0);
    return status;
}

#include "test_shapedlink.moc"
