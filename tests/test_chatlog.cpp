// The chat log's writer on its own: what a pane entry becomes in the file, which day's file a line
// goes to, where the folder is, the queue's bound, and the faults (a folder that cannot be made, a
// file that cannot be opened, a full file system, a link owned by someone else), each with its
// status text, the pause and the retry, and the note of what was missed. Also the window's wiring:
// a fault's text in the status line.
#include "app/chatlog.h"
#include "app/main.h"
#include "app/profile.h"
#include "helpers/peers.h"
#include "helpers/skip.h"
#include "helpers/tempdir.h"

#include <QAction>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using peers::kWait;

namespace {

qint64 at(int year, int month, int day, int h, int m, int s)
{
    return QDateTime(QDate(year, month, day), QTime(h, m, s)).toMSecsSinceEpoch();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file's lines without their time stamps; empty when a line has no stamp.
QStringList linesOf(const QString &path)
{
    QStringList lines;
    const QByteArray bytes = readFile(path);
    if (bytes.isEmpty())
        return lines;
    if (!bytes.endsWith('\n'))
        return {QStringLiteral("<no final LF>")};
    for (const QByteArray &l : bytes.chopped(1).split('\n')) {
        const qsizetype tab = l.indexOf('\t');
        lines << (tab == 8 ? QString::fromUtf8(l.mid(9)) : QStringLiteral("<no stamp>"));
    }
    return lines;
}

// A writer with a clock the test sets, short intervals, and its fault texts kept.
struct Writer {
    QTemporaryDir dir;
    QString folder = dir.path() + QStringLiteral("/log");
    std::atomic<qint64> clock = at(2026, 3, 14, 12, 0, 0);
    ChatLog log;
    QStringList faults;

    Writer()
    {
        log.setClock([this] { return clock.load(); });
        log.setSyncInterval(50);
        log.setRetryInterval(40);
        QObject::connect(&log, &ChatLog::failed, [this](const QString &t) { faults << t; });
    }
    QString file(const char *day = "2026-03-14") const { return folder + u'/' + QLatin1String(day) + ".log"; }
    bool waitWritten(quint64 n)
    {
        return QTest::qWaitFor([&] { return log.writtenLines() >= n; }, kWait);
    }
};

} // namespace

class TestChatLog : public QObject {
    Q_OBJECT
private slots:
    void entryLines_data();
    void entryLines();
    void fileFormat();
    void fileLinesAsEntryLines_data();
    void fileLinesAsEntryLines();
    void arrivalDateChoosesTheFile();
    void dataHome_data();
    void dataHome();
    void folderBesideTheProgram();
    void configFolderCopyKeepsItsLogInTheDataFolder();
    void folderCannotBeMadeThenRetried();
    void dayFileCannotBeOpened();
    void linkOwnedBySomeoneElseIsNotFollowed();
    void floodBeyondTheQueueIsCounted();
    void fullFileSystem();
    void unfinishedLineEndedBeforeTheNext();
    void offWritesNothing();
    void windowShowsTheFaultInTheStatusLine();
    void fileMenuOpensTheFolder();
};

void TestChatLog::entryLines_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("plain") << QByteArray("<taro> hello") << QStringList{"<taro> hello"};
    QTest::newRow("empty") << QByteArray() << QStringList{""};
    QTest::newRow("Japanese") << QByteArray("\x82\xa0\x82\xa2") << QStringList{"あい"};
    QTest::newRow("CR LF inside") << QByteArray("a\r\nb") << QStringList{"a", "b"};
    QTest::newRow("CR LF at the end") << QByteArray("a\r\n") << QStringList{"a", ""};
    QTest::newRow("lone LF") << QByteArray("a\nb") << QStringList{"a", "b"};
    QTest::newRow("lone CR") << QByteArray("a\rb") << QStringList{"a", "b"};
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
    QTest::newRow("zero byte as the pane's mark")
        << QByteArray("ab\0cd\r\nef", 9) << QStringList{QString::fromUtf16(u"ab\u2400cd"), "ef"};
    QTest::newRow("zero bytes only") << QByteArray("\0\0", 2) << QStringList{QString::fromUtf16(u"\u2400\u2400")};
    QTest::newRow("invalid byte") << QByteArray("a\x80z") << QStringList{QString::fromUtf16(u"a\uFFFDz")};
    QTest::newRow("lone lead byte at the end") << QByteArray("a\x82") << QStringList{QString::fromUtf16(u"a\uFFFD")};
    QTest::newRow("lead byte before CR LF")
        << QByteArray("\x82\r\nx") << QStringList{QString::fromUtf16(u"\uFFFD"), "x"};
    QTest::newRow("lead byte with a bad trail")
        << QByteArray("\x81\x20z") << QStringList{QString::fromUtf16(u"\uFFFD z")};
    QTest::newRow("tab kept") << QByteArray("a\tb") << QStringList{"a\tb"};
}

void TestChatLog::entryLines()
{
    QFETCH(QByteArray, entry);
    QFETCH(QStringList, lines);
    QCOMPARE(ChatLog::entryLines(entry), lines);
}

void TestChatLog::fileFormat()
{
    Writer w;
    w.log.start(w.folder);
    w.log.add("\x82\xa0\r\nb");
    w.clock = at(2026, 3, 14, 9, 5, 7);
    w.log.add(QByteArray("x\0y", 3));
    QVERIFY(w.waitWritten(3));
    QCOMPARE(readFile(w.file()), QByteArray("12:00:00\t\xe3\x81\x82\n12:00:00\tb\n09:05:07\tx\xe2\x90\x80y\n"));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(w.folder).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QCOMPARE(::stat(QFile::encodeName(w.file()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QVERIFY(w.faults.isEmpty());

    // A file of an earlier run is appended to, never truncated.
    w.log.stop();
    ChatLog again;
    again.setClock([] { return at(2026, 3, 14, 23, 0, 0); });
    again.start(w.folder);
    again.add("more");
    again.stop();
    QCOMPARE(linesOf(w.file()), (QStringList{"あ", "b", QString::fromUtf16(u"x\u2400y"), "more"}));
}

// Whatever path an entry takes to the file (plain ASCII is copied, the rest decoded), its file
// lines are entryLines' lines, each after its stamp, and lines before and after are whole.
void TestChatLog::fileLinesAsEntryLines_data()
{
    QTest::addColumn<QByteArray>("entry");
    const QByteArray alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("ASCII, longer than a word") << alphabet;
    QTest::newRow("ASCII, short") << QByteArray("a b");
    QTest::newRow("CR LF after runs of every length")
        << QByteArray("\r\na\r\nbc\r\ndef\r\nghij\r\nklmno\r\npqrstu\r\nvwxyz01\r\n23456789\r\n");
    // Each special byte at each place of a 16-byte block, of a word and of the tail after them.
    for (int at = 0; at < 27; ++at) {
        for (const char *special : {"\r\n", "\r", "\n", "\x01", "\xb1"}) {
            QByteArray entry = alphabet.left(27);
            entry.insert(at, special);
            QTest::addRow("%d at %d", int(static_cast<unsigned char>(*special)), at) << entry;
        }
        QTest::addRow("zero byte at %d", at) << alphabet.left(27).insert(at, '\0');
    }
    QTest::newRow("breaks only") << QByteArray("\r\n\r\n\n\r\r\n\r");
    QTest::newRow("CR LF split across words") << QByteArray("1234567\r\n89abcdef");
    QTest::newRow("zero bytes") << QByteArray("\0ab\0\0cdefghijklm\0\r\n\0", 20);
    QTest::newRow("control bytes below 0x10") << QByteArray("a\x01\x09\x0b\x0c\x0e\x0f\x10\x1a\x1c\x7f z");
    QTest::newRow("Japanese after a long ASCII run") << alphabet + "\x82\xa0\r\n\x82\xa2";
    QTest::newRow("high byte at the last place") << alphabet + "\x80";
    QTest::newRow("katakana and invalid bytes") << QByteArray("\xb1\xa0\xfd\xff\x82\r\n\x81\x20x\0");
    QTest::newRow("long, mixed") << (alphabet + "\r\n").repeated(3000) + "\x82\xa0";
    QTest::newRow("long ASCII with zero bytes") << (alphabet + QByteArray("\0\r", 2) + alphabet + "\n").repeated(3000);
}

void TestChatLog::fileLinesAsEntryLines()
{
    QFETCH(QByteArray, entry);
    Writer w;
    w.log.start(w.folder);
    w.log.add("before");
    w.log.add(entry);
    w.log.add("after");
    w.log.stop();
    QByteArray want = "12:00:00\tbefore\n";
    for (const QString &line : ChatLog::entryLines(entry))
        want += "12:00:00\t" + line.toUtf8() + '\n';
    want += "12:00:00\tafter\n";
    QCOMPARE(readFile(w.file()), want);
}

// The local date on which a line arrived names its file, also for lines that wait together.
void TestChatLog::arrivalDateChoosesTheFile()
{
    Writer w;
    w.clock = at(2026, 12, 31, 23, 59, 59);
    w.log.start(w.folder);
    w.log.add("last of the year");
    w.clock = at(2027, 1, 1, 0, 0, 0);
    w.log.add("first of the next");
    w.clock = at(2026, 12, 31, 23, 59, 58);
    w.log.add("late arrival stamped earlier");
    QVERIFY(w.waitWritten(3));
    w.log.stop();
    QCOMPARE(readFile(w.file("2026-12-31")),
             QByteArray("23:59:59\tlast of the year\n23:59:58\tlate arrival stamped earlier\n"));
    QCOMPARE(readFile(w.file("2027-01-01")), QByteArray("00:00:00\tfirst of the next\n"));
}

void TestChatLog::dataHome_data()
{
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("want");
    QTest::newRow("XDG_DATA_HOME") << "/data/x/"
                                   << "/home/u"
                                   << "/data/x";
    QTest::newRow("unset") << ""
                           << "/home/u"
                           << "/home/u/.local/share";
    QTest::newRow("relative XDG_DATA_HOME ignored") << "data"
                                                    << "/home/u"
                                                    << "/home/u/.local/share";
    QTest::newRow("no home") << ""
                             << ""
                             << "";
}

void TestChatLog::dataHome()
{
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(QString, want);
    QCOMPARE(ChatLog::dataHomeFor(xdg, home), want);
}

void TestChatLog::folderBesideTheProgram()
{
    TempExe t(QStringLiteral("chat.bin"));
    TProFile p(t.exe, QStringLiteral("/nonexistent-config"));
    QCOMPARE(ChatLog::folderFor(p), t.dir.path() + QStringLiteral("/chat-log"));
}

void TestChatLog::configFolderCopyKeepsItsLogInTheDataFolder()
{
    if (::geteuid() == 0)
        QSKIP("root may write every folder: the settings always lie beside the program");
    QTemporaryDir installed;
    const QString exe = installed.path() + QStringLiteral("/kelmora");
    QVERIFY(QFile::setPermissions(installed.path(), QFile::ReadOwner | QFile::ExeOwner));
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    TProFile p(exe, data.path() + QStringLiteral("/config"));
    QCOMPARE(ChatLog::folderFor(p), data.path() + QStringLiteral("/kelmora/log"));
    qunsetenv("XDG_DATA_HOME");
    QFile::setPermissions(installed.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A regular file where the folder should be: one status text, the pause, then a retry once the
// interval is over, which writes how many lines were missed before the next one.
void TestChatLog::folderCannotBeMadeThenRetried()
{
    Writer w;
    QFile blocker(w.folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    w.log.start(w.folder);
    w.log.add("one");
    QTRY_COMPARE_WITH_TIMEOUT(w.faults.size(), 1, kWait);
    QCOMPARE(w.faults[0], QStringLiteral("ログを保存できません: %1: Not a directory").arg(w.folder));
    w.log.add("two\r\nthree");
    QTRY_COMPARE_WITH_TIMEOUT(w.log.missedLines(), quint64(3), kWait);
    QTest::qWait(60); // past the retry interval, still failing: no second text
    w.log.add("four");
    QTRY_COMPARE_WITH_TIMEOUT(w.log.missedLines(), quint64(4), kWait);
    QCOMPARE(w.faults.size(), 1);

    QVERIFY(QFile::remove(w.folder));
    QTest::qWait(60);
    w.log.add("five");
    QVERIFY(w.waitWritten(2));
    w.log.stop();
    QCOMPARE(linesOf(w.file()), (QStringList{"◆ログに保存できなかった行: 4 行", "five"}));
    QCOMPARE(w.faults.size(), 1);
}

void TestChatLog::dayFileCannotBeOpened()
{
    Writer w;
    QVERIFY(QDir().mkpath(w.file())); // a folder by the day file's name
    w.log.start(w.folder);
    w.log.add("one");
    QTRY_COMPARE_WITH_TIMEOUT(w.faults.size(), 1, kWait);
    QVERIFY2(w.faults[0].startsWith(QStringLiteral("ログを保存できません: %1: ").arg(w.file())),
             qPrintable(w.faults[0]));
    // The next day's file can be written: the count of what was missed leads it.
    QTest::qWait(60);
    w.clock = at(2026, 3, 15, 8, 0, 0);
    w.log.add("next day");
    QVERIFY(w.waitWritten(2));
    w.log.stop();
    QCOMPARE(linesOf(w.file("2026-03-15")), (QStringList{"◆ログに保存できなかった行: 1 行", "next day"}));
}

void TestChatLog::linkOwnedBySomeoneElseIsNotFollowed()
{
    if (::geteuid() != 0)
        KELMORA_SKIP_MISSING("giving a link to another user needs root");
    Writer w;
    const QString target = w.dir.path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QFile::link(target, w.folder));
    QCOMPARE(::lchown(QFile::encodeName(w.folder).constData(), 4242, 4242), 0);
    w.log.start(w.folder);
    w.log.add("one");
    QTRY_COMPARE_WITH_TIMEOUT(w.faults.size(), 1, kWait);
    QVERIFY2(w.faults[0].startsWith(QStringLiteral("ログを保存できません: %1: ").arg(w.folder)),
             qPrintable(w.faults[0]));
    w.log.stop();
    QVERIFY(QDir(target).isEmpty());

    // Owned by this user, the link is followed.
    QVERIFY(QFile::remove(w.folder));
    QVERIFY(QFile::link(target, w.folder));
    ChatLog own;
    own.setClock([] { return at(2026, 3, 14, 1, 2, 3); });
    own.start(w.folder);
    own.add("followed");
    own.stop();
    QCOMPARE(readFile(target + QStringLiteral("/2026-03-14.log")), QByteArray("01:02:03\tfollowed\n"));
}

// Lines beyond the queue's bound are dropped from the file only, and counted there.
void TestChatLog::floodBeyondTheQueueIsCounted()
{
    Writer w;
    w.log.start(w.folder);
    const QByteArray big(ChatLog::kMaxQueuedBytes / 4, 'x');
    const int n = 40;
    for (int i = 0; i < n; ++i)
        w.log.add(big);
    w.log.stop();
    const quint64 missed = w.log.missedLines();
    QVERIFY(missed > 0);
    // Each note counts what was dropped since the last line written, and comes before a line...
    const QStringList lines = linesOf(w.file());
    const QString note = QStringLiteral("◆ログに保存できなかった行: ");
    quint64 noted = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(note)) {
            noted += lines[i].mid(note.size()).section(u' ', 0, 0).toULongLong();
            // ... or, for what was dropped last, ends the file.
            QVERIFY(i + 1 == lines.size() || lines[i + 1] == QString::fromLatin1(big));
        }
    }
    QCOMPARE(noted, missed);
    QCOMPARE(quint64(lines.count(QString::fromLatin1(big))) + missed, quint64(n));
    // A line longer than the bound on its own is taken whole.
    Writer single;
    single.log.start(single.folder);
    const QByteArray huge(ChatLog::kMaxQueuedBytes + 10, 'y');
    single.log.add(huge);
    single.log.stop();
    QCOMPARE(readFile(single.file()).size(), 9 + huge.size() + 1);
}

// A small tmpfs in a mount namespace of this process's own: lines are written until the file
// system is full, the fault is shown once, and once there is room again the count of what was
// missed and the next line follow, after the unfinished line is ended.
void TestChatLog::fullFileSystem()
{
    if (::geteuid() != 0)
        KELMORA_SKIP_MISSING("mounting a file system needs root");
    if (::unshare(CLONE_NEWNS) != 0)
        KELMORA_SKIP_MISSING("no private mount namespace");
    QVERIFY(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    Writer w;
    const QByteArray mountPoint = QFile::encodeName(w.folder);
    QVERIFY(QDir().mkpath(w.folder));
    QVERIFY2(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k") == 0, strerror(errno));
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });

    w.log.start(w.folder);
    const QByteArray line(1000, 'z');
    int sent = 0;
    while (w.faults.isEmpty() && sent < 200) {
        w.log.add(line + QByteArray::number(sent++));
        QTest::qWait(2);
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.faults.size(), 1, kWait);
    QCOMPARE(w.faults[0], QStringLiteral("ログを保存できません: %1: No space left on device").arg(w.file()));
    for (int i = 0; i < 3; ++i)
        w.log.add("while full");
    QTest::qWait(60);
    QVERIFY(::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_REMOUNT, "size=1m") == 0);
    w.log.add("room again");
    QTRY_VERIFY_WITH_TIMEOUT(readFile(w.file()).endsWith("\troom again\n"), kWait);
    w.log.stop();
    QCOMPARE(w.faults.size(), 1);

    // Every line is whole, but perhaps the one the disk filled in; then the note and the line.
    const QList<QByteArray> lines = readFile(w.file()).chopped(1).split('\n');
    const qsizetype noteAt = lines.size() - 2;
    QVERIFY(lines[noteAt].contains(QStringLiteral("◆ログに保存できなかった行: ").toUtf8()));
    const qint64 missed = lines[noteAt].split(' ')[1].toLongLong();
    int whole = 0;
    for (qsizetype i = 0; i < noteAt; ++i) {
        const QByteArray text = lines[i].mid(9);
        if (text == line + QByteArray::number(i))
            ++whole;
        else
            QCOMPARE(i, noteAt - 1); // the torn one, ended by the retry
    }
    QCOMPARE(whole + missed, qint64(sent + 3));
}

void TestChatLog::unfinishedLineEndedBeforeTheNext()
{
    Writer w;
    QVERIFY(QDir().mkpath(w.folder));
    QFile torn(w.file());
    QVERIFY(torn.open(QIODevice::WriteOnly));
    torn.write("11:00:00\tcut sho");
    torn.close();
    w.log.start(w.folder);
    w.log.add("next");
    w.log.stop();
    QCOMPARE(readFile(w.file()), QByteArray("11:00:00\tcut sho\n12:00:00\tnext\n"));
}

void TestChatLog::offWritesNothing()
{
    Writer w;
    w.log.start(w.folder);
    w.log.setEnabled(false);
    w.log.add("not kept");
    w.log.setEnabled(true);
    w.log.add("kept");
    w.log.stop();
    QCOMPARE(linesOf(w.file()), QStringList{"kept"});
    QCOMPARE(w.log.missedLines(), quint64(0));
}

void TestChatLog::windowShowsTheFaultInTheStatusLine()
{
    TempExe t;
    QFile blocker(t.dir.path() + QStringLiteral("/kelmora-log"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TfmMain w(t.exe);
    w.start();
    QCOMPARE(w.logFolder(), blocker.fileName());
    w.state.gServerMode = true;
    w.state.gPort = 0;
    w.ConnectChosenRole(false, QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(
        w.statusText(), QStringLiteral("ログを保存できません: %1: Not a directory").arg(blocker.fileName()), kWait);
    w.finish();
}

void TestChatLog::fileMenuOpensTheFolder()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    QList<QUrl> opened;
    w.setUrlOpener([&](const QUrl &url) {
        opened << url;
        return true;
    });
    // The first line makes the folder (the writer's, never the window's).
    w.mmOut().Lines.Add("hello");
    const QString folder = t.dir.path() + QStringLiteral("/kelmora-log");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder).isDir(), kWait);
    w.findChild<QAction *>(QStringLiteral("miFileLogFolder"))->trigger();
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(folder)});
    w.finish();
}

QTEST_MAIN(TestChatLog)
#include "test_chatlog.moc"
