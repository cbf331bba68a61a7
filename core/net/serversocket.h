// The hub's listening socket and its connection list.
//
// Events in order, each told by its signal (connect directly: a connection may be gone by the time
// a queued call would run); nothing is thrown:
//  - setActive(true): socket, bind to Port (low 16 bits) on every local IPv4 address, listened,
//    listen with the system's largest backlog (listenBacklog()), then Active. A failed bind or
//    listen closes the socket and setActive returns the failure ("bind"/"listen"); listened has
//    been emitted only when bind succeeded.
//  - each accepted connection, as one event: the connection is appended to the list (accept
//    order, index 0 oldest), its peer address taken from the accept and kept, then accepted.
//    A failed accept does nothing. Out of descriptors, a joiner is closed at once instead (as is one
//    whose descriptor is one of those kept for the rest of the program, or that the thread's epoll
//    watch refused), with no event, counted by droppedJoiners(); see descriptorreserve.h. The
//    watch's epoll descriptor is made before the socket listens (no epoll: the failure
//    "epoll_create1") and kept. One notification takes the connections waiting in the system's
//    listen queue (as many as it holds at most) into the hub's own, as takeWaiting does, and makes
//    at most kMaxAcceptsPerTurn of them connections, so a burst of joins does not hold the reads
//    up; the rest follow in later turns, in order. A connection taken but not made one yet is not listed, gets nothing
//    and is reset when the socket stops, as one still in the system's queue would be.
//  - bytes arrived: clientRead (the first observer reads them with ReceiveText).
//  - the peer closed: clientDisconnected while the connection is still listed and open; then it is
//    closed and its release is posted: it leaves the list when the event loop handles that, never
//    inside the disconnect event. Peers that closed are found for every ready connection at the
//    start of a turn (clientLeaving, in the order the system reports them): from then on sends to
//    such a connection do nothing (what is queued still goes out) and it is not read; its leave
//    steps follow in later turns, at most kMaxLeavesPerTurn connections a turn, oldest first, with
//    reads and accepts served in between: its last bytes as one more clientRead, then
//    clientDisconnected, close and posted release. So thousands leaving at once cost neither a
//    relay to each of them of what the others sent as they left, nor one long turn.
//  - a notification that carries an error (a reset, or a failed read): clientErrorOccurred with
//    the failure (Disconnect, asyncErrorText); then the connection is ended as when the peer
//    closed (clientDisconnected, close, posted release). Meanwhile it stays listed and counted,
//    but sends to it do nothing.
//  - a failed send (or a queue past its bound): clientErrorOccurred with the failure (Send,
//    "send"), then clientDisconnected, close, release; then SendText returns the failure (when a
//    send failed; not when the queue was judged by the timer).
//  - bytes the peer sent that were still waiting, unread, when its connection ended (a send failed
//    first, or its queue passed the bound) are given to clientRead as one more event, posted
//    ahead of the release.
//  - setActive(false): every connection is released, the last one first, without
//    clientDisconnected, each closed gracefully; then the listening socket is closed.
//
// Limits and times: the listener's own (setLimits; the constants of socketbase.h unless given),
// handed on to its connections.
//
// Slow readers. When a connection's queue grows past kPauseReadsBytes, the hub stops reading from
// the senders that fill the queues (the heavy senders of socketbase.h: by what each was read of
// over the last second or two), until every such queue is down to kResumeReadsBytes; the heavy
// senders wait in their own sockets, every other connection is read on, and queued bytes go on
// being sent meanwhile. A connection past the mark is judged by what the network took from it over
// the last takeWindowMs (a sliding window): one that took fewer than minTakeBytesPerSecond is
// stalled, holds the reads up no longer, and is ended (a failed send, ENOBUFS) once its queue is
// past kMaxQueuedBytes, when the verdict is reached or a further text is handed to it. So a client
// that reads, however much more slowly than the others are sent to and however bursty its path,
// slows the flooding senders down and is never cut off, a short line from anyone else still
// reaches everyone at once, and memory stays bounded by the marks. Before its first verdict, one
// that has taken next to nothing over a look of takeFirstLookMs, and nothing since it passed the
// mark, is idle: it holds the reads up no
// longer until it takes bytes again or its queue passes kMaxQueuedBytes (then it holds them until
// its window decides), but it is not ended for it. So a client that does not read at all holds the
// senders up for a first look, not a window, and is ended at the bound as before; one that pauses
// briefly and then reads is judged by the whole window and kept.
//
// Replays. A replay (sendReplay) counts against none of the bounds; a connection whose replay is
// under way and that the network took fewer than the floor's bytes from over a window of
// replayWindowMs is ended as one past the bound is.
#pragma once

#include "core/net/connection.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <deque>
#include <netinet/in.h>

namespace sockets {

class ServerSocket : public QObject, private SocketOwner {
    Q_OBJECT
public:
    explicit ServerSocket(QObject *parent = nullptr);
    explicit ServerSocket(const Limits &limits, QObject *parent = nullptr);
    ~ServerSocket() override;

    using SocketOwner::limits;
    void setLimits(const Limits &limits);

    qint32 Port() const { return m_port; }
    // Refused while active with another port: the failure (busyText).
    std::optional<SocketFailure> setPort(qint32 port);
    bool Active() const { return m_active; }
    // Starts (see the events above) or stops; a start that fails returns its failure.
    std::optional<SocketFailure> setActive(bool active);
    // Whether a socket can listen on port now, bound as setActive(true) binds: the failure
    // ("bind"/"listen") that setActive would return, with the system's error number, or nothing,
    // the socket closed again at once. Port 0 always can.
    static std::optional<SocketFailure> probe(qint32 port);
    // The port the socket is bound to (useful with Port 0); 0 when not listening.
    quint16 localPort() const { return m_localPort; }

    // The connection list, oldest first.
    int ActiveConnections() const { return int(m_connections.size()); }
    Connection *Connections(int index) const { return m_connections.value(index); }

    // Takes the connections waiting in the system's listen queue into the hub's own, to be made
    // connections in the next turns; emits nothing and changes no list. Long work on the event
    // loop's thread (a text relayed to thousands) calls it now and then: while it holds the loop
    // up, joiners go on arriving, and a full system queue drops them, so that their systems ask
    // again only after one second, then two, four...
    void takeWaiting();

    // Joiners closed at once for want of descriptors so far (see descriptorreserve.h).
    quint64 droppedJoiners() const { return m_dropped; }

signals:
    // Connect directly: a connection may be gone by the time a queued call would run.
    void listened(sockets::Connection *listener); // bound, not listening yet
    void accepted(sockets::Connection *socket);
    // The text is the first observer's to take (ReceiveText).
    void clientRead(sockets::Connection *socket);
    void clientDisconnected(sockets::Connection *socket);
    // The peer closed its side: the connection is leaving, and this is the last moment anything
    // handed to it is sent (its owner sends what it still owes it here). Its last text is read and
    // clientDisconnected follows later, in a leave step.
    void clientLeaving(sockets::Connection *socket);
    // A failure on the connection; what to show of it is the observer's to decide.
    void clientErrorOccurred(sockets::Connection *socket, const sockets::SocketFailure &failure);

private:
    // Sets on the listening socket fd the options its accepted connections have.
    void setAcceptedOptions(int fd);
    void socketReadable(Connection &socket) override;
    bool holds(const Connection &socket) const override;
    void readEvent(Connection &socket) override;
    void errorEvent(Connection &socket, const SocketFailure &failure) override;
    void endConnection(Connection &socket, bool graceful) override;
    void backlogChanged(Connection &socket, bool backlogged) override;
    bool endsPastBound(Connection &socket) override;
    void replayStarted(Connection &socket) override;
    void peerClosed(Connection &socket) override;

    std::optional<SocketFailure> listen(int fd, quint16 boundPort);
    // While a backlogged connection that holds the reads (holdsReads) remains, the heavy senders'
    // reads wait; otherwise every waiting one resumes.
    void updatePause();
    // The level of the pause: 0 none, 1 past the soft mark, 2 a holding queue past the hard bound.
    int pauseLevel() const;
    // Stops reading from socket when the pause under way counts it as a heavy sender.
    void pauseIfHeavy(Connection &socket);
    void measureTakes();
    void measureReplays(QList<QPointer<Connection>> &ended);
    void updateTakeCheck();
    void acceptPending();
    void takeFromQueue();
    // Posts step to run once in a later turn of the event loop, unless one is posted already.
    void postOnce(bool &posted, void (ServerSocket::*step)());
    void scheduleAccepts();
    void scheduleLeaves();
    void endLeaving();
    void endLeavingStep();
    void noteDropped();
    void stop();

    qint32 m_port = kDefaultPort;
    bool m_active = false;
    quint16 m_localPort = 0;
    quint64 m_generation = 0;
    Connection *m_listener = nullptr;
    QList<Connection *> m_connections;
    // Taken from the system's listen queue, not made connections yet; oldest first.
    struct Waiting {
        int fd = -1;
        sockaddr_in peer{};
    };
    std::deque<Waiting> m_waiting;
    int m_takenPerLook = 0; // at most, at one look: the listen queue's bound
    bool m_acceptsScheduled = false;
    // Connections whose peers closed, oldest first, to be ended kMaxLeavesPerTurn a turn.
    std::deque<QPointer<Connection>> m_leaving;
    // Of m_leaving, how many from the front are still to be read before the joiners waiting are
    // accepted; then one round of accepts goes ahead whoever left meanwhile.
    size_t m_leavesBeforeAccepts = 0;
    bool m_acceptAfterLeaves = false;
    bool m_leavesScheduled = false;
    bool m_listenerPaused = false; // out of descriptors: the listener is looked at again later
    quint64 m_dropped = 0;
    bool m_droppedReported = false;
    // What the network took from a backlogged connection: bytesTaken() at looks at which it had
    // moved, over the last window, oldest first, the oldest at or before the window's start; and
    // at the latest such look.
    struct Meter {
        struct Sample {
            qint64 at = 0; // on m_clock, ms
            qint64 taken = 0;
        };
        std::deque<Sample> samples;
        Sample latest;
        qint64 since = 0;    // past the soft mark since
        qint64 endCheck = 0; // when the timer last looked whether to end it
        // What was taken when the current first look began.
        qint64 takenAtLook = 0;
        qint64 lookStart = 0;
        bool stalled = false;
        bool idle = false;  // next to nothing taken over its last first look
        bool reads = false; // a look's share taken since it passed the soft mark
    };
    // Whether a backlogged connection holds the reads up: not stalled, and not idle while its queue
    // is under the hard bound.
    static bool holdsReads(const Connection &socket, const Meter &m);
    QHash<const Connection *, Meter> m_backlogged; // connections past kPauseReadsBytes
    QHash<const Connection *, Meter> m_replaying;  // connections whose replay is under way
    // The senders whose reads wait.
    QSet<Connection *> m_pausedSenders;
    int m_pauseLevel = 0;
    QElapsedTimer m_clock;
    QTimer m_takeCheck;
};

} // namespace sockets
