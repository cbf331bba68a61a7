// The client as a unit; see chatclient.h.
#include "core/chat/chatclient.h"
#include "core/apperror.h"
#include "core/chat/localaddresses.h"
#include "core/chat/recentservers.h"
#include "core/chat/texts.h"

#include <QRandomGenerator>
#include <utility>

ChatClient::ChatClient(ChatState &state, QObject *parent) : QObject(parent), m_state(state)
{
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, [this] { startAttempt(true); });
    m_steady.setSingleShot(true);
    connect(&m_steady, &QTimer::timeout, this, [this] { connectionSteady(); });
    m_replay.setSink([this](const ReplayFilter::Piece &piece) { emit received(piece); });
    wireSocket();
}

ChatClient::~ChatClient() = default;

void ChatClient::wireSocket()
{
    connect(&m_socket, &sockets::ClientSocket::connected, this, [this](sockets::Connection *s) { onConnected(*s); });
    connect(&m_socket, &sockets::ClientSocket::read, this, [this](sockets::Connection *s) { onRead(*s); });
    connect(&m_socket, &sockets::ClientSocket::disconnected, this,
            [this](sockets::Connection *s) { onDisconnected(*s); });
    // Every failure is this unit's to report, by its kind and number.
    connect(&m_socket, &sockets::ClientSocket::errorOccurred, this,
            [this](sockets::Connection *, const sockets::SocketFailure &f) { onError(f.kind, f.errorNumber); });
}

bool ChatClient::autoReconnect() const
{
    return m_state.gProFile && m_state.gProFile->AutoReconnect;
}

void ChatClient::setConnectTimeout(int msecs)
{
    sockets::Limits limits = m_socket.limits();
    limits.connectTimeoutMs = msecs;
    m_socket.setLimits(limits);
}

void ChatClient::setReconnectDelays(int firstMs, int mostMs)
{
    m_reconnectFirstMs = firstMs;
    m_reconnectMostMs = mostMs;
}

void ChatClient::open()
{
    startAttempt(false);
}

void ChatClient::startAttempt(bool automatic)
{
    m_socket.setPort(m_state.clientPort());
    m_socket.setAddress(m_state.gServerIp);
    m_automaticAttempt = automatic;
    emit attempting(automatic);
    // Also abandons an attempt still under way: its outcome never arrives.
    if (const std::optional<sockets::SocketFailure> refused = m_socket.setActive(true)) {
        // Refused at once (no route, a closed loopback port): the attempt has ended.
        m_automaticAttempt = false;
        if (!automatic && refused->errorNumber == 0)
            throw AppError(refused->text);
        emit failed(sockets::ErrorEvent::Connect, refused->errorNumber, automatic);
        if (automatic)
            scheduleReconnect();
        return;
    }
    // Set before the connect event can run: it runs only once this call has returned.
    m_state.gMyIp = GetLocalIpText();
}

void ChatClient::close()
{
    // The role is being left: nothing is tried again for it.
    m_lost = false;
    stopReconnecting();
    // An established connection sends its leave notice first.
    {
        const bool wasClosing = std::exchange(m_userClosing, true);
        m_socket.setActive(false);
        m_userClosing = wasClosing;
    }
    m_up = false;
    // An attempt still under way belongs to the role being left: its outcome must never arrive.
    m_socket.abandonAttempt();
}

bool ChatClient::send(const QByteArray &text)
{
    m_socket.SendText(text);
    return m_socket.Active();
}

void ChatClient::onConnected(sockets::Connection &socket)
{
    const bool again = std::exchange(m_automaticAttempt, false);
    // The attempts start from the first delay again only once this connection proves steady.
    if (!again)
        m_reconnectAttempt = 0;
    m_up = true;
    m_lost = false;
    m_steadyPending = true;
    m_steady.start(m_steadyMs);
    if (again) {
        // The gap is marked once the connection proves steady (one that ends at once leaves none).
        m_reconnectedStamp = Timestamp();
    } else {
        m_reconnectedStamp.clear();
        m_replay.paneCleared();
    }
    emit connected(again);
    // The leave notice names whoever joined, even after the Connect dialog has renamed the user.
    m_joinedName = m_state.gUserName;
    const QByteArray join = texts::joinNotice(m_joinedName, m_state.gMyIp, Timestamp());
    // What arrives first is held until it is clear whether it is a past-log block.
    m_replay.connectionStarted(texts::endpoint(m_state.gServerIp, m_state.clientPort()), join);
    m_room.connectionStarted(join);
    socket.SendText(join);
    if (m_state.gProFile)
        m_state.gProFile->RecentServers = recentservers::remember(m_state.gProFile->RecentServers, m_state.gServerIp,
                                                                  m_state.clientPort(), m_state.gPort);
}

void ChatClient::onRead(sockets::Connection &socket)
{
    const QByteArray text = socket.ReceiveText();
    if (!text.isEmpty())
        connectionSteady();
    m_room.take(text);
    // Passed on as it came, but for a past-log block's lines seen before.
    m_replay.take(text);
}

void ChatClient::onDisconnected(sockets::Connection &socket)
{
    // What was held to see whether it was a past-log block goes on now.
    m_replay.connectionEnded();
    m_room.connectionEnded();
    socket.SendText(texts::leaveNotice(m_joinedName, m_state.gMyIp, Timestamp()));
    // Also run for an attempt refused at once, which never was a connection.
    if (!m_up)
        return;
    m_up = false;
    m_steadyPending = false;
    m_steady.stop();
    m_reconnectedStamp.clear();
    if (m_userClosing)
        return;
    // Lost: the hub closed, reset or vanished.
    m_lost = true;
    emit lost();
    if (autoReconnect()) {
        // After this event: the component is idle only once its disconnect handling is done.
        QTimer::singleShot(0, this, [this] {
            if (!m_up && !m_userClosing && m_lost && !m_reconnect.isActive() &&
                m_socket.state() == sockets::ClientSocket::State::Idle)
                scheduleReconnect();
        });
    }
}

void ChatClient::onError(sockets::ErrorEvent kind, int errorNumber)
{
    if (kind == sockets::ErrorEvent::Connect) {
        const bool automatic = std::exchange(m_automaticAttempt, false);
        emit failed(kind, errorNumber, automatic);
        // The reconnection goes on.
        if (automatic)
            scheduleReconnect();
        return;
    }
    // The connection is lost: with AutoReconnect it is tried again by itself.
    emit failed(kind, errorNumber, autoReconnect());
}

void ChatClient::scheduleReconnect()
{
    if (!autoReconnect() || !m_lost) {
        stopReconnecting();
        return;
    }
    ++m_reconnectAttempt;
    const double unit = QRandomGenerator::global()->generateDouble() * 2.0 - 1.0;
    const int delay = backoff::delayMs(m_reconnectAttempt, unit, m_reconnectFirstMs, m_reconnectMostMs);
    m_reconnect.start(delay);
    emit reconnecting(m_reconnectAttempt, delay);
}

void ChatClient::connectionSteady()
{
    if (!m_steadyPending)
        return;
    m_steadyPending = false;
    m_steady.stop();
    m_reconnectAttempt = 0;
    if (!m_reconnectedStamp.isEmpty())
        emit reconnected(std::exchange(m_reconnectedStamp, {}));
}

void ChatClient::reconnectSoon()
{
    if (!m_reconnect.isActive())
        return;
    // Chances that come in bursts (a network that flaps) start one attempt, not one each.
    if (m_lastSoon.isValid() && m_lastSoon.elapsed() < m_soonGapMs) {
        const int gapLeft = int(m_soonGapMs - m_lastSoon.elapsed());
        if (m_reconnect.remainingTime() > gapLeft) {
            m_reconnect.start(gapLeft);
            emit reconnecting(m_reconnectAttempt, gapLeft);
        }
        return;
    }
    m_reconnect.stop();
    m_lastSoon.start();
    startAttempt(true);
}

void ChatClient::stopReconnecting()
{
    m_reconnect.stop();
    m_reconnectAttempt = 0;
    m_automaticAttempt = false;
    emit reconnectStopped();
}

void ChatClient::settingsChanged()
{
    // Turned off while a reconnection waits: it waits no more.
    if (!autoReconnect() && m_reconnect.isActive())
        stopReconnecting();
}
