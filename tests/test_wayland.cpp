// Kelmora as a native Wayland client, on a headless weston of the test's own (its socket in a
// private runtime folder): the window shows, a hub chats with a client on loopback, always-on-top
// is disabled with a word on the status line for its key, and the program itself, started there,
// shows its window and ends by SIGTERM saving its settings: TopMost and the window's place (which
// a Wayland client cannot know) as they were, its size as it was, not grown by the decorations.
//
// Skips when weston or Qt's Wayland platform is missing.
#include "core/chat/localaddresses.h"
#include "core/sessionend.h"
#include "core/text/sjis.h"
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "helpers/peers.h"
#include "helpers/skip.h"
#include "helpers/tempdir.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// Under AddressSanitizer: Qt's Wayland client library, libwayland and Mesa's EGL keep some of
// what they allocate until the process ends. The suppressions name those libraries only (found
// with full stacks), so the leak check still covers our code and the rest of Qt.
const char kPlatformLeaks[] = "leak:libQt6WaylandClient.so\nleak:libwayland-client.so\nleak:libEGL_mesa.so\n";
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_suppressions()
{
    return kPlatformLeaks;
}
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
#endif

namespace {

using namespace peers;

struct Compositor {
    QTemporaryDir runtime;
    QProcess weston;
    QString socket;
    QString skipReason;

    void start()
    {
        const QString plugin =
            QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libqwayland-generic.so");
        if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty()) {
            skipReason = QStringLiteral("no weston");
            return;
        }
        if (!QFile::exists(plugin)) {
            skipReason = QStringLiteral("no Wayland platform for Qt (qt6-wayland)");
            return;
        }
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        socket = QStringLiteral("kelmora-test-%1").arg(QCoreApplication::applicationPid());
        weston.setProgram(QStringLiteral("weston"));
        weston.setArguments({QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--socket=") + socket,
                             QStringLiteral("--idle-time=0"), QStringLiteral("--width=1024"),
                             QStringLiteral("--height=768")});
        weston.setProcessChannelMode(QProcess::MergedChannels);
        weston.setStandardOutputFile(runtime.filePath(QStringLiteral("weston.log")));
        weston.start();
        const QString path = runtime.filePath(socket);
        for (int i = 0; i < 100 && !QFile::exists(path) && weston.state() != QProcess::NotRunning; ++i)
            weston.waitForFinished(100);
        if (!QFile::exists(path)) {
            skipReason = QStringLiteral("weston did not start");
            return;
        }
        qputenv("WAYLAND_DISPLAY", socket.toUtf8());
        qputenv("QT_QPA_PLATFORM", "wayland");
    }
    ~Compositor()
    {
        if (weston.state() != QProcess::NotRunning) {
            weston.terminate();
            if (!weston.waitForFinished(5000))
                weston.kill();
            weston.waitForFinished(5000);
        }
    }
};

Compositor *gCompositor = nullptr;

// The program has its signal handlers in place once /proc shows SIGTERM as caught.
bool handlersInPlace(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) & (quint64(1) << (SIGTERM - 1))) != 0;
    }
    return false;
}

} // namespace

class TestWayland : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void windowChatsAndCannotStayOnTop();
    void programShowsItsWindowAndEndsBySigterm();
};

void TestWayland::initTestCase()
{
    if (!gCompositor->skipReason.isEmpty())
        KELMORA_SKIP_MISSING(gCompositor->skipReason);
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
    localaddresses::setAddressSource([] { return localaddresses::addressesFromTexts({"192.168.1.10"}); });
}

void TestWayland::windowChatsAndCannotStayOnTop()
{
    TempExe exe;
    exe.writeIni("[kelmora]\r\nTopMost=1\r\nLeft=300\r\nTop=200\r\n");
    TfmMain fm(exe.exe);
    fm.start();
    QVERIFY(QTest::qWaitForWindowExposed(&fm));
    auto *topMost = fm.findChild<QAction *>(QStringLiteral("miFileTopMost"));
    QVERIFY(!topMost->isEnabled());
    QVERIFY(topMost->isChecked()); // the stored choice, kept
    QVERIFY(!fm.topMost());

    // The key, in the pane that has the focus, says why nothing happens. (A headless compositor
    // has no keyboard to activate the window with.)
    auto *in = fm.findChild<QPlainTextEdit *>(QStringLiteral("mmIn"));
    QTest::keyClick(in, Qt::Key_M, Qt::ControlModifier);
    QCOMPARE(fm.statusText(), QStringLiteral("このデスクトップ (Wayland) では常に手前表示にできません。"));
    QVERIFY(topMost->isChecked());

    fm.chatState().gServerMode = true;
    QVERIFY(dispatch::run([&] {
        fm.hub().server().setPort(0);
        fm.hub().server().setActive(true);
    }));
    auto client = connectTo(fm.hub().server().localPort());
    QVERIFY(client);
    QTRY_COMPARE_WITH_TIMEOUT(fm.hub().server().ActiveConnections(), 1, kWait);
    client->write("<a> hello over wayland");
    // After the members line (nobody who named themselves).
    const QByteArray nobody = sjis::fromUnicode(QStringLiteral("◆参加者 0人\r\n"));
    QCOMPARE(readBytes(*client, nobody.size() + 22), nobody + "<a> hello over wayland");
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 3, kWait);
    QCOMPARE(fm.conversation().line(2), QByteArray("<a> hello over wayland"));
    fm.hub().server().setActive(false);
    fm.finish();
    // TopMost and the window's place, which the program cannot know here, are saved as stored.
    QFile ini(exe.ini());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray saved = ini.readAll();
    QVERIFY2(saved.contains("\r\nTopMost=1\r\nLeft=300\r\nTop=200\r\n"), saved.constData());
}

void TestWayland::programShowsItsWindowAndEndsBySigterm()
{
    TempExe exe;
    QVERIFY(QFile::copy(qEnvironmentVariable("KELMORA_BINARY", QStringLiteral(KELMORA_BINARY)), exe.exe));
    QFile::setPermissions(exe.exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The window at its default place and size: the compositor puts it where it likes and frames
    // it with decorations the program draws.
    exe.writeIni("[kelmora]\r\nTopMost=1\r\nName=taro\r\n");
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    // The protocol log tells what the program asked of the compositor.
    env.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    // A sanitizer build of the program gets the same suppressions as this test.
    QFile suppressions(exe.dir.filePath(QStringLiteral("lsan.supp")));
    QVERIFY(suppressions.open(QIODevice::WriteOnly));
    suppressions.write(kPlatformLeaks);
    suppressions.close();
    env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=") + suppressions.fileName());
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":fast_unwind_on_malloc=0"));
    program.setProcessEnvironment(env);
    program.setProgram(exe.exe);
    program.setWorkingDirectory(exe.dir.path());
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start();
    QVERIFY(program.waitForStarted(10000));
    QByteArray log;
    // Shown: a toplevel titled Kelmora whose surface got a buffer.
    const bool shown = QTest::qWaitFor(
        [&] {
            log += program.readAllStandardError();
            const qsizetype title = log.indexOf("xdg_toplevel@");
            return title >= 0 && log.indexOf("set_title(\"Kelmora\")", title) >= 0 &&
                   log.indexOf(".attach(wl_buffer@", title) >= 0;
        },
        kWait);
    QVERIFY2(shown, log.right(2000).constData());
    QVERIFY(QTest::qWaitFor([&] { return handlersInPlace(program.processId()); }, kWait));
    // Settled as the compositor placed and framed it: the program has acknowledged a configure
    // and committed its surface after that.
    const bool settled = QTest::qWaitFor(
        [&] {
            log += program.readAllStandardError();
            const qsizetype ack = log.lastIndexOf(".ack_configure(");
            return ack >= 0 && log.indexOf(".commit()", ack) >= 0;
        },
        kWait);
    QVERIFY2(settled, log.right(2000).constData());
    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(kWait));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QFile ini(exe.ini());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray saved = ini.readAll();
    QVERIFY2(
        saved.contains("\r\nTopMost=1\r\nName=taro\r\nLeft=0\r\nTop=0\r\nWidth=500\r\nHeight=350\r\n") &&
            saved.endsWith("\r\nNotify=1\r\nCloseToTray=0\r\nAutoReconnect=1\r\nLogDayMiB=256\r\nLogTotalMiB=2048\r\n"
                           "LeaveNotices=1\r\nMembersLine=1\r\nMemberList=1\r\nShowTimes=1\r\nLogTextSize=0\r\n"),
        saved.constData());
}

int main(int argc, char *argv[])
{
    Compositor compositor;
    compositor.start();
    gCompositor = &compositor;
    if (!compositor.skipReason.isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int status = 0;
    {
        Application app(argc, argv);
        TestWayland test;
        QTEST_SET_MAIN_SOURCE_PATH
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}
#include "test_wayland.moc"
