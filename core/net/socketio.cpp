// The system calls the socket components share; see socketio.h.
#include "core/net/socketio.h"
#include "core/net/socketbase.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace sockets::io {

bool wouldBlock(int errorNumber)
{
    return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == EINTR;
}

QByteArray dottedAddress(const sockaddr_in &sin)
{
    const quint32 a = ntohl(sin.sin_addr.s_addr);
    return QByteArray::number(a >> 24) + '.' + QByteArray::number((a >> 16) & 0xFF) + '.' +
           QByteArray::number((a >> 8) & 0xFF) + '.' + QByteArray::number(a & 0xFF);
}

// address is written only on success; after a failure it still holds what the caller put there.
bool peerAddress(int fd, QByteArray &address)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return false;
    address = dottedAddress(peer);
    return true;
}

void setNoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void watchForDeadPeer(int fd, const DeadPeerTimes &t)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.idleS, sizeof t.idleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.intervalS, sizeof t.intervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.probes, sizeof t.probes);
    // The kernel takes this option as an unsigned int in milliseconds. It bounds how long sent
    // data may stay unacknowledged, while keepalive probes an idle connection.
    const unsigned int userTimeout = unsigned(t.userTimeoutMs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Reading SO_ERROR also clears it, so a second call would return 0 for the same failure. When the
// query itself fails, its own errno is the result.
int pendingError(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno;
    return err;
}

void dropNotifiers(QSocketNotifier *&reader, QSocketNotifier *&writer)
{
    // The list holds copies of the pointers, so the caller's own are cleared separately below,
    // which makes a repeated call harmless.
    for (QSocketNotifier *n : {reader, writer}) {
        if (n) {
            // Disabling stops the watching at once; deleteLater only deletes later, from the event
            // loop, so a notifier may be dropped from within its own signal.
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    reader = writer = nullptr;
}

} // namespace sockets::io
