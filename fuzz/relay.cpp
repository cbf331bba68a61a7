// The hub's relay path: a real main window in the hub role, listening on a loopback port the
// system picks, with three raw loopback peers that stay connected for the whole run. Each input
// is a sender and a series of chunks; the sender writes the chunks (at once, or letting the hub
// read in between) and every peer, the sender included, must then have received exactly their
// concatenation, in order, with nothing lost, added or changed. One peer is slow: its connection
// has small socket buffers and it reads only when the others wait for it, so what the hub relays
// to it queues and drains later. No error may be raised meanwhile, and every wait is bounded.
//
// Input (FuzzedDataProvider): the sender and, for each chunk, whether the hub reads before the
// next one come from the end of the input, the chunks from its start.
#include "check.h"
#include "core/chat/localaddresses.h"
#include "core/sessionend.h"
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "qtleaks.h"
#include "ui/mainwindow.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPeers = 3;
constexpr int kSlowPeer = 2;
constexpr int kBufferBytes = 4096;
constexpr int kWaitMs = 10000;

QTemporaryDir *g_dir = nullptr;
TfmMain *g_hub = nullptr;
int g_peers[kPeers];
QByteArray g_received[kPeers];
QStringList g_errors;

void setBuffer(int fd, int option)
{
    const int bytes = kBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
}

int connectPeer(quint16 port, bool slow)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    if (slow)
        setBuffer(fd, SO_RCVBUF);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0);
    FUZZ_CHECK(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
    return fd;
}

// Reads what waits on every peer (the slow one only when asked); true when anything came.
bool readPeers(bool slowToo = true)
{
    bool any = false;
    char buffer[65536];
    for (int p = 0; p < kPeers; ++p) {
        if (p == kSlowPeer && !slowToo)
            continue;
        for (;;) {
            const ssize_t got = ::recv(g_peers[p], buffer, sizeof buffer, 0);
            if (got > 0) {
                g_received[p].append(buffer, qsizetype(got));
                any = true;
                continue;
            }
            FUZZ_CHECK(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)); // never closed
            break;
        }
    }
    return any;
}

// Lets the hub work: its notifications, then a short wait on every socket of the run.
void turn()
{
    QCoreApplication::processEvents();
    std::vector<pollfd> fds;
    for (int p = 0; p < kPeers; ++p)
        fds.push_back({g_peers[p], POLLIN, 0});
    for (int i = 0; i < g_hub->hub().server().ActiveConnections(); ++i) {
        const sockets::Connection *c = g_hub->hub().server().Connections(i);
        fds.push_back({c->handle(), short(POLLIN | (c->queuedBytes() > 0 ? POLLOUT : 0)), 0});
    }
    ::poll(fds.data(), nfds_t(fds.size()), 2);
    QCoreApplication::processEvents();
}

void writeAll(int fd, const QByteArray &bytes)
{
    QElapsedTimer waited;
    waited.start();
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t wrote = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (wrote > 0) {
            done += qsizetype(wrote);
            continue;
        }
        FUZZ_CHECK(wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
        FUZZ_CHECK(waited.elapsed() < kWaitMs);
        turn();
        readPeers(false);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new Application(*argc, *argv);
    dispatch::setReporter([](const QString &text) { g_errors.append(text); });
    localaddresses::setAddressSource([] { return localaddresses::addressesFromTexts({"127.0.0.1"}); });

    g_dir = new QTemporaryDir;
    g_hub = new TfmMain(g_dir->path() + QStringLiteral("/kelmora"));
    g_hub->start();
    g_hub->chatState().gUserName = "hub";
    // The hub role, opened as the Connect command opens it once its dialog is confirmed.
    g_hub->chatState().gServerMode = true;
    g_hub->chatState().gPort = 0;
    FUZZ_CHECK(dispatch::run([] { g_hub->ConnectChosenRole(false, QByteArray()); }));
    FUZZ_CHECK(g_hub->hub().server().Active());

    for (int p = 0; p < kPeers; ++p) {
        g_peers[p] = connectPeer(g_hub->hub().server().localPort(), p == kSlowPeer);
        QElapsedTimer waited;
        waited.start();
        while (g_hub->hub().server().ActiveConnections() < p + 1) {
            FUZZ_CHECK(waited.elapsed() < kWaitMs);
            turn();
        }
    }
    // Each peer was sent the members line as it joined (one line, CR LF at its end): set aside,
    // so the runs compare only what was relayed.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        readPeers();
        bool all = true;
        for (int p = 0; p < kPeers; ++p)
            all = all && g_received[p].endsWith("\r\n");
        if (all)
            break;
        FUZZ_CHECK(waited.elapsed() < kWaitMs);
        turn();
    }
    for (int p = 0; p < kPeers; ++p) {
        FUZZ_CHECK(g_received[p].count("\r\n") == 1);
        g_received[p].clear();
    }
    setBuffer(g_hub->hub().server().Connections(kSlowPeer)->handle(), SO_SNDBUF);
    FUZZ_CHECK(g_errors.isEmpty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const int sender = provider.ConsumeIntegralInRange(0, kPeers - 1);
    QByteArray expected;
    for (int chunks = 0; provider.remaining_bytes() > 0 && chunks < 32; ++chunks) {
        const bool letHubRead = provider.ConsumeBool();
        const std::string s = provider.ConsumeRandomLengthString(8192);
        const QByteArray chunk(s.data(), qsizetype(s.size()));
        writeAll(g_peers[sender], chunk);
        expected += chunk;
        if (letHubRead) {
            turn();
            readPeers(false);
        }
    }

    QElapsedTimer waited;
    waited.start();
    for (;;) {
        readPeers();
        bool all = true;
        for (int p = 0; p < kPeers; ++p)
            all = all && g_received[p].size() >= expected.size();
        if (all)
            break;
        FUZZ_CHECK(waited.elapsed() < kWaitMs);
        turn();
    }
    for (int p = 0; p < kPeers; ++p) {
        FUZZ_CHECK(g_received[p] == expected);
        g_received[p].clear();
    }
    FUZZ_CHECK(g_errors.isEmpty());
    FUZZ_CHECK(g_hub->hub().server().ActiveConnections() == kPeers);
    // The log is not under test here; emptied so that a long run stays small and fast.
    g_hub->mmOut().Lines.Clear();
    return 0;
}
