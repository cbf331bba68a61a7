// The client's one connection to the hub.
//
// Events in order, each told by its signal (connect directly); nothing is thrown:
//  - setActive(true) while not Active: any attempt still under way is abandoned (its socket
//    aborted; its outcome never arrives). A socket, Address converted as inet_addr does (no name is
//    ever looked up), a connect that does not wait. A connect refused at once emits disconnected
//    (its sends do nothing), closes the socket and setActive returns the failure ("connect"; no
//    socket at all: noSocketText, error number 0), with no errorOccurred.
//  - established: Active, then connected (never inside setActive). Failed: the component is idle,
//    then errorOccurred (Connect, asyncErrorText). An attempt still under way after the limits'
//    connectTimeoutMs fails so, with ETIMEDOUT.
//  - bytes arrived: read. The hub closed: Active false, disconnected with the connection still
//    usable, then it is closed: idle.
//  - a failed send: errorOccurred (Send, "send"), then as a close (the disconnect handling runs
//    once); then SendText returns the failure. A failure carried by a notification (a reset, a
//    failed read): errorOccurred (Disconnect, asyncErrorText), then the disconnect handling once.
//    From a failure on, sends do nothing; sends made during the disconnect handling that fail do so
//    quietly and never start it again. Bytes the hub sent that were still unread when the
//    connection failed are given to read as one more event, after the disconnect handling:
//    nothing that reached the client is dropped.
//  - setActive(false): while established, disconnected then close; in every other state nothing.
//  - abandonAttempt(): an attempt under way is abandoned as above; no signal. Otherwise nothing.
//
// Limits and times: the client's own (setLimits; the constants of socketbase.h unless given).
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
    explicit ClientSocket(const Limits &limits, QObject *parent = nullptr);
    ~ClientSocket() override;

    using SocketOwner::limits;
    // An attempt's timeout applies from the next attempt.
    void setLimits(const Limits &limits);

    qint32 Port() const { return m_port; }
    // Port and Address are refused while Active with another value: the failure (busyText).
    std::optional<SocketFailure> setPort(qint32 port);
    QByteArray Address() const { return m_address; }
    std::optional<SocketFailure> setAddress(const QByteArray &address);
    bool Active() const { return m_state == State::Established; }
    // Opens (see the events above) or closes; an open refused at once returns its failure.
    std::optional<SocketFailure> setActive(bool active);
    State state() const { return m_state; }
    void abandonAttempt();

    // The current connection; null when idle.
    Connection *Socket() const { return m_socket; }
    // Sends on the current connection; does nothing while none is established. A failed send
    // returns its failure (told by errorOccurred too).
    std::optional<SocketFailure> SendText(const QByteArray &text);

signals:
    // Connect directly, as to ServerSocket's.
    void connected(sockets::Connection *socket); // Active already
    // The text is the first observer's to take (ReceiveText).
    void read(sockets::Connection *socket);
    void disconnected(sockets::Connection *socket);
    // A failure of the attempt or the connection; what to show of it is the observer's to decide.
    void errorOccurred(sockets::Connection *socket, const sockets::SocketFailure &failure);

private:
    bool holds(const Connection &socket) const override;
    void connectFinished(Connection &socket) override;
    void readEvent(Connection &socket) override;
    void errorEvent(Connection &socket, const SocketFailure &failure) override;
    void endConnection(Connection &socket, bool graceful) override;

    std::optional<SocketFailure> open();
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
