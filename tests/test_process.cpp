// The built program as a real process in a temporary folder: it starts, an outside end (signal)
// ends it without a question, and its settings file is written.
#include "helpers/tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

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

    bool startAndEnd(int sig)
    {
        process.start();
        if (!process.waitForStarted(10000) || !waitForHandlers(process.processId(), 10000))
            return false;
        // Give the window time to come up, so the end meets a running event loop.
        QTest::qWait(300);
        ::kill(pid_t(process.processId()), sig);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == expectedExitCode;
    }
};

// "ＭＳ Ｐゴシック" in code page 932.
const QByteArray kFontName("\x82\x6c\x82\x72\x20\x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e");

// What a run that changed nothing writes.
const QByteArray kDefaults = "[kelmora]\r\nLeft=0\r\nTop=0\r\nWidth=500\r\nHeight=350\r\nTopMost=0\r\nSplitter=0.5\r\n"
                             "SplitterHeight=3\r\nFontName=" + kFontName + "\r\nFontSize=9\r\nFontBold=0\r\n"
                             "FontItalic=0\r\nName=\r\nPort=1024\r\nOldLog=0\r\nOldLogNum=30\r\nNotify=1\r\nCloseToTray=0\r\n";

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
                              "Splitter=0.25\r\nSplitterHeight=6\r\nFontName=" + kFontName + "\r\nFontSize=12\r\n"
                              "FontBold=1\r\nFontItalic=0\r\nName=\x91\xbe\x98\x59\r\nPort=2001\r\nOldLog=1\r\n"
                              "OldLogNum=12\r\nNotify=0\r\nCloseToTray=1\r\n\r\n[elsewhere]\r\nkey=value\r\n";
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
    QVERIFY2(errors.contains(run.exe.ini() + QStringLiteral(" に書き込めません")), qPrintable(errors));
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

QTEST_GUILESS_MAIN(TestProcess)
#include "test_process.moc"
