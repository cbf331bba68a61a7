// The smallest relay under the hub's rule, as the machine's limit to compare the hub with: one
// thread, epoll, every read sent on every connection (the sender's own included), a queue per
// connection for what the network does not take at once, nothing ever dropped. No log, no GUI.
//
// Usage: limitrelay [--port P]   (0 or none: the system picks one; the port is printed first)
#include "bench/loadcore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Chunk = std::shared_ptr<const std::string>;

struct Connection {
    // Becomes -1 in drop(), which is how the rest of an event batch recognises a connection that
    // has already ended.
    int fd = -1;
    size_t slot = 0;         // index in the connection list
    std::deque<Chunk> queue; // chunks still to send; each shared by every connection it goes to
    // Bytes of the front chunk already sent. It applies to the front alone, so it goes back to 0
    // when that chunk is popped.
    size_t headSent = 0;
    bool writeWatched = false;
};

// Set by the signal handlers and polled by run(); sig_atomic_t is a type a handler may write
// safely.
volatile std::sig_atomic_t g_stop = 0;

class Relay {
public:
    explicit Relay(int listener) : m_listener(listener)
    {
        m_ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // A null pointer marks the listener's events; accepted connections carry their
        // Connection's address instead.
        ev.data.ptr = nullptr;
        epoll_ctl(m_ep, EPOLL_CTL_ADD, listener, &ev);
    }

    void run()
    {
        std::vector<epoll_event> events(512);
        std::vector<char> buf(256 * 1024);
        while (!g_stop) {
            // The 200 ms timeout bounds how long a stop request can go unnoticed if its signal
            // lands between the test of g_stop and this wait. A wait cut short by a signal returns
            // -1, so the loop below is skipped and g_stop is tested again.
            const int n = epoll_wait(m_ep, events.data(), int(events.size()), 200);
            for (int i = 0; i < n; ++i) {
                auto *c = static_cast<Connection *>(events[i].data.ptr);
                if (!c) {
                    acceptAll();
                    continue;
                }
                // An earlier event of this batch may have dropped this connection, since relaying
                // one client's data can fail on another's socket.
                if (c->fd < 0)
                    continue;
                if (events[i].events & EPOLLOUT) {
                    if (!drain(*c))
                        continue;
                }
                if (c->fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                    readable(c, buf);
            }
            // Connections are freed only here, never while an event batch may still name them.
            m_dead.clear();
        }
    }

private:
    void acceptAll()
    {
        for (;;) {
            // The listener is non-blocking, so the loop takes the waiting connections until
            // accept4 fails, with EAGAIN once none is left.
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->slot = m_connections.size();
            epoll_event ev{};
            ev.events = EPOLLIN;
            // Epoll keeps this raw address. It stays valid when the vector grows or reorders, as
            // only the unique_ptr moves and not the Connection.
            ev.data.ptr = c.get();
            epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
            m_connections.push_back(std::move(c));
        }
    }

    // Epoll is level-triggered here: left on with an empty queue, EPOLLOUT would wake the loop
    // continually for a writable socket.
    void watchWrites(Connection &c, bool on)
    {
        if (c.writeWatched == on)
            return;
        epoll_event ev{};
        ev.events = on ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
        ev.data.ptr = &c;
        epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
        c.writeWatched = on;
    }

    void readable(Connection *c, std::vector<char> &buf)
    {
        const ssize_t n = recv(c->fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            // The bytes are copied once into a chunk that the queues share, so buf is free for the
            // next read. The relay may drop c itself, so c is not touched afterwards.
            relay(std::make_shared<const std::string>(buf.data(), size_t(n)));
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // Reached when the peer has closed its side (0) or on a real error.
        drop(*c);
    }

    void relay(const Chunk &chunk)
    {
        // Sends may end connections (a failed send): walk a snapshot of the list by index.
        for (size_t i = 0; i < m_connections.size(); ++i) {
            Connection &c = *m_connections[i];
            if (c.fd < 0)
                continue;
            // Bytes already waiting must go first; sending directly here would put this chunk
            // ahead of them.
            if (!c.queue.empty()) {
                c.queue.push_back(chunk);
                continue;
            }
            const ssize_t n = send(c.fd, chunk->data(), chunk->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == ssize_t(chunk->size()))
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                drop(c);
                // drop() has moved the last connection into this slot, so the same index is
                // visited again. At index 0 the unsigned value wraps and ++i brings it back to 0.
                --i;
                continue;
            }
            c.queue.push_back(chunk);
            // If 600 of 1000 bytes were taken, headSent is 600 and drain() later sends the
            // remaining 400 from there.
            c.headSent = n < 0 ? 0 : size_t(n);
            watchWrites(c, true);
        }
    }

    // False when the connection was dropped.
    bool drain(Connection &c)
    {
        while (!c.queue.empty()) {
            const Chunk &head = c.queue.front();
            const ssize_t n =
                send(c.fd, head->data() + c.headSent, head->size() - c.headSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return true;
                drop(c);
                return false;
            }
            c.headSent += size_t(n);
            if (c.headSent == head->size()) {
                c.queue.pop_front();
                c.headSent = 0;
            }
        }
        watchWrites(c, false);
        return true;
    }

    // Removes in constant time by moving the last connection into the gap: with five connections,
    // dropping slot 1 puts the one from slot 4 there and renumbers it. The object itself goes to
    // m_dead, so callers' references and pointers in the current batch stay valid until run()
    // clears the list.
    void drop(Connection &c)
    {
        epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        const size_t slot = c.slot;
        std::unique_ptr<Connection> gone = std::move(m_connections[slot]);
        // When the dropped connection is the last one, its entry is already null and is simply
        // popped.
        if (slot + 1 < m_connections.size()) {
            m_connections[slot] = std::move(m_connections.back());
            m_connections[slot]->slot = slot;
        }
        m_connections.pop_back();
        m_dead.push_back(std::move(gone));
    }

    int m_listener;
    int m_ep = -1;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<std::unique_ptr<Connection>> m_dead;
};

} // namespace

int main(int argc, char **argv)
{
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: limitrelay [--port P]\n");
            return 2;
        }
    }
    loadcore::raiseDescriptorLimit();
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(fd, SOMAXCONN) < 0) {
        std::perror("limitrelay: bind/listen");
        return 1;
    }
    // With port 0 the system chose the port at bind, so the actual number is read back before it
    // is printed.
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    std::printf("listening %d\n", ntohs(sin.sin_port));
    // Output to a pipe is buffered, so without the flush a program waiting for the port would not
    // see it.
    std::fflush(stdout);
    Relay(fd).run();
    return 0;
}
