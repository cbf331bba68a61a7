// A second, deliberately simple flood generator, to check loadgen against: blocking sockets, a
// thread per connection for reading and one per sender for writing, no parsing. M clients
// connect; after a settling pause S of them each write K copies of one B-byte message, in large
// writes; every client counts the bytes it reads until it has them all (S * K * B, the hub
// sending every text to its sender too) or nothing has come for 5 s.
//
// Usage: flood --port P [--clients M] [--senders S] [--messages K] [--bytes B]
// Prints one line of JSON: elapsed (first write to last byte read), deliveries per second
// (bytes read / B / elapsed), whether every client got every byte, and this program's CPU time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0, clients = 2, senders = 2, bytes = 64;
    long long messages = 1000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long long v = std::atoll(argv[i + 1]);
        if (name == "--port")
            port = int(v);
        else if (name == "--clients")
            clients = int(v);
        else if (name == "--senders")
            senders = int(v);
        else if (name == "--messages")
            messages = v;
        else if (name == "--bytes")
            bytes = int(v);
        else {
            std::fprintf(stderr, "flood: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (port <= 0 || clients < 1 || senders < 1 || senders > clients || bytes < 1 || messages < 1) {
        std::fprintf(stderr, "usage: flood --port P [--clients M] [--senders S] [--messages K] [--bytes B]\n");
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            std::perror("flood: connect");
            return 1;
        }
        fds.push_back(fd);
    }
    // Time for the hub to accept them all before anything is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const int64_t expected = int64_t(senders) * messages * bytes;
    std::atomic<int64_t> lastByteUs{0};
    std::atomic<int64_t> received{0};
    std::atomic<int> complete{0};
    const double cpuBefore = cpuSeconds();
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
                size_t off = 0;
                const size_t len = size_t(now) * size_t(bytes);
                while (off < len) {
                    const ssize_t n = send(fd, block.data() + off, len - off, MSG_NOSIGNAL);
                    if (n <= 0)
                        return;
                    off += size_t(n);
                }
                left -= now;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const double elapsed = double(lastByteUs.load() - start) / 1e6;
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("{\"clients\": %d, \"senders\": %d, \"messages\": %lld, \"bytes\": %d, \"elapsed_s\": %.6f, "
                "\"complete_clients\": %d, \"bytes_received\": %lld, \"deliveries_per_s\": %.1f, "
                "\"flood_cpu_s\": %.3f, \"flood_cores\": %.2f}\n",
                clients, senders, messages, bytes, elapsed, complete.load(), static_cast<long long>(received.load()),
                double(received.load()) / bytes / elapsed, cpu, cpu / elapsed);
    for (int fd : fds)
        close(fd);
    return complete.load() == clients ? 0 : 3;
}
