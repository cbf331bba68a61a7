// The hub's flow control on loopback: a reader slow enough to fill its queue slows the flooding
// sender only, never another sender's short line; a reader whose path takes in steps is judged by
// its rate, not by the steps.
#include "core/net/sockets.h"
#include "helpers/peers.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using sockets::Connection;
using sockets::ErrorEvent;
using sockets::ServerSocket;

namespace {

using namespace peers;

// The hub's rule: what one connection sends goes to every connection, the sender's included.
void relayToAll(ServerSocket &hub)
{
    QObject::connect(&hub, &ServerSocket::clientRead, [&hub](Connection *from) {
        const QByteArray text = from->ReceiveText();
        for (int i = 0; i < hub.ActiveConnections(); ++i)
            hub.Connections(i)->SendText(text);
    });
}

// Starts hub on a port the system picks, its connection errors handled and recorded in codes;
// relaying: with the hub's rule above.
void startHub(ServerSocket &hub, QList<int> &codes, bool relaying)
{
    hub.setPort(0);
    QObject::connect(&hub, &ServerSocket::clientErrorOccurred,
                     [&codes](Connection *, const sockets::SocketFailure &failure) { codes << failure.errorNumber; });
    if (relaying)
        relayToAll(hub);
    hub.setActive(true);
}

// Reads what fd has waiting, at most budget bytes (negative: all), dropping it; false once the
// hub has ended the connection.
bool drop(int fd, qsizetype budget, qsizetype *got)
{
    static char buf[1 << 20];
    while (budget != 0) {
        const size_t want = budget < 0 ? sizeof buf : size_t(qMin<qsizetype>(budget, sizeof buf));
        const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (n < 0)
            return true;
        *got += n;
        if (budget > 0)
            budget -= n;
    }
    return true;
}

} // namespace

class TestFairness : public QObject {
    Q_OBJECT
private slots:
    void floodSlowsOnlyTheFlooder_data();
    void floodSlowsOnlyTheFlooder();
    void readerTakingInStepsIsKept();
    void pastTheBoundBusySendersWaitTooTypistsDoNot();
};

void TestFairness::floodSlowsOnlyTheFlooder_data()
{
    QTest::addColumn<int>("readers");
    QTest::addColumn<bool>("alternating");
    QTest::newRow("one reader at 400 kB/s") << 1 << false;
    QTest::newRow("ten readers at 400 kB/s") << 10 << false;
    QTest::newRow("a reader alternating 2 MB/s and nothing") << 1 << true;
}

// A flooder that reads all it is sent, slow readers that are fast enough to be kept, and a probe
// that sends a short line now and then: while the slow readers' queues hold the hub's reads up,
// only the flooder waits; the probe's line comes back within a second every time, the slow
// readers are kept, and no queue grows past the bound.
void TestFairness::floodSlowsOnlyTheFlooder()
{
    QFETCH(int, readers);
    QFETCH(bool, alternating);
    // Who counts as filling the queues: 64 KiB read over the last one to two seconds, 4 KiB once a
    // holding queue is past the hard bound.
    QCOMPARE(sockets::kHeavySenderBytes, qsizetype(64 * 1024));
    QCOMPARE(sockets::kBusySenderBytes, qsizetype(4 * 1024));
    QCOMPARE(sockets::kSenderWindowMs, 1000);
    QCOMPARE(sockets::kTakeFirstLookMs, 500);
    ServerSocket hub;
    QList<int> codes;
    startHub(hub, codes, true);
    const int flooder = rawConnect(hub.localPort());
    QList<int> slow;
    for (int i = 0; i < readers; ++i)
        slow << rawConnect(hub.localPort());
    const int probe = rawConnect(hub.localPort());
    QVERIFY(flooder >= 0 && probe >= 0 && !slow.contains(-1));
    const auto closeAll = qScopeGuard([&] {
        for (int fd : slow + QList<int>{flooder, probe})
            ::close(fd);
    });
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), readers + 2, kWait);
    QList<QPointer<Connection>> atHub;
    for (int i = 1; i <= readers; ++i)
        atHub << hub.Connections(i);

    const QByteArray lines = QByteArray(998, 'x').append("\r\n").repeated(256);
    qsizetype flooderGot = 0, mostQueued = 0;
    QByteArray seen; // the probe's latest bytes: it reads all it is sent, as a client does
    QList<qsizetype> slowGot(readers, 0);
    bool allRead = true;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTurn = 0;
    const auto turn = [&] {
        ::send(flooder, lines.constData(), size_t(lines.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        QCoreApplication::processEvents();
        allRead = drop(flooder, -1, &flooderGot) && allRead;
        char buf[1 << 16];
        for (ssize_t n; (n = ::recv(probe, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            seen = (seen + QByteArray(buf, n)).right(4096);
        // 400 kB/s each, or 2 MB/s for 100 ms and then nothing for 100 ms.
        const qint64 now = clock.elapsed();
        const qint64 rate = alternating ? ((now / 100) % 2 == 0 ? 2000 : 0) : 400; // bytes per ms
        for (int i = 0; i < readers; ++i) {
            allRead = drop(slow[i], qMax<qint64>(1, rate * (now - lastTurn)), &slowGot[i]) && allRead;
            if (atHub[i])
                mostQueued = qMax(mostQueued, atHub[i]->queuedBytes());
        }
        lastTurn = now;
    };
    // Until the slow readers' queues hold the reads up.
    while (mostQueued <= sockets::kPauseReadsBytes && clock.elapsed() < kWait)
        turn();
    QVERIFY2(mostQueued > sockets::kPauseReadsBytes, QByteArray::number(mostQueued).constData());

    // The probe's line, about every 200 ms for 1.6 s, each back within 1 s.
    for (int i = 0; i < 8; ++i) {
        const QByteArray line = "<probe> " + QByteArray::number(i);
        QCOMPARE(::send(probe, line.constData(), size_t(line.size()), MSG_NOSIGNAL), ssize_t(line.size()));
        QElapsedTimer trip;
        trip.start();
        seen.clear();
        while (!seen.contains(line) && trip.elapsed() < 1000)
            turn();
        QVERIFY2(seen.contains(line), qPrintable(QStringLiteral("probe %1 not back within 1 s").arg(i)));
        while (trip.elapsed() < 200)
            turn();
    }
    QVERIFY(allRead);
    QVERIFY(codes.isEmpty());
    for (int i = 0; i < readers; ++i)
        QVERIFY(atHub[i]);
    QCOMPARE(hub.ActiveConnections(), readers + 2);
    // The flooder went on being read at the slow readers' pace, and the slow readers' queues stayed
    // near the soft mark: past it, at most a read or two of the flooder's (its receive buffer each)
    // go out before its reads wait. Their path takes in steps, a few a second, so a first look
    // long enough never finds them idle, which would let their queues grow to the bound.
    QVERIFY(flooderGot > 0);
    QVERIFY2(mostQueued <= sockets::kPauseReadsBytes + 4 * 1024 * 1024, QByteArray::number(mostQueued).constData());
}

// A reader with a real network's segment size that reads at a steady 1.15 times the floor: its
// receive window opens in steps (about 120 KB every 1.7 s here), so what the hub sees taken over any
// fixed span is off by up to a step. Its queue past the bound and the room's lines still coming,
// it is kept for two windows (it is judged from the end of the first on).
void TestFairness::readerTakingInStepsIsKept()
{
    QCOMPARE(sockets::kMinTakeBytesPerSecond, qint64(64 * 1024));
    QCOMPARE(sockets::kTakeWindowMs, 5000);
    // A shorter window than the default, still longer than the steps are apart.
    const qint64 window = 2500;
    sockets::Limits limits;
    limits.takeWindowMs = int(window);
    ServerSocket hub(limits);
    QList<int> codes;
    startHub(hub, codes, false);
    const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
    const int mss = 1448;
    ::setsockopt(reader, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(hub.localPort());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(reader, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    const auto closeReader = qScopeGuard([&] { ::close(reader); });
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 1, kWait);
    QPointer<Connection> atHub = hub.Connections(0);
    atHub->SendText(QByteArray(sockets::kMaxQueuedBytes + 8 * 1024 * 1024, 'p'));

    const qint64 rate = hub.limits().minTakeBytesPerSecond * 115 / 100;
    qsizetype got = 0;
    bool open = true;
    QElapsedTimer clock;
    clock.start();
    qint64 lastLine = 0;
    while (clock.elapsed() < 2 * window && codes.isEmpty() && open) {
        // The room goes on: a line every 50 ms, each handed to the queue past its bound.
        if (clock.elapsed() - lastLine >= 50 && atHub) {
            lastLine = clock.elapsed();
            atHub->SendText("<someone> a line\r\n");
        }
        QCoreApplication::processEvents();
        open = drop(reader, qMax<qint64>(0, rate * clock.elapsed() / 1000 - got), &got);
        ::usleep(2000);
    }
    QVERIFY2(codes.isEmpty(), qPrintable(QStringLiteral("ended after %1 ms").arg(clock.elapsed())));
    QVERIFY(open && atHub);
    QVERIFY2(atHub->queuedBytes() > sockets::kMaxQueuedBytes, QByteArray::number(atHub->queuedBytes()).constData());
}

// A queue that holds the reads past the hard bound (here one large text to a reader that reads):
// then a sender of a few KiB a second waits too, so many such senders cannot grow the queues
// towards the ceiling, while a typist's short lines still go through.
void TestFairness::pastTheBoundBusySendersWaitTooTypistsDoNot()
{
    ServerSocket hub;
    QList<int> codes;
    startHub(hub, codes, true);
    const int reader = rawConnect(hub.localPort());
    const int busy = rawConnect(hub.localPort());
    const int typist = rawConnect(hub.localPort());
    QVERIFY(reader >= 0 && busy >= 0 && typist >= 0);
    const auto closeAll = qScopeGuard([&] {
        for (int fd : {reader, busy, typist})
            ::close(fd);
    });
    QTRY_COMPARE_WITH_TIMEOUT(hub.ActiveConnections(), 3, kWait);
    QPointer<Connection> atReader = hub.Connections(0), atBusy = hub.Connections(1);
    atReader->SendText(QByteArray(sockets::kMaxQueuedBytes + 8 * 1024 * 1024, 'p'));

    // The reader takes 1 MB/s, the others read all; the busy sender writes 3 KiB every 250 ms
    // (under the heavy mark, past the busy one), the typist a short line every 200 ms.
    const QByteArray chunk(3 * 1024, 'b');
    qsizetype atReaderGot = 0, busyGot = 0;
    QByteArray seen;
    int lines = 0, back = 0;
    qint64 lastBusy = -1000, lastLine = -1000;
    qint64 readBefore = -1;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000) {
        const qint64 now = clock.elapsed();
        if (now - lastBusy >= 250) {
            lastBusy = now;
            ::send(busy, chunk.constData(), size_t(chunk.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (now - lastLine >= 200) {
            lastLine = now;
            const QByteArray line = "<typist> " + QByteArray::number(lines++) + "\r\n";
            ::send(typist, line.constData(), size_t(line.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        QCoreApplication::processEvents();
        drop(reader, qMax<qint64>(0, 1000 * now - atReaderGot), &atReaderGot);
        drop(busy, -1, &busyGot);
        char buf[1 << 16];
        for (ssize_t n; (n = ::recv(typist, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            seen += QByteArray(buf, n);
        back = 0;
        for (int i = 0; i < lines; ++i)
            back += seen.contains("<typist> " + QByteArray::number(i) + "\r\n");
        // From 700 ms on (its second text made it busy), what was read from it stands still.
        if (now >= 700 && readBefore < 0 && atBusy)
            readBefore = atBusy->bytesRead();
        ::usleep(2000);
    }
    QVERIFY(atReader && atReader->queuedBytes() > sockets::kMaxQueuedBytes);
    QVERIFY(codes.isEmpty());
    QVERIFY(atBusy);
    QCOMPARE(atBusy->bytesRead(), readBefore);
    // Every typist's line but perhaps the last came back.
    QVERIFY2(back >= lines - 1, qPrintable(QStringLiteral("%1 of %2").arg(back).arg(lines)));
}

QTEST_GUILESS_MAIN(TestFairness)
#include "test_fairness.moc"
