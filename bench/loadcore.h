// What the load generators (loadgen, flood, smallpeers) share: raw POSIX TCP sockets to an IPv4
// address, connecting many peers, one epoll loop with waits to the microsecond, reading and
// sending without blocking, their command lines, clocks and CPU time, and the spreading of paced
// sends over a period. No Qt and nothing of the program: the generators measure a hub from the
// outside, as any peer would.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace loadcore {

// ---- Clocks and CPU time ----

// Monotonic time in microseconds.
int64_t nowUs();
// This process's CPU time (user and system), in seconds.
double processCpuSeconds();
// The calling thread's CPU time, in seconds.
double threadCpuSeconds();

// The generator's threads when none are asked for: half the cores, at least 1 and at most 8, so
// that the relay under test keeps the rest.
int defaultThreads();
// Raises the soft descriptor limit to the hard one (thousands of peers need it).
void raiseDescriptorLimit();

// ---- Command line ----

// One "--name value" option, or with a bool target a bare "--name" that sets it.
struct Option {
    const char *name;
    std::variant<int *, int64_t *, double *, std::string *, bool *> into;
};

// Reads argv[1..] into the options' targets. An unknown argument, a missing value or a value that
// is not a whole number (or a number, for a double) ends the program with status 2 and a line on
// standard error that starts with `program`.
void parseArguments(const char *program, int argc, char **argv, std::initializer_list<Option> options);

// ---- Sockets ----

// Where the hub under load listens: a dotted IPv4 address, loopback unless told, and a port.
struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 0;

    // Its socket address; false when the port is not 1 to 65535 or the host not a dotted IPv4
    // address.
    bool address(sockaddr_in &out) const;
};

// A new TCP socket, close-on-exec, with Nagle off (each text goes out as written);
// -1 with errno when there is none.
int openStream(bool nonBlocking);

enum class ConnectStart { Done, InProgress, Failed };
// Starts a connect on a non-blocking socket.
ConnectStart startConnect(int fd, const sockaddr_in &to);
// Once a connecting socket is writable: 0 when connected, else the connect's error number.
int connectError(int fd);

// Connects `count` blocking sockets one after the other; each connect is tried up to `attempts`
// times, `gapMs` apart (a refused connect, say, while the hub's listen queue is full). Returns
// true with every descriptor in `fds`; false, with errno set, once one peer could not connect
// (`fds` then holds those that did, so fds.size() is the peer that failed; the caller closes them).
bool connectPeers(const sockaddr_in &to, int count, int attempts, int gapMs, std::vector<int> &fds);

// What one read or send without blocking did: `bytes` moved; `ended` when the connection is over
// (the peer closed it, or it failed: `error` is then the error number, 0 for a close). Neither
// means the socket had nothing to give or take at the moment.
struct Transfer {
    size_t bytes = 0;
    bool ended = false;
    int error = 0;
};
Transfer readSome(int fd, char *buf, size_t size);
Transfer sendSome(int fd, const char *data, size_t size);
// Sends all of data on a blocking socket; false when the connection failed first.
bool sendAll(int fd, const char *data, size_t size);

// ---- The event loop ----

// An epoll set, level-triggered. Each descriptor carries a tag (a pointer or an index) that its
// events give back.
class Poller {
public:
    explicit Poller(size_t batch = 256);
    ~Poller();
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;

    // Watches fd for reading, and for writing too when `writes`.
    void add(int fd, epoll_data_t tag, bool writes = false);
    void change(int fd, epoll_data_t tag, bool writes);
    void remove(int fd);
    // The events that came within `timeoutUs` microseconds (0: those there now); valid until the
    // next wait.
    std::span<const epoll_event> wait(int64_t timeoutUs);

    static epoll_data_t tag(void *ptr)
    {
        epoll_data_t d{};
        d.ptr = ptr;
        return d;
    }
    static epoll_data_t tag(uint64_t index)
    {
        epoll_data_t d{};
        d.u64 = index;
        return d;
    }

private:
    int m_fd = -1;
    std::vector<epoll_event> m_events;
};

// ---- Pacing ----

// One of several schedules that each send once a period, spread evenly over it: send k of a
// schedule whose place in the period is `offset` (0 to 1) is due at start + (k + offset) periods.
struct Pacing {
    int64_t startUs = 0;
    double periodUs = 1;
    double offset = 0;

    // When send k is due.
    int64_t dueUs(uint64_t k) const;
    // How many sends are due by `nowUs` (all k with dueUs(k) <= nowUs).
    uint64_t dueBy(int64_t nowUs) const;
};

} // namespace loadcore
