// Socket components: the hub's listening socket with its connection list (ServerSocket,
// serversocket.h), the client's one connection (ClientSocket, clientsocket.h), the connection both
// hand to their signals (Connection, connection.h), gracefully closed connections held for their
// peers (pendingcloses.h), and what they share (socketbase.h: the failures, the Limits).
//
// Built on non-blocking POSIX TCP sockets watched on the GUI thread's event loop through one epoll
// descriptor and a single QSocketNotifier (epollwatch.h), so a turn costs what is ready, not how
// many connections are open: no thread, no lock, and no operation waits for the network. Every
// event is told by a Qt signal, observed by direct connections; nothing is thrown: a failure is a
// value (SocketFailure), returned by the operation that failed or carried by an error signal, and
// its owner decides what to show. Each component has its own limits and times (Limits). No observer
// waits: boxes and dialogs open without a nested event loop, so a batch of events always ends
// before the next begins.
#pragma once

#include "core/net/clientsocket.h"
#include "core/net/connection.h"
#include "core/net/pendingcloses.h"
#include "core/net/serversocket.h"
#include "core/net/socketbase.h"
