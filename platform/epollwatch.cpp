// One epoll descriptor for a thread's connections; see epollwatch.h.
#include "platform/epollwatch.h"

#include <QScopeGuard>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace sockets {
namespace {

thread_local EpollWatch *t_watch = nullptr;
thread_local int t_batchDepth = 0;
void (*g_batchEnd)() = nullptr;
// Events taken per turn of the event loop; more wait for the next turn (they are level-triggered).
constexpr int kEventsPerTurn = 256;

} // namespace

EpollWatch &EpollWatch::forThisThread()
{
    if (!t_watch)
        t_watch = new EpollWatch;
    return *t_watch;
}

EpollWatch::EpollWatch()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll >= 0) {
        m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { dispatchReady(); });
    }
}

EpollWatch::~EpollWatch()
{
    delete m_notifier;
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (t_watch == this)
        t_watch = nullptr;
}

void EpollWatch::watch(quint64 &id, int fd, Watched *client, bool reads, bool writes)
{
    if (!reads && !writes) {
        unwatch(id, fd);
        return;
    }
    epoll_event ev{};
    ev.events = (reads ? EPOLLIN | EPOLLRDHUP : 0u) | (writes ? EPOLLOUT : 0u);
    const bool added = id != 0;
    if (!added)
        id = m_nextId++;
    ev.data.u64 = id;
    if (::epoll_ctl(m_epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) < 0 && !added) {
        id = 0;
        return;
    }
    m_clients.insert(id, client);
}

void EpollWatch::unwatch(quint64 &id, int fd)
{
    if (id == 0)
        return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_clients.remove(id);
    id = 0;
    releaseIfIdle();
}

void EpollWatch::releaseIfIdle()
{
    // Not inside its own dispatch: the batch under way still looks its clients up.
    if (m_clients.isEmpty() && t_watch == this) {
        t_watch = nullptr;
        deleteLater();
    }
}

bool EpollWatch::inBatch()
{
    return t_batchDepth > 0;
}

void EpollWatch::setBatchEnd(void (*hook)())
{
    g_batchEnd = hook;
}

void EpollWatch::dispatchReady()
{
    epoll_event events[kEventsPerTurn];
    const int n = ::epoll_wait(m_epoll, events, kEventsPerTurn, 0);
    ++t_batchDepth;
    // Also when a handler throws: the batch is over, and the work left for its end still runs.
    const auto done = qScopeGuard([] {
        --t_batchDepth;
        if (g_batchEnd)
            g_batchEnd();
    });
    for (int i = 0; i < n; ++i) {
        // A handler may have removed any client meanwhile (or a nested event loop handled it).
        Watched *client = m_clients.value(events[i].data.u64);
        if (!client)
            continue;
        const quint32 e = events[i].events;
        const bool failed = e & (EPOLLERR | EPOLLHUP);
        client->ready(failed || (e & (EPOLLIN | EPOLLRDHUP)), failed || (e & EPOLLOUT));
    }
}

} // namespace sockets
