// The hub as a chat room; see chathub.h.
#include "core/chat/chathub.h"

#include "core/chat/texts.h"

#include <QList>

namespace {

// A members line names no more than this many members before counting the rest: each takes at
// least its brackets, so more never fit its bound.
constexpr qsizetype kMembersShownAtMost = texts::kMembersLineMaxBytes / 2;

// Sends between two looks at the listen queue while a text is relayed.
constexpr int kTakeWaitingEvery = 256;
// Texts gathered up to this size are joined into one, so each connection queues one text.
constexpr qsizetype kJoinBytes = 64 * 1024;
// A longer text goes to a small room in parts of this size, each part to every connection before
// the next: the part is copied to each from the processor's cache, where a whole read of a flood
// (megabytes) would be fetched from memory again for every connection. Only up to this many
// connections: each send wakes its reader, a text in parts wakes it once a part, and in a larger
// room the wakeups cost more than the cache saves (at 1,000 clients a flood lost a third of its
// deliveries).
constexpr qsizetype kRelayPartBytes = 256 * 1024;
constexpr int kRelayInPartsAtMost = 16;

} // namespace

ChatHub::ChatHub(Conversation &conversation, QObject *parent) : QObject(parent), m_log(conversation)
{
    m_relayTimer.setSingleShot(true);
    m_relayTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_relayTimer, &QTimer::timeout, this, [this] { flushRelay(); });
    m_heldLinesTimer.setSingleShot(true);
    connect(&m_heldLinesTimer, &QTimer::timeout, this, &ChatHub::sendHeldLines);
    // Connected before anyone else can observe the socket: the hub's work comes first.
    using Server = sockets::ServerSocket;
    const auto direct = Qt::DirectConnection;
    connect(
        &m_server, &Server::listened, this, [this] { emit listening(); }, direct);
    connect(
        &m_server, &Server::accepted, this, [this](sockets::Connection *s) { onAccept(*s); }, direct);
    connect(
        &m_server, &Server::clientRead, this, [this](sockets::Connection *s) { onRead(*s); }, direct);
    connect(
        &m_server, &Server::clientDisconnected, this,
        [this](sockets::Connection *s) {
            // What was read before the client left still reaches it, and it alone now: the room
            // gets it with the relay under way, so thousands leaving at once cost a send each, not
            // a relay to the whole room each.
            sendPendingTo(*s);
            emit connectionEnded(s);
            memberEnded(*s);
        },
        direct);
    // A client whose peer closed gets what was read before, and nothing after.
    connect(
        &m_server, &Server::clientLeaving, this, [this](sockets::Connection *s) { sendPendingTo(*s); }, direct);
    connect(
        &m_server, &Server::clientErrorOccurred, this,
        [this](sockets::Connection *s, const sockets::SocketFailure &failure) { onError(*s, failure); }, direct);
}

void ChatHub::onError(sockets::Connection &connection, const sockets::SocketFailure &failure)
{
    emit connectionError(&connection, failure);
    // Every failure is shown with the socket's text; a send of the hub's own is shown by the hub
    // once the send it failed in is done.
    if (&connection != m_sendingTo)
        emit failed(failure.text);
}

std::optional<sockets::SocketFailure> ChatHub::sendOn(sockets::Connection &connection, const QByteArray &text)
{
    // A members line held for this joiner goes first, in the same send.
    QByteArray withLine;
    if (!m_heldLines.isEmpty()) {
        if (const auto held = m_heldLines.find(&connection); held != m_heldLines.end()) {
            // (Null: held for a connection gone since, whose place this one took.)
            if (held->connection)
                withLine = std::move(held->line) + text;
            m_heldLines.erase(held);
        }
    }
    const sockets::Connection *outer = std::exchange(m_sendingTo, &connection);
    std::optional<sockets::SocketFailure> failure = connection.SendText(withLine.isNull() ? text : withLine);
    m_sendingTo = outer;
    return failure;
}

std::optional<sockets::SocketFailure> ChatHub::sendPartOn(sockets::Connection &connection, const QByteArray &text,
                                                          qsizetype from, qsizetype to)
{
    // A members line held for this joiner goes before the text's first part.
    if (from == 0 && m_heldLines.contains(&connection)) {
        if (std::optional<sockets::SocketFailure> failure = sendOn(connection, QByteArray()))
            return failure;
    }
    const sockets::Connection *outer = std::exchange(m_sendingTo, &connection);
    std::optional<sockets::SocketFailure> failure = connection.SendTextPart(text, from, to);
    m_sendingTo = outer;
    return failure;
}

std::optional<sockets::SocketFailure> ChatHub::listen(qint32 port)
{
    m_members.clear();
    if (std::optional<sockets::SocketFailure> refused = m_server.setPort(port))
        return refused;
    return m_server.setActive(true);
}

void ChatHub::stop()
{
    flushRelay();
    sendHeldLines();
    m_server.setActive(false);
    // Every connection was closed with no event.
    m_members.clear();
}

std::optional<QByteArrayList> ChatHub::pastLogPieces() const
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
    const auto linesOf = [&](int from, int to) {
        QList<QByteArray> lines;
        lines.reserve(to - from);
        for (int i = from; i < to; ++i)
            lines.append(m_log.line(i));
        return lines;
    };
    static const QByteArray marker = texts::pastLogBlock({});
    QByteArrayList block;
    QHash<QPair<quint64, quint64>, QByteArray> pieces;
    // Pieces end at multiples of kBlockPieceLines: the ones wholly inside both revisions' lines
    // are the same lines, so the same bytes.
    const quint64 first = m_log.firstLineNumber();
    const quint64 end = first + quint64(c);
    for (quint64 from = end - quint64(n); from < end;) {
        const quint64 to = qMin(end, (from / kBlockPieceLines + 1) * kBlockPieceLines);
        QByteArray piece = m_blockPieces.value({from, to});
        if (piece.isNull()) {
            piece = texts::pastLogBlock(linesOf(int(from - first), int(to - first)));
            piece.chop(marker.size());
        }
        pieces.insert({from, to}, piece);
        block.append(piece);
        from = to;
    }
    block.append(marker);
    m_block = block;
    m_blockPieces = pieces;
    m_blockRevision = revision;
    m_blockLines = n;
    ++m_blockBuilds;
    return m_block;
}

void ChatHub::onAccept(sockets::Connection &connection)
{
    // Texts gathered so far are in the log, so in the joiner's block: they go to the others only.
    flushRelay(m_server.ActiveConnections() - 1);
    if (const std::optional<QByteArrayList> block = pastLogPieces()) {
        // The newest connection is the one just accepted: the block is the first text it gets.
        sockets::Connection &newest = *m_server.Connections(m_server.ActiveConnections() - 1);
        const sockets::Connection *outer = std::exchange(m_sendingTo, &newest);
        const std::optional<sockets::SocketFailure> failure = newest.sendReplay(*block);
        m_sendingTo = outer;
        // The joiner is gone again: its failure is shown, and no join is reported.
        if (failure) {
            emit failed(failure->text);
            return;
        }
    }
    // Then who is here, the joiner not yet: its own join notice, relayed back, names it.
    const bool storm = m_sinceJoin.isValid() && m_sinceJoin.elapsed() < m_joinStormGapMs;
    m_sinceJoin.start();
    if (presence().membersLine) {
        QByteArray line = texts::membersLine(m_members.announced(nullptr, kMembersShownAtMost),
                                             m_members.announcedCount(), texts::kMembersLineMaxBytes);
        if (storm && m_membersLineHoldMs > 0) {
            m_heldLines.insert(&connection, {&connection, std::move(line)});
            if (!m_heldLinesTimer.isActive())
                m_heldLinesTimer.start(m_membersLineHoldMs);
        } else if (const std::optional<sockets::SocketFailure> failure = sendOn(connection, line)) {
            emit failed(failure->text);
            return;
        }
    }
    m_members.accepted(&connection, connection.RemoteAddress());
    emit accepted(&connection);
}

void ChatHub::onRead(sockets::Connection &connection)
{
    const QByteArray text = connection.ReceiveText();
    m_members.read(&connection, text);
    logAndRelay(connection, text);
}

void ChatHub::logAndRelay(sockets::Connection &connection, const QByteArray &text)
{
    // In the log before the relay: a client accepted next is replayed from it.
    Conversation::Entry entry{text};
    entry.source = &connection;
    entry.arrived = true;
    m_log.add(entry);
    emit textLogged(&connection, text);
    relay(text);
}

void ChatHub::memberEnded(sockets::Connection &connection)
{
    m_heldLines.remove(&connection);
    const std::optional<Members::Member> gone = m_members.ended(&connection);
    if (!gone || !gone->named || gone->leaving || !presence().leaveNotices)
        return;
    // In the client's own form, so that every copy shows who left. After everything the
    // connection sent; the connection itself is past sending.
    logAndRelay(connection, texts::leaveNotice(gone->name, gone->address, Timestamp()));
}

void ChatHub::relay(const QByteArray &text)
{
    if (text.isEmpty())
        return;
    m_pending.append(text);
    m_pendingBytes += text.size();
    if (m_pendingBytes >= kRelayNowBytes) {
        flushRelay();
        return;
    }
    if (m_relayTimer.isActive())
        return;
    qint64 waitNs = 0;
    // Spaced only while texts come faster than relays go: one text at a time is never held back
    // because a relay to a big room is long.
    if (m_sinceRelay.isValid() && m_relayTexts > 1 && m_relayCostNs >= m_spacedRelayCostNs) {
        const qint64 spacingNs = qMin(m_relayCostNs * m_relayCostFactor, qint64(m_maxRelayDelayMs) * 1000000);
        waitNs = qMax<qint64>(0, spacingNs - m_sinceRelay.nsecsElapsed());
    }
    if (waitNs == 0 && sockets::Connection::inBatch()) {
        // At the end of the batch of reads under way, so its other texts go with this one.
        if (!m_relayAtBatchEnd) {
            m_relayAtBatchEnd = true;
            sockets::Connection::atBatchEnd(this, [this] {
                m_relayAtBatchEnd = false;
                flushRelay();
            });
        }
        return;
    }
    m_relayTimer.start(int((waitNs + 999999) / 1000000));
}

void ChatHub::flushRelay(int count)
{
    m_relayTimer.stop();
    if (m_pending.isEmpty())
        return;
    QList<QByteArray> texts;
    texts.swap(m_pending);
    const qsizetype bytes = std::exchange(m_pendingBytes, 0);
    QElapsedTimer took;
    took.start();
    if (texts.size() > 1 && bytes <= kJoinBytes) {
        QByteArray joined;
        joined.reserve(bytes);
        for (const QByteArray &t : texts)
            joined.append(t);
        sendToFirst(joined, count);
    } else {
        for (const QByteArray &t : texts)
            sendToFirst(t, count);
    }
    m_relayCostNs = took.nsecsElapsed();
    m_relayTexts = int(texts.size());
    m_sinceRelay.start();
}

void ChatHub::sendPendingTo(sockets::Connection &connection)
{
    std::optional<sockets::SocketFailure> failure;
    if (m_pending.isEmpty()) {
        // A members line still held is sent all the same: it was the joiner's before anything.
        if (m_heldLines.contains(&connection))
            failure = sendOn(connection, QByteArray());
    } else if (m_pending.size() > 1 && m_pendingBytes <= kJoinBytes) {
        QByteArray joined;
        joined.reserve(m_pendingBytes);
        for (const QByteArray &t : std::as_const(m_pending))
            joined.append(t);
        failure = sendOn(connection, joined);
    } else {
        for (const QByteArray &t : std::as_const(m_pending)) {
            if ((failure = sendOn(connection, t)))
                break;
        }
    }
    // The connection is ending anyway; the failure is shown as a relay's is.
    if (failure)
        emit failed(failure->text);
}

void ChatHub::sendHeldLines()
{
    m_heldLinesTimer.stop();
    const QHash<const sockets::Connection *, HeldLine> held = std::exchange(m_heldLines, {});
    QString firstFailure;
    int sends = 0;
    for (const HeldLine &h : held) {
        // Thousands of lines at once: the listen queue is looked at meanwhile, as in a relay.
        if (++sends % kTakeWaitingEvery == 0)
            m_server.takeWaiting();
        if (!h.connection)
            continue;
        const std::optional<sockets::SocketFailure> failure = sendOn(*h.connection, h.line);
        if (failure && firstFailure.isEmpty())
            firstFailure = failure->text;
    }
    if (!firstFailure.isEmpty())
        emit failed(firstFailure);
}

void ChatHub::say(const QByteArray &line)
{
    // In the log first: a failed send leaves it there, as it stays on screen.
    m_log.add(line);
    broadcast(line);
}

void ChatHub::broadcast(const QByteArray &text)
{
    // After what was read before it.
    flushRelay();
    sendToFirst(text, -1);
}

void ChatHub::sendToFirst(const QByteArray &text, int first)
{
    const int all = m_server.ActiveConnections();
    const int count = first < 0 ? all : qMin(first, all);
    // The list stays as it is while this runs: connections that end leave it later, and joiners
    // are listed later.
    const bool inParts = count > 1 && count <= kRelayInPartsAtMost && text.size() > kRelayPartBytes;
    const qsizetype part = inParts ? kRelayPartBytes : text.size();
    QString firstFailure;
    int sends = 0;
    for (qsizetype from = 0; from < text.size(); from += part) {
        const qsizetype to = qMin(text.size(), from + part);
        for (int i = 0; i < count; ++i) {
            // A relay to thousands holds the event loop up for a good while (each send to a waiting
            // peer wakes it): joiners arriving meanwhile are taken from the system's listen queue
            // before it fills. They are not listed yet, so this text is not sent to them, as it
            // would not have been while they waited in the system's queue.
            if (++sends % kTakeWaitingEvery == 0)
                m_server.takeWaiting();
            sockets::Connection *connection = m_server.Connections(i);
            if (!connection)
                continue;
            // A failed send ends that connection; the others still get the text.
            const std::optional<sockets::SocketFailure> failure =
                part == text.size() ? sendOn(*connection, text) : sendPartOn(*connection, text, from, to);
            if (failure && firstFailure.isEmpty())
                firstFailure = failure->text;
        }
    }
    if (!firstFailure.isEmpty())
        emit failed(firstFailure);
}

void ChatHub::sendShutdownNotice(const QByteArray &hubAddress)
{
    broadcast(texts::shutdownNotice(hubAddress, Timestamp()));
}
