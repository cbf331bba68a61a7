// A second, deliberately simple flood generator, to check loadgen against: blocking sockets, a
// thread per connection for reading and one per sender for writing, no parsing. M clients
// connect; after a settling pause S of them each write K copies of one B-byte message, in large
// writes; every client counts the bytes it reads until it has them all (S * K * B, the hub
// sending every text to its sender too) or nothing has come for 5 s.
//
// Usage: flood --port P [--clients M] [--senders S] [--messages K] [--bytes B]
// Prints one line of JSON: elapsed (first write to last byte read), deliveries per second
// (bytes read / B / elapsed), whether every client got every byte, and this program's CPU time.
// Its connects, sends, clock and command line are bench/loadcore's, shared with loadgen.
#include "bench/loadcore.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace loadcore;

int main(int argc, char **argv)
{
    Endpoint hub; // loopback
    int clients = 2, senders = 2, bytes = 64;
    int64_t messages = 1000000;
    parseArguments("flood", argc, argv,
                   {{"--port", &hub.port},
                    {"--clients", &clients},
                    {"--senders", &senders},
                    {"--messages", &messages},
                    {"--bytes", &bytes}});
    sockaddr_in addr{};
    if (!hub.address(addr) || clients < 1 || senders < 1 || senders > clients || bytes < 1 || messages < 1) {
        std::fprintf(stderr, "usage: flood --port P [--clients M] [--senders S] [--messages K] [--bytes B]\n");
        return 2;
    }
    raiseDescriptorLimit();
    std::vector<int> fds;
    if (!connectPeers(addr, clients, 1, 0, fds)) {
        std::fprintf(stderr, "flood: connect: %s\n", std::strerror(errno));
        return 1;
    }
    // Time for the hub to accept them all before anything is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const int64_t expected = int64_t(senders) * messages * bytes;
    std::atomic<int64_t> lastByteUs{0};
    std::atomic<int64_t> received{0};
    std::atomic<int> complete{0};
    const double cpuBefore = processCpuSeconds();
    const int64_t start = nowUs();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, fd = fds[size_t(i)]] {
            const timeval patience{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            std::vector<char> buf(256 * 1024);
            int64_t got = 0;
            while (got < expected) {
                const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                got += n;
            }
            lastByteUs.store(std::max(lastByteUs.load(), nowUs()));
            received += got;
            if (got == expected)
                ++complete;
        });
    }
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, fd = fds[size_t(s)]] {
            // One message, many times over, written 64 KiB or more at a time.
            const std::string message = std::string(size_t(bytes - 1), char('a' + s % 26)) + '\n';
            const long long perWrite = std::max<long long>(1, 65536 / bytes);
            std::string block;
            for (long long k = 0; k < perWrite; ++k)
                block += message;
            for (long long left = messages; left > 0;) {
                const long long now = std::min(left, perWrite);
                if (!sendAll(fd, block.data(), size_t(now) * size_t(bytes)))
                    return;
                left -= now;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const double elapsed = double(lastByteUs.load() - start) / 1e6;
    const double cpu = processCpuSeconds() - cpuBefore;
    std::printf("{\"clients\": %d, \"senders\": %d, \"messages\": %lld, \"bytes\": %d, \"elapsed_s\": %.6f, "
                "\"complete_clients\": %d, \"bytes_received\": %lld, \"deliveries_per_s\": %.1f, "
                "\"flood_cpu_s\": %.3f, \"flood_cores\": %.2f}\n",
                clients, senders, static_cast<long long>(messages), bytes, elapsed, complete.load(),
                static_cast<long long>(received.load()), double(received.load()) / bytes / elapsed, cpu, cpu / elapsed);
    for (int fd : fds)
        close(fd);
    return complete.load() == clients ? 0 : 3;
}
