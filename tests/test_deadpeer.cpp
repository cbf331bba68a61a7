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
#include "helpers/netpair.h"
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

// The peer's side of the link, in a namespace held by a child process.
netpair::Pair g_net;

bool run(const QByteArray &command)
{
    return netpair::Pair::run(command);
}

QByteArray inPeer(const QByteArray &command)
{
    return g_net.inPeer(command);
}

bool makeNetworks()
{
    return g_net.make("10.204.0.1", "10.204.0.2");
}

int connectFromPeer(quint16 port)
{
    return g_net.connectFromPeer(port);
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
    g_net.finish();
    return status;
}

#include "test_deadpeer.moc"
