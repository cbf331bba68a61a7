// The built program as a real process in a temporary folder: it starts, an outside end (signal)
// ends it without a question, and its settings file is written, whole or not at all, in turn with
// other writers, whatever happens to it meanwhile.
#include "core/text/privateprofile.h"
#include "core/text/sjis.h"
#include "helpers/peers.h"
#include "helpers/settingsfile.h"
#include "helpers/skip.h"
#include "helpers/tempdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The program has its signal handlers in place once /proc shows SIGTERM as caught.
bool waitForHandlers(qint64 pid, int timeoutMs)
{
    return QTest::qWaitFor(
        [pid] {
            QFile status(QStringLiteral("/proc/%1/status").arg(pid));
            if (!status.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("SigCgt:")) {
                    const quint64 mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
                    return (mask & (quint64(1) << (SIGTERM - 1))) != 0;
                }
            }
            return false;
        },
        timeoutMs);
}

// What the process's main thread is doing: the number of the system call it waits in, or -1 while
// it runs.
int mainThreadSyscall(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int number = file.readAll().split(' ').value(0).trimmed().toInt(&ok);
    return ok ? number : -1;
}

// An event loop waits for events in poll: seen twice in a row, the program's start is over and its
// event loop is serving events.
bool waitForEventLoop(qint64 pid, int timeoutMs)
{
    int seen = 0;
    return QTest::qWaitFor(
        [&] {
            const int call = mainThreadSyscall(pid);
            seen = (call == SYS_poll || call == SYS_ppoll) ? seen + 1 : 0;
            return seen >= 2;
        },
        timeoutMs);
}

// How many times killDuringSaveLeavesOldOrNew kills the program during its save: a few in the
// everyday suite, many where the time is there (CI sets KELMORA_KILL_ROUNDS).
int killRounds()
{
    bool ok = false;
    const int rounds = qEnvironmentVariableIntValue("KELMORA_KILL_ROUNDS", &ok);
    return ok && rounds > 0 ? rounds : 6;
}

struct Run {
    TempExe exe;
    QProcess process;
    int expectedExitCode = 0;

    Run()
    {
        // The build's program, or a copy of it elsewhere for a run as another user.
        QFile::copy(qEnvironmentVariable("KELMORA_BINARY", QStringLiteral(KELMORA_BINARY)), exe.exe);
        QFile::setPermissions(exe.exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        process.setProgram(exe.exe);
        process.setWorkingDirectory(exe.dir.path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }

    bool start()
    {
        process.start();
        // The end is to meet the running event loop, not the start.
        return process.waitForStarted(10000) && waitForHandlers(process.processId(), 10000) &&
               waitForEventLoop(process.processId(), 10000);
    }

    void signal(int sig) { ::kill(pid_t(process.processId()), sig); }

    bool ended() { return process.exitStatus() == QProcess::NormalExit && process.exitCode() == expectedExitCode; }

    bool startAndEnd(int sig)
    {
        if (!start())
            return false;
        signal(sig);
        return process.waitForFinished(10000) && ended();
    }

    // The temporaries of the settings file in the folder.
    QStringList temporaries() const
    {
        return QDir(exe.dir.path()).entryList({QStringLiteral("kelmora.ini.tmp-*")}, QDir::AllEntries | QDir::Hidden);
    }
};

// A second copy of the same program in the same folder.
void startCopy(QProcess &process, const Run &of)
{
    process.setProgram(of.exe.exe);
    process.setWorkingDirectory(of.exe.dir.path());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
}

// An open file holding its flock for as long as it lives, as another program saving would.
struct HeldLock {
    int fd;
    explicit HeldLock(const QString &file) : fd(::open(QFile::encodeName(file).constData(), O_RDWR | O_CLOEXEC))
    {
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HeldLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

using settingsfile::kFontName;

// What a run that changed nothing writes.
const QByteArray kDefaults = settingsfile::defaultsFile();

} // namespace

class TestProcess : public QObject {
    Q_OBJECT
private slots:
    void endBySignalWritesDefaults_data();
    void endBySignalWritesDefaults();
    void storedValuesKept();
    void installedCopyUsesConfigFolder();
    void failedSaveEndsWithFailureStatus();
    void descriptorLimitRaised();
    void endWhileBoxOpenAtStart();
    void closedStderrDoesNotEndTheRun();
    void killDuringSaveLeavesOldOrNew();
    void saveTakesTurnsWithTheLock();
    void copiesAndOtherWritersTakeTurns();
    void ownerKeptWhenRootSaves();
    void killedRightAfterALineKeepsIt();
    void hubServesAgainAfterItsDescriptorLimit();
    void killedAfterConfirmedChangesKeepsThem();
};

void TestProcess::endBySignalWritesDefaults_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestProcess::endBySignalWritesDefaults()
{
    QFETCH(int, sig);
    Run run;
    QVERIFY(!QFile::exists(run.exe.ini()));
    QVERIFY(run.startAndEnd(sig));
    QCOMPARE(run.exe.readIni(), kDefaults);
}

void TestProcess::storedValuesKept()
{
    Run run;
    const QByteArray stored = "; kept as it is\r\n"
                              "[kelmora]\r\nLeft=120\r\nTop=80\r\nWidth=640\r\nHeight=420\r\nTopMost=1\r\n"
                              "Splitter=0.25\r\nSplitterHeight=6\r\nFontName=" +
                              kFontName +
                              "\r\nFontSize=12\r\n"
                              "FontBold=1\r\nFontItalic=0\r\nName=\x91\xbe\x98\x59\r\nPort=2001\r\nOldLog=1\r\n"
                              "OldLogNum=12\r\nSaveLog=0\r\nAnnounce=0\r\nRecentServers=10.0.0.9,10.0.0.8\r\n"
                              "Notify=0\r\nCloseToTray=1\r\nAutoReconnect=0\r\nLogDayMiB=64\r\nLogTotalMiB=0\r\n"
                              "LeaveNotices=0\r\nMembersLine=0\r\nMemberList=0\r\n"
                              "ShowTimes=0\r\nLogTextSize=14\r\n\r\n["
                              "elsewhere]\r\nkey=value\r\n";
    run.exe.writeIni(stored);
    QVERIFY(run.startAndEnd(SIGTERM));
    QCOMPARE(run.exe.readIni(), stored);
}

// A copy in a folder the user cannot write, as an installed one is, keeps its settings in the
// user's configuration folder.
void TestProcess::installedCopyUsesConfigFolder()
{
    if (::geteuid() == 0)
        QSKIP("root may write any folder");
    Run run;
    QTemporaryDir config;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    run.process.setProcessEnvironment(environment);
    const QByteArray folder = QFile::encodeName(run.exe.dir.path());
    QCOMPARE(::chmod(folder.constData(), 0555), 0);
    const bool ended = run.startAndEnd(SIGTERM);
    ::chmod(folder.constData(), 0700);
    QVERIFY(ended);
    QVERIFY(!QFile::exists(run.exe.ini()));
    QFile written(config.filePath(QStringLiteral("kelmora/kelmora.ini")));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), kDefaults);
}

// Ended by a signal, nobody sees the message that the settings could not be written: the exit
// status tells the session instead. (A folder where the file should be: root cannot write it either.)
void TestProcess::failedSaveEndsWithFailureStatus()
{
    Run run;
    QVERIFY(QDir().mkdir(run.exe.ini()));
    run.process.setProcessChannelMode(QProcess::SeparateChannels);
    run.expectedExitCode = 1;
    QVERIFY(run.startAndEnd(SIGTERM));
    QVERIFY(QFileInfo(run.exe.ini()).isDir());
    const QString errors = QString::fromUtf8(run.process.readAllStandardError());
    const QString line = QStringLiteral("kelmora: %1 に書き込めません (%2)\n")
                             .arg(run.exe.ini(), QString::fromLocal8Bit(std::strerror(EISDIR)));
    QVERIFY2(errors.contains(line), qPrintable(errors));
}

void TestProcess::descriptorLimitRaised()
{
    // A hub with a thousand clients needs more descriptors than the usual soft limit of 1024.
    rlimit mine{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    const quint64 hard = mine.rlim_max == RLIM_INFINITY ? ~quint64(0) : quint64(mine.rlim_max);
    if (hard <= 1024)
        QSKIP("the hard limit leaves nothing to raise");
    const quint64 expected = qMin<quint64>(hard, 65536);
    // The program starts with the usual soft limit, inherited from here.
    rlimit usual = mine;
    usual.rlim_cur = 1024;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    Run run;
    run.process.start();
    ::setrlimit(RLIMIT_NOFILE, &mine);
    QVERIFY(run.process.waitForStarted(10000) && waitForHandlers(run.process.processId(), 10000));
    QFile limits(QStringLiteral("/proc/%1/limits").arg(run.process.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    QByteArray soft;
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            soft = line.mid(26).simplified().split(' ').value(0);
    }
    ::kill(pid_t(run.process.processId()), SIGTERM);
    QVERIFY(run.process.waitForFinished(10000));
    QCOMPARE(soft, QByteArray::number(expected));
}

// A bad value in the file opens a box at start, before the window shows: an outside end closes
// the box, never shows the window and saves, with the value taken as the default.
void TestProcess::endWhileBoxOpenAtStart()
{
    Run run;
    run.exe.writeIni("[kelmora]\r\nSplitter=abc\r\nPort=2001\r\n");
    QVERIFY(run.startAndEnd(SIGTERM));
    QByteArray expected = kDefaults;
    expected.replace("Port=1024", "Port=2001");
    expected.replace("[kelmora]\r\nLeft=0\r\nTop=0\r\nWidth=500\r\nHeight=350\r\nTopMost=0\r\nSplitter=0.5\r\n",
                     "[kelmora]\r\nSplitter=0.5\r\nPort=2001\r\nLeft=0\r\nTop=0\r\nWidth=500\r\nHeight=350\r\n"
                     "TopMost=0\r\n");
    expected.replace("Name=\r\nPort=2001\r\n", "Name=\r\n");
    QCOMPARE(run.exe.readIni(), expected);
}

// stderr on a pipe whose reader has gone: the message about the end cannot be written, and the run
// still ends as it should, settings saved.
void TestProcess::closedStderrDoesNotEndTheRun()
{
    Run run;
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    const int writeEnd = fds[1];
    run.process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
    run.process.start();
    const bool started = run.process.waitForStarted(10000);
    ::close(fds[0]);
    ::close(fds[1]);
    QVERIFY(started && waitForHandlers(run.process.processId(), 10000) &&
            waitForEventLoop(run.process.processId(), 10000));
    run.signal(SIGTERM);
    QVERIFY(run.process.waitForFinished(10000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 0);
    QCOMPARE(run.exe.readIni(), kDefaults);
}

// Killed at any moment of its end, the program leaves the old settings file or the new one, never
// a mix, and the next start removes the temporary a kill left.
void TestProcess::killDuringSaveLeavesOldOrNew()
{
    // Every key is written differently from how it is stored, or added.
    const QByteArray old = "; kept\r\n[kelmora]\r\nPort=0x400\r\nTopMost=2\r\nSplitter=0.3\r\n\r\n[other]\r\nk=v\r\n";
    const QByteArray written =
        "; kept\r\n[kelmora]\r\nPort=1024\r\nTopMost=1\r\nSplitter=0.300000011920929\r\n"
        "Left=0\r\nTop=0\r\nWidth=500\r\nHeight=350\r\nSplitterHeight=3\r\nFontName=" +
        kFontName +
        "\r\nFontSize=9\r\nFontBold=0\r\nFontItalic=0\r\nName=\r\nOldLog=0\r\n"
        "OldLogNum=30\r\nSaveLog=1\r\nAnnounce=1\r\nRecentServers=\r\n"
        "Notify=1\r\nCloseToTray=0\r\nAutoReconnect=1\r\nLogDayMiB=256\r\nLogTotalMiB=2048\r\n"
        "LeaveNotices=1\r\nMembersLine=1\r\nMemberList=1\r\nShowTimes=1\r\nLogTextSize=0\r\n\r\n[other]\r\nk=v\r\n";
    Run run;
    run.exe.writeIni(old);
    QElapsedTimer clock;
    QVERIFY(run.start());
    clock.start();
    run.signal(SIGTERM);
    QVERIFY(run.process.waitForFinished(10000) && run.ended());
    const qint64 endMs = qMax<qint64>(clock.elapsed(), 5);
    QCOMPARE(run.exe.readIni(), written);

    // Half of the kills at a random moment of the end, half as soon as a temporary shows.
    int killedWithTemporary = 0;
    const int rounds = killRounds();
    for (int round = 0; round < rounds; ++round) {
        run.exe.writeIni(old);
        QVERIFY(run.start());
        run.signal(SIGTERM);
        if (round % 2 == 0) {
            QTest::qSleep(int(QRandomGenerator::global()->bounded(endMs)));
        } else {
            QElapsedTimer watch;
            watch.start();
            while (run.temporaries().isEmpty() && watch.elapsed() < endMs * 2) {
            }
        }
        run.signal(SIGKILL);
        QVERIFY(run.process.waitForFinished(10000));
        const QByteArray left = run.exe.readIni();
        QVERIFY2(left == old || left == written, left.constData());
        QVERIFY(run.temporaries().size() <= 1);
        killedWithTemporary += run.temporaries().size();
    }
    qInfo("%d of %d kills left a temporary", killedWithTemporary, rounds);
    QVERIFY(run.startAndEnd(SIGTERM));
    QCOMPARE(run.exe.readIni(), written);
    QCOMPARE(run.temporaries(), QStringList());
}

// The save waits while another program holds the file's lock, then writes into what that program
// left.
void TestProcess::saveTakesTurnsWithTheLock()
{
    Run run;
    run.exe.writeIni("[kelmora]\r\nPort=2001\r\n");
    QVERIFY(run.start());
    {
        HeldLock lock(run.exe.ini());
        QVERIFY(lock.fd >= 0);
        run.signal(SIGTERM);
        // The save retries the lock with short sleeps: once one is seen, it is waiting for the lock.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const int call = mainThreadSyscall(run.process.processId());
                return call == SYS_nanosleep || call == SYS_clock_nanosleep;
            },
            10000));
        QVERIFY(!run.process.waitForFinished(100));
        const QByteArray appended("[other]\r\nk=1\r\n");
        QVERIFY(::lseek(lock.fd, 0, SEEK_END) > 0);
        QCOMPARE(::write(lock.fd, appended.constData(), size_t(appended.size())), ssize_t(appended.size()));
    }
    QVERIFY(run.process.waitForFinished(10000) && run.ended());
    QByteArray expected = kDefaults;
    expected.replace("[kelmora]\r\n", "[kelmora]\r\nPort=2001\r\n").replace("Port=1024\r\n", "");
    QCOMPARE(run.exe.readIni(), expected + "[other]\r\nk=1\r\n");
}

// Two copies in one folder ending together while another program adds keys of its own: no key of
// anyone is lost, none is doubled.
void TestProcess::copiesAndOtherWritersTakeTurns()
{
    for (int round = 0; round < 3; ++round) {
        Run run;
        run.exe.writeIni("[kelmora]\r\n");
        QProcess second;
        startCopy(second, run);
        QVERIFY(run.start() && second.waitForStarted(10000) && waitForHandlers(second.processId(), 10000) &&
                waitForEventLoop(second.processId(), 10000));
        run.signal(SIGTERM);
        ::kill(pid_t(second.processId()), SIGTERM);
        for (int i = 0; i < 40; ++i)
            QVERIFY(privateprofile::writeString("other", "k" + QByteArray::number(i), "v", run.exe.ini()));
        QVERIFY(run.process.waitForFinished(10000) && run.ended());
        QVERIFY(second.waitForFinished(10000) && second.exitCode() == 0);
        QByteArray expected = kDefaults + "[other]\r\n";
        for (int i = 0; i < 40; ++i)
            expected += "k" + QByteArray::number(i) + "=v\r\n";
        QCOMPARE(run.exe.readIni(), expected);
        QCOMPARE(run.temporaries(), QStringList());
    }
}

// Run by root in a user's folder, the program leaves the user's settings file the user's.
void TestProcess::ownerKeptWhenRootSaves()
{
    if (::geteuid() != 0)
        KELMORA_SKIP_MISSING("only root can save another user's file");
    Run run;
    run.exe.writeIni("[kelmora]\r\n");
    const QByteArray ini = QFile::encodeName(run.exe.ini());
    QCOMPARE(::chown(ini.constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(ini.constData(), 0640), 0);
    QVERIFY(run.startAndEnd(SIGTERM));
    QCOMPARE(run.exe.readIni(), kDefaults);
    struct stat info;
    QCOMPARE(::stat(ini.constData(), &info), 0);
    QCOMPARE(info.st_uid, uid_t(65534));
    QCOMPARE(info.st_gid, gid_t(65534));
    QCOMPARE(int(info.st_mode & 07777), 0640);
}

namespace {

// The hub's sync interval for its log files.
constexpr int kHubLogSyncMs = 60;

// The real window as a hub (bench/hubhost, or a copy of it elsewhere for a run as another user),
// its settings and log in folder; its port, or 0.
quint16 startHub(QProcess &hub, const QString &folder)
{
    hub.setProgram(qEnvironmentVariable("KELMORA_HUBHOST", QStringLiteral(KELMORA_HUBHOST)));
    hub.setArguments({"--port", "0", "--folder", folder, "--log-sync", QString::number(kHubLogSyncMs)});
    hub.setProcessChannelMode(QProcess::SeparateChannels);
    hub.start();
    if (!hub.waitForStarted(10000) || !QTest::qWaitFor([&] { return hub.canReadLine(); }, 10000))
        return 0;
    const QList<QByteArray> words = hub.readLine().trimmed().split(' ');
    return words.size() == 2 && words[0] == "listening" ? quint16(words[1].toUInt()) : 0;
}

QByteArray logFiles(const QString &folder)
{
    QByteArray all;
    const QDir logs(folder + QStringLiteral("/kelmora-log"));
    for (const QString &name : logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile f(logs.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

} // namespace

// SIGKILL of the real program one sync interval after a line arrived: the line is in the day's
// file. Started again, the program appends to it.
void TestProcess::killedRightAfterALineKeepsIt()
{
    QTemporaryDir folder;
    QProcess hub;
    const quint16 port = startHub(hub, folder.path());
    QVERIFY2(port != 0, qPrintable(hub.program() + QStringLiteral(": ") + hub.errorString()));
    auto peer = peers::connectTo(port);
    QVERIFY(peer);
    const QByteArray line = "a line just before the crash";
    peer->write(line);
    // Relayed after who is here (nobody who named themselves): the hub has logged it.
    const QByteArray nobody = sjis::fromUnicode(QStringLiteral("◆参加者 0人\r\n"));
    QCOMPARE(peers::readBytes(*peer, nobody.size() + line.size()), nobody + line);
    QTest::qWait(kHubLogSyncMs);
    hub.kill();
    QVERIFY(hub.waitForFinished(10000));
    QCOMPARE(hub.exitStatus(), QProcess::CrashExit);
    const QByteArray kept = logFiles(folder.path());
    QVERIFY2(kept.endsWith("\t" + line + "\n"), kept.constData());
    QCOMPARE(kept.count('\n'), 3); // the two start lines, then the line

    QProcess again;
    QVERIFY(startHub(again, folder.path()) != 0);
    QTRY_COMPARE_WITH_TIMEOUT(logFiles(folder.path()).count('\n'), 5, 10000);
    QVERIFY(logFiles(folder.path()).startsWith(kept));
    again.terminate();
    QVERIFY(again.waitForFinished(10000));
}

// The real window as a hub under a low descriptor limit: 250 joiners at once, twice, more than the
// limit holds. The hub goes on running, closes the joiners it has no room for at once (they see
// their end instead of waiting unread), and once they have all left it accepts and relays again.
void TestProcess::hubServesAgainAfterItsDescriptorLimit()
{
    constexpr rlim_t kLimit = 128;
    constexpr int kJoiners = 250;
    QTemporaryDir folder;
    QProcess hub;
    hub.setChildProcessModifier([] {
        const rlimit low{kLimit, kLimit};
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    const quint16 port = startHub(hub, folder.path());
    QVERIFY(port != 0);
    const auto echoes = [port](const QByteArray &line) {
        // A joiner closed for want of descriptors tries again, as a client does.
        return QTest::qWaitFor(
            [&] {
                auto probe = peers::connectTo(port);
                if (!probe)
                    return false;
                probe->write(line);
                return peers::readBytes(*probe, 1 << 16, 1000).contains(line);
            },
            peers::kWait);
    };
    QVERIFY(echoes("before"));
    for (int round = 0; round < 2; ++round) {
        std::vector<int> joiners;
        for (int i = 0; i < kJoiners; ++i) {
            const int fd = peers::rawConnect(port);
            QVERIFY(fd >= 0);
            joiners.push_back(fd);
        }
        // Those beyond the limit are told: their connections end, none waits unanswered.
        int ended = 0;
        QElapsedTimer clock;
        clock.start();
        while (ended < kJoiners - int(kLimit) && clock.elapsed() < peers::kWait) {
            ended = 0;
            for (int fd : joiners) {
                char byte;
                const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
                ended += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
            }
            ::usleep(10000);
        }
        QVERIFY2(ended >= kJoiners - int(kLimit), qPrintable(QString::number(ended)));
        for (int fd : joiners)
            ::close(fd);
        QVERIFY2(echoes("after round " + QByteArray::number(round)), "the hub no longer relays");
    }
    QCOMPARE(hub.state(), QProcess::Running);
    hub.terminate();
    QVERIFY(hub.waitForFinished(peers::kWait));
    QCOMPARE(hub.exitStatus(), QProcess::NormalExit);
    QCOMPARE(hub.exitCode(), 0);
}

namespace {

// An X server of the test's own on a free display; its display name, or empty.
QString startXvfb(QProcess &xvfb)
{
    xvfb.setProgram(QStringLiteral("Xvfb"));
    xvfb.setArguments({"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    xvfb.setStandardErrorFile(QProcess::nullDevice());
    xvfb.start();
    while (xvfb.waitForStarted(5000) && !xvfb.canReadLine() && xvfb.waitForReadyRead(10000)) {
    }
    const QByteArray number = xvfb.readLine().trimmed();
    return number.isEmpty() ? QString() : QStringLiteral(":") + QString::fromLatin1(number);
}

// Runs xdotool on display with the arguments; its output, or a null array when it failed.
QByteArray xdotool(const QString &display, const QStringList &arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), arguments);
    if (!p.waitForFinished(15000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput() + ' ';
}

// The first window of that exact title, once it is there (xdotool waits for it, boundedly).
QString windowNamed(const QString &display, const QString &title)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), {"search", "--sync", "--onlyvisible", "--name", u'^' + title + u'$'});
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromLatin1(p.readAllStandardOutput().split('\n').value(0).trimmed());
}

} // namespace

// A change confirmed in the Options or the Connect dialog is in the settings file at once: the real
// program on an X display of the test's own, driven by its keys as a user would, then killed with
// SIGKILL, which no end of the run follows.
void TestProcess::killedAfterConfirmedChangesKeepsThem()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        KELMORA_SKIP_MISSING("Xvfb and xdotool");
    QProcess xvfb;
    const QString display = startXvfb(xvfb);
    if (display.isEmpty())
        KELMORA_SKIP_MISSING("a working Xvfb");
    const auto endXvfb = qScopeGuard([&] {
        xvfb.terminate();
        xvfb.waitForFinished(10000);
    });

    // The hub the client attempt goes to: a listener is enough to see the attempt made.
    QTcpServer hub;
    QVERIFY(hub.listen(QHostAddress::LocalHost, 0));
    Run run;
    const QByteArray before = "[kelmora]\r\nPort=" + QByteArray::number(hub.serverPort()) + "\r\n";
    run.exe.writeIni(before);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), run.exe.dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), run.exe.dir.path());
    // No desktop services: no session bus to find.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + run.exe.dir.path() + QStringLiteral("/no-bus"));
    run.process.setProcessEnvironment(env);
    QVERIFY(run.start());
    const qint64 pid = run.process.processId();
    // Each key goes to the window that has the focus once the program waits for events again.
    const auto keysTo = [&](const QString &window, const QStringList &keys) {
        return !xdotool(display, {"windowfocus", "--sync", window}).isNull() && waitForEventLoop(pid, 10000) &&
               !xdotool(display, QStringList{"key", "--delay", "50"} + keys).isNull() && waitForEventLoop(pid, 10000);
    };
    const QString main = windowNamed(display, QStringLiteral("Kelmora"));
    QVERIFY(!main.isEmpty());

    // Options: replay ticked (the first control), OK.
    QVERIFY(keysTo(main, {"ctrl+o"}));
    const QString options = windowNamed(display, QStringLiteral("オプション"));
    QVERIFY(!options.isEmpty());
    QVERIFY(keysTo(options, {"space"}));
    QVERIFY(keysTo(options, {"Return"}));
    QTRY_VERIFY_WITH_TIMEOUT(run.exe.readIni().contains("\r\nOldLog=1\r\n"), 10000);

    // Connect: a name, the hub's address, 接続.
    QVERIFY(keysTo(main, {"ctrl+s"}));
    const QString connect = windowNamed(display, QStringLiteral("接続"));
    QVERIFY(!connect.isEmpty());
    QVERIFY(keysTo(connect,
                   {"h", "a", "n", "a", "k", "o", "Tab", "1", "2", "7", "period", "0", "period", "0", "period", "1"}));
    QVERIFY(keysTo(connect, {"Return"}));
    QTRY_VERIFY_WITH_TIMEOUT(hub.hasPendingConnections(), 10000);

    run.signal(SIGKILL);
    QVERIFY(run.process.waitForFinished(10000));
    QCOMPARE(run.process.exitStatus(), QProcess::CrashExit);
    const QByteArray kept = run.exe.readIni();
    QVERIFY2(kept.contains("\r\nName=hanako\r\n"), kept.constData());
    QVERIFY2(kept.contains("\r\nOldLog=1\r\n"), kept.constData());
    QVERIFY2(kept.contains("\r\nPort=" + QByteArray::number(hub.serverPort()) + "\r\n"), kept.constData());
    QVERIFY(run.temporaries().isEmpty());
}

QTEST_GUILESS_MAIN(TestProcess)
#include "test_process.moc"
