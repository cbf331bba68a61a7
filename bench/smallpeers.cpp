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
// Its sockets, event loop (waits to the microsecond), pacing and command line are
// bench/loadcore's, shared with loadgen and flood.
//
// Usage: smallpeers --port P [--host 127.0.0.1] [--peers N] [--period S] [--seconds S] [--threads T]
#include "bench/loadcore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace loadcore;

struct Options {
    Endpoint hub;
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

// One thread's peers: global indices first, first + step, ... (so the threads' sends interleave).
// Each peer sends on a schedule of its own, its place in the period given by its global index.
void runPeers(const std::vector<int> &fds, int first, int step, int total, const Options &o, int64_t t0,
              ThreadResult &result)
{
    Poller poller;
    for (size_t i = 0; i < fds.size(); ++i)
        poller.add(fds[i], Poller::tag(uint64_t(i)));
    std::vector<bool> open(fds.size(), true);
    const double cpu0 = threadCpuSeconds();
    const int64_t end = t0 + int64_t(o.seconds * 1e6);
    const auto pacing = [&](size_t local) {
        return Pacing{t0, o.period * 1e6, double(first + int(local) * step) / double(total)};
    };
    // The next send: of local peer `next`, in round `round`.
    size_t next = 0;
    uint64_t round = 0;
    const auto dueAt = [&] { return pacing(next).dueUs(round); };
    std::vector<char> buf(1 << 16);
    for (;;) {
        const int64_t now = nowUs();
        if (now >= end)
            break;
        while (!fds.empty() && dueAt() <= now) {
            if (open[next] && sendSome(fds[next], "x", 1).bytes == 1)
                ++result.sent;
            if (++next == fds.size()) {
                next = 0;
                ++round;
            }
        }
        const int64_t wake = fds.empty() ? end : std::min(end, dueAt());
        for (const epoll_event &e : poller.wait(wake - nowUs())) {
            const size_t k = e.data.u64;
            const Transfer r = readSome(fds[k], buf.data(), buf.size());
            result.read += (long long)r.bytes;
            if (r.ended) {
                poller.remove(fds[k]);
                open[k] = false;
                ++result.ended;
            }
        }
    }
    result.cpuS = threadCpuSeconds() - cpu0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    parseArguments("smallpeers", argc, argv,
                   {{"--host", &o.hub.host},
                    {"--port", &o.hub.port},
                    {"--peers", &o.peers},
                    {"--period", &o.period},
                    {"--seconds", &o.seconds},
                    {"--threads", &o.threads}});
    o.peers = std::max(1, o.peers);
    o.period = std::max(0.001, o.period);
    if (o.threads <= 0)
        o.threads = defaultThreads();
    o.threads = std::min(o.threads, o.peers);
    raiseDescriptorLimit();
    sockaddr_in addr{};
    if (!o.hub.address(addr)) {
        std::fprintf(stderr, "smallpeers: --port is needed, and --host must be a dotted IPv4 address\n");
        return 2;
    }

    std::vector<int> connected;
    if (!connectPeers(addr, o.peers, 100, 50, connected)) {
        std::fprintf(stderr, "smallpeers: peer %zu could not connect: %s\n", connected.size(), std::strerror(errno));
        return 1;
    }
    std::vector<std::vector<int>> fds(size_t(o.threads));
    for (size_t i = 0; i < connected.size(); ++i)
        fds[i % size_t(o.threads)].push_back(connected[i]);
    std::printf("connected\n");
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin))
        return 1;

    std::vector<ThreadResult> results(size_t(o.threads));
    const double cpu0 = processCpuSeconds();
    const int64_t t0 = nowUs();
    std::printf("start\n");
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t)
        threads.emplace_back(runPeers, std::cref(fds[size_t(t)]), t, o.threads, o.peers, std::cref(o), t0,
                             std::ref(results[size_t(t)]));
    for (std::thread &t : threads)
        t.join();
    const double elapsed = double(nowUs() - t0) / 1e6;
    const double cpu = processCpuSeconds() - cpu0;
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
