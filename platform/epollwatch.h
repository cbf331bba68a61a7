// One epoll descriptor for the connections of a thread, watched by a single QSocketNotifier, so a
// turn of the event loop costs what is ready, not how many connections are open. Level-triggered,
// as the per-descriptor notifiers it replaces: a watched descriptor is told again on every turn
// while it stays readable (or writable). Internal to the socket components.
//
// A descriptor is told through its Watched client; an error or hang-up is told as readable (when
// reads are watched) and as writable (when writes are), as select() reports it. A client removed
// while a batch of events is being handled is told nothing more, not even from that batch.
#pragma once

#include <QHash>
#include <QObject>
#include <QtGlobal>

class QSocketNotifier;

namespace sockets {

class Watched {
public:
    virtual ~Watched() = default;
    virtual void ready(bool readable, bool writable) = 0;
};

class EpollWatch : public QObject {
public:
    // The current thread's watch, made on first use; it goes once nothing is watched.
    static EpollWatch &forThisThread();

    // Watches fd for reads and/or writes on behalf of client; neither: no longer watched. id is 0
    // before the first watch and is set by it; unwatch sets it back to 0.
    void watch(quint64 &id, int fd, Watched *client, bool reads, bool writes);
    void unwatch(quint64 &id, int fd);

    // Whether a batch of events is being handled on this thread (also inside a nested event loop
    // that one of its handlers runs).
    static bool inBatch();
    // Run at the end of every batch of events on every thread (once set): the socket components
    // run there the work their handlers left for the batch's end.
    static void setBatchEnd(void (*hook)());

private:
    EpollWatch();
    ~EpollWatch() override;
    void dispatchReady();
    void releaseIfIdle();

    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
    quint64 m_nextId = 1;
    QHash<quint64, Watched *> m_clients;
};

} // namespace sockets
