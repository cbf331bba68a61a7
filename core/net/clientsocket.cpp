// The client's one connection to the hub; see clientsocket.h.
#include "core/net/clientsocket.h"
#include "core/net/socketio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace sockets {

ClientSocket::ClientSocket(QObject *parent) : ClientSocket(Limits{}, parent) {}

ClientSocket::ClientSocket(const Limits &limits, QObject *parent) : QObject(parent)
{
    storeLimits(limits);
    // One timer serves every attempt: open() restarts it, and abandonAttempt(), connectFinished()
    // and attemptFailed() stop it, so it does not fire for an earlier attempt's socket.
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        // The peer never answered (a wrong address, another network, a firewall that drops).
        if (m_socket && m_state == State::Connecting)
            attemptFailed(*m_socket, ETIMEDOUT);
    });
}

void ClientSocket::setLimits(const Limits &limits)
{
    storeLimits(limits);
    // Each connection copies the limits when it is built, so the new ones must be handed on. Going
    // through the children also reaches connections that have ended but are not deleted yet.
    for (Connection *c : findChildren<Connection *>(Qt::FindDirectChildrenOnly))
        c->setLimits(SocketOwner::limits());
}

ClientSocket::~ClientSocket()
{
    if (m_socket && m_state == State::Established)
        m_socket->closeGracefully();
    // Ended connections not yet deleted are children too: none of them may call back into a
    // component that is going away.
    for (Connection *c : findChildren<Connection *>(Qt::FindDirectChildrenOnly))
        c->detach();
    // A null pointer when idle, which delete accepts. Ended connections stay children and are
    // deleted by QObject's destructor.
    delete m_socket.data();
}

std::optional<SocketFailure> ClientSocket::setPort(qint32 port)
{
    // The same value is accepted at any time. While an attempt is under way the component is not
    // Active, so a new port is stored, but it counts only from the next open().
    if (Active() && port != m_port)
        return SocketFailure{ErrorEvent::General, 0, busyText()};
    m_port = port;
    return std::nullopt;
}

std::optional<SocketFailure> ClientSocket::setAddress(const QByteArray &address)
{
    if (Active() && address != m_address)
        return SocketFailure{ErrorEvent::General, 0, busyText()};
    m_address = address;
    return std::nullopt;
}

std::optional<SocketFailure> ClientSocket::setActive(bool active)
{
    if (active) {
        // Ending lasts while disconnected is being told, so a call from its observers opens
        // nothing: m_socket still holds the old connection.
        if (m_state == State::Established || m_state == State::Ending)
            return std::nullopt;
        return open();
    }
    if (m_state == State::Established)
        endConnection(*m_socket, true);
    return std::nullopt;
}

void ClientSocket::abandonAttempt()
{
    if (!m_socket || m_state != State::Connecting)
        return;
    m_connectTimer.stop();
    Connection *old = m_socket;
    m_socket = nullptr;
    // Detached before the close, so nothing the close does calls back into this component.
    old->detach();
    old->closeAtOnce();
    old->deleteLater();
    m_state = State::Idle;
}

std::optional<SocketFailure> ClientSocket::open()
{
    abandonAttempt();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SocketFailure{ErrorEvent::Connect, 0, noSocketText()};
    io::setNoDelay(fd);
    io::watchForDeadPeer(fd, limits().deadPeer);
    // From here the Connection owns the descriptor and closes it when deleted, so the failure path
    // below does not close fd itself.
    auto *socket = new Connection(this, fd, this);
    const quint16 port = portOf(m_port);
    socket->setPeer(m_address, port);

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Converted as inet_addr converts it: dotted forms only, never a name lookup. A text it cannot
    // read gives the all-ones address, which the connect then refuses.
    sin.sin_addr.s_addr = ::inet_addr(m_address.constData());
    sin.sin_port = htons(port);
    const int r = ::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    if (r < 0 && errno != EINPROGRESS) {
        // Saved at once, as the calls that follow may overwrite errno.
        const int err = errno;
        socket->detach();
        // Observers of disconnected may delete the connection; the guard is then null and the
        // delete does nothing.
        QPointer<Connection> guard(socket);
        disconnectEvent(*socket);
        delete guard.data();
        return SocketFailure{ErrorEvent::Connect, err, apiErrorText("connect", err)};
    }
    m_socket = socket;
    m_state = State::Connecting;
    // Completion (or an immediate success) is reported by the write notifier, from the event
    // loop, never inside this call.
    socket->startConnect();
    m_connectTimer.start(limits().connectTimeoutMs);
    return std::nullopt;
}

// Connection::live() asks this, so a connection that is connecting, ending or replaced delivers no
// reads and starts no failure handling.
bool ClientSocket::holds(const Connection &socket) const
{
    return &socket == m_socket && m_state == State::Established;
}

void ClientSocket::connectFinished(Connection &socket)
{
    if (&socket != m_socket)
        return;
    m_connectTimer.stop();
    // Takes the result of the connect from the socket; 0 means it succeeded.
    const int err = socket.finishConnect();
    if (err)
        attemptFailed(socket, err);
    else
        established(socket);
}

void ClientSocket::established(Connection &socket)
{
    QByteArray address;
    // The address the system reports replaces the configured text; if it cannot be read, the text
    // set in open() stays.
    if (io::peerAddress(socket.handle(), address))
        socket.setPeer(address, socket.RemotePort());
    // The state and establish() both come before the signal, so an observer of connected can
    // already send.
    m_state = State::Established;
    socket.establish(true);
    emit connected(&socket);
}

void ClientSocket::attemptFailed(Connection &socket, int errorNumber)
{
    // The component is idle before the failure is reported: the attempt is over.
    m_connectTimer.stop();
    m_socket = nullptr;
    m_state = State::Idle;
    socket.detach();
    socket.closeAtOnce();
    // Deleted later because the reference is still passed to the signal below. As the state is
    // already Idle, an observer may start a new attempt from there.
    socket.deleteLater();
    errorEvent(socket, {ErrorEvent::Connect, errorNumber, asyncErrorText(errorNumber)});
}

void ClientSocket::readEvent(Connection &socket)
{
    emit read(&socket);
}

void ClientSocket::errorEvent(Connection &socket, const SocketFailure &failure)
{
    emit errorOccurred(&socket, failure);
}

void ClientSocket::disconnectEvent(Connection &socket)
{
    emit disconnected(&socket);
}

void ClientSocket::endConnection(Connection &socket, bool graceful)
{
    if (!holds(socket))
        return;
    // Set before disconnected is told: holds() is false from now on, so a second call for the same
    // connection returns above.
    m_state = State::Ending;
    // end() runs both functions before it returns, first the signal, then the release after the
    // close, so capturing the local reference is sound.
    socket.end(
        graceful, [&] { disconnectEvent(socket); },
        [this](Connection &ended) {
            if (&ended == m_socket) {
                m_socket = nullptr;
                m_state = State::Idle;
            }
            ended.deleteLater();
        });
}

std::optional<SocketFailure> ClientSocket::SendText(const QByteArray &text)
{
    // Ending is included so that observers of disconnected can still send a last text on a
    // connection that has not failed.
    if (m_socket && (m_state == State::Established || m_state == State::Ending))
        return m_socket->SendText(text);
    return std::nullopt;
}

} // namespace sockets
