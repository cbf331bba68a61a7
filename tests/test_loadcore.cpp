// The load generators' shared socket core (bench/loadcore): the pacing that spreads their sends,
// their command lines, and raw loopback sockets read, sent, connected and watched as the
// generators use them.
#include "bench/loadcore.h"

#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace loadcore;

namespace {

// A loopback listener on a port the system picks.
struct Listener {
    int fd = -1;
    sockaddr_in addr{};

    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A connected pair over loopback: `near` as the generators make it, `far` as the hub accepts it.
struct Pair {
    int near = -1, far = -1;
    explicit Pair(const Listener &l)
    {
        std::vector<int> fds;
        if (connectPeers(l.addr, 1, 1, 0, fds))
            near = fds[0];
        far = l.accept();
    }
    ~Pair()
    {
        if (near >= 0)
            close(near);
        if (far >= 0)
            close(far);
    }
};

// One readSome once fd has something to tell (data or its end), or after 5 s.
Transfer readWhenReady(int fd, char *buf, size_t size)
{
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
    return readSome(fd, buf, size);
}

// Runs parseArguments on `args` in a child process: its exit status (-1 when it did not exit)
// and, when it returned, what it read, "port clients rate host flag".
struct Parsed {
    int status = -1;
    std::string values;
};

Parsed parseInChild(const QStringList &args)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        std::vector<std::string> words{"gen"};
        for (const QString &a : args)
            words.push_back(a.toStdString());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        int port = 0;
        int64_t clients = 0;
        double rate = 0;
        std::string host;
        bool flag = false;
        parseArguments(
            "gen", int(argv.size()), argv.data(),
            {{"--port", &port}, {"--clients", &clients}, {"--rate", &rate}, {"--host", &host}, {"--flag", &flag}});
        const std::string out = std::to_string(port) + ' ' + std::to_string(clients) + ' ' + std::to_string(rate) +
                                ' ' + host + ' ' + (flag ? "on" : "off");
        (void)!write(STDOUT_FILENO, out.data(), out.size());
        _exit(0);
    }
    close(pipeFds[1]);
    Parsed p;
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
        p.values.append(buf, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        p.status = WEXITSTATUS(status);
    return p;
}

} // namespace

class TestLoadCore : public QObject {
    Q_OBJECT

private slots:
    // Send k of a schedule is due by dueBy exactly from dueUs(k) on: a paced loop that sleeps
    // until dueUs(k) finds it due (never spins on a send not yet due, never skips one), and the
    // schedules of N peers stand evenly over the period.
    void pacing_data()
    {
        QTest::addColumn<double>("periodUs");
        QTest::addColumn<double>("offset");
        QTest::newRow("1000/s, first sender") << 1000.0 << 0.0;
        QTest::newRow("1000/s, sender 3 of 7") << 1000.0 << 3.0 / 7.0;
        QTest::newRow("3/s, sender 9 of 10") << 1e6 / 3.0 << 0.9;
        QTest::newRow("2 s, peer 1999 of 2000") << 2e6 << 1999.0 / 2000.0;
        QTest::newRow("a period of 7 us") << 7.0 << 1.0 / 3.0;
    }
    void pacing()
    {
        QFETCH(double, periodUs);
        QFETCH(double, offset);
        const Pacing p{1'000'000'000, periodUs, offset};
        QCOMPARE(p.dueBy(p.startUs - 1), 0u);
        for (uint64_t k = 0; k < 5000; ++k) {
            const int64_t due = p.dueUs(k);
            QVERIFY2(p.dueBy(due) == k + 1, qPrintable(QStringLiteral("send %1 at its due time").arg(k)));
            QVERIFY2(p.dueBy(due - 1) == k, qPrintable(QStringLiteral("send %1 a microsecond early").arg(k)));
            QVERIFY(due - p.startUs >= int64_t((double(k) + offset) * periodUs));
            QVERIFY(due - p.startUs <= int64_t((double(k) + offset) * periodUs) + 1);
        }
    }

    void arguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("values");
        QTest::newRow("none") << QStringList{} << 0 << "0 0 0.000000  off";
        QTest::newRow("all") << QStringList{"--port", "4321",   "--clients", "10000000000", "--rate",
                                            "2.5e3",  "--host", "127.0.0.2", "--flag"}
                             << 0 << "4321 10000000000 2500.000000 127.0.0.2 on";
        QTest::newRow("the last of two wins") << QStringList{"--port", "1", "--port", "2"} << 0 << "2 0 0.000000  off";
        QTest::newRow("unknown") << QStringList{"--port", "1", "--ports", "2"} << 2 << "";
        QTest::newRow("value missing") << QStringList{"--port"} << 2 << "";
        QTest::newRow("not a number") << QStringList{"--port", "12x"} << 2 << "";
        QTest::newRow("empty number") << QStringList{"--rate", ""} << 2 << "";
        QTest::newRow("past an int") << QStringList{"--port", "2147483648"} << 2 << "";
        QTest::newRow("a fraction for a whole number") << QStringList{"--clients", "1.5"} << 2 << "";
        QTest::newRow("a flag takes no value") << QStringList{"--flag", "yes"} << 2 << "";
    }
    void arguments()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, values);
        const Parsed p = parseInChild(args);
        QCOMPARE(p.status, status);
        QCOMPARE(QString::fromStdString(p.values), values);
    }

    void endpoint_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("valid");
        QTest::newRow("loopback") << "127.0.0.1" << 5000 << true;
        QTest::newRow("highest port") << "127.0.0.9" << 65535 << true;
        QTest::newRow("no port") << "127.0.0.1" << 0 << false;
        QTest::newRow("past the ports") << "127.0.0.1" << 65536 << false;
        QTest::newRow("a name") << "localhost" << 5000 << false;
        QTest::newRow("IPv6") << "::1" << 5000 << false;
    }
    void endpoint()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, valid);
        sockaddr_in a{};
        QCOMPARE((Endpoint{host.toStdString(), port}.address(a)), valid);
        if (valid) {
            QCOMPARE(a.sin_family, sa_family_t(AF_INET));
            QCOMPARE(int(ntohs(a.sin_port)), port);
            char text[INET_ADDRSTRLEN];
            QCOMPARE(QString(inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)), host);
        }
    }

    // Reading and sending without blocking tell data, nothing at the moment and the end apart:
    // a close (error 0) and a reset (its error number).
    void transfers()
    {
        Listener l;
        QVERIFY(l.fd >= 0);
        char buf[64];
        {
            Pair p(l);
            QVERIFY(p.near >= 0 && p.far >= 0);
            Transfer t = readSome(p.near, buf, sizeof buf);
            QVERIFY(!t.ended);
            QCOMPARE(t.bytes, size_t(0));
            QCOMPARE(sendSome(p.far, "hello", 5).bytes, size_t(5));
            t = readWhenReady(p.near, buf, sizeof buf);
            QCOMPARE(t.bytes, size_t(5));
            QCOMPARE(std::string(buf, 5), std::string("hello"));
            QVERIFY(sendAll(p.near, "x", 1));
            shutdown(p.far, SHUT_WR);
            t = readWhenReady(p.near, buf, sizeof buf);
            QVERIFY(t.ended);
            QCOMPARE(t.error, 0);
            QCOMPARE(t.bytes, size_t(0));
        }
        {
            Pair p(l);
            QVERIFY(p.near >= 0 && p.far >= 0);
            const linger abort{1, 0};
            setsockopt(p.far, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(p.far);
            p.far = -1;
            Transfer t = readWhenReady(p.near, buf, sizeof buf);
            QVERIFY(t.ended);
            QCOMPARE(t.error, ECONNRESET);
            t = sendSome(p.near, "x", 1);
            QVERIFY(t.ended);
            QVERIFY(t.error == EPIPE || t.error == ECONNRESET);
            QVERIFY(!sendAll(p.near, "x", 1));
        }
        {
            // A full socket takes nothing at the moment: not an end.
            Pair p(l);
            QVERIFY(p.near >= 0 && p.far >= 0);
            const std::string block(1 << 16, 'b');
            Transfer t;
            for (int i = 0; i < 10000 && (t = sendSome(p.near, block.data(), block.size())).bytes > 0; ++i) {
            }
            QVERIFY(!t.ended);
            QCOMPARE(t.bytes, size_t(0));
        }
    }

    // Peers connect one after the other; a hub that is not there fails the first with its error.
    void connectingPeers()
    {
        Listener l;
        QVERIFY(l.fd >= 0);
        std::vector<int> fds;
        QVERIFY(connectPeers(l.addr, 5, 1, 0, fds));
        QCOMPARE(fds.size(), size_t(5));
        for (int fd : fds) {
            const int a = l.accept();
            QVERIFY(a >= 0);
            close(a);
            close(fd);
        }
        const sockaddr_in gone = l.addr;
        close(l.fd);
        l.fd = -1;
        fds.clear();
        errno = 0;
        QVERIFY(!connectPeers(gone, 3, 2, 1, fds));
        QCOMPARE(errno, ECONNREFUSED);
        QVERIFY(fds.empty());
    }

    // A non-blocking connect completes through the poller, which gives each event its tag back;
    // a wait with nothing to report ends empty.
    void pollerAndConnect()
    {
        Listener l;
        QVERIFY(l.fd >= 0);
        const int fd = openStream(true);
        QVERIFY(fd >= 0);
        QVERIFY(startConnect(fd, l.addr) != ConnectStart::Failed);
        Poller poller(4);
        poller.add(fd, Poller::tag(uint64_t(7)), true);
        std::span<const epoll_event> ev = poller.wait(2'000'000);
        QCOMPARE(ev.size(), size_t(1));
        QCOMPARE(ev[0].data.u64, uint64_t(7));
        QVERIFY(ev[0].events & EPOLLOUT);
        QCOMPARE(connectError(fd), 0);
        poller.change(fd, Poller::tag(uint64_t(8)), false);
        QVERIFY(poller.wait(0).empty());
        const int far = l.accept();
        QVERIFY(far >= 0);
        QVERIFY(sendAll(far, "y", 1));
        ev = poller.wait(2'000'000);
        QCOMPARE(ev.size(), size_t(1));
        QCOMPARE(ev[0].data.u64, uint64_t(8));
        QVERIFY(ev[0].events & EPOLLIN);
        poller.remove(fd);
        QVERIFY(poller.wait(0).empty());
        close(far);
        close(fd);

        // A connect to a port nobody listens on ends with its error.
        const sockaddr_in gone = l.addr;
        close(l.fd);
        l.fd = -1;
        const int refused = openStream(true);
        const ConnectStart s = startConnect(refused, gone);
        if (s == ConnectStart::InProgress) {
            Poller p2;
            p2.add(refused, Poller::tag(uint64_t(1)), true);
            QVERIFY(!p2.wait(2'000'000).empty());
            QCOMPARE(connectError(refused), ECONNREFUSED);
        } else {
            QCOMPARE(s, ConnectStart::Failed);
            QCOMPARE(errno, ECONNREFUSED);
        }
        close(refused);
    }
};

QTEST_GUILESS_MAIN(TestLoadCore)
#include "test_loadcore.moc"
