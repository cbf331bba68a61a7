// The client's one connection to the hub.
//
// Events in order (each handler runs through the dispatcher; each event's signal is emitted once
// its handler has run, for observers that must not replace the one handler):
//  - setActive(true) while not Active: any attempt still under way is abandoned (its socket
//    aborted; its outcome never arrives). A socket, Address converted as inet_addr does (no name is
//    ever looked up), a connect that does not wait. A connect refused at once runs OnDisconnect (its
//    sends do nothing), closes the socket and throws SocketError("connect").
//  - established: Active, then OnConnect (never inside setActive). Failed: the component is idle,
//    then OnError(Connect); the async error is raised unless handled. An attempt still under way
//    after connectTimeout() fails so, with ETIMEDOUT.
//  - bytes arrived: OnRead. The hub closed: Active false, OnDisconnect with the connection still
//    usable, then it is closed: idle.
//  - a failed send or read: OnError(Send / Receive), then as a close (the disconnect handling runs
//    once); then "send" / "recv" is raised unless handled. A failure carried by a notification:
//    OnError, then the disconnect handling once. From a failure on, sends do nothing; sends made
//    during the disconnect handling that fail do so quietly and never start it again. Bytes the
//    hub sent that were still unread when the connection failed are given to OnRead as one more
//    event, after the disconnect handling: nothing that reached the client is dropped.
//  - setActive(false): while established, OnDisconnect then close; in every other state nothing.
//  - abandonAttempt(): an attempt under way is abandoned as above; no handler runs. Otherwise nothing.
#pragma once

#include "core/net/connection.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace sockets {

class ClientSocket : public QObject, private SocketOwner {
    Q_OBJECT
public:
    enum class State { Idle, Connecting, Established, Ending };

    explicit ClientSocket(QObject *parent = nullptr);
    ~ClientSocket() override;

    qint32 Port() const { return m_port; }
    void setPort(qint32 port);
    QByteArray Address() const { return m_address; }
    void setAddress(const QByteArray &address);
    bool Active() const { return m_state == State::Established; }
    void setActive(bool active);
    State state() const { return m_state; }
    void abandonAttempt();
    // An attempt not established within this time fails as ETIMEDOUT (kConnectTimeoutMs unless
    // set; settable for tests).
    void setConnectTimeout(int msecs);
    int connectTimeout() const { return m_connectTimer.interval(); }

    // The current connection; null when idle.
    Connection *Socket() const { return m_socket; }
    // Sends on the current connection; does nothing while none is established.
    void SendText(const QByteArray &text);

    using SocketOwner::setDispatcher;

    NotifyEvent OnConnect;
    NotifyEvent OnRead;
    NotifyEvent OnDisconnect;
    SocketErrorEvent OnError;

signals:
    // As ServerSocket's: one a handler, after it has run.
    void connected(sockets::Connection *socket); // Active already
    void read(sockets::Connection *socket);
    void disconnected(sockets::Connection *socket);
    // errorCode: what OnError left.
    void errorOccurred(sockets::Connection *socket, sockets::ErrorEvent event, int errorCode);

private:
    bool holds(const Connection &socket) const override;
    void connectFinished(Connection &socket) override;
    void readEvent(Connection &socket) override;
    void errorEvent(Connection &socket, ErrorEvent event, int &errorCode) override;
    void endConnection(Connection &socket, bool graceful) override;

    void open();
    void disconnectEvent(Connection &socket);
    void established(Connection &socket);
    void attemptFailed(Connection &socket, int errorNumber);

    qint32 m_port = 0;
    QByteArray m_address;
    State m_state = State::Idle;
    QPointer<Connection> m_socket;
    QTimer m_connectTimer;
};

} // namespace sockets
