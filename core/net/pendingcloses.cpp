// Gracefully closed connections held for their peers; see pendingcloses.h.
#include "core/net/pendingcloses.h"
#include "core/net/socketio.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sockets {
namespace {

constexpr qsizetype kDiscardChunk = 64 * 1024;
// How often held connections are looked at for their linger time (at most).
constexpr int kExpiryCheckMs = 1000;

} // namespace

void finishPendingCloses(int msecs)
{
    if (QCoreApplication::instance())
        PendingCloses::instance().finish(msecs);
}

PendingCloses &PendingCloses::instance()
{
    // The QPointer turns null when the application object deletes its child, so a later call makes
    // a new instance instead of using a dead one.
    static QPointer<PendingCloses> one;
    if (!one)
        one = new PendingCloses(QCoreApplication::instance());
    return *one;
}

PendingCloses::PendingCloses(QObject *parent) : QObject(parent)
{
    connect(&m_timer, &QTimer::timeout, this, [this] { expire(); });
}

PendingCloses::~PendingCloses()
{
    closeAll();
}

void PendingCloses::add(int fd, SendQueue queue, int lingerMs)
{
    auto e = std::make_unique<Entry>();
    e->fd = fd;
    e->lingerMs = qMax(0, lingerMs);
    e->queue = std::move(queue);
    e->clock.start();
    // The pointer stays valid while the vector grows, because each entry has its own heap
    // allocation; the notifier lambdas rely on that.
    Entry *raw = e.get();
    m_entries.push_back(std::move(e));
    if (raw->queue.bytes() == 0) {
        // On false the entry has already been closed and erased, so raw must not be touched again.
        if (!shutDown(*raw))
            return;
    } else {
        raw->writer = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        connect(raw->writer, &QSocketNotifier::activated, this, [this, raw] { writable(raw); });
    }
    raw->reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(raw->reader, &QSocketNotifier::activated, this, [this, raw] { readable(raw); });
    updateTimer();
}

// The interval is the shortest linger held, kept between 1 and 1000 ms: lingers of 300 and 5000
// give 300, a linger of 0 gives 1. An active timer with the right interval is not restarted, so a
// steady stream of new entries cannot keep putting the expiry off.
void PendingCloses::updateTimer()
{
    int shortest = kExpiryCheckMs;
    for (const auto &e : m_entries) {
        if (e->fd >= 0)
            shortest = qMin(shortest, e->lingerMs);
    }
    const int interval = qMax(1, shortest);
    if (!m_timer.isActive() || m_timer.interval() != interval)
        m_timer.start(interval);
}

// Blocks in poll() instead of using the notifiers. Each round waits only for what is left of
// msecs, and the loop ends once no queue holds bytes, the time is up or poll() reports nothing.
void PendingCloses::finish(int msecs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        std::vector<pollfd> fds;
        for (auto &e : m_entries) {
            if (e->fd >= 0 && e->queue.bytes() > 0)
                fds.push_back({e->fd, POLLOUT, 0});
        }
        const qint64 left = msecs - clock.elapsed();
        if (fds.empty() || left <= 0)
            break;
        if (::poll(fds.data(), fds.size(), int(left)) <= 0)
            break;
        for (auto &e : m_entries) {
            // A failed send empties the queue, which keeps that entry out of the next poll round.
            if (e->fd >= 0 && e->queue.bytes() > 0 && e->queue.sendTo(e->fd) != 0)
                e->queue.clear();
        }
    }
    for (auto &e : m_entries) {
        if (e->fd >= 0 && !e->shut)
            ::shutdown(e->fd, SHUT_WR);
    }
    closeAll();
}

bool PendingCloses::shutDown(Entry &e)
{
    e.shut = true;
    e.queue.clear();
    if (::shutdown(e.fd, SHUT_WR) < 0) {
        done(&e);
        return false;
    }
    return true;
}

void PendingCloses::writable(Entry *e)
{
    if (e->queue.sendTo(e->fd) != 0) {
        done(e);
        return;
    }
    if (e->queue.bytes() == 0) {
        // A socket with room to send stays writable, so with nothing left to send the notifier
        // would fire on every turn. shutDown may free the entry, so it comes last.
        e->writer->setEnabled(false);
        shutDown(*e);
    }
}

void PendingCloses::readable(Entry *e)
{
    char buf[kDiscardChunk];
    // One chunk is dropped per activation; the notifier fires again while more input waits.
    const ssize_t n = ::recv(e->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && io::wouldBlock(errno)))
        return;
    // The peer closed, or the connection failed: nothing more can be delivered.
    done(e);
}

void PendingCloses::expire()
{
    // Collected first, because done() erases from m_entries and would invalidate the loop over it.
    std::vector<Entry *> old;
    for (auto &e : m_entries) {
        if (e->fd >= 0 && e->clock.elapsed() >= e->lingerMs)
            old.push_back(e.get());
    }
    for (Entry *e : old)
        done(e);
    if (m_entries.empty())
        m_timer.stop();
    else
        updateTimer();
}

// Frees the entry, so callers must not use e afterwards.
void PendingCloses::done(Entry *e)
{
    release(*e);
    std::erase_if(m_entries, [e](const std::unique_ptr<Entry> &p) { return p.get() == e; });
}

void PendingCloses::release(Entry &e)
{
    io::dropNotifiers(e.reader, e.writer);
    if (e.fd >= 0)
        ::close(e.fd);
    e.fd = -1;
}

void PendingCloses::closeAll()
{
    for (auto &e : m_entries)
        release(*e);
    m_entries.clear();
}

} // namespace sockets
