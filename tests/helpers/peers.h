// Raw loopback peers for the socket, hub and client tests.
//
// Every wait is bounded. QTcpSocket peers read whatever arrives as the event loop runs; rawConnect
// gives a connection that nobody in the process reads, for a peer that stalls.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <functional>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peers {

// How long any wait for the network or a window may last: generous, so a loaded two-core machine
// does not time these out (a wait ends as soon as its condition holds).
inline constexpr int kWait = 10000;

// Runs the event loop until done() holds, at most timeoutMs; whether it held. Unlike
// QTest::qWaitFor, which sleeps 10 ms between its rounds of events, this serves every event as it
// comes, so a transfer between peers in this process never stalls in between.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = kWait)
{
    QElapsedTimer clock;
    clock.start();
    // Wakes the loop when no event comes, so the bound holds.
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (clock.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

inline std::unique_ptr<QTcpSocket> connectTo(quint16 port)
{
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, port);
    if (!s->waitForConnected(kWait))
        return nullptr;
    return s;
}

// Everything s receives until it holds n bytes, or until nothing more comes for quietMs.
inline QByteArray readBytes(QTcpSocket &s, qsizetype n, int quietMs = kWait)
{
    QByteArray got;
    QElapsedTimer quiet;
    quiet.start();
    waitUntil(
        [&] {
            const QByteArray more = s.readAll();
            if (!more.isEmpty()) {
                got += more;
                quiet.restart();
            } else if (s.state() != QAbstractSocket::ConnectedState) {
                return true;
            }
            return got.size() >= n || quiet.elapsed() >= quietMs;
        },
        std::numeric_limits<int>::max());
    return got;
}

// True once the other end has closed the connection (what still arrives is read and dropped).
inline bool seesEnd(QTcpSocket &s)
{
    return waitUntil([&] {
        s.readAll();
        return s.state() == QAbstractSocket::UnconnectedState;
    });
}

// Ends the connection with a reset instead of a close.
inline void resetAndClose(QTcpSocket &s)
{
    const linger hard{1, 0};
    ::setsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    s.abort();
}

// A blocking connection to the loopback port that nobody reads; -1 when it fails.
inline int rawConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on a loopback port the system picks, for a hub that accepts and then never
// reads (QTcpServer's connections read whatever arrives as the event loop runs). The port is
// stored in *port; -1 when it fails.
inline int rawListen(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sin;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || ::listen(fd, 1) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &length) < 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

// Everything that arrives on fd until its peer ends the connection, and whether that end was a
// close (false: a reset, or nothing came for kWait).
inline bool readToEnd(int fd, QByteArray *got)
{
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWait) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        got->append(buf, n);
    }
}

// A port on loopback that nobody listens on.
inline quint16 deadPort()
{
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

// A port on loopback that takes no new connection and never answers: its backlog is full, so the
// kernel drops further SYNs without a reply, as a firewall or an absent machine would.
struct SilentPort {
    int listener = -1;
    int filler[2] = {-1, -1};
    quint16 port = 0;
    SilentPort()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || ::listen(listener, 0) < 0)
            return;
        socklen_t len = sizeof sin;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
        // A backlog of 0 still queues one connection; the next is left half open.
        for (int &fd : filler) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        }
        // The first is established (and so holds the backlog's place) once it is writable.
        pollfd established{filler[0], POLLOUT, 0};
        ::poll(&established, 1, kWait);
    }
    ~SilentPort()
    {
        for (int fd : filler)
            if (fd >= 0)
                ::close(fd);
        if (listener >= 0)
            ::close(listener);
    }
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;
};

} // namespace peers
