// Socket components: the hub's listening socket with its connection list (ServerSocket) and the
// client's one connection (ClientSocket), plus the connection object both hand to their events
// (CustomWinSocket).
//
// Built on non-blocking POSIX TCP sockets watched by QSocketNotifier on the GUI thread's event
// loop: no thread, no lock, and no operation waits for the network. Every notification is run
// through the component's dispatcher (dispatch::run unless set), so what a handler throws, and each
// error the component raises, ends in the application's error box and the run goes on. Nested event
// loops (boxes, dialogs) go on delivering notifications; the components are re-entrant for that.
//
// Texts. A send hands all bytes of a text to the network at once. What the network does not take
// at once is queued on that connection and sent, in order, as the peer reads: nothing handed to a
// connection is dropped. A connection whose queue already holds more than kMaxQueuedBytes when a
// further text is handed to it is ended as a failed send ends it (error ENOBUFS), so a peer that
// stops reading cannot grow memory without limit; a single text is always taken whole. Queued
// texts share their bytes with the caller's QByteArray (a relay to many connections is held once).
// A read takes all bytes waiting, in one request, and hands them to the read event as one text.
// Bytes are never decoded, changed or split by this layer.
//
// Closing. A connection that ends normally (its peer closed, or the program closed it) is closed
// gracefully: its queued bytes are still sent, then its sending side is shut down and it is held
// until the peer closes too, for at most kCloseLingerMs. finishPendingCloses() sends what is left
// at program end, bounded in time. A connection that failed is closed at once.
//
// Errors. Texts: apiErrorText ("'bind' API でWindows ソケットエラー: Address already in use (98)"),
// asyncErrorText ("非同期ソケットエラー 104"), "新しいソケットを作成できません" when no socket can be
// created, "使用中のソケットは値を変更できません" when Port or Address is changed while active. The
// description is the system's text for the error number in the user's locale.
//
// Slow readers. When a connection of the hub's queue grows past kPauseReadsBytes (and no other
// queue is past it), the hub reads from no connection until every such queue is down to
// kResumeReadsBytes, or for kMaxReadPauseMs at most; queued bytes go on being sent meanwhile. So a
// client that reads more slowly than the others are sent to slows the senders down instead of
// being cut off at the bound, and one that does not read at all holds the hub up once, briefly,
// and is then ended at the bound as before.
//
// ServerSocket, events in order:
//  - setActive(true): socket, bind to Port (low 16 bits) on every local IPv4 address, OnListen,
//    listen with a backlog of 5, then Active. A failed bind or listen closes the socket and throws
//    SocketError("bind"/"listen"); OnListen has run only when bind succeeded.
//  - each accepted connection, as one dispatched event: the connection is appended to the list
//    (accept order, index 0 oldest), its peer address taken from the accept and kept, then OnAccept.
//    A failed accept does nothing.
//  - bytes arrived: OnClientRead (the handler reads them with ReceiveText).
//  - the peer closed: OnClientDisconnect while the connection is still listed and open; then it is
//    closed and its release is posted: it leaves the list when the event loop handles that, never
//    inside the disconnect event.
//  - a notification that carries an error (a reset): OnClientError(Disconnect) with ErrorCode by
//    reference; unless the handler set it to 0 the async error is raised (its box); then the
//    connection is ended as when the peer closed (OnClientDisconnect, close, posted release).
//    Meanwhile it stays listed and counted, but sends to it do nothing.
//  - a failed read: OnClientError(Receive), then OnClientDisconnect, close, release; then "recv" is
//    raised unless handled. A failed send (or a queue past its bound): OnClientError(Send), then
//    OnClientDisconnect, close, release; then SendText throws SocketError("send") unless handled.
//  - bytes the peer sent that were still waiting, unread, when its connection ended (a send failed
//    first, or its queue passed the bound) are read as the connection is closed and given to
//    OnClientRead as one more event, posted ahead of the release: no byte that reached the hub is
//    dropped, and no read runs inside the send that failed.
//  - setActive(false): every connection is released, the last one first, without
//    OnClientDisconnect, each closed gracefully; then the listening socket is closed.
//
// ClientSocket, events in order:
//  - setActive(true) while not Active: any attempt still under way is abandoned (its socket
//    aborted; its outcome never arrives). A socket, Address converted as inet_addr does (no name is
//    ever looked up), a connect that does not wait. A connect refused at once runs OnDisconnect (its
//    sends do nothing), closes the socket and throws SocketError("connect").
//  - established: Active, then OnConnect (never inside setActive). Failed: the component is idle,
//    then OnError(Connect); the async error is raised unless handled.
//  - bytes arrived: OnRead. The hub closed: Active false, OnDisconnect with the connection still
//    usable, then it is closed: idle.
//  - a failed send: OnError(Send), then as a close (the disconnect handling runs once). A failure
//    carried by a notification: OnError, then the disconnect handling once. Sends made during the
//    disconnect handling that fail do so quietly and never start it again. Bytes the hub sent that
//    were still unread when the connection failed are read as it is closed and given to OnRead as
//    one more event, after the disconnect handling: nothing that reached the client is dropped.
//  - setActive(false): while established, OnDisconnect then close; in every other state nothing.
//  - abandonAttempt(): an attempt under way is abandoned as above; no handler runs. Otherwise nothing.
#pragma once

#include "platform/dispatch.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>

namespace sockets {

enum class ErrorEvent { General, Send, Receive, Connect, Disconnect, Accept };

class SocketError : public AppError {
public:
    explicit SocketError(QString message, int errorNumber = 0)
        : AppError(std::move(message)), m_errorNumber(errorNumber) {}
    // The system's error number behind it (0: none).
    int errorNumber() const noexcept { return m_errorNumber; }

private:
    int m_errorNumber = 0;
};

// The system's description of an error number in the user's locale, without trailing blanks,
// line breaks and full stops.
QString systemErrorDescription(int errorNumber);
QString apiErrorText(const char *api, int errorNumber);
QString asyncErrorText(int errorNumber);

inline constexpr qsizetype kMaxQueuedBytes = 16 * 1024 * 1024;
// The hub's reads wait while a connection's queue is past kPauseReadsBytes: until it is down to
// kResumeReadsBytes, for at most kMaxReadPauseMs.
inline constexpr qsizetype kPauseReadsBytes = 4 * 1024 * 1024;
inline constexpr qsizetype kResumeReadsBytes = 1024 * 1024;
inline constexpr int kMaxReadPauseMs = 100;
inline constexpr int kListenBacklog = 5;
inline constexpr int kCloseLingerMs = 30000;

// Runs one notification's work; errors it throws must be caught and shown (as dispatch::run does).
using Dispatcher = std::function<void(const std::function<void()> &work)>;

// Sends what gracefully closed connections still hold, waiting at most msecs in all, then closes
// them. For the end of the program, when no event loop runs any more.
void finishPendingCloses(int msecs);

// Raises the process's soft limit of open descriptors toward its hard limit, up to
// kWantedDescriptors, so a hub can hold thousands of connections (the usual soft limit is 1024).
// Nothing in the program uses select(), so descriptor numbers above 1024 are safe.
inline constexpr quint64 kWantedDescriptors = 65536;
void raiseDescriptorLimit();

class SocketOwner;

// One TCP connection (or the hub's listening socket, for OnListen).
class CustomWinSocket : public QObject {
    Q_OBJECT
public:
    ~CustomWinSocket() override;

    // The peer's dotted IPv4 address, taken when the connection was made; empty for a listener.
    QByteArray RemoteAddress() const { return m_remoteAddress; }
    quint16 RemotePort() const { return m_remotePort; }
    // Established: sends go out. False once the connection has been closed or has failed.
    bool Connected() const { return m_established; }
    // Sends text (see the contract above). Does nothing while not established.
    void SendText(const QByteArray &text);
    // The bytes waiting, as one text (inside a read event: the bytes that raised it).
    QByteArray ReceiveText();
    // Bytes handed to SendText that the network has not taken yet.
    qsizetype queuedBytes() const { return m_queued; }
    int handle() const { return m_fd; }

private:
    friend class ServerSocket;
    friend class ClientSocket;
    CustomWinSocket(SocketOwner *owner, int fd, QObject *parent);

    void watchReads(bool on);
    void watchWrites(bool on);
    void watch(QSocketNotifier *&notifier, QSocketNotifier::Type type, bool on);
    void enqueue(const QByteArray &text, qsizetype from);
    // Sends from the queue until it is empty or the network is full; returns 0 or an error number.
    int drain();
    void fail(int errorNumber);
    // No more notifications and no more sends.
    void suspend();
    void closeGracefully();
    void closeAtOnce();
    void close(bool graceful);
    bool readWaiting(QByteArray &into, int &errorNumber);
    // Reads the bytes waiting and runs onRead (dispatched) with them as the text ReceiveText
    // gives. False when nothing was read; errorNumber tells a failed read.
    bool readAndDeliver(const std::function<void(CustomWinSocket &)> &onRead, int &errorNumber);
    // Runs onRead (dispatched) with text as the text ReceiveText gives.
    void deliver(QByteArray text, const std::function<void(CustomWinSocket &)> &onRead);
    // With nothing to read: whether the peer has closed, or the connection has failed.
    enum class End { None, Closed, Failed };
    End endWaiting(int &errorNumber) const;

    SocketOwner *m_owner;
    int m_fd;
    QSocketNotifier *m_reader = nullptr;
    QSocketNotifier *m_writer = nullptr;
    QList<QByteArray> m_queue;
    qsizetype m_head = 0;       // first queued text not yet sent whole
    qsizetype m_headSent = 0;   // bytes of that text already sent
    qsizetype m_queued = 0;
    QByteArray m_received;
    QByteArray m_remoteAddress;
    quint16 m_remotePort = 0;
    bool m_established = false;
    bool m_ending = false;      // the disconnect handling has begun
    bool m_connecting = false;  // a client's connect is under way
    bool m_inRead = false;
    bool m_backlogged = false;  // its queue counts toward a pause of the hub's reads
};

class SocketOwner {
public:
    virtual ~SocketOwner() = default;

protected:
    friend class CustomWinSocket;
    virtual void socketReadable(CustomWinSocket &socket) = 0;
    virtual void socketWritable(CustomWinSocket &socket) = 0;
    // A send failed: the owner's error event and end of the connection. True: raise the error.
    virtual bool socketSendFailed(CustomWinSocket &socket, int errorNumber) = 0;
    // Runs work the way the owner's dispatcher runs a notification.
    virtual void dispatchWork(const std::function<void()> &work) = 0;
    // The socket's queue grew or shrank (or was dropped with its connection).
    virtual void queueChanged(CustomWinSocket &) {}
};

using NotifyEvent = std::function<void(CustomWinSocket &socket)>;
using SocketErrorEvent = std::function<void(CustomWinSocket &socket, ErrorEvent event, int &errorCode)>;

class ServerSocket : public QObject, private SocketOwner {
    Q_OBJECT
public:
    explicit ServerSocket(QObject *parent = nullptr);
    ~ServerSocket() override;

    qint32 Port() const { return m_port; }
    void setPort(qint32 port);
    bool Active() const { return m_active; }
    void setActive(bool active);
    // The port the socket is bound to (useful with Port 0); 0 when not listening.
    quint16 localPort() const { return m_localPort; }

    // The connection list, oldest first.
    int ActiveConnections() const { return int(m_connections.size()); }
    CustomWinSocket *Connections(int index) const { return m_connections.value(index); }

    void setDispatcher(Dispatcher dispatcher) { m_dispatcher = std::move(dispatcher); }

    NotifyEvent OnListen;
    NotifyEvent OnAccept;
    NotifyEvent OnClientRead;
    NotifyEvent OnClientDisconnect;
    SocketErrorEvent OnClientError;

private:
    void socketReadable(CustomWinSocket &socket) override;
    void socketWritable(CustomWinSocket &socket) override;
    bool socketSendFailed(CustomWinSocket &socket, int errorNumber) override;
    void dispatchWork(const std::function<void()> &work) override;

    void queueChanged(CustomWinSocket &socket) override;
    void pauseReads();
    void resumeReads();

    void acceptPending();
    void errorNotified(CustomWinSocket &socket, ErrorEvent event, int errorNumber);
    void disconnectSocket(CustomWinSocket &socket, bool graceful);
    bool isListed(const CustomWinSocket *socket) const;
    void stop();

    qint32 m_port = 1024;
    bool m_active = false;
    quint16 m_localPort = 0;
    quint64 m_generation = 0;
    CustomWinSocket *m_listener = nullptr;
    QList<CustomWinSocket *> m_connections;
    Dispatcher m_dispatcher;
    int m_backlogged = 0;       // connections whose queue is past kPauseReadsBytes
    bool m_readsPaused = false;
    QTimer m_pauseLimit;
};

class ClientSocket : public QObject, private SocketOwner {
    Q_OBJECT
public:
    enum class State { Idle, Connecting, Established, Ending };

    explicit ClientSocket(QObject *parent = nullptr);
    ~ClientSocket() override;

    qint32 Port() const { return m_port; }
    void setPort(qint32 port);
    QByteArray Address() const { return m_address; }
    void setAddress(const QByteArray &address);
    bool Active() const { return m_state == State::Established; }
    void setActive(bool active);
    State state() const { return m_state; }
    void abandonAttempt();

    // The current connection; null when idle.
    CustomWinSocket *Socket() const { return m_socket; }
    // Sends on the current connection; does nothing while none is established.
    void SendText(const QByteArray &text);

    void setDispatcher(Dispatcher dispatcher) { m_dispatcher = std::move(dispatcher); }

    NotifyEvent OnConnect;
    NotifyEvent OnRead;
    NotifyEvent OnDisconnect;
    SocketErrorEvent OnError;

private:
    void socketReadable(CustomWinSocket &socket) override;
    void socketWritable(CustomWinSocket &socket) override;
    bool socketSendFailed(CustomWinSocket &socket, int errorNumber) override;
    void dispatchWork(const std::function<void()> &work) override;

    void open();
    void connected(CustomWinSocket &socket);
    void attemptFailed(CustomWinSocket &socket, int errorNumber);
    void errorNotified(CustomWinSocket &socket, ErrorEvent event, int errorNumber);
    void endConnection(bool graceful);

    qint32 m_port = 0;
    QByteArray m_address;
    State m_state = State::Idle;
    QPointer<CustomWinSocket> m_socket;
    Dispatcher m_dispatcher;
};

} // namespace sockets
