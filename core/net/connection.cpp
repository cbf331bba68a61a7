// One connection and the steps its owners share; see connection.h.
//
// Notifications are level-triggered, through the thread's one epoll watch: reads are told while
// bytes (or the peer's close, or an error) wait, writes are watched only while a queue holds bytes
// (or a connect is under way). Every signal is guarded, as its observers may end the connection: the
// connection is held by QPointer across it, and an owner that let go meanwhile (detach) is asked
// nothing more.
#include "core/net/connection.h"
#include "core/net/pendingcloses.h"
#include "core/net/socketio.h"

#include <QCoreApplication>
#include <QPointer>

#include <vector>

#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sockets {

void SocketOwner::socketReadable(Connection &socket)
{
    if (socket.live())
        socket.readable();
}

namespace {

// This thread's connections whose replay is under way: they share kReplayBytesPerTurn.
thread_local int t_replaysUnderWay = 0;

// Work to run at the end of the batch of socket events under way.
struct BatchEnd {
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> work;
};
thread_local BatchEnd t_batchEnd;

// A read takes up to this much in one call; more waiting is asked for and read in a second.
constexpr qsizetype kReadChunk = 64 * 1024;
thread_local char t_readBuffer[kReadChunk];

} // namespace

Connection::Connection(SocketOwner *owner, int fd, QObject *parent)
    : QObject(parent), m_owner(owner), m_fd(fd), m_limits(owner ? owner->limits() : Limits{})
{
}

Connection::~Connection()
{
    closeAtOnce();
}

bool Connection::live() const
{
    return m_owner && !m_ending && m_owner->holds(*this);
}

void Connection::setPeer(const QByteArray &address, quint16 port)
{
    m_remoteAddress = address;
    m_remotePort = port;
}

void Connection::establish(bool reading)
{
    m_established = true;
    watchReads(reading);
    if (m_queue.bytes() > 0)
        watchWrites(true);
}

void Connection::watchReads(bool on)
{
    m_watchReads = on;
    updateWatch();
}

void Connection::setReading(bool on)
{
    watchReads(on && m_established && !m_ending && !m_leaving);
}

void Connection::watchWrites(bool on)
{
    // Unchanged: no system call (a queue that is sent to as the peer reads is told this often).
    if (m_watchWrites == on && (m_watchId != 0 || !on))
        return;
    m_watchWrites = on;
    updateWatch();
}

void Connection::updateWatch()
{
    if (m_fd < 0)
        return;
    if (!m_watchReads && !m_watchWrites && m_watchId == 0)
        return;
    EpollWatch::forThisThread().watch(m_watchId, m_fd, this, m_watchReads, m_watchWrites);
}

void Connection::unwatch()
{
    m_watchReads = m_watchWrites = false;
    if (m_watchId != 0)
        EpollWatch::forThisThread().unwatch(m_watchId, m_fd);
}

// Reads first, then writes, as the two notifiers of a connection were told.
void Connection::ready(bool readable, bool writable)
{
    QPointer<Connection> guard(this);
    if (readable && m_watchReads && m_owner)
        m_owner->socketReadable(*this);
    if (!guard || !writable || !guard->m_watchWrites || !guard->m_owner)
        return;
    if (guard->m_connecting)
        guard->m_owner->connectFinished(*guard);
    else
        guard->writable();
}

void Connection::peerClosed()
{
    if (m_owner && !m_leaving && live())
        m_owner->peerClosed(*this);
}

void Connection::leave()
{
    m_leaving = true;
    watchReads(false);
}

void Connection::readRest()
{
    if (m_fd < 0)
        return;
    QByteArray rest;
    int err = 0;
    if (readWaiting(rest, err))
        deliver(std::move(rest));
}

void Connection::startConnect()
{
    m_connecting = true;
    watchWrites(true);
}

int Connection::finishConnect()
{
    m_connecting = false;
    watchWrites(false);
    return io::pendingError(m_fd);
}

void Connection::enqueue(const QByteArray &text, qsizetype from)
{
    m_queue.append(text, from);
    watchWrites(true);
    updateBacklog();
}

void Connection::hookBatchEnd()
{
    EpollWatch::setBatchEnd(&Connection::batchEnded);
}

bool Connection::inBatch()
{
    return EpollWatch::inBatch();
}

void Connection::atBatchEnd(QObject *context, std::function<void()> work)
{
    t_batchEnd.work.emplace_back(context, std::move(work));
    hookBatchEnd();
}

void Connection::batchEnded()
{
    BatchEnd &g = t_batchEnd;
    while (!g.work.empty()) {
        auto work = std::move(g.work);
        g.work.clear();
        for (auto &[context, run] : work) {
            if (context)
                run();
        }
    }
}

std::optional<SocketFailure> Connection::SendText(const QByteArray &text)
{
    finishParts();
    if (!m_established || m_leaving || m_fd < 0 || text.isEmpty())
        return std::nullopt;
    if (!m_queue.isEmpty()) {
        if (boundedBytes() > kMaxQueuedBytes && (!m_owner || m_owner->endsPastBound(*this)))
            return fail(ENOBUFS);
        enqueue(text, 0);
        return std::nullopt;
    }
    const ssize_t n = ::send(m_fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        m_taken += n;
    if (n == text.size())
        return std::nullopt;
    if (n < 0 && !io::wouldBlock(errno))
        return fail(errno);
    enqueue(text, n < 0 ? 0 : n);
    return std::nullopt;
}

std::optional<SocketFailure> Connection::SendTextPart(const QByteArray &text, qsizetype from, qsizetype to)
{
    to = qMin(to, text.size());
    if (from == 0) {
        finishParts();
        // A text in one part, a text this connection takes no bytes of, and a text behind others
        // already queued go as SendText takes them.
        if (to >= text.size() || !m_established || m_leaving || m_fd < 0 || !m_queue.isEmpty())
            return SendText(text);
        m_partsText = text;
        m_partsNext = 0;
    } else if (m_partsNext != from || m_partsText.constData() != text.constData() ||
               m_partsText.size() != text.size()) {
        // Its rest went to the queue already.
        return std::nullopt;
    }
    if (!m_established || m_fd < 0) {
        // Inert since (its failure is being told): sends do nothing.
        m_partsText = QByteArray();
        m_partsNext = 0;
        return std::nullopt;
    }
    if (from >= to)
        return std::nullopt;
    const ssize_t n = ::send(m_fd, text.constData() + from, size_t(to - from), MSG_NOSIGNAL | MSG_DONTWAIT);
    const int error = errno;
    if (n > 0)
        m_taken += n;
    if (n == to - from) {
        m_partsNext = to;
        if (to == text.size())
            m_partsText = QByteArray();
        return std::nullopt;
    }
    m_partsText = QByteArray();
    m_partsNext = 0;
    if (n < 0 && !io::wouldBlock(error))
        return fail(error);
    enqueue(text, from + (n < 0 ? 0 : n));
    return std::nullopt;
}

void Connection::finishParts()
{
    if (m_partsText.isNull())
        return;
    const QByteArray text = std::exchange(m_partsText, QByteArray());
    const qsizetype next = std::exchange(m_partsNext, 0);
    // Every part so far went whole, so the queue is empty: the rest goes first.
    if (m_fd >= 0 && next < text.size())
        enqueue(text, next);
}

qint64 Connection::bytesTaken() const
{
    int held = 0;
    if (m_fd < 0 || ::ioctl(m_fd, SIOCOUTQ, &held) < 0 || held < 0)
        held = 0;
    return m_taken - held;
}

qint64 Connection::recentlyRead(qint64 nowMs, int windowMs)
{
    const qint64 since = nowMs - m_readWindowStart;
    if (m_readWindowStart < 0 || since >= 2 * qint64(windowMs)) {
        // Nothing was read over the last two windows but what came since the last call.
        m_readAtPrevious = m_readAtWindow = m_readSeen;
        m_readWindowStart = nowMs;
    } else if (since >= windowMs) {
        m_readAtPrevious = m_readAtWindow;
        m_readAtWindow = m_readSeen;
        m_readWindowStart = nowMs;
    }
    m_readSeen = m_read;
    return m_read - m_readAtPrevious;
}

void Connection::setReplayLeft(qsizetype bytes)
{
    if ((m_replayLeft > 0) != (bytes > 0))
        t_replaysUnderWay += bytes > 0 ? 1 : -1;
    m_replayLeft = bytes;
}

std::optional<SocketFailure> Connection::sendReplay(const QByteArrayList &pieces)
{
    qsizetype size = 0;
    for (const QByteArray &piece : pieces)
        size += piece.size();
    if (m_leaving)
        return std::nullopt;
    finishParts();
    if (!m_established || m_fd < 0 || size == 0 || !m_queue.isEmpty()) {
        // Not a connection's first text: an ordinary one, bounded as any.
        return SendText(pieces.size() == 1 ? pieces.first() : pieces.join());
    }
    for (const QByteArray &piece : pieces) {
        if (!piece.isEmpty())
            m_queue.append(piece, 0);
    }
    // Its first share at once, the rest as the network takes it.
    setReplayLeft(size);
    if (const int err = drain())
        return fail(err);
    if (m_replayLeft == 0)
        return std::nullopt;
    watchWrites(true);
    if (m_owner)
        m_owner->replayStarted(*this);
    return std::nullopt;
}

int Connection::drain()
{
    const qsizetype before = m_queue.bytes();
    // A replay under way is sent its share (it ends within it: what follows it waits a turn).
    const int err =
        m_queue.sendTo(m_fd, m_replayLeft > 0 ? qMin(m_replayLeft, m_limits.replayChunkBytes(t_replaysUnderWay)) : -1);
    const qsizetype taken = before - m_queue.bytes();
    m_taken += taken;
    // The replay is the queue's first text: the first bytes taken are its own.
    setReplayLeft(m_replayLeft - qMin(m_replayLeft, taken));
    if (err == 0 && m_queue.bytes() == 0)
        watchWrites(false);
    updateBacklog();
    return err;
}

void Connection::writable()
{
    const int err = drain();
    if (err == 0 || !m_owner)
        return;
    fail(err);
}

void Connection::endStalled()
{
    if (!m_owner || !live())
        return;
    fail(ENOBUFS);
}

std::optional<SocketFailure> Connection::fail(int errorNumber)
{
    return failNow({ErrorEvent::Send, errorNumber, apiErrorText("send", errorNumber)});
}

void Connection::updateBacklog()
{
    const bool backlogged = m_fd >= 0 && boundedBytes() > (m_backlogged ? kResumeReadsBytes : kPauseReadsBytes);
    if (backlogged == m_backlogged)
        return;
    m_backlogged = backlogged;
    if (m_owner)
        m_owner->backlogChanged(*this, backlogged);
}

void Connection::suspend()
{
    watchReads(false);
    watchWrites(false);
    m_established = false;
}

std::optional<SocketFailure> Connection::failNow(const SocketFailure &failure)
{
    if (!live())
        return std::nullopt;
    suspend();
    QPointer<Connection> guard(this);
    m_owner->errorEvent(*this, failure);
    if (guard && guard->live())
        guard->m_owner->endConnection(*guard, false);
    return failure;
}

void Connection::notifyError(ErrorEvent event, int errorNumber)
{
    if (!live())
        return;
    // Inert while its error is shown: no further notifications, sends do nothing.
    suspend();
    QPointer<Connection> guard(this);
    m_owner->errorEvent(*this, {event, errorNumber, asyncErrorText(errorNumber)});
    // Then the connection ends, its disconnect handling run once.
    if (guard && guard->live())
        guard->m_owner->endConnection(*guard, false);
}

// One call for a read that fits the thread's buffer (a chat text does), then one copy of its size.
// A connection whose last read filled the buffer (a flood) is asked how much waits and read into
// a text of that size, as a copy of a large read costs more than the question.
bool Connection::readWaiting(QByteArray &into, int &errorNumber)
{
    errorNumber = 0;
    into.clear();
    if (m_largeReads) {
        int waiting = 0;
        if (::ioctl(m_fd, FIONREAD, &waiting) < 0 || waiting <= 0) {
            m_largeReads = false;
            return false;
        }
        // Exactly the size: a read is often kept whole as a log line, and resize() would round its
        // block up towards the next power of two (a 500-byte line held in 1 KiB).
        into = QByteArray(waiting, Qt::Uninitialized);
        const ssize_t n = ::recv(m_fd, into.data(), size_t(waiting), MSG_DONTWAIT);
        if (n < 0) {
            into.clear();
            if (!io::wouldBlock(errno))
                errorNumber = errno;
            return false;
        }
        into.truncate(n);
        m_read += n;
        m_largeReads = n >= kReadChunk;
        return n > 0;
    }
    const ssize_t n = ::recv(m_fd, t_readBuffer, size_t(kReadChunk), MSG_DONTWAIT);
    // Nothing read: the peer's close (told by endWaiting), or a failure the connection carried (a
    // reset), which this call took from it.
    if (n <= 0) {
        if (n < 0 && !io::wouldBlock(errno))
            errorNumber = errno;
        return false;
    }
    int more = 0;
    m_read += n;
    if (n < kReadChunk || ::ioctl(m_fd, FIONREAD, &more) < 0 || more <= 0) {
        into = QByteArray(t_readBuffer, n);
        return true;
    }
    m_largeReads = true;
    into = QByteArray(n + more, Qt::Uninitialized);
    std::memcpy(into.data(), t_readBuffer, size_t(n));
    const ssize_t m = ::recv(m_fd, into.data() + n, size_t(more), MSG_DONTWAIT);
    // A failure here is told on the next notification, after this text.
    into.truncate(n + qMax<ssize_t>(0, m));
    m_read += qMax<ssize_t>(0, m);
    return true;
}

bool Connection::readAndDeliver(int &errorNumber)
{
    QByteArray text;
    if (!readWaiting(text, errorNumber))
        return false;
    deliver(std::move(text));
    return true;
}

void Connection::deliver(QByteArray text)
{
    if (!m_owner)
        return;
    QPointer<Connection> guard(this);
    m_received = std::move(text);
    m_inRead = true;
    m_owner->readEvent(*this);
    // Whatever the observers leave unread is dropped with the event.
    if (guard) {
        guard->m_inRead = false;
        guard->m_received.clear();
    }
}

Connection::End Connection::endWaiting(int &errorNumber) const
{
    char byte;
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return End::Closed;
    if (n < 0 && !io::wouldBlock(errno)) {
        errorNumber = errno;
        return End::Failed;
    }
    return End::None;
}

void Connection::readable()
{
    QPointer<Connection> guard(this);
    int err = 0;
    if (readAndDeliver(err))
        return;
    if (err) {
        // The connection failed (a reset): told as a failure the notification carried.
        notifyError(ErrorEvent::Disconnect, err);
        return;
    }
    switch (endWaiting(err)) {
    case End::Closed:
        if (guard && guard->live())
            guard->m_owner->endConnection(*guard, true);
        break;
    case End::Failed: notifyError(ErrorEvent::Disconnect, err); break;
    case End::None: break;
    }
}

QByteArray Connection::ReceiveText()
{
    if (m_inRead)
        return std::exchange(m_received, QByteArray());
    QByteArray text;
    int err = 0;
    if (m_fd >= 0)
        readWaiting(text, err);
    return text;
}

void Connection::end(bool graceful, const std::function<void()> &disconnectEvent,
                     const std::function<void(Connection &)> &released)
{
    m_ending = true;
    watchReads(false);
    QPointer<Connection> guard(this);
    const auto finish = [&] {
        if (!guard || !guard->m_owner)
            return;
        // What the peer sent before its connection failed and was not read yet (a failed send can
        // end it while a text waits, and a reset peer's text stays readable) is still read: as one
        // more read event, after this one, never inside the send or event under way.
        QByteArray rest;
        if (!graceful) {
            int readError = 0;
            guard->readWaiting(rest, readError);
        }
        guard->close(graceful);
        if (!rest.isEmpty()) {
            Connection *socket = guard.data();
            QMetaObject::invokeMethod(
                socket, [socket, rest] { socket->deliver(rest); }, Qt::QueuedConnection);
        }
        released(*guard);
    };
    disconnectEvent();
    finish();
}

void Connection::close(bool graceful)
{
    if (m_fd < 0)
        return;
    // What is left of a text sent in parts goes with the queue, as the rest of a text does.
    if (!m_partsText.isNull()) {
        if (m_partsNext < m_partsText.size())
            m_queue.append(m_partsText, m_partsNext);
        m_partsText = QByteArray();
        m_partsNext = 0;
    }
    suspend();
    unwatch();
    if (graceful && QCoreApplication::instance())
        PendingCloses::instance().add(m_fd, std::move(m_queue), m_limits.closeLingerMs);
    else
        ::close(m_fd);
    m_queue.clear();
    setReplayLeft(0);
    m_fd = -1;
    updateBacklog();
}

} // namespace sockets
