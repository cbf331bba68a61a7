// A member that goes silent: a peer in a network namespace of its own, joined to the hub's by a
// veth pair, names itself and then loses its link (as a machine that froze or lost its network
// does). The hub gives up on it after the dead-peer time, set short here, and speaks its leave
// notice to the rest of the room; with the option off it says nothing.
//
// Needs root, ip and nsenter; otherwise the whole test is skipped (exit status 77).
#include "core/chat/chathub.h"
#include "core/chat/conversation.h"
#include "core/chat/texts.h"
#include "core/text/sjis.h"
#include "helpers/peers.h"
#include "helpers/stamped.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace peers;

QByteArray sj(const char16_t *text)
{
    return sjis::fromUnicode(QString::fromUtf16(text));
}

// The peer's namespace is held by a child process that waits until this process ends.
pid_t g_holder = -1;
int g_holderPipe = -1;
constexpr const char *kHubAddress = "10.204.0.1";

bool run(const QByteArray &command)
{
    return std::system((command + " >/dev/null 2>&1").constData()) == 0;
}

QByteArray inPeer(const QByteArray &command)
{
    return "nsenter -t " + QByteArray::number(g_holder) + " -n " + command;
}

// This process in a network namespace of its own, a second one held by a child, and the veth pair
// between them; false when any of it cannot be made here.
bool makeNetworks()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
        return false;
    g_holder = ::fork();
    if (g_holder == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        const char ok = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char byte;
        // Until the test process ends (its end of the pipe closes).
        while (::read(hold[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    g_holderPipe = hold[1];
    char ok = 'n';
    if (g_holder < 0 || ::read(ready[0], &ok, 1) != 1 || ok != 'y')
        return false;
    ::close(ready[0]);
    return run("ip link set lo up") &&
           run("ip link add vh type veth peer name vr netns " + QByteArray::number(g_holder)) &&
           run(QByteArray("ip addr add ") + kHubAddress + "/30 dev vh") && run("ip link set vh up") &&
           run(inPeer("ip addr add 10.204.0.2/30 dev vr")) && run(inPeer("ip link set vr up"));
}

// A blocking connection to the hub's side of the link, made in the peer's namespace.
int connectFromPeer(quint16 port)
{
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other =
        ::open(QByteArray("/proc/" + QByteArray::number(g_holder) + "/ns/net").constData(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::setns(own, CLONE_NEWNET) != 0)
            std::abort();
    }
    for (int d : {own, other}) {
        if (d >= 0)
            ::close(d);
    }
    if (fd < 0)
        return -1;
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, kHubAddress, &sin.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

class TestDeadPeer : public QObject {
    Q_OBJECT
private slots:
    void silentMemberLeavesAloud_data();
    void silentMemberLeavesAloud();
};

void TestDeadPeer::silentMemberLeavesAloud_data()
{
    QTest::addColumn<bool>("leaveNotices");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

void TestDeadPeer::silentMemberLeavesAloud()
{
    QFETCH(bool, leaveNotices);
    Conversation log(Conversation::Bound::none());
    ChatHub hub(log);
    hub.setPresence([&] { return ChatHub::Presence{leaveNotices, true}; });
    // Keepalive after 1 s idle, every second, two probes; unacknowledged bytes for 2 s.
    sockets::Limits limits;
    limits.deadPeer = {1, 1, 2, 2000};
    hub.server().setLimits(limits);
    QVERIFY(!hub.listen(0));
    const auto stop = qScopeGuard([&] { hub.stop(); });

    auto watcher = connectTo(hub.server().localPort());
    QVERIFY(watcher);
    watcher->write(texts::joinNotice("w", "10.0.0.1", "2027/01/04 9:00:00"));
    QVERIFY(waitUntil([&] { return hub.members().announced().size() == 1; }));
    const int peer = connectFromPeer(hub.server().localPort());
    QVERIFY(peer >= 0);
    const auto closePeer = qScopeGuard([&] { ::close(peer); });
    const QByteArray join = texts::joinNotice(sj(u"たろう"), "10.204.0.2", "2027/01/04 9:00:01");
    QCOMPARE(::send(peer, join.constData(), size_t(join.size()), 0), ssize_t(join.size()));
    QVERIFY(waitUntil([&] { return hub.members().announced().size() == 2; }));
    // The watcher has everything up to the peer's join notice, relayed.
    QByteArray got;
    QVERIFY(waitUntil([&] {
        got += watcher->readAll();
        return got.endsWith(join);
    }));

    // The link goes: nothing the peer sends or acknowledges arrives any more.
    QVERIFY(run(inPeer("ip link set vr down")));
    const auto linkBack = qScopeGuard([] { run(inPeer("ip link set vr up")); });
    const QDateTime before = QDateTime::currentDateTime();
    QElapsedTimer took;
    took.start();
    QVERIFY(waitUntil([&] { return hub.members().count() == 1; }, 20000));
    const QDateTime after = QDateTime::currentDateTime();
    qInfo("the hub gave up on the silent member after %lld ms", took.elapsed());

    watcher->write("<w> barrier");
    got.clear();
    QVERIFY(waitUntil([&] {
        got += watcher->readAll();
        return got.endsWith("<w> barrier");
    }));
    got.chop(11);
    if (leaveNotices)
        QVERIFY2(stampedBetween(got, sj(u"◆たろうさんの接続が終了しました。(10.204.0.2) "), before, after),
                 got.constData());
    else
        QCOMPARE(got, QByteArray());
}

int main(int argc, char **argv)
{
    if (!makeNetworks()) {
        std::fprintf(stderr, "test_deadpeer: needs root, network namespaces, ip and nsenter\n");
        return 77;
    }
    QCoreApplication app(argc, argv);
    TestDeadPeer test;
    const int status = QTest::qExec(&test, argc, argv);
    ::close(g_holderPipe);
    ::waitpid(g_holder, nullptr, 0);
    return status;
}

#include "test_deadpeer.moc"
