// The hub as a chat room; see chathub.h.
#include "app/chathub.h"

#include "app/texts.h"

#include <QList>

ChatHub::ChatHub(HubLog &log, QObject *parent) : QObject(parent), m_log(log)
{
    m_server.setDispatcher([this](const std::function<void()> &work) { runEvent(work); });
    m_server.OnListen = [this](sockets::CustomWinSocket &) { emit listening(); };
    m_server.OnAccept = [this](sockets::CustomWinSocket &s) { onAccept(s); };
    m_server.OnClientRead = [this](sockets::CustomWinSocket &s) { onRead(s); };
    m_server.OnClientDisconnect = [this](sockets::CustomWinSocket &s) { emit connectionEnded(&s); };
    // Left unhandled (the code as it came), so the socket raises the failure and it is shown.
    m_server.OnClientError = [this](sockets::CustomWinSocket &s, sockets::ErrorEvent event, int &code) {
        emit connectionError(&s, event, code);
    };
}

// One notification of the socket: what it raises becomes a failure for the owner to show, and no
// exception reaches the event loop.
void ChatHub::runEvent(const std::function<void()> &work)
{
    try {
        work();
    } catch (const AppError &e) {
        emit failed(e.message());
    } catch (const std::exception &e) {
        emit failed(QString::fromLocal8Bit(e.what()));
    }
}

void ChatHub::listen(qint32 port)
{
    m_server.setPort(port);
    m_server.setActive(true);
}

void ChatHub::stop()
{
    m_server.setActive(false);
}

std::optional<QByteArray> ChatHub::pastLogBlock() const
{
    const std::optional<int> wanted = m_pastLog ? m_pastLog() : std::nullopt;
    if (!wanted)
        return std::nullopt;
    // The smaller of the two; a negative setting replays no line, only the marker.
    const int c = m_log.count();
    const int n = qMax(0, c > *wanted ? *wanted : c);
    const quint64 revision = m_log.revision();
    if (m_blockLines == n && m_blockRevision == revision && m_blockBuilds > 0)
        return m_block;
    QList<QByteArray> lines;
    lines.reserve(n);
    for (int i = c - n; i <= c - 1; ++i)
        lines.append(m_log.line(i));
    m_block = texts::pastLogBlock(lines);
    m_blockRevision = revision;
    m_blockLines = n;
    ++m_blockBuilds;
    return m_block;
}

void ChatHub::onAccept(sockets::CustomWinSocket &connection)
{
    // A read's relay goes out with the others of its batch: one send per connection, not per read.
    connection.setGathering(true);
    if (const std::optional<QByteArray> block = pastLogBlock()) {
        // The newest connection is the one just accepted: the block is the first text it gets.
        m_server.Connections(m_server.ActiveConnections() - 1)->sendReplay(*block);
    }
    emit accepted(&connection);
}

void ChatHub::onRead(sockets::CustomWinSocket &connection)
{
    const QByteArray text = connection.ReceiveText();
    // In the log before the relay: a client accepted next is replayed from it.
    m_log.add(text);
    emit textLogged(&connection, text);
    broadcast(text);
}

void ChatHub::broadcast(const QByteArray &text)
{
    const int count = m_server.ActiveConnections();
    QString firstFailure;
    for (int i = 0; i < count; ++i) {
        sockets::CustomWinSocket *connection = m_server.Connections(i);
        if (!connection)
            continue;
        try {
            connection->SendText(text);
        } catch (const sockets::SocketError &e) {
            // That connection has been ended; the others still get the text.
            if (firstFailure.isEmpty())
                firstFailure = e.message();
        }
    }
    if (!firstFailure.isEmpty())
        emit failed(firstFailure);
}

void ChatHub::sendShutdownNotice(const QByteArray &hubAddress)
{
    broadcast(texts::shutdownNotice(hubAddress, Timestamp()));
}
