// Connections closed gracefully, held until their peers close too.
//
// A connection that ends normally (its peer closed, or the program closed it) hands its descriptor
// and what its queue still holds to PendingCloses: the queued bytes are still sent, then the
// sending side is shut down, and the descriptor is held (its input read and dropped) until the
// peer closes too, for at most the linger time the closing component gives (Limits). Closing with unread input would
// reset the connection and could cost the peer the last bytes sent to it. A connection that failed is closed at once
// and never comes here.
#pragma once

#include "core/net/sendqueue.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace sockets {

// How long a program that ends gives what its last sends left queued, by default.
inline constexpr int kFinalFlushMs = 2000;

// Sends what gracefully closed connections still hold, waiting at most msecs in all, then closes
// them. For the end of the program, when no event loop runs any more.
void finishPendingCloses(int msecs);

// The held connections of the process (one instance, owned by the application object). Internal
// to the socket components.
class PendingCloses : public QObject {
public:
    static PendingCloses &instance();

    // Holds fd, sending what queue holds first, for at most lingerMs.
    void add(int fd, SendQueue queue, int lingerMs);
    void finish(int msecs);
    ~PendingCloses() override;

private:
    struct Entry {
        int fd = -1;
        SendQueue queue;
        QSocketNotifier *reader = nullptr;
        QSocketNotifier *writer = nullptr;
        QElapsedTimer clock;
        int lingerMs = 0;
        bool shut = false;
    };

    explicit PendingCloses(QObject *parent);
    // False when the entry is gone (the connection had already failed).
    bool shutDown(Entry &e);
    void writable(Entry *e);
    void readable(Entry *e);
    void expire();
    // Looks at the held connections often enough for the shortest linger among them.
    void updateTimer();
    void done(Entry *e);
    void release(Entry &e);
    void closeAll();

    std::vector<std::unique_ptr<Entry>> m_entries;
    QTimer m_timer;
};

} // namespace sockets
