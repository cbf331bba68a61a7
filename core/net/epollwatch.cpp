// One epoll descriptor for a thread's connections; see epollwatch.h.
#include "core/net/epollwatch.h"
#include "core/net/descriptorreserve.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <unistd.h>

namespace sockets {
namespace {

thread_local EpollWatch *t_watch = nullptr;
thread_local int t_batchDepth = 0;
void (*g_batchEnd)() = nullptr;
// Events taken per turn of the event loop; more wait for the next turn (they are level-triggered).
constexpr int kEventsPerTurn = 256;
// Ready descriptors looked at per turn for peers that closed.
constexpr int kMaxEventsLooked = 65536;

} // namespace

EpollWatch &EpollWatch::forThisThread()
{
    if (!t_watch) {
        t_watch = new EpollWatch;
        // Another thread's watch goes with its thread; the main thread's lasts until the process
        // ends (its descriptor is closed on exec).
        QThread *thread = QThread::currentThread();
        if (QCoreApplication *app = QCoreApplication::instance(); app && thread != app->thread()) {
            EpollWatch *watch = t_watch;
            QObject::connect(
                thread, &QThread::finished, watch, [watch] { delete watch; }, Qt::DirectConnection);
        }
    }
    return *t_watch;
}

EpollWatch::EpollWatch()
{
    ensureReady();
}

bool EpollWatch::ensureReady(int *errorNumber)
{
    if (m_epoll >= 0)
        return true;
    m_epoll = withSpare([] { return ::epoll_create1(EPOLL_CLOEXEC); });
    if (m_epoll < 0) {
        const int err = errno;
        if (errorNumber)
            *errorNumber = err;
        if (!m_failureReported) {
            m_failureReported = true;
            qWarning("kelmora: no epoll descriptor for the connections (%s); asked for again at the next one",
                     qPrintable(qt_error_string(err)));
        }
        return false;
    }
    m_failureReported = false;
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { dispatchReady(); });
    return true;
}

EpollWatch::~EpollWatch()
{
    delete m_notifier;
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (t_watch == this)
        t_watch = nullptr;
}

bool EpollWatch::watch(quint64 &id, int fd, Watched *client, bool reads, bool writes)
{
    if (!reads && !writes) {
        unwatch(id, fd);
        return true;
    }
    if (!ensureReady())
        return false;
    epoll_event ev{};
    ev.events = (reads ? EPOLLIN | EPOLLRDHUP : 0u) | (writes ? EPOLLOUT : 0u);
    const bool added = id != 0;
    if (!added)
        id = m_nextId++;
    ev.data.u64 = id;
    if (::epoll_ctl(m_epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) < 0 && !added) {
        id = 0;
        return false;
    }
    m_clients.insert(id, client);
    return true;
}

void EpollWatch::unwatch(quint64 &id, int fd)
{
    if (id == 0)
        return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_clients.remove(id);
    id = 0;
}

bool EpollWatch::inBatch()
{
    return t_batchDepth > 0;
}

void EpollWatch::setBatchEnd(void (*hook)())
{
    g_batchEnd = hook;
}

void EpollWatch::runAsBatch(const std::function<void()> &work)
{
    ++t_batchDepth;
    const auto done = qScopeGuard([] {
        --t_batchDepth;
        if (g_batchEnd)
            g_batchEnd();
    });
    work();
}

void EpollWatch::dispatchReady()
{
    // Every ready descriptor, for the look at closed peers; the first kEventsPerTurn are handled.
    const size_t wanted = size_t(qBound(kEventsPerTurn, int(m_clients.size()) + 1, kMaxEventsLooked));
    if (m_events.size() < wanted)
        m_events.resize(wanted);
    epoll_event *events = m_events.data();
    const int ready = ::epoll_wait(m_epoll, events, int(wanted), 0);
    ++t_batchDepth;
    // Whatever ends the batch, the work left for its end still runs.
    const auto done = qScopeGuard([] {
        --t_batchDepth;
        if (g_batchEnd)
            g_batchEnd();
    });
    for (int i = 0; i < ready; ++i) {
        const quint32 e = events[i].events;
        if ((e & EPOLLRDHUP) && !(e & EPOLLERR)) {
            if (Watched *client = m_clients.value(events[i].data.u64))
                client->peerClosed();
        }
    }
    // Every ready descriptor is reported and queued again behind the others in the order it came,
    // so the system gives them in the same order turn after turn: the turn's share starts where
    // the last turn's stopped, and each ready descriptor is served within a few turns (one that
    // became ready behind hundreds that stay ready, a listener or a probe behind replays under
    // way, would otherwise wait until they are done).
    const int start = ready > kEventsPerTurn ? int(m_nextFirst % size_t(ready)) : 0;
    int looked = 0;
    for (int handled = 0; looked < ready && handled < kEventsPerTurn; ++looked) {
        const int i = (start + looked) % ready;
        // An observer of an event may have removed any client meanwhile.
        Watched *client = m_clients.value(events[i].data.u64);
        if (!client)
            continue;
        ++handled;
        const quint32 e = events[i].events;
        const bool failed = e & (EPOLLERR | EPOLLHUP);
        client->ready(failed || (e & (EPOLLIN | EPOLLRDHUP)), failed || (e & EPOLLOUT));
    }
    m_nextFirst = ready > kEventsPerTurn ? size_t(start + looked) : 0;
}

} // namespace sockets
