// The end of a run while the peer reads nothing: the window ends, its settings are saved and the
// connection is let go within the end-of-program flush, however much is still queued for that
// peer; the peer then gets what the network had taken, in order, and a close rather than a reset.
#include "app/main.h"
#include "helpers/peers.h"
#include "helpers/tempdir.h"
#include "platform/dispatch.h"
#include "platform/sockets.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

// The end-of-program flush, short for the test.
constexpr int kFlushMs = 200;

} // namespace

class TestRunEnd : public QObject {
    Q_OBJECT
private slots:
    void peerThatNeverReads_data();
    void peerThatNeverReads();
};

void TestRunEnd::peerThatNeverReads_data()
{
    QTest::addColumn<bool>("asHub");
    QTest::newRow("the hub, a client that never reads") << true;
    QTest::newRow("a client, a hub that never reads") << false;
}

void TestRunEnd::peerThatNeverReads()
{
    QFETCH(bool, asHub);
    TempExe exe;
    TfmMain w(exe.exe);
    w.start();
    w.state.gUserName = "taro";
    w.state.gServerMode = asHub;
    w.state.gServerIp = "127.0.0.1";
    quint16 hubPort = 0;
    const int listener = asHub ? -1 : peers::rawListen(&hubPort);
    QVERIFY(asHub || listener >= 0);
    w.state.gPort = hubPort;
    QVERIFY(dispatch::run([&] { w.ConnectChosenRole(false, QByteArray()); }));
    int peer = -1;
    sockets::CustomWinSocket *connection = nullptr;
    if (asHub) {
        peer = peers::rawConnect(w.ServerSocket.localPort());
        QTRY_COMPARE_WITH_TIMEOUT(w.ServerSocket.ActiveConnections(), 1, peers::kWait);
        connection = w.ServerSocket.Connections(0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(w.ClientSocket.Active(), peers::kWait);
        peer = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        connection = w.ClientSocket.Socket();
    }
    QVERIFY(peer >= 0);
    // Far more than the network buffers hold, less than a connection's queue may: most of it still
    // waits in the window's queue when the end comes.
    const QByteArray text(1024 * 1024, 'x');
    const int texts = 12;
    for (int i = 0; i < texts; ++i)
        asHub ? w.BroadcastText(text) : w.ClientSocket.SendText(text);
    QVERIFY(connection->queuedBytes() > 0);

    // An outside end, then what the program does after its event loop.
    QElapsedTimer clock;
    clock.start();
    w.endSession(QStringLiteral("test"));
    w.finish();
    sockets::finishPendingCloses(kFlushMs);
    const qint64 took = clock.elapsed();
    // Bounded by the flush, not by the peer (a generous margin for the save on a loaded machine).
    QVERIFY2(took < kFlushMs + 10000, qPrintable(QStringLiteral("the end took %1 ms").arg(took)));
    QVERIFY(!w.endFailed());
    QVERIFY(exe.readIni().contains("\r\nName=taro\r\n"));

    // The peer reads at last: whole texts from the start (after a client's join notice), then
    // the close.
    QByteArray got;
    const bool closed = peers::readToEnd(peer, &got);
    ::close(peer);
    QVERIFY(closed);
    const qsizetype first = got.indexOf('x');
    QVERIFY(first >= 0);
    QCOMPARE(first == 0, asHub);
    QVERIFY(got.size() - first < qsizetype(texts) * text.size());
    QVERIFY(got.mid(first) == QByteArray(got.size() - first, 'x'));
}

QTEST_MAIN(TestRunEnd)
#include "test_runend.moc"
