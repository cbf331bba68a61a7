// One TCP connection (or the hub's listening socket, for its listening signal), as the socket
// components hand it to their signals, and the steps its two owners (ServerSocket, ClientSocket)
// share.
//
// Texts. A send hands all bytes of a text to the network at once (or, for a relay of a long text,
// in parts: SendTextPart, which keeps the text whole and in order). What the network does not take
// at once is queued on the connection and sent, in order, as the peer reads: nothing handed to a
// connection is dropped. A connection whose queue already holds more than kMaxQueuedBytes when a
// further text is handed to it is ended as a failed send ends it (error ENOBUFS), unless its owner
// lets it hold more (the hub does while the connection takes bytes at a useful rate, and ends it
// by the same failure when it does not), so a peer that stops reading cannot grow memory without
// limit; a single text is always taken whole. Queued
// texts share their bytes with the caller's QByteArray. A read takes all bytes waiting and hands
// them to the read signal as one text (one system call, two for a read larger than the read
// buffer). Bytes are never decoded, changed or split.
//
// Ending. The owner's end of a connection emits its disconnect signal, then reads what the peer
// sent that is still unread if the connection failed, closes it (gracefully: PendingCloses; or at
// once) and posts that text as one more read: nothing that reached this side is dropped, and no
// read runs inside the send or event that ended it.
//
// Failures. Nothing is thrown. A failed send: the connection is inert at once (no notifications,
// sends do nothing), the owner's error signal tells the failure ("send"), then its end of the
// connection, and the send returns the failure. A failure carried by a notification (a reset):
// inert at once, the error signal (the asynchronous error), then the end. A failure while the
// connection is already ending is quiet: no signal, and nothing returned.
//
// The owner's side of the class (made, driven and ended by ServerSocket and ClientSocket) is
// public for them; an observer uses only the first group of members.
#pragma once

#include "core/net/epollwatch.h"
#include "core/net/sendqueue.h"
#include "core/net/socketbase.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <functional>
#include <optional>

namespace sockets {

class Connection;

// What a connection asks of the component that owns it, and what both owners share.
class SocketOwner {
public:
    virtual ~SocketOwner() = default;

    // Bytes (or the peer's close, or an error) wait: a live connection reads (readable()).
    virtual void socketReadable(Connection &socket);
    // A connect under way is over (told by the write notifier).
    virtual void connectFinished(Connection &) {}
    // The connection is one the owner still serves: listed, or its current established one.
    virtual bool holds(const Connection &socket) const = 0;
    // The owner's read and error signals.
    virtual void readEvent(Connection &socket) = 0;
    virtual void errorEvent(Connection &socket, const SocketFailure &failure) = 0;
    // The owner's end of the connection: its state, then Connection::end.
    virtual void endConnection(Connection &socket, bool graceful) = 0;
    // The connection's queue went past kPauseReadsBytes, or is back to kResumeReadsBytes (or gone).
    virtual void backlogChanged(Connection &, bool) {}
    // A text is handed to the connection while its queue is past kMaxQueuedBytes: whether it ends.
    virtual bool endsPastBound(Connection &) { return true; }
    // A replay was handed to the connection that the network has not taken whole.
    virtual void replayStarted(Connection &) {}
    // The thread's epoll watch saw that the peer has closed its side (its last bytes may still
    // wait), before any of this turn's events was handled.
    virtual void peerClosed(Connection &) {}

    // The owner's limits and times (see socketbase.h), which its connections are given.
    const Limits &limits() const { return m_limits; }

protected:
    void storeLimits(const Limits &limits) { m_limits = limits.bounded(); }

private:
    Limits m_limits;
};

class Connection : public QObject, private Watched {
    Q_OBJECT
public:
    ~Connection() override;

    // The peer's dotted IPv4 address, taken when the connection was made; empty for a listener.
    QByteArray RemoteAddress() const { return m_remoteAddress; }
    quint16 RemotePort() const { return m_remotePort; }
    // Established: sends go out. False once the connection has been closed or has failed.
    bool Connected() const { return m_established; }
    // Sends text (see the contract above). Does nothing while not established, or once its peer
    // has left (see leave()). A failed send returns its failure, told by the error signal too.
    std::optional<SocketFailure> SendText(const QByteArray &text);
    // Sends the bytes [from, to) of text, a text handed over in parts so that a relay can send each
    // part to every connection while the part is still in the processor's cache. The part from 0
    // starts the text as SendText would; each later part must begin where the one before ended.
    // Once the network does not take a part whole, the rest of the text is queued and its later
    // parts do nothing; any other send first queues what is left of the text. So the peer gets the
    // text's bytes whole and in order, as from SendText, whatever comes between its parts.
    std::optional<SocketFailure> SendTextPart(const QByteArray &text, qsizetype from, qsizetype to);
    // The bytes waiting, as one text (inside a read event: the bytes that raised it).
    QByteArray ReceiveText();
    // Bytes handed to SendText that the network has not taken yet.
    qsizetype queuedBytes() const { return m_queue.bytes(); }
    // Bytes the peer has taken from this connection so far: handed to the network, less what the
    // system still holds unacknowledged. (The system tells a socket writable again only once a
    // third of its send buffer is free, so what was handed to it alone moves in large steps.)
    qint64 bytesTaken() const;
    // Bytes read from the peer so far.
    qint64 bytesRead() const { return m_read; }
    // Bytes read from the peer over the last one to two windowMs, nowMs on the owner's clock. Exact
    // when called at every read event (the hub does) and steady windowMs.
    qint64 recentlyRead(qint64 nowMs, int windowMs);
    // Sends block as SendText does, as the connection's first text, but as a replay: its bytes
    // never count against the queue's bounds (see socketbase.h). A failure as SendText's.
    std::optional<SocketFailure> sendReplay(const QByteArray &block) { return sendReplay(QByteArrayList{block}); }
    // The same, for a block held as pieces (sent as they join, shared with the caller's).
    std::optional<SocketFailure> sendReplay(const QByteArrayList &pieces);
    // Bytes of the replay the network has not taken yet.
    qsizetype replayBytesLeft() const { return m_replayLeft; }
    // What the queue's bounds count: the queued bytes other than the replay's.
    qsizetype boundedBytes() const { return m_queue.bytes() - m_replayLeft; }
    int handle() const { return m_fd; }
    // Registered with the thread's epoll watch.
    bool watched() const { return m_watchId != 0; }
    // Whether a batch of socket events is being handled on this thread.
    static bool inBatch();
    // Runs work once at the end of the batch under way (or when an event loop an observer runs is
    // about to wait), unless context is gone by then. work must throw nothing.
    static void atBatchEnd(QObject *context, std::function<void()> work);

    // ---- The owner's side --------------------------------------------------------------------
    // Given the owner's limits, and again whenever they change (setLimits).
    Connection(SocketOwner *owner, int fd, QObject *parent);
    void setLimits(const Limits &limits) { m_limits = limits; }
    // The owner lets go: none of the connection's notifications or events reach it any more.
    void detach() { m_owner = nullptr; }
    bool attached() const { return m_owner != nullptr; }
    // Attached, not ending, and still served by its owner.
    bool live() const;
    bool ending() const { return m_ending; }
    void setPeer(const QByteArray &address, quint16 port);
    // Sends go out from now on; reads are watched when reading is true.
    void establish(bool reading);
    // Watches for incoming bytes (or, on a listener, for connections waiting).
    void watchReads(bool on);
    // Reads of an established connection that is not ending, on or off (the hub's read pause).
    void setReading(bool on);
    // The peer has left: sends do nothing from now on (what is queued still goes out; it is still
    // Connected until it ends) and reads are no longer watched; the owner ends the connection later (readRest, then its
    // end).
    void leave();
    bool leaving() const { return m_leaving; }
    // Reads what the peer sent and that waits, and runs the read event with it (nothing waits:
    // nothing happens).
    void readRest();
    // A connect under way: its end is told by the owner's connectFinished.
    void startConnect();
    bool connecting() const { return m_connecting; }
    // The connect is over: 0, or the error it failed with.
    int finishConnect();

    // Bytes, the peer's close or an error wait: the waiting bytes as one read event; else the
    // peer's close (the owner's graceful end), a failed read (failNow) or a failure carried by the
    // notification (notifyError).
    void readable();
    // The network takes bytes again: sends from the queue; a failed send ends the connection.
    void writable();
    // A failed send or read: the error signal, then the end. Nothing when the connection was not
    // live (a failure during its own end is quiet).
    std::optional<SocketFailure> failNow(const SocketFailure &failure);
    // A failure carried by a notification.
    void notifyError(ErrorEvent event, int errorNumber);
    // Ends the connection (see the contract above): disconnectEvent (the owner's disconnect
    // signal), then close and, while the owner has not let go meanwhile, released(the connection).
    void end(bool graceful, const std::function<void()> &disconnectEvent,
             const std::function<void(Connection &)> &released);
    // Ends the connection as a queue past its bound ends it (ENOBUFS).
    void endStalled();
    void closeGracefully() { close(true); }
    void closeAtOnce() { close(false); }

private:
    void watchWrites(bool on);
    // Tells the thread's epoll watch what to report now.
    void updateWatch();
    void unwatch();
    void ready(bool readable, bool writable) override;
    void peerClosed() override;
    void enqueue(const QByteArray &text, qsizetype from);
    // Queues what is left of a text sent in parts, if any (before any other bytes are handed on).
    void finishParts();
    // The end of a batch (or an event loop about to wait): runs the work for it.
    static void batchEnded();
    static void hookBatchEnd();
    // Sets the replay's bytes left, counting the thread's replays under way.
    void setReplayLeft(qsizetype bytes);
    // Sends from the queue until it is empty or the network is full; returns 0 or an error number.
    int drain();
    // A failed send (errorNumber), told as failNow tells it.
    std::optional<SocketFailure> fail(int errorNumber);
    void updateBacklog();
    // No more notifications and no more sends.
    void suspend();
    void close(bool graceful);
    bool readWaiting(QByteArray &into, int &errorNumber);
    // Reads the bytes waiting and runs the read event with them as the text ReceiveText gives.
    // False when nothing was read; errorNumber tells a failed read.
    bool readAndDeliver(int &errorNumber);
    void deliver(QByteArray text);
    // With nothing to read: whether the peer has closed, or the connection has failed.
    enum class End { None, Closed, Failed };
    End endWaiting(int &errorNumber) const;

    SocketOwner *m_owner;
    int m_fd;
    Limits m_limits;
    quint64 m_watchId = 0;
    bool m_watchReads = false;
    bool m_watchWrites = false;
    SendQueue m_queue;
    // A text sent in parts (SendTextPart) and the end of its last part sent; null when none.
    QByteArray m_partsText;
    qsizetype m_partsNext = 0;
    QByteArray m_received;
    qint64 m_taken = 0;
    qint64 m_read = 0;
    // recentlyRead's count: when its current window began, and bytesRead() then, at the previous
    // window's start and at its last call.
    qint64 m_readWindowStart = -1;
    qint64 m_readAtWindow = 0;
    qint64 m_readAtPrevious = 0;
    qint64 m_readSeen = 0;
    qsizetype m_replayLeft = 0;
    QByteArray m_remoteAddress;
    quint16 m_remotePort = 0;
    bool m_established = false;
    bool m_ending = false;     // the disconnect handling has begun
    bool m_leaving = false;    // its peer closed; its end waits for its owner's turn
    bool m_connecting = false; // a client's connect is under way
    bool m_inRead = false;
    bool m_largeReads = false; // its last read filled the read buffer
    bool m_backlogged = false; // its queue is past kPauseReadsBytes (until down to kResumeReadsBytes)
};

} // namespace sockets
