// The hub's listening socket and its connection list; see serversocket.h.
//
// The connection list is the set of attached connections: a connection leaves it and is detached
// in one step, so "listed" and "still served" are the same test.
#include "core/net/serversocket.h"
#include "core/net/descriptorreserve.h"
#include "core/net/socketio.h"

#include <QPointer>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sockets {
namespace {

constexpr int kAcceptPauseMs = 200;
// Connections taken from the system's listen queue at one look, at least: several turns' worth.
constexpr int kMinTakenPerLook = 4 * kMaxAcceptsPerTurn;
// The system doubles it for its own bookkeeping; a read takes at most about twice this.
constexpr int kReceiveBufferBytes = 1024 * 1024;

} // namespace

ServerSocket::ServerSocket(QObject *parent) : ServerSocket(Limits{}, parent) {}

ServerSocket::ServerSocket(const Limits &limits, QObject *parent) : QObject(parent)
{
    storeLimits(limits);
    m_clock.start();
    connect(&m_takeCheck, &QTimer::timeout, this, [this] { measureTakes(); });
}

void ServerSocket::setLimits(const Limits &limits)
{
    storeLimits(limits);
    // For those who join from now on.
    if (m_listener)
        setAcceptedOptions(m_listener->handle());
    for (Connection *c : findChildren<Connection *>(Qt::FindDirectChildrenOnly))
        c->setLimits(SocketOwner::limits());
    updateTakeCheck();
}

void ServerSocket::setAcceptedOptions(int fd)
{
    // Set once on the listener, not on each connection: the system gives a connection it accepts
    // the listener's options, so a storm of joins costs no calls for them.
    io::setNoDelay(fd);
    // A bounded receive buffer: while the reads wait, a sender's bytes pile up there, and the
    // next read takes them all as one text; the system would let it grow to tens of MiB,
    // past the queues' bounds at once.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    io::watchForDeadPeer(fd, limits().deadPeer);
}

ServerSocket::~ServerSocket()
{
    stop();
}

namespace {

SocketFailure apiFailure(const char *api, int errorNumber)
{
    return {ErrorEvent::General, errorNumber, apiErrorText(api, errorNumber)};
}

// A socket bound to port (low 16 bits) on every local IPv4 address, or -1 and the failure.
int boundSocket(qint32 port, SocketFailure &failure)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = {ErrorEvent::General, 0, noSocketText()};
        return -1;
    }
    // A port whose last connections are still in TIME_WAIT can be listened on again at once; a
    // port another socket listens on still cannot.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(portOf(port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        const int err = errno;
        ::close(fd);
        failure = apiFailure("bind", err);
        return -1;
    }
    return fd;
}

} // namespace

std::optional<SocketFailure> ServerSocket::probe(qint32 port)
{
    SocketFailure failure;
    const int fd = boundSocket(port, failure);
    if (fd < 0)
        return failure;
    // Bound is not enough: a port that another socket holds bound, not yet listening, binds again
    // with SO_REUSEADDR, and only the listen finds it taken.
    if (::listen(fd, 1) < 0) {
        const int err = errno;
        ::close(fd);
        return apiFailure("listen", err);
    }
    ::close(fd);
    return std::nullopt;
}

std::optional<SocketFailure> ServerSocket::setPort(qint32 port)
{
    if (m_active && port != m_port)
        return SocketFailure{ErrorEvent::General, 0, busyText()};
    m_port = port;
    return std::nullopt;
}

std::optional<SocketFailure> ServerSocket::setActive(bool active)
{
    if (active == m_active)
        return std::nullopt;
    if (!active) {
        stop();
        return std::nullopt;
    }
    // Made now, while descriptors are free, and kept: a hub that could not watch its connections
    // would accept them and never read.
    int epollError = 0;
    if (!EpollWatch::forThisThread().ensureReady(&epollError))
        return apiFailure("epoll_create1", epollError);
    holdSpareDescriptor();
    growDescriptorTable();

    SocketFailure failure;
    const int fd = boundSocket(m_port, failure);
    if (fd < 0)
        return failure;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    return listen(fd, ntohs(bound.sin_port));
}

// listened on the bound socket, then the listen itself.
std::optional<SocketFailure> ServerSocket::listen(int fd, quint16 boundPort)
{
    auto *listener = new Connection(this, fd, this);
    m_listener = listener;
    const quint64 generation = ++m_generation;
    QPointer<Connection> guard(listener);
    emit listened(listener);
    // An observer stopped the socket, or started it again: that run is the one that counts.
    if (!guard || m_generation != generation)
        return std::nullopt;
    const int backlog = listenBacklog();
    m_takenPerLook = qMax(kMinTakenPerLook, backlog);
    setAcceptedOptions(fd);
    if (::listen(fd, backlog) < 0) {
        const int err = errno;
        m_listener = nullptr;
        delete listener;
        return apiFailure("listen", err);
    }
    m_localPort = boundPort;
    m_active = true;
    listener->watchReads(true);
    return std::nullopt;
}

void ServerSocket::stop()
{
    ++m_generation;
    const bool wasActive = m_active;
    m_active = false;
    m_localPort = 0;
    while (!m_connections.isEmpty()) {
        Connection *c = m_connections.takeLast();
        c->detach();
        if (wasActive)
            c->closeGracefully();
        else
            c->closeAtOnce();
        c->deleteLater();
    }
    if (m_listener) {
        m_listener->detach();
        m_listener->closeAtOnce();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    // Taken from the system's queue but never made connections: reset, as the system resets the
    // connections still in its queue when the listener closes.
    for (const Waiting &w : m_waiting) {
        const linger reset{1, 0};
        ::setsockopt(w.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(w.fd);
    }
    m_waiting.clear();
    m_acceptsScheduled = false;
    m_leaving.clear();
    m_leavesBeforeAccepts = 0;
    m_acceptAfterLeaves = false;
    m_leavesScheduled = false;
    m_listenerPaused = false;
    m_backlogged.clear();
    m_replaying.clear();
    m_pausedSenders.clear();
    m_pauseLevel = 0;
    m_takeCheck.stop();
}

bool ServerSocket::holds(const Connection &socket) const
{
    return &socket != m_listener && socket.attached();
}

void ServerSocket::backlogChanged(Connection &socket, bool backlogged)
{
    if (&socket == m_listener)
        return;
    if (backlogged) {
        const qint64 taken = socket.bytesTaken(), now = m_clock.elapsed();
        Meter m;
        m.samples.push_back({now, taken});
        m.latest = m.samples.back();
        m.since = m.lookStart = m.endCheck = now;
        m.takenAtLook = taken;
        m_backlogged.insert(&socket, std::move(m));
    } else {
        m_backlogged.remove(&socket);
    }
    updateTakeCheck();
    updatePause();
}

void ServerSocket::replayStarted(Connection &socket)
{
    const qint64 taken = socket.bytesTaken(), now = m_clock.elapsed();
    Meter m;
    m.samples.push_back({now, taken});
    m.since = now;
    m_replaying.insert(&socket, std::move(m));
    updateTakeCheck();
}

// A few looks per window, so each connection is judged soon after its own window ends.
void ServerSocket::updateTakeCheck()
{
    if (m_backlogged.isEmpty() && m_replaying.isEmpty()) {
        m_takeCheck.stop();
        return;
    }
    // Backlogged connections are looked at often enough to find an idle one soon after its first
    // look, and one that takes bytes again soon after it does.
    const Limits &l = limits();
    const int interval = m_backlogged.isEmpty() ? qMax(1, l.replayWindowMs / 4)
                                                : qMax(1, qMin(l.takeWindowMs / 4, l.takeFirstLookMs / 2));
    if (!m_takeCheck.isActive() || m_takeCheck.interval() > interval)
        m_takeCheck.start(interval);
}

bool ServerSocket::endsPastBound(Connection &socket)
{
    const auto it = m_backlogged.constFind(&socket);
    if (it == m_backlogged.cend() || it->stalled || socket.boundedBytes() > kQueueCeilingBytes)
        return true;
    // An idle connection past the hard bound is kept, and holds the reads up again until its
    // window decides.
    if (it->idle)
        updatePause();
    return false;
}

bool ServerSocket::holdsReads(const Connection &socket, const Meter &m)
{
    return !m.stalled && (!m.idle || socket.boundedBytes() > kMaxQueuedBytes);
}

int ServerSocket::pauseLevel() const
{
    int level = 0;
    for (auto it = m_backlogged.cbegin(); it != m_backlogged.cend(); ++it) {
        if (holdsReads(*it.key(), it.value()))
            level = qMax(level, it.key()->boundedBytes() > kMaxQueuedBytes ? 2 : 1);
    }
    return level;
}

void ServerSocket::pauseIfHeavy(Connection &socket)
{
    if (m_pauseLevel == 0 || m_pausedSenders.contains(&socket))
        return;
    const qint64 heavy = m_pauseLevel >= 2 ? kBusySenderBytes : kHeavySenderBytes;
    if (socket.recentlyRead(m_clock.elapsed(), kSenderWindowMs) < heavy)
        return;
    m_pausedSenders.insert(&socket);
    socket.setReading(false);
}

void ServerSocket::updatePause()
{
    const int level = pauseLevel();
    if (level == m_pauseLevel)
        return;
    const int was = std::exchange(m_pauseLevel, level);
    if (level == 0) {
        for (Connection *c : std::as_const(m_pausedSenders))
            c->setReading(true);
        m_pausedSenders.clear();
        return;
    }
    // A deeper pause counts more senders as heavy; those paused stay so until it is over.
    if (level > was) {
        for (Connection *c : std::as_const(m_connections))
            pauseIfHeavy(*c);
    }
}

void ServerSocket::measureTakes()
{
    const qint64 now = m_clock.elapsed();
    const qint64 window = limits().takeWindowMs;
    const qint64 firstLook = limits().takeFirstLookMs;
    const qint64 floor = limits().minTakeBytesPerSecond;
    QList<QPointer<Connection>> ended;
    for (auto it = m_backlogged.begin(); it != m_backlogged.end(); ++it) {
        Meter &m = it.value();
        const auto *socket = it.key();
        const qint64 takenNow = socket->bytesTaken();
        // The moments the count moved (a path that takes in bursts moves it in steps), a few dozen
        // a window kept, each with the count it moved to then.
        if (takenNow != m.latest.taken) {
            m.latest = {now, takenNow};
            if (now - m.samples.back().at >= qMax<qint64>(1, window / 32))
                m.samples.push_back(m.latest);
        }
        while (m.samples.size() > 1 && m.samples[1].at <= now - window)
            m.samples.pop_front();
        if (now - m.since < window) {
            // Looks of firstLook each: idle after one in which next to nothing was taken, no longer
            // idle as soon as that much has been taken since, and never again once it has taken
            // bytes at all: a path that takes in bursts takes nothing over many a look.
            const bool tookSome = (takenNow - m.takenAtLook) * 1000 >= floor * firstLook;
            if (tookSome) {
                m.idle = false;
                m.reads = true;
            }
            if (now - m.lookStart >= firstLook) {
                m.idle = !tookSome && !m.reads;
                m.takenAtLook = takenNow;
                m.lookStart = now;
            }
            continue;
        }
        // Judged from here on, by its rate from the last step at or before the window's start to
        // its latest step: exact for a path that takes a burst every so often, however large, as
        // long as the bursts come within a window of each other. One that took nothing since
        // before the window began is stalled.
        const Meter::Sample &first = m.samples.front(), &last = m.latest;
        m.stalled = last.at <= now - window || last.at <= first.at ||
                    (last.taken - first.taken) * 1000 < floor * (last.at - first.at);
        m.idle = false;
        // Without a further text, one past the bound is ended a window after the last such end
        // could have been: the verdict is the same, the event comes at the same pace as before.
        if (now - m.endCheck < window)
            continue;
        m.endCheck = now;
        if (m.stalled && socket->boundedBytes() > kMaxQueuedBytes)
            ended.append(const_cast<Connection *>(socket));
    }
    measureReplays(ended);
    updateTakeCheck();
    updatePause();
    for (const QPointer<Connection> &socket : std::as_const(ended)) {
        if (socket)
            socket->endStalled();
    }
}

void ServerSocket::measureReplays(QList<QPointer<Connection>> &ended)
{
    const qint64 now = m_clock.elapsed();
    const qint64 window = limits().replayWindowMs;
    for (auto it = m_replaying.begin(); it != m_replaying.end();) {
        const auto *socket = it.key();
        Meter &m = it.value();
        if (socket->replayBytesLeft() == 0) {
            it = m_replaying.erase(it);
            continue;
        }
        Meter::Sample &start = m.samples.front();
        const qint64 span = now - start.at;
        if (span >= window) {
            const qint64 taken = socket->bytesTaken() - start.taken;
            if (taken * 1000 < limits().minTakeBytesPerSecond * span)
                ended.append(const_cast<Connection *>(socket));
            start = {now, socket->bytesTaken()};
        }
        ++it;
    }
}

void ServerSocket::socketReadable(Connection &socket)
{
    if (&socket == m_listener)
        acceptPending();
    else
        SocketOwner::socketReadable(socket);
}

void ServerSocket::readEvent(Connection &socket)
{
    // Counted at every read, so each sender's recent share is known when a pause begins.
    const qint64 recent = socket.recentlyRead(m_clock.elapsed(), kSenderWindowMs);
    if (m_pauseLevel > 0 && recent >= kBusySenderBytes)
        pauseIfHeavy(socket);
    emit clientRead(&socket);
}

void ServerSocket::errorEvent(Connection &socket, const SocketFailure &failure)
{
    emit clientErrorOccurred(&socket, failure);
}

void ServerSocket::endConnection(Connection &socket, bool graceful)
{
    if (!socket.live())
        return;
    socket.end(
        graceful, [&] { emit clientDisconnected(&socket); },
        [this](Connection &ended) {
            // The entry leaves the list when the event loop gets to it, never inside this event.
            QPointer<Connection> guard(&ended);
            QMetaObject::invokeMethod(
                this,
                [this, guard] {
                    if (guard && guard->attached()) {
                        m_connections.removeOne(guard.data());
                        m_replaying.remove(guard.data());
                        m_pausedSenders.remove(guard.data());
                        if (m_backlogged.remove(guard.data()))
                            updatePause();
                        updateTakeCheck();
                        guard->detach();
                        guard->deleteLater();
                    }
                },
                Qt::QueuedConnection);
        });
}

void ServerSocket::peerClosed(Connection &socket)
{
    if (&socket == m_listener || !socket.live() || socket.leaving())
        return;
    QPointer<Connection> guard(&socket);
    emit clientLeaving(&socket);
    if (!guard || !guard->live())
        return;
    guard->leave();
    m_leaving.push_back(guard);
    scheduleLeaves();
}

void ServerSocket::postOnce(bool &posted, void (ServerSocket::*step)())
{
    // One call waiting at a time, and none that outlives the run it was posted in.
    if (posted)
        return;
    posted = true;
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, &posted, step, generation] {
            if (m_generation != generation)
                return;
            posted = false;
            (this->*step)();
        },
        Qt::QueuedConnection);
}

void ServerSocket::scheduleLeaves()
{
    postOnce(m_leavesScheduled, &ServerSocket::endLeaving);
}

void ServerSocket::endLeaving()
{
    // One batch: the texts its leavers left are relayed together at its end, as a turn's reads are.
    EpollWatch::runAsBatch([this] { endLeavingStep(); });
}

void ServerSocket::endLeavingStep()
{
    const quint64 generation = m_generation;
    for (int i = 0; i < kMaxLeavesPerTurn && !m_leaving.empty(); ++i) {
        if (m_generation != generation)
            return;
        const QPointer<Connection> socket = m_leaving.front();
        m_leaving.pop_front();
        if (m_leavesBeforeAccepts > 0 && --m_leavesBeforeAccepts == 0) {
            m_acceptAfterLeaves = true;
            scheduleAccepts();
        }
        if (!socket || !socket->live())
            continue;
        // Its last text (a client's leave notice) first, then its end, each as one notification.
        socket->readRest();
        if (socket && socket->live())
            endConnection(*socket, true);
    }
    if (m_generation == generation && !m_leaving.empty())
        scheduleLeaves();
}

void ServerSocket::takeWaiting()
{
    const size_t before = m_waiting.size();
    takeFromQueue();
    // The listener is not readable any more once its queue is empty: the turns that make these
    // connections are asked for here.
    if (m_waiting.size() > before)
        scheduleAccepts();
}

void ServerSocket::takeFromQueue()
{
    if (!m_active || !m_listener || m_listenerPaused)
        return;
    // As many as the system's queue holds at most: whatever waits when the hub looks is taken, so
    // the queue empties however long the turns before were (a relay, the window's paint) while a
    // storm of joiners fills it. Not "until none waits": under a steady stream each accept also
    // does the system's work for the handshakes arriving meanwhile, which could hold the loop up
    // for a tenth of a second, and a text waiting to be relayed with it.
    for (int i = 0; i < m_takenPerLook; ++i) {
        Waiting w;
        socklen_t len = sizeof w.peer;
        w.fd =
            ::accept4(m_listener->handle(), reinterpret_cast<sockaddr *>(&w.peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (w.fd < 0 && (errno == EMFILE || errno == ENFILE) && dropWaiting(m_listener->handle())) {
            // The table is full: the joiner was taken with the spare descriptor and closed, so it
            // is told at once and the listen queue does not fill behind it.
            noteDropped();
            continue;
        }
        if (w.fd >= 0 && !leavesReserve(w.fd)) {
            // Its descriptor was one of those kept for the rest of the program.
            ::close(w.fd);
            noteDropped();
            continue;
        }
        if (w.fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the pending connection stays pending, and a level-triggered
                // notifier would spin. Look again a little later.
                m_listenerPaused = true;
                m_listener->watchReads(false);
                QPointer<Connection> listener(m_listener);
                const quint64 generation = m_generation;
                QTimer::singleShot(kAcceptPauseMs, this, [this, listener, generation] {
                    if (listener && m_generation == generation) {
                        m_listenerPaused = false;
                        listener->watchReads(true);
                    }
                });
            }
            // Nothing waits, or this accept failed: nothing happens.
            return;
        }
        m_waiting.push_back(w);
        m_droppedReported = false;
    }
}

void ServerSocket::noteDropped()
{
    ++m_dropped;
    // Once for each run of them: the hub's user learns why joiners cannot stay.
    if (!m_droppedReported) {
        m_droppedReported = true;
        qWarning("kelmora: out of descriptors; joiners are closed at once until connections end");
    }
}

void ServerSocket::scheduleAccepts()
{
    postOnce(m_acceptsScheduled, &ServerSocket::acceptPending);
}

void ServerSocket::acceptPending()
{
    takeFromQueue();
    const quint64 generation = m_generation;
    // A joiner's past-log block holds every text that came before the join: the joiners taken
    // wait until the peers that had left before them are read (a client's leave notice), their
    // ends a few dozen a turn; those who leave meanwhile hold no more than one round of accepts.
    if (std::exchange(m_acceptAfterLeaves, false)) {
    } else if (m_leavesBeforeAccepts > 0) {
        return;
    } else if (!m_waiting.empty() && !m_leaving.empty()) {
        m_leavesBeforeAccepts = m_leaving.size();
        return;
    }
    for (int i = 0; i < kMaxAcceptsPerTurn && !m_waiting.empty(); ++i) {
        if (!m_listener || m_generation != generation)
            return;
        const Waiting w = m_waiting.front();
        m_waiting.pop_front();
        const int fd = w.fd;
        // Its options came from the listener (setAcceptedOptions).
        auto *socket = new Connection(this, fd, this);
        socket->setPeer(io::dottedAddress(w.peer), ntohs(w.peer.sin_port));
        socket->establish(true);
        if (!socket->watched()) {
            // The system refused to watch it: it would never be read.
            delete socket;
            noteDropped();
            continue;
        }
        m_connections.append(socket);
        emit accepted(socket);
    }
    if (m_listener && m_generation == generation && !m_waiting.empty())
        scheduleAccepts();
}

} // namespace sockets
