// The program's run ended from outside while the peer reads nothing: the window ends, its
// settings are saved and the connection is let go within the end-of-program flush, however much
// is still queued for that peer; the peer then gets what the network had taken, in order, and a
// close rather than a reset.
#include "core/net/sockets.h"
#include "core/sessionend.h"
#include "core/text/sjis.h"
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "desktop/presence.h"
#include "helpers/peers.h"
#include "helpers/tempdir.h"
#include "ui/mainwindow.h"
#include "ui/run.h"

#include <QElapsedTimer>
#include <QMenuBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <csignal>

namespace {

// The end-of-program flush, short for the test.
constexpr int kFlushMs = 200;

} // namespace

class TestRunEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void peerThatNeverReads_data();
    void peerThatNeverReads();
    void startWaitsForNothingItNeedsNot();
};

void TestRunEnd::initTestCase()
{
    QCOMPARE(programrun::finalFlushMs(), 2000);
    programrun::setFinalFlushMs(kFlushMs);
}

void TestRunEnd::peerThatNeverReads_data()
{
    QTest::addColumn<bool>("asHub");
    QTest::newRow("the hub, a client that never reads") << true;
    QTest::newRow("a client, a hub that never reads") << false;
}

void TestRunEnd::peerThatNeverReads()
{
    QFETCH(bool, asHub);
    quint16 hubPort = 0;
    const int listener = asHub ? -1 : peers::rawListen(&hubPort);
    QVERIFY(asHub || listener >= 0);
    TempExe exe;
    exe.writeIni("[kelmora]\r\nName=taro\r\n");
    SessionEnd sessionEnd;
    TfmMain w(exe.exe);

    int peer = -1;
    qsizetype queued = 0;
    const QByteArray text(1024 * 1024, 'x');
    const int texts = 12;
    QElapsedTimer clock;
    // Opens the role the way the Connect command does, lets the peer connect, and hands the
    // connection far more than the network buffers hold (less than its queue may): most of it
    // still waits in the window's queue when the end comes.
    const auto open = [&] {
        w.chatState().gServerMode = asHub;
        w.chatState().gServerIp = "127.0.0.1";
        w.chatState().gPort = hubPort;
        if (!dispatch::run([&] { w.ConnectChosenRole(false, QByteArray()); }))
            return false;
        sockets::Connection *connection = nullptr;
        if (asHub) {
            peer = peers::rawConnect(w.hub().server().localPort());
            if (!peers::waitUntil([&] { return w.hub().server().ActiveConnections() == 1; }))
                return false;
            connection = w.hub().server().Connections(0);
        } else {
            if (!peers::waitUntil([&] { return w.client().socket().Active(); }))
                return false;
            peer = ::accept(listener, nullptr, nullptr);
            connection = w.client().socket().Socket();
        }
        for (int i = 0; i < texts; ++i) {
            if (asHub)
                w.BroadcastText(text);
            else
                w.client().socket().SendText(text);
        }
        queued = connection->queuedBytes();
        // The end comes as a signal once the event loop runs.
        QTimer::singleShot(0, [&] {
            clock.start();
            ::kill(::getpid(), SIGTERM);
        });
        return true;
    };
    const int status = programrun::run(*static_cast<Application *>(qApp), sessionEnd, w, open);
    const qint64 took = clock.elapsed();
    if (listener >= 0)
        ::close(listener);
    QVERIFY(peer >= 0);
    QVERIFY(queued > 0);
    QCOMPARE(status, 0);
    // Bounded by the flush, not by the peer (a generous margin for the save on a loaded machine).
    QVERIFY2(took < kFlushMs + 10000, qPrintable(QStringLiteral("the end took %1 ms").arg(took)));
    QVERIFY(exe.readIni().contains("\r\nName=taro\r\n"));

    // The peer reads at last: whole texts from the start (after a hub's members line, after a
    // client's join notice), then the close.
    QByteArray got;
    const bool closed = peers::readToEnd(peer, &got);
    ::close(peer);
    QVERIFY(closed);
    const qsizetype first = got.indexOf('x');
    QVERIFY(first >= 0);
    if (asHub)
        QCOMPARE(got.first(first), sjis::fromUnicode(QStringLiteral("◆参加者 0人\r\n")));
    else
        QVERIFY(first > 0);
    QVERIFY(got.size() - first < qsizetype(texts) * text.size());
    QVERIFY(got.mid(first) == QByteArray(got.size() - first, 'x'));
}

// The program's preparation and run: the style is the same one in the same colours, the menu bar's
// overflow button still gets its own icon (made later), the thread pool gets its size back once
// the window is painted, and the bus watch and the tray icon wait for that paint.
void TestRunEnd::startWaitsForNothingItNeedsNot()
{
    auto &app = *static_cast<Application *>(qApp);
    const QString styleName = QApplication::style()->name();
    const std::unique_ptr<QStyle> plain(QStyleFactory::create(styleName));
    QVERIFY(plain);
    const QImage overflow = plain->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton).pixmap(16, 16).toImage();
    QVERIFY(!overflow.isNull());
    const int poolThreads = QThreadPool::globalInstance()->maxThreadCount();
    const QPalette palette = QApplication::palette();

    programrun::prepare(app);
    // The wrapped style is the same style, in the same colours.
    QCOMPARE(QApplication::palette(), palette);
    QCOMPARE(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32).toImage(),
             plain->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32).toImage());
    TempExe exe;
    TfmMain w(exe.exe);
    QToolButton *button = nullptr;
    for (QToolButton *b : w.menuBar()->findChildren<QToolButton *>())
        button = b;
    QVERIFY(button);
    QCOMPARE(button->icon().pixmap(16, 16).toImage(), overflow);

    int poolDuringStart = 0;
    bool servicesBeforePaint = true;
    QObject::connect(&w, &TfmMain::painted, &w, [] { QTimer::singleShot(0, [] { QCoreApplication::exit(0); }); });
    SessionEnd sessionEnd;
    const int status = programrun::run(app, sessionEnd, w, [&] {
        // The window is shown, not painted yet: no bus watch, no tray icon.
        poolDuringStart = QThreadPool::globalInstance()->maxThreadCount();
        servicesBeforePaint = w.desktopServicesStarted() || w.presence().trayStarted();
        return true;
    });
    QCOMPARE(status, 0);
    QCOMPARE(poolDuringStart, 1);
    QVERIFY(!servicesBeforePaint);
    QVERIFY(w.presence().trayStarted());
    QCOMPARE(QThreadPool::globalInstance()->maxThreadCount(), poolThreads);
    QVERIFY(w.desktopServicesStarted());
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestRunEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_runend.moc"
