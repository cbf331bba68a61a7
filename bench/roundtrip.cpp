// One line's round trip in a room of idle clients: --clients peers connect and then only read (on
// --threads threads, each with its own epoll descriptor, discarding what comes), then a probe joins
// last, so its echo is the last send of every relay, and sends --probes short marked lines, each
// --gap-ms after the echo of the one before, timing each from its send to the end of its echo.
// Prints one line of JSON: the round trip's p50, p99 and max in ms, the probes never answered
// within --timeout seconds each, and this program's own CPU over the probes (so a reader sees the
// readers are not the ceiling).
//
// Usage: roundtrip --port P [--host 127.0.0.1] [--clients N] [--probes K] [--gap-ms G]
//                  [--threads T] [--timeout S]
#include "bench/loadcore.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace loadcore;

struct Options {
    Endpoint hub;
    int clients = 1000;
    int probes = 200;
    double gapMs = 10;
    int threads = 0;
    double timeout = 10;
};

// Reads and drops everything until stop; counts the connections that ended.
void readIdle(const std::vector<int> &fds, const std::atomic<bool> &stop, std::atomic<int> &ended)
{
    Poller poller;
    for (size_t i = 0; i < fds.size(); ++i)
        poller.add(fds[i], Poller::tag(uint64_t(i)));
    std::vector<char> buf(1 << 16);
    while (!stop.load(std::memory_order_relaxed)) {
        for (const epoll_event &e : poller.wait(100000)) {
            const size_t k = e.data.u64;
            if (readSome(fds[k], buf.data(), buf.size()).ended) {
                poller.remove(fds[k]);
                ++ended;
            }
        }
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
    return v[i];
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    parseArguments("roundtrip", argc, argv,
                   {{"--host", &o.hub.host},
                    {"--port", &o.hub.port},
                    {"--clients", &o.clients},
                    {"--probes", &o.probes},
                    {"--gap-ms", &o.gapMs},
                    {"--threads", &o.threads},
                    {"--timeout", &o.timeout}});
    o.clients = std::max(0, o.clients);
    o.probes = std::max(1, o.probes);
    if (o.threads <= 0)
        o.threads = defaultThreads();
    o.threads = std::max(1, std::min(o.threads, std::max(1, o.clients)));
    raiseDescriptorLimit();
    sockaddr_in addr{};
    if (!o.hub.address(addr)) {
        std::fprintf(stderr, "roundtrip: --port is needed, and --host must be a dotted IPv4 address\n");
        return 2;
    }
    std::vector<int> connected;
    if (!connectPeers(addr, o.clients, 200, 50, connected)) {
        std::fprintf(stderr, "roundtrip: peer %zu could not connect: %s\n", connected.size(), std::strerror(errno));
        return 1;
    }
    std::vector<std::vector<int>> fds(size_t(o.threads));
    for (size_t i = 0; i < connected.size(); ++i)
        fds[i % size_t(o.threads)].push_back(connected[i]);
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < o.threads; ++t)
        readers.emplace_back(readIdle, std::cref(fds[size_t(t)]), std::cref(stop), std::ref(ended));

    std::vector<int> probeFd;
    if (!connectPeers(addr, 1, 200, 50, probeFd)) {
        std::fprintf(stderr, "roundtrip: the probe could not connect: %s\n", std::strerror(errno));
        return 1;
    }
    const int probe = probeFd[0];
    std::vector<char> buf(1 << 16);
    std::string seen;
    // The hub has accepted every peer once a marked line has come back to the probe: the peers
    // connected before it, and a hub accepts in order. A past-log block, when there is one, is read
    // past too.
    const auto awaitEcho = [&](const std::string &mark, int64_t deadline) {
        Poller poller;
        poller.add(probe, Poller::tag(uint64_t(0)));
        while (nowUs() < deadline) {
            for (const epoll_event &e : poller.wait(std::max<int64_t>(0, deadline - nowUs()))) {
                (void)e;
                const Transfer r = readSome(probe, buf.data(), buf.size());
                if (r.ended)
                    return false;
                seen.append(buf.data(), r.bytes);
                const size_t at = seen.find(mark);
                if (at != std::string::npos) {
                    seen.erase(0, at + mark.size());
                    return true;
                }
                // Keep only a tail that could hold the start of the mark.
                if (seen.size() > mark.size())
                    seen.erase(0, seen.size() - mark.size());
            }
        }
        return false;
    };
    const std::string warm = "#rt-warm#";
    sendAll(probe, warm.data(), warm.size());
    if (!awaitEcho(warm, nowUs() + int64_t(o.timeout * 4e6))) {
        std::fprintf(stderr, "roundtrip: the probe's first line never came back\n");
        return 1;
    }
    std::vector<double> trips;
    int unanswered = 0;
    const double cpu0 = processCpuSeconds();
    const int64_t t0 = nowUs();
    for (int k = 0; k < o.probes; ++k) {
        usleep(useconds_t(o.gapMs * 1000));
        const std::string mark = "#rt" + std::to_string(k) + "#";
        const int64_t sent = nowUs();
        if (!sendAll(probe, mark.data(), mark.size()))
            break;
        if (awaitEcho(mark, sent + int64_t(o.timeout * 1e6)))
            trips.push_back(double(nowUs() - sent) / 1000.0);
        else
            ++unanswered;
    }
    const double elapsed = double(nowUs() - t0) / 1e6;
    const double cpu = processCpuSeconds() - cpu0;
    stop = true;
    for (std::thread &t : readers)
        t.join();
    std::printf("{\"clients\": %d, \"probes\": %d, \"gap_ms\": %.1f, \"rtt_ms\": {\"p50\": %.3f, \"p99\": %.3f, "
                "\"max\": %.3f}, \"unanswered\": %d, \"peers_ended\": %d, \"gen_cores\": %.3f}\n",
                o.clients, o.probes, o.gapMs, percentile(trips, 50), percentile(trips, 99), percentile(trips, 100),
                unanswered, ended.load(), elapsed > 0 ? cpu / elapsed : 0.0);
    std::fflush(stdout);
    close(probe);
    for (auto &v : fds)
        for (int fd : v)
            close(fd);
    return 0;
}
