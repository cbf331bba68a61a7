// One epoll descriptor for the connections of a thread, watched by a single QSocketNotifier, so a
// turn of the event loop costs what is ready, not how many connections are open. Level-triggered,
// as the per-descriptor notifiers it replaces: a watched descriptor is told again on every turn
// while it stays readable (or writable). Internal to the socket components.
//
// A descriptor is told through its Watched client; an error or hang-up is told as readable (when
// reads are watched) and as writable (when writes are), as select() reports it. A client removed
// while a batch of events is being handled is told nothing more, not even from that batch.
//
// A turn handles at most kEventsPerTurn ready descriptors (the rest in later turns, as they stay
// ready, each turn going on where the last stopped, so none waits behind others that stay ready),
// but looks at every ready one first for a peer that closed (peerClosed), so thousands leaving at
// once are all known in one turn, not in one turn per few hundred.
#pragma once

#include <QHash>
#include <QObject>
#include <QtGlobal>

#include <functional>

#include <sys/epoll.h>
#include <vector>

class QSocketNotifier;

namespace sockets {

class Watched {
public:
    virtual ~Watched() = default;
    virtual void ready(bool readable, bool writable) = 0;
    // The peer closed its side (EPOLLRDHUP without an error), told for every such descriptor
    // ready in this turn before any ready() of the turn, also for those whose ready() waits for a
    // later turn.
    virtual void peerClosed() {}
};

class EpollWatch : public QObject {
public:
    // The current thread's watch, made on first use. It is kept for as long as the thread runs,
    // also while nothing is watched: made again later, it could find the descriptor table full.
    static EpollWatch &forThisThread();

    // Whether the watch has its epoll descriptor; if not, it is asked for again (with the spare
    // descriptor given up when the table is full). errorNumber: why it could not be made.
    bool ensureReady(int *errorNumber = nullptr);

    // Watches fd for reads and/or writes on behalf of client; neither: no longer watched. id is 0
    // before the first watch and is set by it; unwatch sets it back to 0. False when fd could not
    // be watched (no epoll descriptor, or the system refused it): id stays 0.
    bool watch(quint64 &id, int fd, Watched *client, bool reads, bool writes);
    void unwatch(quint64 &id, int fd);

    // Whether a batch of events is being handled on this thread.
    static bool inBatch();
    // Run at the end of every batch of events on every thread (once set): the socket components
    // run there the work their observers left for the batch's end.
    static void setBatchEnd(void (*hook)());
    // Runs work as one more batch of events (its end runs the batch-end work), for events the
    // socket components handle outside the watch's own dispatch (a step of leaves).
    static void runAsBatch(const std::function<void()> &work);

private:
    EpollWatch();
    ~EpollWatch() override;
    void dispatchReady();

    int m_epoll = -1;
    bool m_failureReported = false;
    QSocketNotifier *m_notifier = nullptr;
    quint64 m_nextId = 1;
    QHash<quint64, Watched *> m_clients;
    std::vector<epoll_event> m_events;
    // Where in the ready descriptors the next turn's share starts.
    size_t m_nextFirst = 0;
};

} // namespace sockets
