// The system calls the socket components share, in the forms they use them. Internal to the
// components: the program uses the classes (sockets.h).
#pragma once

#include <QByteArray>
#include <QSocketNotifier>

struct sockaddr_in;

namespace sockets {
struct DeadPeerTimes;
}

namespace sockets::io {

// A call that would have waited (or was interrupted): try again on the next notification.
bool wouldBlock(int errorNumber);
QByteArray dottedAddress(const sockaddr_in &sin);
// The peer's dotted address of a connected socket; false when the system does not tell it.
bool peerAddress(int fd, QByteArray &address);
// A chat line goes out at once rather than waiting for the previous one's acknowledgement.
void setNoDelay(int fd);
// Keepalive and the user timeout, with the given times.
void watchForDeadPeer(int fd, const DeadPeerTimes &t);
// The error a non-blocking connect ended with, 0 when it succeeded.
int pendingError(int fd);
// Stops and releases a descriptor's notifiers before the descriptor is closed or handed on: a
// notifier must not watch a descriptor number the system may reuse.
void dropNotifiers(QSocketNotifier *&reader, QSocketNotifier *&writer);

} // namespace sockets::io
