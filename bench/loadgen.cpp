// Load generator for a relay hub: M clients connect, S of them send K messages of B bytes each, and
// every client checks what it receives. Prints one line of JSON.
//
// Phases:
//  1. connect: at most --in-flight connects under way at once (default 4: a relay under test may
//     listen with a small backlog);
//     refused connects, and those not answered within 200 ms, are tried again until
//     --connect-timeout;
//  2. probe, from the moment client 0's connect returned, beside the connects: client 0 sends a
//     numbered probe, and the next one only once the hub has answered it (client 0 got its echo)
//     and relayed it (no client has newly got it for a while), and at least 100 ms after it, so
//     that the probes never pile up behind their own relays. A connect that returned is not yet an
//     accepted connection: a client that got some probe is known to be served, and the phase ends
//     when every client is. The output gives the time until then (served_s, and probe_s past the
//     connects' end) and how long the hub took to answer each probe (probe_echo_ms);
//  3. data: the senders send their messages, as fast as the socket takes them (with --window,
//     at most that many bytes in flight ahead of what the sender's own connection has received
//     back, for a hub whose queue bound this program's own reading speed could otherwise pass;
//     no cap by default) or at --rate messages per second each, the senders' schedules spread
//     evenly over the period; every client reads until it has every byte it should get, or until
//     nothing has arrived for --drain-timeout.
//
// A message is printable ASCII: "<bSSSSS> QQQQQQQQQQ TTTTTTTTTTTTTTTT " (sender, sequence number,
// send time in microseconds, hex), then filler letters that depend on sender and sequence, to B
// bytes. Receivers cut the stream into B-byte pieces. The protocol has no framing: when several
// senders flood at once, a hub's read may end inside a message and its next relay carry another
// sender's bytes, so some pieces are torn. They are counted apart; loss is a client that received
// fewer bytes than it should. Messages are made and checked by copying and comparing whole runs
// (memcpy, memcmp), on --threads threads (default: half the cores, at most 8), so that the relay,
// not this program, is the ceiling; the output gives this program's own CPU time over the data
// phase (loadgen_cpu_s) and the cores it kept busy (loadgen_cores).
//
// Usage: loadgen --port P [--host 127.0.0.1] [--clients M] [--senders S] [--messages K] [--bytes B]
//                [--rate R] [--no-echo] [--threads T] [--window BYTES] [--connect-timeout SEC]
//                [--drain-timeout SEC] [--hold SEC] [--in-flight N] [--marks]
// --no-echo: the hub does not send a text back to its sender. --hold: with no senders, keep the
// clients connected and idle that long after the probe (prints "ready" on stderr first).
// --marks: print "data" on stderr as the data phase starts and "done" as it ends, so that a caller
// can read the hub's CPU time over exactly that phase.
//
// Its sockets, event loop, pacing, clocks and command line are bench/loadcore's, shared with
// flood and smallpeers; the connect machine, the probes and the message format are its own.
#include "bench/loadcore.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace loadcore;

constexpr int kHeader = 37;              // "<b00000> 0000000000 0000000000000000 "
constexpr int kProbeBytes = 16;          // "#probe000000000."
constexpr int64_t kProbeGapUs = 100000;  // from one probe to the next, at least
constexpr int64_t kProbeQuietUs = 50000; // no client newly reached for this long: relayed to all
constexpr int64_t kConnectPatienceUs = 200000;
constexpr int kBatch = 1024; // messages formatted at once by one flooding sender

struct Options {
    Endpoint hub;
    int clients = 2;
    int senders = 2;
    int messages = 1000;
    int bytes = 64;
    double rate = 0; // messages per second per sender; 0: flood
    bool echo = true;
    int threads = 0;
    int64_t window = 0; // 0: no cap, as much in flight as the socket takes
    double connectTimeout = 60;
    double drainTimeout = 5;
    double hold = 0;
    int inFlight = 4; // connects under way at once
    bool marks = false;
};

// The filler: letters that depend on sender, sequence and place. Byte i of message (sender, seq)
// is kAlphabet[(sender * 7 + seq * 3 + i) % 26], so a message's filler is one run of the repeated
// alphabet, starting at a place its sender and sequence give: copied and compared whole.
int g_fillerMax = 0; // filler bytes of a message
std::string g_alphabet;

void makeAlphabet(int bytes)
{
    g_fillerMax = bytes - kHeader;
    g_alphabet.resize(size_t(g_fillerMax) + 26);
    for (size_t i = 0; i < g_alphabet.size(); ++i)
        g_alphabet[i] = char('a' + i % 26);
}

const char *fillerRun(uint32_t sender, uint32_t seq)
{
    return g_alphabet.data() + (uint64_t(sender) * 7 + uint64_t(seq) * 3 + kHeader) % 26;
}

void putDigits(char *out, int n, uint64_t value, int base)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = n - 1; i >= 0; --i) {
        out[i] = digits[value % uint64_t(base)];
        value /= uint64_t(base);
    }
}

// A batch of messages from one sender, all stamped alike: the first is formatted, the others are
// copies of it with their sequence number and filler put in.
void formatMessages(char *out, int size, uint32_t sender, uint32_t firstSeq, uint32_t count, int64_t stamp)
{
    char head[kHeader + 1];
    std::snprintf(head, sizeof head, "<b%05u> %010u %016llx ", sender, firstSeq,
                  static_cast<unsigned long long>(stamp));
    for (uint32_t k = 0; k < count; ++k) {
        char *m = out + size_t(k) * size_t(size);
        std::memcpy(m, head, kHeader);
        putDigits(m + 9, 10, firstSeq + k, 10);
        std::memcpy(m + kHeader, fillerRun(sender, firstSeq + k), size_t(size - kHeader));
    }
}

bool parseNumber(const char *p, int n, int base, uint64_t &value)
{
    value = 0;
    for (int i = 0; i < n; ++i) {
        const char c = p[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        value = value * uint64_t(base) + uint64_t(d);
    }
    return true;
}

// A piece is whole when its header reads and every filler byte is the one its sender wrote.
bool parseMessage(const char *p, int size, uint32_t &sender, uint32_t &seq, int64_t &stamp)
{
    uint64_t s, q, t;
    if (p[0] != '<' || p[1] != 'b' || p[7] != '>' || p[8] != ' ' || p[19] != ' ' || p[36] != ' ')
        return false;
    if (!parseNumber(p + 2, 5, 10, s) || !parseNumber(p + 9, 10, 10, q) || !parseNumber(p + 20, 16, 16, t))
        return false;
    sender = uint32_t(s);
    seq = uint32_t(q);
    stamp = int64_t(t);
    return std::memcmp(p + kHeader, fillerRun(sender, seq), size_t(size - kHeader)) == 0;
}

// Latencies in microseconds: exact below 1024, then 512 steps per power of two.
class Histogram {
public:
    Histogram() : m_counts(1024 + 40 * 512, 0) {}
    void add(int64_t us)
    {
        if (us < 0)
            us = 0;
        m_counts[index(uint64_t(us))]++;
        m_total++;
        m_max = std::max(m_max, us);
    }
    void merge(const Histogram &o)
    {
        for (size_t i = 0; i < m_counts.size(); ++i)
            m_counts[i] += o.m_counts[i];
        m_total += o.m_total;
        m_max = std::max(m_max, o.m_max);
    }
    double percentile(double p) const
    {
        if (m_total == 0)
            return 0;
        const uint64_t rank = uint64_t(std::ceil(p / 100.0 * double(m_total)));
        uint64_t seen = 0;
        for (size_t i = 0; i < m_counts.size(); ++i) {
            seen += m_counts[i];
            if (seen >= rank && m_counts[i])
                return double(value(i));
        }
        return double(m_max);
    }
    int64_t max() const { return m_max; }
    uint64_t total() const { return m_total; }

private:
    static size_t index(uint64_t v)
    {
        if (v < 1024)
            return size_t(v);
        const int shift = 63 - __builtin_clzll(v) - 9;
        return size_t(1024 + (shift - 1) * 512 + int((v >> shift) - 512));
    }
    static uint64_t value(size_t i)
    {
        if (i < 1024)
            return i;
        const size_t shift = (i - 1024) / 512 + 1;
        return (uint64_t((i - 1024) % 512) + 512) << shift;
    }
    std::vector<uint64_t> m_counts;
    uint64_t m_total = 0;
    int64_t m_max = 0;
};

enum Phase { Connecting, Probing, Data, Done };

struct Client {
    int index = 0;
    int fd = -1;
    std::atomic<bool> connected{false}; // the connect completed (not necessarily accepted yet)
    bool inProgress = false;
    int64_t retryAt = 0;
    int64_t startedAt = 0;
    bool sender = false;
    bool dataMode = false;
    // The hub may first tell a joiner who is here: one line from "◆" to CR LF, before anything else.
    bool pastMembersLine = false;
    std::string membersLine;
    std::atomic<int64_t> lastProbe{-1};
    std::atomic<int64_t> lastProbeAtUs{0};  // when it came
    std::atomic<int64_t> firstProbeAtUs{0}; // when the first one came: served from then on
    std::string piece;                      // a message or probe being assembled
    // Data phase.
    int64_t expected = 0;
    std::atomic<int64_t> received{0};
    std::vector<int64_t> lastSeq; // per sender: highest sequence number seen whole
    uint32_t nextSeq = 0;         // as a sender
    std::atomic<int64_t> sentBytes{0};
    std::string out; // bytes formatted but not yet taken by the socket
    size_t outFrom = 0;
    bool writeWatched = false;
    bool closed = false;
    bool dataDone = false;
};

struct Shared {
    Options opt;
    std::vector<std::unique_ptr<Client>> clients;
    std::atomic<int> phase{Connecting};
    std::atomic<int> connectedCount{0};
    std::atomic<int> connectSlots{4};
    std::atomic<int64_t> totalSent{0};
    std::atomic<int> sendersDone{0};
    std::atomic<int> receiversDone{0};
    std::atomic<int64_t> lastReceiveUs{0};
    std::atomic<int64_t> probeArrivalUs{0}; // the last time some client got a probe
    std::atomic<int> errors{0};
    std::atomic<bool> failed{false};
    int64_t dataStartUs = 0;
    sockaddr_in addr{};
};

struct Counters {
    uint64_t whole = 0, torn = 0, outOfOrder = 0;
    Histogram latency;
};

class Worker {
public:
    Worker(Shared &shared, std::vector<Client *> clients) : m_s(shared), m_clients(std::move(clients)) {}
    ~Worker()
    {
        for (Client *c : m_clients) {
            if (c->fd >= 0)
                close(c->fd);
        }
    }

    void run()
    {
        std::vector<char> buf(256 * 1024);
        while (m_s.phase.load() != Done && !m_s.failed.load()) {
            const int phase = m_s.phase.load();
            if (phase == Connecting)
                startConnects();
            bool more = false;
            if (phase == Data)
                more = sendAll();
            // Paced senders wake when their next message is due, to the microsecond.
            int64_t waitUs = more ? 0 : 5000;
            if (phase == Data && m_s.opt.rate > 0 && m_nextDueUs != INT64_MAX)
                waitUs = std::clamp<int64_t>(m_nextDueUs - nowUs(), 0, waitUs);
            for (const epoll_event &e : m_poller.wait(waitUs)) {
                Client *c = static_cast<Client *>(e.data.ptr);
                if (e.events & EPOLLOUT)
                    writable(*c);
                // A refused connect has been closed by writable, to be tried again.
                if (c->fd >= 0 && !c->closed && (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                    readable(*c, buf);
            }
        }
    }

    Counters counters;

private:
    void watch(Client &c, bool writes, bool add)
    {
        if (add)
            m_poller.add(c.fd, Poller::tag(&c), writes);
        else
            m_poller.change(c.fd, Poller::tag(&c), writes);
        c.writeWatched = writes;
    }

    void startConnects()
    {
        const int64_t now = nowUs();
        for (Client *c : m_clients) {
            if (c->inProgress && now - c->startedAt > kConnectPatienceUs) {
                // Its SYN was most likely dropped (the hub's accept queue was full); the system
                // would send it again only after a second. A new connect tries at once.
                retry(*c);
                c->retryAt = 0;
            }
            if (c->connected || c->inProgress || c->retryAt > now)
                continue;
            if (m_s.connectSlots.fetch_sub(1) <= 0) {
                m_s.connectSlots.fetch_add(1);
                return;
            }
            c->fd = openStream(true);
            if (c->fd < 0) {
                std::fprintf(stderr, "loadgen: socket: %s\n", std::strerror(errno));
                m_s.failed = true;
                return;
            }
            if (startConnect(c->fd, m_s.addr) != ConnectStart::Failed) {
                c->inProgress = true;
                c->startedAt = now;
                watch(*c, true, true);
            } else {
                retry(*c);
            }
        }
    }

    void retry(Client &c)
    {
        m_poller.remove(c.fd);
        close(c.fd);
        c.fd = -1;
        c.inProgress = false;
        c.retryAt = nowUs() + 20000;
        m_s.connectSlots.fetch_add(1);
    }

    void writable(Client &c)
    {
        if (c.inProgress) {
            if (connectError(c.fd) != 0) {
                retry(c);
                return;
            }
            c.inProgress = false;
            c.connected = true;
            m_s.connectSlots.fetch_add(1);
            m_s.connectedCount.fetch_add(1);
            watch(c, false, false);
            return;
        }
        flush(c);
    }

    // Sends what is formatted; false when the socket is full.
    bool flush(Client &c)
    {
        while (c.outFrom < c.out.size()) {
            const Transfer t = sendSome(c.fd, c.out.data() + c.outFrom, c.out.size() - c.outFrom);
            if (t.ended) {
                std::fprintf(stderr, "loadgen: send: %s\n", std::strerror(t.error));
                m_s.errors++;
                c.outFrom = c.out.size();
                break;
            }
            if (t.bytes == 0) {
                if (!c.writeWatched)
                    watch(c, true, false);
                return false;
            }
            c.outFrom += t.bytes;
        }
        c.out.clear();
        c.outFrom = 0;
        if (c.writeWatched)
            watch(c, false, false);
        return true;
    }

    // True when a sender could go on at once (it stopped at its batch size only).
    bool sendAll()
    {
        const Options &o = m_s.opt;
        bool more = false;
        m_nextDueUs = INT64_MAX;
        for (Client *c : m_clients) {
            if (!c->sender || c->nextSeq >= uint32_t(o.messages) || c->closed)
                continue;
            if (c->outFrom < c->out.size() && !flush(*c))
                continue;
            const int64_t now = nowUs();
            uint32_t due = uint32_t(o.messages);
            if (o.rate > 0) {
                // Message i of sender s is due at (i + s / S) / rate: the senders' schedules are
                // spread over the period rather than all due at the same instant.
                const Pacing pacing{m_s.dataStartUs, 1e6 / o.rate, double(c->index) / double(o.senders)};
                due = uint32_t(std::min<uint64_t>(due, pacing.dueBy(now)));
                if (due < uint32_t(o.messages))
                    m_nextDueUs = std::min(m_nextDueUs, pacing.dueUs(due));
            } else {
                // Flood, with a bounded window ahead of what this connection has received back.
                const int64_t back = c->received.load(std::memory_order_relaxed);
                const int64_t sent = m_s.totalSent.load(std::memory_order_relaxed) - (o.echo ? 0 : c->sentBytes.load());
                const int64_t room = o.window > 0 ? (o.window - (sent - back)) / o.bytes : kBatch;
                if (room <= 0)
                    continue;
                due = std::min<uint32_t>(due, c->nextSeq + uint32_t(std::min<int64_t>(room, kBatch)));
            }
            if (due <= c->nextSeq)
                continue;
            const uint32_t count = due - c->nextSeq;
            const size_t at = c->out.size();
            c->out.resize(at + size_t(count) * size_t(o.bytes));
            formatMessages(c->out.data() + at, o.bytes, uint32_t(c->index), c->nextSeq, count, now);
            c->nextSeq = due;
            const int64_t added = int64_t(count) * o.bytes;
            c->sentBytes += added;
            m_s.totalSent += added;
            if (flush(*c) && o.rate <= 0 && count == uint32_t(kBatch))
                more = true;
            if (c->nextSeq >= uint32_t(o.messages))
                m_s.sendersDone++;
        }
        return more;
    }

    void readable(Client &c, std::vector<char> &buf)
    {
        if (c.inProgress) {
            writable(c);
            return;
        }
        for (;;) {
            const Transfer t = readSome(c.fd, buf.data(), buf.size());
            if (t.bytes > 0) {
                consume(c, buf.data(), t.bytes);
                if (t.bytes < buf.size())
                    return;
                continue;
            }
            if (!t.ended)
                return;
            // The hub closed this connection, or it failed: nothing more will come.
            m_poller.remove(c.fd);
            if (!c.closed && m_s.phase.load() != Done)
                std::fprintf(stderr, "loadgen: client %d: connection ended by the hub (%s)\n", c.index,
                             t.error == 0 ? "closed" : std::strerror(t.error));
            c.closed = true;
            if (c.sender && c.nextSeq < uint32_t(m_s.opt.messages)) {
                c.nextSeq = uint32_t(m_s.opt.messages);
                m_s.sendersDone++;
            }
            markDone(c);
            return;
        }
    }

    void markDone(Client &c)
    {
        if (!c.dataDone) {
            c.dataDone = true;
            m_s.receiversDone++;
        }
    }

    void consume(Client &c, const char *p, size_t n)
    {
        const int64_t now = nowUs();
        const int size = m_s.opt.bytes;
        while (n > 0 && !c.pastMembersLine) {
            if (c.membersLine.empty() && static_cast<unsigned char>(p[0]) != 0x81) {
                c.pastMembersLine = true;
                break;
            }
            c.membersLine.push_back(*p++);
            --n;
            const size_t got = c.membersLine.size();
            if ((got >= 2 && c.membersLine[got - 2] == '\r' && c.membersLine[got - 1] == '\n') || got > 4096) {
                c.pastMembersLine = true;
                c.membersLine.clear();
            }
        }
        while (n > 0) {
            if (!c.dataMode) {
                if (c.piece.empty() && p[0] != '#') {
                    c.dataMode = true;
                    continue;
                }
                const size_t take = std::min(n, size_t(kProbeBytes) - c.piece.size());
                c.piece.append(p, take);
                p += take;
                n -= take;
                if (c.piece.size() == size_t(kProbeBytes)) {
                    uint64_t k = 0;
                    if (parseNumber(c.piece.data() + 6, 9, 10, k)) {
                        if (c.firstProbeAtUs.load() == 0)
                            c.firstProbeAtUs = now;
                        c.lastProbeAtUs = now;
                        c.lastProbe = int64_t(k);
                        m_s.probeArrivalUs = now;
                    }
                    c.piece.clear();
                }
                continue;
            }
            c.received.fetch_add(int64_t(n), std::memory_order_relaxed);
            m_s.lastReceiveUs.store(now, std::memory_order_relaxed);
            while (n > 0) {
                const size_t take = std::min(n, size_t(size) - c.piece.size());
                if (c.piece.empty() && take == size_t(size)) {
                    check(c, p, now);
                } else {
                    c.piece.append(p, take);
                    if (c.piece.size() == size_t(size)) {
                        check(c, c.piece.data(), now);
                        c.piece.clear();
                    }
                }
                p += take;
                n -= take;
            }
            if (c.received.load(std::memory_order_relaxed) >= c.expected)
                markDone(c);
        }
    }

    void check(Client &c, const char *p, int64_t now)
    {
        uint32_t sender, seq;
        int64_t stamp;
        if (!parseMessage(p, m_s.opt.bytes, sender, seq, stamp) || sender >= c.lastSeq.size()) {
            counters.torn++;
            return;
        }
        counters.whole++;
        if (int64_t(seq) <= c.lastSeq[sender])
            counters.outOfOrder++;
        else
            c.lastSeq[sender] = seq;
        counters.latency.add(now - stamp);
    }

    Shared &m_s;
    std::vector<Client *> m_clients;
    Poller m_poller;
    int64_t m_nextDueUs = INT64_MAX;
};

Options parse(int argc, char **argv)
{
    Options o;
    bool noEcho = false;
    parseArguments("loadgen", argc, argv,
                   {{"--host", &o.hub.host},
                    {"--port", &o.hub.port},
                    {"--clients", &o.clients},
                    {"--senders", &o.senders},
                    {"--messages", &o.messages},
                    {"--bytes", &o.bytes},
                    {"--rate", &o.rate},
                    {"--threads", &o.threads},
                    {"--window", &o.window},
                    {"--connect-timeout", &o.connectTimeout},
                    {"--drain-timeout", &o.drainTimeout},
                    {"--hold", &o.hold},
                    {"--in-flight", &o.inFlight},
                    {"--marks", &o.marks},
                    {"--no-echo", &noEcho}});
    o.echo = !noEcho;
    o.inFlight = std::max(1, o.inFlight);
    if (o.hub.port <= 0 || o.clients < 1 || o.senders < 0 || o.senders > o.clients || o.messages < 0 ||
        o.bytes < kHeader + 1 || (!o.echo && o.clients < 2)) {
        std::fprintf(stderr, "loadgen: bad arguments (--port is needed; --bytes at least %d)\n", kHeader + 1);
        std::exit(2);
    }
    if (o.threads <= 0)
        o.threads = defaultThreads();
    o.threads = std::min(o.threads, o.clients);
    if (o.window > 0)
        o.window = std::max<int64_t>(o.window, o.bytes);
    return o;
}

void sendProbe(Client &c, int64_t k)
{
    char probe[32];
    std::snprintf(probe, sizeof probe, "#probe%09lld.", static_cast<long long>(k % 1000000000));
    if (sendSome(c.fd, probe, kProbeBytes).bytes != size_t(kProbeBytes))
        std::fprintf(stderr, "loadgen: probe not sent whole\n");
}

} // namespace

int main(int argc, char **argv)
{
    raiseDescriptorLimit();
    Shared s;
    s.opt = parse(argc, argv);
    s.connectSlots = s.opt.inFlight;
    const Options &o = s.opt;
    makeAlphabet(o.bytes);
    if (!o.hub.address(s.addr)) {
        std::fprintf(stderr, "loadgen: --host must be a dotted IPv4 address\n");
        return 2;
    }
    for (int i = 0; i < o.clients; ++i) {
        auto c = std::make_unique<Client>();
        c->index = i;
        c->sender = i < o.senders;
        c->lastSeq.assign(size_t(o.senders), -1);
        const int64_t all = int64_t(o.senders) * o.messages * o.bytes;
        c->expected = (!o.echo && c->sender) ? all - int64_t(o.messages) * o.bytes : all;
        s.clients.push_back(std::move(c));
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < o.threads; ++t) {
        std::vector<Client *> mine;
        for (int i = t; i < o.clients; i += o.threads)
            mine.push_back(s.clients[size_t(i)].get());
        workers.push_back(std::make_unique<Worker>(s, std::move(mine)));
    }
    std::vector<std::thread> threads;
    for (auto &w : workers)
        threads.emplace_back([&w] { w->run(); });

    auto fail = [&](const char *why) {
        std::fprintf(stderr, "loadgen: %s\n", why);
        s.failed = true;
        for (auto &t : threads)
            t.join();
        std::printf("{\"error\": \"%s\"}\n", why);
        return 1;
    };

    const int64_t start = nowUs();
    const int64_t connectDeadline = start + int64_t(o.connectTimeout * 1e6);
    // Probes from client 0 while the others connect, until every client has got one.
    Client &prober = *s.clients[0];
    Histogram echo; // how long the hub took to answer each probe, us
    int64_t k = -1;
    int64_t sentAt = 0;
    bool answered = true;
    double connectSeconds = -1;
    size_t unreached = o.echo ? 0 : 1; // clients before it have all got a probe
    for (;;) {
        const int64_t now = nowUs();
        if (connectSeconds < 0 && s.connectedCount.load() >= o.clients) {
            connectSeconds = double(now - start) / 1e6;
            s.phase = Probing;
        }
        if (k >= 0 && !answered && prober.lastProbe.load() == k) {
            answered = true;
            echo.add(prober.lastProbeAtUs.load() - sentAt);
        }
        while (unreached < s.clients.size() && s.clients[unreached]->lastProbe.load() >= 0)
            ++unreached;
        if (connectSeconds >= 0 && unreached == s.clients.size())
            break;
        if (now > connectDeadline)
            return fail(connectSeconds < 0 ? "not every client could connect in time"
                                           : "the probe did not reach every client in time");
        const bool relayed = now - s.probeArrivalUs.load() > kProbeQuietUs;
        if (prober.connected.load() && (k < 0 || ((answered || !o.echo) && relayed && now - sentAt >= kProbeGapUs))) {
            sendProbe(prober, ++k);
            sentAt = nowUs();
            answered = false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int64_t servedUs = start;
    for (size_t i = o.echo ? 0 : 1; i < s.clients.size(); ++i)
        servedUs = std::max(servedUs, s.clients[i]->firstProbeAtUs.load());
    const double servedSeconds = double(servedUs - start) / 1e6;
    const double probeSeconds = std::max(0.0, servedSeconds - connectSeconds);

    if (o.senders == 0 && o.hold > 0) {
        std::fprintf(stderr, "ready\n");
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(o.hold * 1000)));
    }

    if (o.marks) {
        std::fprintf(stderr, "data\n");
        std::fflush(stderr);
    }
    const double dataStartCpu = processCpuSeconds();
    s.dataStartUs = nowUs();
    s.lastReceiveUs = s.dataStartUs;
    s.phase = Data;
    // Until every client has what it should get, or nothing has come for the drain time once every
    // sender is done.
    for (;;) {
        if (s.receiversDone.load() >= o.clients)
            break;
        const int64_t now = nowUs();
        if (s.sendersDone.load() >= o.senders && now - s.lastReceiveUs.load() > int64_t(o.drainTimeout * 1e6))
            break;
        if (o.senders == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int64_t end = s.receiversDone.load() >= o.clients ? s.lastReceiveUs.load() : nowUs();
    const double dataCpu = processCpuSeconds() - dataStartCpu;
    if (o.marks) {
        std::fprintf(stderr, "done\n");
        std::fflush(stderr);
    }
    s.phase = Done;
    for (auto &t : threads)
        t.join();

    Counters all;
    for (auto &w : workers) {
        all.whole += w->counters.whole;
        all.torn += w->counters.torn;
        all.outOfOrder += w->counters.outOfOrder;
        all.latency.merge(w->counters.latency);
    }
    int64_t received = 0, expected = 0;
    int lossy = 0, over = 0;
    std::string perExpected, perReceived;
    for (auto &c : s.clients) {
        const int64_t r = c->received.load();
        received += r;
        expected += c->expected;
        if (r < c->expected)
            ++lossy;
        if (r > c->expected)
            ++over;
        // Appended piece by piece: `"," + std::to_string(...)` trips g++ 12's -Wrestrict false
        // positive in libstdc++'s operator+ at -O2 and above.
        if (!perExpected.empty()) {
            perExpected += ',';
            perReceived += ',';
        }
        perExpected += std::to_string(c->expected);
        perReceived += std::to_string(r);
    }
    const double elapsed = std::max(1e-6, double(end - s.dataStartUs) / 1e6);
    const double deliveries = double(received) / o.bytes;
    std::printf("{\"clients\": %d, \"senders\": %d, \"messages\": %d, \"bytes\": %d, \"rate\": %g, \"echo\": %s, "
                "\"connect_s\": %.3f, \"probe_s\": %.3f, \"served_s\": %.3f, \"probes\": %lld, "
                "\"probe_echo_ms\": {\"p50\": %.1f, \"p99\": %.1f, \"max\": %.1f, \"samples\": %llu}, "
                "\"elapsed_s\": %.6f, \"threads\": %d, \"window\": %lld, "
                "\"loadgen_cpu_s\": %.3f, \"loadgen_cores\": %.2f, "
                "\"bytes_expected\": %lld, \"bytes_received\": %lld, \"clients_short\": %d, \"clients_over\": %d, "
                "\"lost\": %s, \"send_errors\": %d, "
                "\"whole\": %llu, \"torn\": %llu, \"out_of_order\": %llu, "
                "\"deliveries_per_s\": %.1f, \"whole_per_s\": %.1f, \"mb_per_s\": %.3f, "
                "\"latency_us\": {\"p50\": %.0f, \"p99\": %.0f, \"max\": %lld, \"samples\": %llu}, "
                "\"expected_per_client\": [%s], \"received_per_client\": [%s]}\n",
                o.clients, o.senders, o.messages, o.bytes, o.rate, o.echo ? "true" : "false", connectSeconds,
                probeSeconds, servedSeconds, static_cast<long long>(k + 1), echo.percentile(50) / 1e3,
                echo.percentile(99) / 1e3, double(echo.max()) / 1e3, static_cast<unsigned long long>(echo.total()),
                elapsed, o.threads, static_cast<long long>(o.window), dataCpu, dataCpu / elapsed,
                static_cast<long long>(expected), static_cast<long long>(received), lossy, over,
                lossy ? "true" : "false", s.errors.load(), static_cast<unsigned long long>(all.whole),
                static_cast<unsigned long long>(all.torn), static_cast<unsigned long long>(all.outOfOrder),
                deliveries / elapsed, double(all.whole) / elapsed, double(received) / elapsed / 1e6,
                all.latency.percentile(50), all.latency.percentile(99), static_cast<long long>(all.latency.max()),
                static_cast<unsigned long long>(all.latency.total()), perExpected.c_str(), perReceived.c_str());
    return lossy || over ? 3 : 0;
}
