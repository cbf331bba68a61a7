// Socket components: the hub's listening socket with its connection list (ServerSocket,
// serversocket.h), the client's one connection (ClientSocket, clientsocket.h), the connection both
// hand to their events (Connection, customwinsocket.h), gracefully closed connections held
// for their peers (pendingcloses.h), and what they share (socketbase.h).
//
// Built on non-blocking POSIX TCP sockets watched on the GUI thread's event loop through one epoll
// descriptor and a single QSocketNotifier (epollwatch.h), so a turn costs what is ready, not how
// many connections are open: no thread, no lock, and no operation waits for the network. Every notification is run
// through the component's dispatcher (dispatch::run unless set), so what a handler throws, and each
// error the component raises, ends in the application's error box and the run goes on. Nested event
// loops (boxes, dialogs) go on delivering notifications; the components are re-entrant for that.
#pragma once

#include "core/net/clientsocket.h"
#include "core/net/connection.h"
#include "core/net/pendingcloses.h"
#include "core/net/serversocket.h"
#include "core/net/socketbase.h"
