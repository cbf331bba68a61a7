// The hub's listening socket and its connection list.
//
// Events in order (each handler runs through the dispatcher; each event's signal is emitted once
// its handler has run, for observers that must not replace the one handler):
//  - setActive(true): socket, bind to Port (low 16 bits) on every local IPv4 address, OnListen,
//    listen with the system's largest backlog (listenBacklog()), then Active. A failed bind or
//    listen closes the socket and throws SocketError("bind"/"listen"); OnListen has run only when
//    bind succeeded.
//  - each accepted connection, as one dispatched event: the connection is appended to the list
//    (accept order, index 0 oldest), its peer address taken from the accept and kept, then OnAccept.
//    A failed accept does nothing. One notification accepts until nothing waits, at most
//    kMaxAcceptsPerTurn, so a burst of joins does not hold the reads up.
//  - bytes arrived: OnClientRead (the handler reads them with ReceiveText).
//  - the peer closed: OnClientDisconnect while the connection is still listed and open; then it is
//    closed and its release is posted: it leaves the list when the event loop handles that, never
//    inside the disconnect event.
//  - a notification that carries an error (a reset): OnClientError(Disconnect) with ErrorCode by
//    reference; unless the handler set it to 0 the async error is raised (its box); then the
//    connection is ended as when the peer closed (OnClientDisconnect, close, posted release).
//    Meanwhile it stays listed and counted, but sends to it do nothing.
//  - a failed read: OnClientError(Receive), then OnClientDisconnect, close, release; then "recv" is
//    raised unless handled. A failed send (or a queue past its bound): OnClientError(Send), then
//    OnClientDisconnect, close, release; then SendText throws SocketError("send") unless handled.
//  - bytes the peer sent that were still waiting, unread, when its connection ended (a send failed
//    first, or its queue passed the bound) are given to OnClientRead as one more event, posted
//    ahead of the release.
//  - setActive(false): every connection is released, the last one first, without
//    OnClientDisconnect, each closed gracefully; then the listening socket is closed.
//
// Slow readers. When a connection's queue grows past kPauseReadsBytes, the hub reads from no
// connection until every such queue is down to kResumeReadsBytes, or for kMaxReadPauseMs at most;
// queued bytes go on being sent meanwhile. So a client that reads more slowly than the others are
// sent to slows the senders down instead of being cut off at the bound, and one that does not read
// at all holds the hub up once, briefly, and is then ended at the bound as before.
#pragma once

#include "platform/customwinsocket.h"

#include <QList>
#include <QObject>
#include <QTimer>

namespace sockets {

class ServerSocket : public QObject, private SocketOwner {
    Q_OBJECT
public:
    explicit ServerSocket(QObject *parent = nullptr);
    ~ServerSocket() override;

    qint32 Port() const { return m_port; }
    void setPort(qint32 port);
    bool Active() const { return m_active; }
    void setActive(bool active);
    // The port the socket is bound to (useful with Port 0); 0 when not listening.
    quint16 localPort() const { return m_localPort; }

    // The connection list, oldest first.
    int ActiveConnections() const { return int(m_connections.size()); }
    CustomWinSocket *Connections(int index) const { return m_connections.value(index); }

    using SocketOwner::setDispatcher;

    NotifyEvent OnListen;
    NotifyEvent OnAccept;
    NotifyEvent OnClientRead;
    NotifyEvent OnClientDisconnect;
    SocketErrorEvent OnClientError;

signals:
    // One a handler, emitted after it has run (also when it threw). Connect directly: a
    // connection may be gone by the time a queued call would run.
    void listened(sockets::CustomWinSocket *listener); // bound, not listening yet
    void accepted(sockets::CustomWinSocket *socket);
    void clientRead(sockets::CustomWinSocket *socket); // the text was the handler's to take
    void clientDisconnected(sockets::CustomWinSocket *socket);
    // errorCode: what OnClientError left (0: the error is not raised).
    void clientErrorOccurred(sockets::CustomWinSocket *socket, sockets::ErrorEvent event, int errorCode);

private:
    void socketReadable(CustomWinSocket &socket) override;
    bool holds(const CustomWinSocket &socket) const override;
    void readEvent(CustomWinSocket &socket) override;
    void errorEvent(CustomWinSocket &socket, ErrorEvent event, int &errorCode) override;
    void endConnection(CustomWinSocket &socket, bool graceful) override;
    void backlogChanged(CustomWinSocket &socket, bool backlogged) override;

    void listen(int fd, quint16 boundPort);
    void pauseReads();
    void resumeReads();
    void acceptPending();
    void stop();

    qint32 m_port = 1024;
    bool m_active = false;
    quint16 m_localPort = 0;
    quint64 m_generation = 0;
    CustomWinSocket *m_listener = nullptr;
    QList<CustomWinSocket *> m_connections;
    int m_backlogged = 0; // connections whose queue is past kPauseReadsBytes
    bool m_readsPaused = false;
    QTimer m_pauseLimit;
};

} // namespace sockets
