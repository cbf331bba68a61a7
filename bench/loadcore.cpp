/*
 * Wraps Linux sockets, epoll and clocks, and turns a send rate into due times. A caller resolves
 * an Endpoint, opens a stream, then connects either blocking through connectPeers, or through
 * startConnect, a writable event and connectError. From there a loop can alternate Poller::wait
 * with readSome and sendSome, whose Transfer tells progress, a momentary stall and the end of the
 * connection apart. Pacing keeps no running state, so its two methods can be called in any order.
 * Poller closes only its own epoll descriptor; sockets handed out stay the caller's to close.
 */
#include "bench/loadcore.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>
#include <type_traits>

namespace loadcore {

int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int defaultThreads()
{
    // hardware_concurrency may return 0 when the count is unknown, and one core halves to 0 as
    // well; the lower bound makes either 1. 12 cores give 6, 32 give 8.
    return int(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));
}

void raiseDescriptorLimit()
{
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

namespace {

[[noreturn]] void usageError(const char *program, const char *what, const char *arg)
{
    std::fprintf(stderr, "%s: %s %s\n", program, what, arg);
    std::fflush(stderr);
    // Nothing is set up yet that an exit would finish, and _exit runs no exit handlers: a
    // sanitizer's leak check at exit would otherwise also run in a test's forked child.
    _exit(2);
}

// The whole of text as a number of type T; false when any of it is not.
template <typename T> bool readNumber(const char *text, T &out)
{
    char *end = nullptr;
    // strtod and strtoll report overflow through errno but never reset it, so a stale value would
    // reject a good number.
    errno = 0;
    if constexpr (std::is_same_v<T, double>)
        out = std::strtod(text, &end);
    else {
        const long long v = std::strtoll(text, &end, 10);
        // Checked before the cast, which would change the value silently: 3000000000 fits a long
        // long but not an int. For int64_t this test cannot fail, and errno catches the overflow
        // instead.
        if (v < (long long)std::numeric_limits<T>::min() || v > (long long)std::numeric_limits<T>::max())
            return false;
        out = T(v);
    }
    // end == text rejects an empty string, and *end rejects trailing text such as "12x". By then
    // out has been written, even when the result is false.
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

void parseArguments(const char *program, int argc, char **argv, std::initializer_list<Option> options)
{
    for (int i = 1; i < argc; ++i) {
        const Option *match = nullptr;
        for (const Option &o : options) {
            if (std::strcmp(argv[i], o.name) == 0)
                match = &o;
        }
        if (!match)
            usageError(program, "unknown argument", argv[i]);
        // Flags are handled before the check for a following value, so one may stand last on the
        // command line.
        if (bool *const *flag = std::get_if<bool *>(&match->into)) {
            **flag = true;
            continue;
        }
        if (i + 1 >= argc)
            usageError(program, "a value is needed after", argv[i]);
        const char *name = argv[i];
        // Advancing i consumes the value, so even one that begins with "--" is never matched as an
        // option.
        const char *value = argv[++i];
        const bool ok = std::visit(
            [value](auto *target) {
                using T = std::remove_pointer_t<decltype(target)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    *target = value;
                    return true;
                } else if constexpr (std::is_same_v<T, bool>) {
                    return false; // handled above
                } else {
                    return readNumber(value, *target);
                }
            },
            match->into);
        if (!ok)
            usageError(program, "a number is needed after", name);
    }
}

bool Endpoint::address(sockaddr_in &out) const
{
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(uint16_t(port));
    // Tests the int itself, since the cast to 16 bits above would turn 65537 into port 1.
    return port > 0 && port <= 65535 && inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

int openStream(bool nonBlocking)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd >= 0) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

ConnectStart startConnect(int fd, const sockaddr_in &to)
{
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        return ConnectStart::Done;
    return errno == EINPROGRESS ? ConnectStart::InProgress : ConnectStart::Failed;
}

int connectError(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call no longer reports the same failure.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

bool connectPeers(const sockaddr_in &to, int count, int attempts, int gapMs, std::vector<int> &fds)
{
    fds.reserve(fds.size() + size_t(std::max(0, count)));
    for (int i = 0; i < count; ++i) {
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < attempts; ++attempt) {
            // Only retries wait: 3 attempts sleep at most twice.
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            fd = openStream(false);
            if (fd < 0)
                return false;
            if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
                // close may overwrite errno, which the caller needs to learn why the last attempt
                // failed.
                const int err = errno;
                close(fd);
                fd = -1;
                errno = err;
            }
        }
        if (fd < 0)
            return false;
        fds.push_back(fd);
    }
    return true;
}

namespace {

bool momentary(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

} // namespace

Transfer readSome(int fd, char *buf, size_t size)
{
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket. size must be above 0,
    // because a result of 0 is taken as the peer's close.
    const ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n > 0)
        return {size_t(n), false, 0};
    if (n < 0 && momentary(errno))
        return {};
    return {0, true, n == 0 ? 0 : errno};
}

Transfer sendSome(int fd, const char *data, size_t size)
{
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // end the process. Fewer bytes than asked may go out, and the caller keeps the rest.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return {size_t(n), false, 0};
    if (momentary(errno))
        return {};
    return {0, true, errno};
}

bool sendAll(int fd, const char *data, size_t size)
{
    size_t off = 0;
    while (off < size) {
        // Waits for room, so the socket must be blocking: on a non-blocking one a full buffer
        // gives EAGAIN, which ends in false.
        const ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

// epoll rejects a wait with no room for events, hence at least one slot.
Poller::Poller(size_t batch) : m_fd(epoll_create1(EPOLL_CLOEXEC)), m_events(std::max<size_t>(1, batch)) {}

Poller::~Poller()
{
    if (m_fd >= 0)
        close(m_fd);
}

namespace {

epoll_event eventFor(epoll_data_t tag, bool writes)
{
    epoll_event ev{};
    ev.events = writes ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
    ev.data = tag;
    return ev;
}

} // namespace

void Poller::add(int fd, epoll_data_t tag, bool writes)
{
    epoll_event ev = eventFor(tag, writes);
    epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev);
}

// EPOLL_CTL_MOD replaces the tag along with the event mask, so the tag must be passed again.
void Poller::change(int fd, epoll_data_t tag, bool writes)
{
    epoll_event ev = eventFor(tag, writes);
    epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &ev);
}

void Poller::remove(int fd)
{
    epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, nullptr);
}

std::span<const epoll_event> Poller::wait(int64_t timeoutUs)
{
    // A due time already past gives a negative timeout, which becomes a poll that returns at once.
    // 1500000 us splits into 1 s and 500000000 ns.
    timeoutUs = std::max<int64_t>(0, timeoutUs);
    const timespec wait{time_t(timeoutUs / 1000000), long(timeoutUs % 1000000) * 1000};
    const int n = epoll_pwait2(m_fd, m_events.data(), int(m_events.size()), &wait, nullptr);
    // A failed or interrupted wait gives -1 and so an empty span, just like a timeout.
    return {m_events.data(), size_t(std::max(0, n))};
}

int64_t Pacing::dueUs(uint64_t k) const
{
    // Rounded up, so that at dueUs(k) send k is due by dueBy too.
    return startUs + int64_t(std::ceil((double(k) + offset) * periodUs));
}

uint64_t Pacing::dueBy(int64_t now) const
{
    // t is the time since send 0 was due, in periods, so sends 0 to floor(t) are due. With startUs
    // 0, periodUs 3 and offset 0.5, now = 5 gives t = 1.17 and a count of 2, matching due times 2,
    // 5 and 8. periodUs must be positive, or dueUs would not grow with k and the loop below might
    // not end.
    const double t = double(now - startUs) / periodUs - offset;
    uint64_t due = t < 0 ? 0 : uint64_t(t) + 1;
    // The division may round either way: settle on the count dueUs agrees with, so that a loop
    // that waits until dueUs(k) finds send k due.
    while (dueUs(due) <= now)
        ++due;
    // The test against 0 keeps due - 1 from wrapping round.
    while (due > 0 && dueUs(due - 1) > now)
        --due;
    return due;
}

} // namespace loadcore
