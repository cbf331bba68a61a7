// Many peers, each sending one small text now and then and reading everything the relay sends: the
// peers' side of bench/smalltexts, in C++ so that they, not their generator, are what the relay
// has to keep up with. The peers are spread over --threads threads (default: half the cores, at
// most 8), each with its own epoll descriptor over its share of the sockets.
//
// Phases: every peer connects (retrying refused connects for a while); "connected" is printed on
// stdout; a line on stdin starts the sending ("start" is printed as it begins); for --seconds each
// peer sends one byte every --period seconds, the schedules of all peers spread evenly over the
// period; "done" is printed, then one line of JSON: texts sent, bytes read, peers whose connection
// ended, and this program's own CPU time over the sending phase (peers_cpu_s, peers_cores, and the
// busiest thread's share of its core, peers_busiest_thread), so a reader can see it is not the
// ceiling.
//
// Usage: smallpeers --port P [--host 127.0.0.1] [--peers N] [--period S] [--seconds S] [--threads T]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int peers = 2000;
    double period = 2.0;
    double seconds = 60.0;
    int threads = 0;
};

struct ThreadResult {
    long long sent = 0;
    long long read = 0;
    int ended = 0;
    double cpuS = 0;
};

double threadCpuS()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCpuS()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int connectOne(const Options &o)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(o.port));
    inet_pton(AF_INET, o.host.c_str(), &sin.sin_addr);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// One thread's peers: global indices first, first + step, ... (so the threads' sends interleave).
void runPeers(const std::vector<int> &fds, int first, int step, int total, const Options &o, Clock::time_point t0,
              ThreadResult &result)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    std::vector<bool> open(fds.size(), true);
    const double cpu0 = threadCpuS();
    const Clock::time_point end =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    const auto gap = std::chrono::duration<double>(o.period / total);
    // The next send: of local peer `next`, in round `round`.
    size_t next = 0;
    long long round = 0;
    const auto dueAt = [&] {
        return t0 + std::chrono::duration_cast<Clock::duration>(gap * (double(first + int(next) * step)) +
                                                                std::chrono::duration<double>(o.period * round));
    };
    std::vector<char> buf(1 << 16);
    epoll_event events[256];
    for (;;) {
        auto now = Clock::now();
        if (now >= end)
            break;
        while (!fds.empty() && dueAt() <= now) {
            if (open[next] && send(fds[next], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                ++result.sent;
            if (++next == fds.size()) {
                next = 0;
                ++round;
            }
        }
        const Clock::time_point wake = fds.empty() ? end : std::min(end, dueAt());
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        const int n = epoll_wait(ep, events, 256, int(std::max<long long>(0, wait)));
        for (int i = 0; i < n; ++i) {
            const size_t k = events[i].data.u64;
            const ssize_t got = recv(fds[k], buf.data(), buf.size(), MSG_DONTWAIT);
            if (got > 0) {
                result.read += got;
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[k], nullptr);
                open[k] = false;
                ++result.ended;
            }
        }
    }
    result.cpuS = threadCpuS() - cpu0;
    close(ep);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--host")
            o.host = v;
        else if (a == "--port")
            o.port = std::atoi(v);
        else if (a == "--peers")
            o.peers = std::max(1, std::atoi(v));
        else if (a == "--period")
            o.period = std::max(0.001, std::atof(v));
        else if (a == "--seconds")
            o.seconds = std::atof(v);
        else if (a == "--threads")
            o.threads = std::atoi(v);
        else {
            std::fprintf(stderr, "smallpeers: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.threads <= 0)
        o.threads = int(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));
    o.threads = std::min(o.threads, o.peers);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    std::vector<std::vector<int>> fds(size_t(o.threads));
    for (int i = 0; i < o.peers; ++i) {
        const int fd = connectOne(o);
        if (fd < 0) {
            std::fprintf(stderr, "smallpeers: peer %d could not connect: %s\n", i, std::strerror(errno));
            return 1;
        }
        fds[size_t(i % o.threads)].push_back(fd);
    }
    std::printf("connected\n");
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin))
        return 1;

    std::vector<ThreadResult> results(size_t(o.threads));
    const double cpu0 = processCpuS();
    const auto t0 = Clock::now();
    std::printf("start\n");
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t)
        threads.emplace_back(runPeers, std::cref(fds[size_t(t)]), t, o.threads, o.peers, std::cref(o), t0,
                             std::ref(results[size_t(t)]));
    for (std::thread &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCpuS() - cpu0;
    std::printf("done\n");
    ThreadResult all;
    double busiest = 0;
    for (const ThreadResult &r : results) {
        all.sent += r.sent;
        all.read += r.read;
        all.ended += r.ended;
        busiest = std::max(busiest, r.cpuS);
    }
    std::printf("{\"texts_sent\": %lld, \"bytes_read_by_peers\": %lld, \"peers_ended\": %d, \"seconds\": %.1f, "
                "\"peers_threads\": %d, \"peers_cpu_s\": %.2f, \"peers_cores\": %.3f, "
                "\"peers_busiest_thread\": %.3f}\n",
                all.sent, all.read, all.ended, elapsed, o.threads, cpu, cpu / elapsed, busiest / elapsed);
    std::fflush(stdout);
    for (auto &v : fds)
        for (int fd : v)
            close(fd);
    return 0;
}
