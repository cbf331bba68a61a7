// Socket components on non-blocking POSIX sockets and QSocketNotifier; see sockets.h.
//
// Notifications are level-triggered: a read notifier fires while bytes (or the peer's close, or an
// error) wait, a write notifier is enabled only while a queue holds bytes (or a connect is under
// way). Anything that may run a nested event loop (a handler) is guarded: objects are held by
// QPointer across it and the component's generation tells whether it was stopped meanwhile.
#include "platform/sockets.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace sockets {
namespace {

// Runs a listening hub's connections and a client's single connection from the event loop. A
// CustomWinSocket holds one descriptor with its notifiers and send queue, and reports readiness,
// queue changes and send failures to its owner, a ServerSocket or ClientSocket, which calls the
// program's handlers and decides when the connection ends. A send tries the network first and
// queues what is left; write notifications then drain the queue. A graceful close hands descriptor
// and queue to PendingCloses, which outlives the socket object and finishes the sending.
constexpr int kMaxAcceptsPerNotification = 64;
// How long the listener stays unwatched after an accept ran out of descriptors or memory.
constexpr int kAcceptPauseMs = 200;
// The most queued texts handed to one sendmsg; it sizes an array on the stack.
constexpr int kMaxIovecs = 64;
constexpr qsizetype kDiscardChunk = 64 * 1024;

// An interrupted call counts as waiting too: the level-triggered notifier fires again, so callers
// simply return.
bool wouldBlock(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

QByteArray dottedAddress(const sockaddr_in &sin)
{
    // The address is in network byte order; after ntohl, 0x7F000001 is written as 127.0.0.1.
    const quint32 a = ntohl(sin.sin_addr.s_addr);
    return QByteArray::number(a >> 24) + '.' + QByteArray::number((a >> 16) & 0xFF) + '.' +
           QByteArray::number((a >> 8) & 0xFF) + '.' + QByteArray::number(a & 0xFF);
}

void setNoDelay(int fd)
{
    // A chat line goes out at once rather than waiting for the previous one's acknowledgement.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int pendingError(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    // The outcome of a non-blocking connect is kept here once the descriptor turns writable.
    // Reading it clears it, so it is asked once per attempt.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno;
    return err;
}

// Stops and releases a descriptor's notifiers before the descriptor is closed or handed on: a
// notifier must not watch a descriptor number the system may reuse.
void dropNotifiers(QSocketNotifier *&reader, QSocketNotifier *&writer)
{
    for (QSocketNotifier *n : {reader, writer}) {
        if (n) {
            n->setEnabled(false);
            // Deleted later because this can run inside the notifier's own activated signal.
            n->deleteLater();
        }
    }
    reader = writer = nullptr;
}

// Drops the sent texts from the front of a queue that never quite empties.
void compact(QList<QByteArray> &queue, qsizetype &head)
{
    // Removing from the front can move everything behind it, so it waits for 1024 sent texts that
    // make up half the list: head 1024 of 2048 is compacted, head 1024 of 3000 is not.
    if (head >= 1024 && head * 2 >= queue.size()) {
        queue.remove(0, head);
        head = 0;
    }
}

// Sends as much of the queue as the network takes. Returns 0, or the error that stopped it.
int sendQueue(int fd, QList<QByteArray> &queue, qsizetype &head, qsizetype &headSent, qsizetype &queued)
{
    // Texts before head are sent, headSent bytes of the text at head are gone, and queued is the
    // total of unsent bytes. The loop keeps all three in step.
    while (head < queue.size()) {
        iovec iov[kMaxIovecs];
        int n = 0;
        for (qsizetype i = head; i < queue.size() && n < kMaxIovecs; ++i, ++n) {
            const qsizetype from = (i == head) ? headSent : 0;
            iov[n].iov_base = const_cast<char *>(queue[i].constData() + from);
            iov[n].iov_len = size_t(queue[i].size() - from);
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(n);
        // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (wouldBlock(errno))
                return 0;
            return errno;
        }
        queued -= sent;
        // Spreads the sent bytes over the texts. With texts of 10, 20 and 30 bytes and headSent 4,
        // 30 sent bytes finish the first (6) and the second (20) and leave headSent at 4 in the
        // third.
        qsizetype left = sent;
        while (left > 0) {
            const qsizetype rest = queue[head].size() - headSent;
            if (left >= rest) {
                left -= rest;
                // Gives up the text's bytes now; its empty slot stays until compact removes it.
                queue[head] = QByteArray();
                ++head;
                headSent = 0;
            } else {
                headSent += left;
                left = 0;
            }
        }
        // No progress without an error: leave, or the loop could spin.
        if (sent == 0)
            return 0;
        compact(queue, head);
    }
    // Reached when everything is sent. Emptying the list lets enqueue recognise a fresh start by
    // isEmpty.
    queue.clear();
    head = 0;
    headSent = 0;
    return 0;
}


// Connections that were closed gracefully: their queued bytes are still sent, then the sending
// side is shut down, and the socket is held (its input discarded) until the peer closes too or the
// linger time has passed. Closing with unread input would reset the connection and could cost the
// peer the last bytes sent to it.
class PendingCloses : public QObject {
public:
    static PendingCloses &instance()
    {
        // The instance is a child of the application object and dies with it. The QPointer then
        // turns null, and a later application gets a new instance.
        static QPointer<PendingCloses> one;
        if (!one)
            one = new PendingCloses(QCoreApplication::instance());
        return *one;
    }

    // Takes over the descriptor and its unsent bytes. The caller must have dropped its own
    // notifiers and must not close the descriptor afterwards.
    void add(int fd, QList<QByteArray> queue, qsizetype head, qsizetype headSent, qsizetype queued)
    {
        auto e = std::make_unique<Entry>();
        e->fd = fd;
        e->queue = std::move(queue);
        e->head = head;
        e->headSent = headSent;
        e->queued = queued;
        e->clock.start();
        // The entry is allocated on its own, so this pointer, which the notifiers' lambdas keep,
        // stays valid while the vector grows or shrinks around it.
        Entry *raw = e.get();
        m_entries.push_back(std::move(e));
        if (raw->queued == 0) {
            // A false result means the entry is already destroyed, so raw must not be touched
            // again.
            if (!shutDown(*raw))
                return;
        } else {
            raw->writer = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(raw->writer, &QSocketNotifier::activated, this, [this, raw] { writable(raw); });
        }
        raw->reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(raw->reader, &QSocketNotifier::activated, this, [this, raw] { readable(raw); });
        if (!m_timer.isActive())
            m_timer.start();
    }

    // Blocks for about msecs at most and polls the descriptors itself, as no event loop turns
    // here. When it returns, all entries are closed, whether or not their bytes went out.
    void finish(int msecs)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // Built anew each round, so connections that have emptied their queue or failed drop
            // out, and an empty set ends the wait.
            std::vector<pollfd> fds;
            for (auto &e : m_entries) {
                if (e->fd >= 0 && e->queued > 0)
                    fds.push_back({e->fd, POLLOUT, 0});
            }
            const qint64 left = msecs - clock.elapsed();
            if (fds.empty() || left <= 0)
                break;
            if (::poll(fds.data(), fds.size(), int(left)) <= 0)
                break;
            for (auto &e : m_entries) {
                // Tries all entries with bytes, not just those poll named; the non-blocking send
                // makes an unready one return at once.
                if (e->fd >= 0 && e->queued > 0 && sendQueue(e->fd, e->queue, e->head, e->headSent, e->queued) != 0)
                    e->queued = 0;
            }
        }
        for (auto &e : m_entries) {
            if (e->fd >= 0 && !e->shut)
                ::shutdown(e->fd, SHUT_WR);
        }
        closeAll();
    }

    ~PendingCloses() override { closeAll(); }

private:
    // One closed connection. head, headSent and queued mean what they mean in sendQueue, clock
    // runs from the hand-over, and shut tells that the sending side is shut down.
    struct Entry {
        int fd = -1;
        QList<QByteArray> queue;
        qsizetype head = 0, headSent = 0, queued = 0;
        QSocketNotifier *reader = nullptr;
        QSocketNotifier *writer = nullptr;
        QElapsedTimer clock;
        bool shut = false;
    };

    explicit PendingCloses(QObject *parent) : QObject(parent)
    {
        // One timer serves all entries by looking once a second, so with a linger of 30 seconds a
        // silent peer is dropped after roughly 30 to 31.
        m_timer.setInterval(1000);
        connect(&m_timer, &QTimer::timeout, this, [this] { expire(); });
    }

    // False when the entry is gone (the connection had already failed).
    bool shutDown(Entry &e)
    {
        e.shut = true;
        e.queue.clear();
        if (::shutdown(e.fd, SHUT_WR) < 0) {
            done(&e);
            return false;
        }
        return true;
    }

    void writable(Entry *e)
    {
        // On failure done destroys the entry, so nothing may use e after it.
        if (sendQueue(e->fd, e->queue, e->head, e->headSent, e->queued) != 0) {
            done(e);
            return;
        }
        if (e->queued == 0) {
            // With nothing left to send the descriptor stays writable, and a level-triggered
            // notifier left on would fire without pause.
            e->writer->setEnabled(false);
            if (shutDown(*e))
                return;
        }
    }

    void readable(Entry *e)
    {
        char buf[kDiscardChunk];
        const ssize_t n = ::recv(e->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && wouldBlock(errno)))
            return;
        // The peer closed, or the connection failed: nothing more can be delivered.
        done(e);
    }

    void expire()
    {
        // Collected first, because done erases from m_entries and would invalidate the iterators
        // of the loop above it.
        std::vector<Entry *> old;
        for (auto &e : m_entries) {
            if (e->fd >= 0 && e->clock.elapsed() >= kCloseLingerMs)
                old.push_back(e.get());
        }
        for (Entry *e : old)
            done(e);
        // No wake-ups while nothing lingers; add starts the timer again.
        if (m_entries.empty())
            m_timer.stop();
    }

    // Closes and destroys the entry. The caller's pointer or reference to it is dead afterwards.
    void done(Entry *e)
    {
        release(*e);
        std::erase_if(m_entries, [e](const std::unique_ptr<Entry> &p) { return p.get() == e; });
    }

    void release(Entry &e)
    {
        // Notifiers go before the descriptor, whose number the system may hand out again as soon
        // as it is closed.
        dropNotifiers(e.reader, e.writer);
        if (e.fd >= 0)
            ::close(e.fd);
        e.fd = -1;
    }

    void closeAll()
    {
        for (auto &e : m_entries)
            release(*e);
        m_entries.clear();
    }

    std::vector<std::unique_ptr<Entry>> m_entries;
    QTimer m_timer;
};

} // namespace

QString systemErrorDescription(int errorNumber)
{
    char buf[256];
    // This form of strerror_r returns the text, which may be a constant string elsewhere and not
    // in buf, so the returned pointer is what is read.
    const char *text = ::strerror_r(errorNumber, buf, sizeof buf);
    QString s = QString::fromLocal8Bit(text);
    // Trims one character at a time, so mixed endings go too: "Broken pipe. " loses the blank,
    // then the full stop.
    while (!s.isEmpty() && (s.back().isSpace() || s.back() == u'.' || s.back() == u'。'))
        s.chop(1);
    return s;
}

QString apiErrorText(const char *api, int errorNumber)
{
    // The three values are filled in by one arg call, so a percent sign and digit within the
    // system's text is not taken for a placeholder.
    return QStringLiteral("'%1' API でWindows ソケットエラー: %2 (%3)")
        .arg(QString::fromLatin1(api), systemErrorDescription(errorNumber), QString::number(errorNumber));
}

QString asyncErrorText(int errorNumber)
{
    return QStringLiteral("非同期ソケットエラー %1").arg(errorNumber);
}

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // With a hard limit of 4096 the target drops to 4096; with 1048576 it stays 65536. A soft
    // limit already at or above the target is left as it is.
    rlim_t wanted = rlim_t(kWantedDescriptors);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        wanted = limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void finishPendingCloses(int msecs)
{
    // The instance hangs on the application object, so without one there is nothing to finish.
    if (QCoreApplication::instance())
        PendingCloses::instance().finish(msecs);
}

namespace {
const QString &busyText()
{
    static const QString t = QStringLiteral("使用中のソケットは値を変更できません");
    return t;
}

void defaultDispatch(const std::function<void()> &work)
{
    dispatch::run(work);
}
} // namespace

// ---- CustomWinSocket -------------------------------------------------------------------------

CustomWinSocket::CustomWinSocket(SocketOwner *owner, int fd, QObject *parent)
    : QObject(parent), m_owner(owner), m_fd(fd)
{
}

CustomWinSocket::~CustomWinSocket()
{
    // Does nothing after an earlier close. Otherwise unsent bytes are lost, and a backlogged
    // socket calls its owner from here, so the owner must still exist.
    closeAtOnce();
}

void CustomWinSocket::watchReads(bool on)
{
    watch(m_reader, QSocketNotifier::Read, on);
}

void CustomWinSocket::watchWrites(bool on)
{
    watch(m_writer, QSocketNotifier::Write, on);
}

// A notifier is made the first time it is wanted, so an idle connection holds only its reader.
void CustomWinSocket::watch(QSocketNotifier *&notifier, QSocketNotifier::Type type, bool on)
{
    if (m_fd < 0)
        return;
    if (!notifier) {
        if (!on)
            return;
        notifier = new QSocketNotifier(m_fd, type, this);
        // The owner may end this connection during the call, so nothing of the socket is used
        // after it.
        connect(notifier, &QSocketNotifier::activated, this, [this, type] {
            if (type == QSocketNotifier::Read)
                m_owner->socketReadable(*this);
            else
                m_owner->socketWritable(*this);
        });
    }
    notifier->setEnabled(on);
}

// from counts the leading bytes the network has already taken: a text of 5000 bytes with from 3000
// adds 2000 to m_queued.
void CustomWinSocket::enqueue(const QByteArray &text, qsizetype from)
{
    if (m_queue.isEmpty()) {
        m_head = 0;
        m_headSent = from;
    }
    // Only a text sent into an empty queue can have gone out in part.
    m_queue.append(text);
    m_queued += text.size() - from;
    watchWrites(true);
    // The owner may react at once: a hub can pause the reads of all its connections from here.
    m_owner->queueChanged(*this);
}

void CustomWinSocket::SendText(const QByteArray &text)
{
    // Text for a connection that is not established, or is suspended or closed, is dropped without
    // an error.
    if (!m_established || m_fd < 0 || text.isEmpty())
        return;
    // While bytes wait, a new text must line up behind them; sending it directly would let it
    // overtake them.
    if (m_queued > 0) {
        // The bound is tested before the text is added, so a queue just below it still accepts a
        // text of whatever size, and the next send fails.
        if (m_queued > kMaxQueuedBytes) {
            fail(ENOBUFS);
            return;
        }
        enqueue(text, 0);
        return;
    }
    const ssize_t n = ::send(m_fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == text.size())
        return;
    if (n < 0 && !wouldBlock(errno)) {
        fail(errno);
        return;
    }
    // Nothing or just a part was taken. The rest waits for the write notifier, starting after the
    // bytes that are already out.
    enqueue(text, n < 0 ? 0 : n);
}

int CustomWinSocket::drain()
{
    const int err = sendQueue(m_fd, m_queue, m_head, m_headSent, m_queued);
    if (err == 0 && m_queued == 0)
        watchWrites(false);
    // Draining can only shrink the queue, so the owner needs to hear of it just for a socket it
    // has marked as backlogged.
    if (m_backlogged)
        m_owner->queueChanged(*this);
    return err;
}

void CustomWinSocket::fail(int errorNumber)
{
    // The owner reports the error and ends the connection first. True means the error is still to
    // be raised to the sender. The handler may have deleted this socket, so no member is used
    // afterwards.
    if (m_owner->socketSendFailed(*this, errorNumber))
        throw SocketError(apiErrorText("send", errorNumber));
}

void CustomWinSocket::suspend()
{
    watchReads(false);
    watchWrites(false);
    // Turns SendText into a no-op while the descriptor stays open, so input that already arrived
    // can still be read.
    m_established = false;
}

bool CustomWinSocket::readWaiting(QByteArray &into, int &errorNumber)
{
    errorNumber = 0;
    int waiting = 0;
    // FIONREAD gives 0 both when nothing has arrived and when the peer has closed. False with
    // errorNumber 0 therefore leaves the question open, and endWaiting answers it.
    if (::ioctl(m_fd, FIONREAD, &waiting) < 0 || waiting <= 0)
        return false;
    into.resize(waiting);
    const ssize_t n = ::recv(m_fd, into.data(), size_t(waiting), MSG_DONTWAIT);
    if (n < 0) {
        into.clear();
        if (!wouldBlock(errno))
            errorNumber = errno;
        return false;
    }
    into.truncate(n);
    return n > 0;
}

bool CustomWinSocket::readAndDeliver(const std::function<void(CustomWinSocket &)> &onRead, int &errorNumber)
{
    QByteArray text;
    if (!readWaiting(text, errorNumber))
        return false;
    // The handler runs in here and may delete the socket; callers return on true without looking
    // at it again.
    deliver(std::move(text), onRead);
    return true;
}

void CustomWinSocket::deliver(QByteArray text, const std::function<void(CustomWinSocket &)> &onRead)
{
    // Lets the clean-up below skip a socket that was deleted while its handler ran.
    QPointer<CustomWinSocket> guard(this);
    m_owner->dispatchWork([&] {
        m_received = std::move(text);
        m_inRead = true;
        // Whatever the handler leaves unread is dropped with the event, even when it throws.
        const auto done = qScopeGuard([&] {
            if (guard) {
                guard->m_inRead = false;
                guard->m_received.clear();
            }
        });
        if (onRead)
            onRead(*this);
    });
}

CustomWinSocket::End CustomWinSocket::endWaiting(int &errorNumber) const
{
    char byte;
    // Peeking leaves a byte that arrived since the last read in place for the next one. A result
    // of 0 is the peer's orderly close.
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return End::Closed;
    if (n < 0 && !wouldBlock(errno)) {
        errorNumber = errno;
        return End::Failed;
    }
    return End::None;
}

QByteArray CustomWinSocket::ReceiveText()
{
    // Within a read event the text is handed over once, and a second call in the same event gives
    // an empty one. Outside an event the descriptor is read directly, and a failure also gives an
    // empty text.
    if (m_inRead)
        return std::exchange(m_received, QByteArray());
    QByteArray text;
    int err = 0;
    if (m_fd >= 0)
        readWaiting(text, err);
    return text;
}

void CustomWinSocket::closeGracefully()
{
    close(true);
}

void CustomWinSocket::closeAtOnce()
{
    close(false);
}

void CustomWinSocket::close(bool graceful)
{
    if (m_fd < 0)
        return;
    suspend();
    // The notifiers must be gone before the descriptor passes to PendingCloses or is closed.
    dropNotifiers(m_reader, m_writer);
    // Without an application object no event loop would send the queue, so even a graceful close
    // is immediate then.
    if (graceful && QCoreApplication::instance())
        PendingCloses::instance().add(m_fd, std::move(m_queue), m_head, m_headSent, m_queued);
    else
        ::close(m_fd);
    m_queue.clear();
    m_queued = 0;
    m_fd = -1;
    // Comes after m_fd is set to -1, since that is what makes the hub clear this socket's backlog
    // mark and count.
    if (m_backlogged)
        m_owner->queueChanged(*this);
}

// ---- ServerSocket ----------------------------------------------------------------------------

ServerSocket::ServerSocket(QObject *parent) : QObject(parent), m_dispatcher(defaultDispatch)
{
    m_pauseLimit.setSingleShot(true);
    // Caps a pause, so one connection that does not drain cannot keep the others unread beyond
    // this time.
    m_pauseLimit.setInterval(kMaxReadPauseMs);
    connect(&m_pauseLimit, &QTimer::timeout, this, [this] { resumeReads(); });
}

ServerSocket::~ServerSocket()
{
    // Done while the members still exist, because closing a backlogged socket calls back into
    // queueChanged.
    stop();
}

void ServerSocket::dispatchWork(const std::function<void()> &work)
{
    m_dispatcher(work);
}

void ServerSocket::setPort(qint32 port)
{
    if (m_active && port != m_port)
        throw SocketError(busyText());
    m_port = port;
}

void ServerSocket::setActive(bool active)
{
    if (active == m_active)
        return;
    if (!active) {
        stop();
        return;
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SocketError(QStringLiteral("新しいソケットを作成できません"));
    // A port whose last connections are still in TIME_WAIT can be listened on again at once; a
    // port another socket listens on still cannot.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    // The low 16 bits count: 73616 (65536 + 8080) listens on 8080.
    sin.sin_port = htons(quint16(quint32(m_port) & 0xFFFF));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        // Saved first, as close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw SocketError(apiErrorText("bind", err));
    }
    // Asks for the port really bound, which differs from the requested one when that is 0 and the
    // system picks.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);

    // From here the listener object owns the descriptor, and deleting it closes it.
    auto *listener = new CustomWinSocket(this, fd, this);
    m_listener = listener;
    // A stop or a further start raises m_generation, so a changed value after OnListen means that
    // this start no longer counts.
    const quint64 generation = ++m_generation;
    QPointer<CustomWinSocket> guard(listener);
    try {
        if (OnListen)
            OnListen(*listener);
    } catch (...) {
        // If the generation moved on, the listener has been dealt with elsewhere and must not be
        // deleted twice.
        if (guard && m_generation == generation) {
            m_listener = nullptr;
            delete listener;
        }
        throw;
    }
    if (!guard || m_generation != generation)
        return;
    if (::listen(fd, kListenBacklog) < 0) {
        const int err = errno;
        m_listener = nullptr;
        delete listener;
        throw SocketError(apiErrorText("listen", err));
    }
    m_localPort = ntohs(bound.sin_port);
    // Set after listen has succeeded, so a failed start leaves the hub inactive.
    m_active = true;
    listener->watchReads(true);
}

void ServerSocket::queueChanged(CustomWinSocket &socket)
{
    if (&socket == m_listener)
        return;
    // Two marks keep the reads from flickering: a queue of 5 MiB sets the mark, at 3 MiB it stays,
    // and at 1 MiB it is cleared. A closed socket clears it at any size.
    if (!socket.m_backlogged && socket.m_fd >= 0 && socket.m_queued > kPauseReadsBytes) {
        socket.m_backlogged = true;
        // m_backlogged counts the marked connections: the first one pauses the reads and the last
        // one cleared resumes them.
        if (++m_backlogged == 1)
            pauseReads();
    } else if (socket.m_backlogged && (socket.m_fd < 0 || socket.m_queued <= kResumeReadsBytes)) {
        socket.m_backlogged = false;
        if (--m_backlogged == 0)
            resumeReads();
    }
}

void ServerSocket::pauseReads()
{
    m_readsPaused = true;
    // All connections stop reading, not just the slow one, because text from any of them may be
    // relayed into the queue that is too long.
    for (CustomWinSocket *c : std::as_const(m_connections))
        c->watchReads(false);
    m_pauseLimit.start();
}

void ServerSocket::resumeReads()
{
    m_pauseLimit.stop();
    // When the time limit has already ended the pause, the last backlog clearing later finds
    // nothing to do.
    if (!m_readsPaused)
        return;
    m_readsPaused = false;
    for (CustomWinSocket *c : std::as_const(m_connections)) {
        // A suspended or ending connection must stay unwatched, or its end would be notified
        // again.
        if (c->m_established && !c->m_ending)
            c->watchReads(true);
    }
}

void ServerSocket::stop()
{
    // Raised before anything is closed, so work still under way (an accept loop, a disconnect, a
    // delayed accept retry) sees that the hub was stopped.
    ++m_generation;
    const bool wasActive = m_active;
    m_active = false;
    m_localPort = 0;
    while (!m_connections.isEmpty()) {
        // Taken off the list before it is closed, so isListed rejects it from then on. No
        // OnClientDisconnect is called for connections ended here.
        CustomWinSocket *c = m_connections.takeLast();
        if (wasActive)
            c->closeGracefully();
        else
            c->closeAtOnce();
        // Deleted later, since stop may be called from a handler running inside this very socket's
        // notification.
        c->deleteLater();
    }
    if (m_listener) {
        m_listener->closeAtOnce();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    m_backlogged = 0;
    m_readsPaused = false;
    m_pauseLimit.stop();
}

bool ServerSocket::isListed(const CustomWinSocket *socket) const
{
    // Compares addresses without dereferencing them; null gives false.
    return socket && m_connections.contains(socket);
}

void ServerSocket::socketReadable(CustomWinSocket &socket)
{
    if (&socket == m_listener) {
        acceptPending();
        return;
    }
    QPointer<CustomWinSocket> guard(&socket);
    int err = 0;
    // After a delivery the end of the connection is not looked for. If the peer has closed too,
    // the level-triggered notifier fires again and finds it then.
    if (socket.readAndDeliver(OnClientRead, err))
        return;
    if (err) {
        // The read itself failed: the connection ends before the error is raised.
        m_dispatcher([&] {
            socket.suspend();
            int code = err;
            if (OnClientError)
                OnClientError(socket, ErrorEvent::Receive, code);
            // Ends the connection before the throw, which would otherwise skip it.
            if (guard)
                disconnectSocket(*guard, false);
            // A handler that sets the code to 0 has dealt with the error, and nothing is raised.
            if (code)
                throw SocketError(apiErrorText("recv", err));
        });
        return;
    }
    switch (socket.endWaiting(err)) {
    case CustomWinSocket::End::Closed:
        m_dispatcher([&] {
            if (guard)
                disconnectSocket(*guard, true);
        });
        break;
    case CustomWinSocket::End::Failed:
        errorNotified(socket, ErrorEvent::Disconnect, err);
        break;
    case CustomWinSocket::End::None:
        break;
    }
}

void ServerSocket::errorNotified(CustomWinSocket &socket, ErrorEvent event, int errorNumber)
{
    // Inert while its error is shown: no further notifications, sends do nothing.
    socket.suspend();
    QPointer<CustomWinSocket> guard(&socket);
    m_dispatcher([&] {
        int code = errorNumber;
        if (OnClientError)
            OnClientError(socket, event, code);
        if (code)
            throw SocketError(asyncErrorText(errorNumber));
    });
    // A dispatch of its own: the first one may end by throwing, which the dispatcher catches, and
    // the connection must end all the same.
    m_dispatcher([&] {
        if (guard)
            disconnectSocket(*guard, false);
    });
}

void ServerSocket::socketWritable(CustomWinSocket &socket)
{
    const int err = socket.drain();
    if (err == 0)
        return;
    // fail may throw, and an exception must not pass through the event loop, so it runs inside the
    // dispatcher.
    m_dispatcher([&] { socket.fail(err); });
}

bool ServerSocket::socketSendFailed(CustomWinSocket &socket, int errorNumber)
{
    // A connection already ending or no longer listed gets no second error event, and false keeps
    // fail from throwing.
    if (socket.m_ending || !isListed(&socket))
        return false;
    socket.suspend();
    QPointer<CustomWinSocket> guard(&socket);
    int code = errorNumber;
    if (OnClientError)
        OnClientError(socket, ErrorEvent::Send, code);
    // The connection is over before fail raises the error, so the sender finds it already ended.
    if (guard)
        disconnectSocket(*guard, false);
    return code != 0;
}

void ServerSocket::disconnectSocket(CustomWinSocket &socket, bool graceful)
{
    if (socket.m_ending || !isListed(&socket))
        return;
    // Set before the handler runs, so a close or failed send inside OnClientDisconnect cannot run
    // the disconnect twice.
    socket.m_ending = true;
    socket.watchReads(false);
    QPointer<CustomWinSocket> guard(&socket);
    const quint64 generation = m_generation;
    auto finish = [this, guard, graceful, generation] {
        // The handler may have stopped the hub, which has then closed this socket already.
        if (!guard || m_generation != generation || !isListed(guard))
            return;
        // What the peer sent before its connection ended and the hub had not read yet (a failed
        // send can end it while a text waits, and a reset peer's text stays readable) is still
        // read: as one more read event, after this one, never inside a relay that is under way.
        QByteArray rest;
        int readError = 0;
        // Must come before the close, after which the waiting input is out of reach.
        guard->readWaiting(rest, readError);
        if (graceful)
            guard->closeGracefully();
        else
            guard->closeAtOnce();
        if (!rest.isEmpty()) {
            // Queued ahead of the removal below, and queued calls run in order, so the socket is
            // still listed when its last text is delivered.
            QMetaObject::invokeMethod(
                this,
                [this, guard, rest] {
                    if (guard && isListed(guard))
                        guard->deliver(rest, OnClientRead);
                },
                Qt::QueuedConnection);
        }
        // The entry leaves the list when the event loop gets to it, never inside this event.
        QMetaObject::invokeMethod(
            this,
            [this, guard] {
                if (guard && isListed(guard)) {
                    m_connections.removeOne(guard.data());
                    guard->deleteLater();
                }
            },
            Qt::QueuedConnection);
    };
    try {
        if (OnClientDisconnect)
            OnClientDisconnect(socket);
    } catch (...) {
        // The connection is closed even when the handler throws; the error then travels on.
        finish();
        throw;
    }
    finish();
}

void ServerSocket::acceptPending()
{
    const quint64 generation = m_generation;
    // Limits a burst so other notifications get their turn. Requests left over keep the listener
    // readable and bring another round.
    for (int i = 0; i < kMaxAcceptsPerNotification; ++i) {
        // OnAccept may have stopped or restarted the hub during the previous round.
        if (!m_listener || m_generation != generation)
            return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(m_listener->m_fd, reinterpret_cast<sockaddr *>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the pending connection stays pending, and a level-triggered
                // notifier would spin. Look again a little later.
                m_listener->watchReads(false);
                QPointer<CustomWinSocket> listener(m_listener);
                // The timer is tied to this object, and the generation check keeps it from waking
                // a listener that has since been stopped.
                QTimer::singleShot(kAcceptPauseMs, this, [this, listener, generation] {
                    if (listener && m_generation == generation)
                        listener->watchReads(true);
                });
            }
            // Nothing waits, or this accept failed: nothing happens.
            return;
        }
        setNoDelay(fd);
        auto *socket = new CustomWinSocket(this, fd, this);
        socket->m_remoteAddress = dottedAddress(peer);
        socket->m_remotePort = ntohs(peer.sin_port);
        socket->m_established = true;
        // Listed and established before OnAccept runs, so the handler can already send to it or
        // disconnect it.
        m_connections.append(socket);
        // A connection accepted during a pause starts unwatched; resumeReads switches it on with
        // the others.
        socket->watchReads(!m_readsPaused);
        QPointer<CustomWinSocket> guard(socket);
        m_dispatcher([&] {
            if (guard && OnAccept)
                OnAccept(*guard);
        });
    }
}

// ---- ClientSocket ----------------------------------------------------------------------------

ClientSocket::ClientSocket(QObject *parent) : QObject(parent), m_dispatcher(defaultDispatch) {}

ClientSocket::~ClientSocket()
{
    if (m_socket) {
        // Queued text of an established connection is still sent, and the delete then finds
        // nothing to close. In other states the delete closes at once. OnDisconnect is not called.
        if (m_state == State::Established)
            m_socket->closeGracefully();
        delete m_socket.data();
    }
}

void ClientSocket::dispatchWork(const std::function<void()> &work)
{
    m_dispatcher(work);
}

void ClientSocket::setPort(qint32 port)
{
    if (Active() && port != m_port)
        throw SocketError(busyText());
    m_port = port;
}

void ClientSocket::setAddress(const QByteArray &address)
{
    if (Active() && address != m_address)
        throw SocketError(busyText());
    m_address = address;
}

void ClientSocket::setActive(bool active)
{
    if (active) {
        // While Connecting, the request goes on to open, which drops the attempt under way and
        // starts afresh.
        if (m_state == State::Established || m_state == State::Ending)
            return;
        open();
        return;
    }
    if (m_state == State::Established)
        endConnection(true);
}

void ClientSocket::abandonAttempt()
{
    if (!m_socket || m_state != State::Connecting)
        return;
    CustomWinSocket *old = m_socket;
    // Cleared first, so a late notification of the old socket fails the comparison with m_socket
    // and is ignored.
    m_socket = nullptr;
    old->closeAtOnce();
    old->deleteLater();
    m_state = State::Idle;
}

void ClientSocket::open()
{
    abandonAttempt();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SocketError(QStringLiteral("新しいソケットを作成できません"));
    setNoDelay(fd);
    auto *socket = new CustomWinSocket(this, fd, this);
    socket->m_remoteAddress = m_address;
    socket->m_remotePort = quint16(quint32(m_port) & 0xFFFF);

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Converted as inet_addr converts it: dotted forms only, never a name lookup. A text it cannot
    // read gives the all-ones address, which the connect then refuses.
    sin.sin_addr.s_addr = ::inet_addr(m_address.constData());
    sin.sin_port = htons(quint16(quint32(m_port) & 0xFFFF));
    const int r = ::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    // EINPROGRESS is the normal answer of a non-blocking connect; its result comes later through
    // the write notifier.
    if (r < 0 && errno != EINPROGRESS) {
        // Saved before the handler runs, as its calls may change errno.
        const int err = errno;
        // m_socket and m_state are not set yet, so the component stays idle on this path. The
        // guard covers a handler that deletes the socket itself.
        QPointer<CustomWinSocket> guard(socket);
        try {
            if (OnDisconnect)
                OnDisconnect(*socket);
        } catch (...) {
            delete guard.data();
            throw;
        }
        delete guard.data();
        throw SocketError(apiErrorText("connect", err), err);
    }
    m_socket = socket;
    m_state = State::Connecting;
    socket->m_connecting = true;
    // Completion (or an immediate success) is reported by the write notifier, from the event
    // loop, never inside this call.
    socket->watchWrites(true);
}

void ClientSocket::socketWritable(CustomWinSocket &socket)
{
    // A notification of a socket that was replaced or given up.
    if (&socket != m_socket)
        return;
    // The first writable notification after connect means the attempt has ended, well or badly;
    // later ones mean room for queued bytes.
    if (socket.m_connecting) {
        socket.m_connecting = false;
        // A connected socket is nearly always writable, so the notifier stays off until text is
        // queued.
        socket.watchWrites(false);
        const int err = pendingError(socket.m_fd);
        if (err)
            attemptFailed(socket, err);
        else
            connected(socket);
        return;
    }
    const int err = socket.drain();
    if (err == 0)
        return;
    m_dispatcher([&] { socket.fail(err); });
}

void ClientSocket::connected(CustomWinSocket &socket)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Replaces the configured text with the address really reached; if the call fails, the
    // configured one stays.
    if (::getpeername(socket.m_fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        socket.m_remoteAddress = dottedAddress(peer);
    socket.m_established = true;
    // State and flag are set before OnConnect, so the handler can send right away.
    m_state = State::Established;
    socket.watchReads(true);
    if (socket.m_queued > 0)
        socket.watchWrites(true);
    QPointer<CustomWinSocket> guard(&socket);
    m_dispatcher([&] {
        if (guard && OnConnect)
            OnConnect(*guard);
    });
}

void ClientSocket::attemptFailed(CustomWinSocket &socket, int errorNumber)
{
    // The component is idle before the failure is reported: the attempt is over.
    m_socket = nullptr;
    m_state = State::Idle;
    socket.closeAtOnce();
    // Deleted later because OnError still receives the socket below. As the component is idle,
    // that handler can start a new attempt.
    socket.deleteLater();
    m_dispatcher([&] {
        int code = errorNumber;
        if (OnError)
            OnError(socket, ErrorEvent::Connect, code);
        if (code)
            throw SocketError(asyncErrorText(errorNumber));
    });
}

void ClientSocket::socketReadable(CustomWinSocket &socket)
{
    if (&socket != m_socket || m_state != State::Established)
        return;
    int err = 0;
    if (socket.readAndDeliver(OnRead, err))
        return;
    if (err) {
        errorNotified(socket, ErrorEvent::Receive, err);
        return;
    }
    switch (socket.endWaiting(err)) {
    case CustomWinSocket::End::Closed:
        // The peer has finished sending, but text still queued for it goes out through the
        // graceful close.
        m_dispatcher([&] { endConnection(true); });
        break;
    case CustomWinSocket::End::Failed:
        errorNotified(socket, ErrorEvent::Disconnect, err);
        break;
    case CustomWinSocket::End::None:
        break;
    }
}

void ClientSocket::errorNotified(CustomWinSocket &socket, ErrorEvent event, int errorNumber)
{
    // The input or error is still there, so an event loop nested in the handler would otherwise be
    // notified over and over.
    socket.watchReads(false);
    socket.watchWrites(false);
    QPointer<CustomWinSocket> guard(&socket);
    m_dispatcher([&] {
        int code = errorNumber;
        if (OnError)
            OnError(socket, event, code);
        if (code)
            throw SocketError(asyncErrorText(errorNumber));
    });
    // Then the connection ends, its disconnect handling run once.
    m_dispatcher([&] {
        // The handler may already have ended this connection or opened another, which must not be
        // closed in its place.
        if (guard && guard == m_socket && m_state == State::Established)
            endConnection(false);
    });
}

bool ClientSocket::socketSendFailed(CustomWinSocket &socket, int errorNumber)
{
    // Errors of an old or ending connection are not reported again, and fail does not throw for
    // them.
    if (&socket != m_socket || m_state != State::Established || socket.m_ending)
        return false;
    socket.watchReads(false);
    socket.watchWrites(false);
    QPointer<CustomWinSocket> guard(&socket);
    int code = errorNumber;
    if (OnError)
        OnError(socket, ErrorEvent::Send, code);
    if (guard && guard == m_socket && m_state == State::Established)
        endConnection(false);
    return code != 0;
}

void ClientSocket::endConnection(bool graceful)
{
    CustomWinSocket *socket = m_socket;
    if (!socket || m_state != State::Established)
        return;
    // Stops re-entry: a second call returns at the state test, and setActive(true) does nothing
    // until the handler is through.
    m_state = State::Ending;
    socket->m_ending = true;
    socket->watchReads(false);
    QPointer<CustomWinSocket> guard(socket);
    auto finish = [this, guard, graceful] {
        if (!guard)
            return;
        // What the hub sent that was still unread when the connection failed (a send failed
        // first, or the hub reset its end after sending) is still read: as one more read event,
        // after this one, never inside the send that failed.
        QByteArray rest;
        // After a failure the waiting input is rescued before the close. On a graceful end it is
        // left to PendingCloses, which discards it.
        if (!graceful) {
            int readError = 0;
            guard->readWaiting(rest, readError);
        }
        if (graceful)
            guard->closeGracefully();
        else
            guard->closeAtOnce();
        // The component turns idle before the rescued text is delivered, so a new attempt may
        // already be under way when OnRead gets it.
        if (guard == m_socket) {
            m_socket = nullptr;
            m_state = State::Idle;
        }
        if (!rest.isEmpty()) {
            QMetaObject::invokeMethod(
                this,
                [this, guard, rest] {
                    if (guard)
                        guard->deliver(rest, OnRead);
                },
                Qt::QueuedConnection);
        }
        // Comes after the delivery was queued, so the socket still exists when that call runs.
        guard->deleteLater();
    };
    try {
        if (OnDisconnect)
            OnDisconnect(*socket);
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void ClientSocket::SendText(const QByteArray &text)
{
    // Ending is allowed so that OnDisconnect can still send a last text, which a graceful close
    // delivers. In other states the text is dropped.
    if (m_socket && (m_state == State::Established || m_state == State::Ending))
        m_socket->SendText(text);
}

} // namespace sockets
