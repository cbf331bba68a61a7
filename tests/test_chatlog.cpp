// The chat log's writer on its own: what a pane entry becomes in the file, which day's file a line
// goes to, where the folder is, the queue's bound, and the faults (a folder that cannot be made, a
// file that cannot be opened, a full file system, a link owned by someone else), each with its
// status text, the pause and the retry, and the note of what was missed. Also the window's wiring:
// a fault's text in the status line.
#include "core/chat/chatlog.h"
#include "core/chat/profile.h"
#include "desktop/dispatch.h"
#include "helpers/peers.h"
#include "helpers/skip.h"
#include "helpers/tempdir.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <limits>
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

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A tmpfs of the given size on folder, in a mount namespace of this process's own (made once);
// unmounted when the guard ends. False when this machine cannot give one.
struct Tmpfs {
    QByteArray at;
    bool mounted = false;
    Tmpfs(const QString &folder, const char *size) : at(QFile::encodeName(folder))
    {
        static const bool privateNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                             ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!privateNamespace || !QDir().mkpath(folder))
            return;
        const QByteArray options = QByteArray("size=") + size;
        mounted = ::mount("tmpfs", at.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~Tmpfs()
    {
        if (mounted)
            ::umount2(at.constData(), MNT_DETACH);
    }
};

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
        // A replayed line: "▲" after the time.
        if (tab == 11 && l.mid(8, 3) == "\xe2\x96\xb2")
            lines << QStringLiteral("▲") + QString::fromUtf8(l.mid(12));
        else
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
    QStringList limits; // limited()'s texts

    Writer()
    {
        log.setClock([this] { return clock.load(); });
        log.setSyncInterval(50);
        log.setRetryInterval(40);
        QObject::connect(&log, &ChatLog::failed, [this](const QString &t) { faults << t; });
        QObject::connect(&log, &ChatLog::limited, [this](const QString &t) { limits << t; });
    }
    // Only the limits given, 0 for the others (none).
    void setLimits(qint64 day, qint64 total, qint64 rate = 0, qint64 burst = 0)
    {
        ChatLog::Limits l;
        l.dayBytes = day;
        l.totalBytes = total;
        l.rateBytesPerSecond = rate;
        l.burstBytes = burst;
        log.setLimits(l);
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
    void formatEntry_data();
    void formatEntry();
    void stamps_data();
    void stamps();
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
    void rateBoundsWhatIsTaken();
    void hubGivesEachConnectionItsShare();
    void dayCapDropsAndNotes();
    void totalCapRemovesOldestDayFilesOnly();
    void capsKeepASmallDiskFromFilling();
    void removedDayFileIsMadeAnew_data();
    void removedDayFileIsMadeAnew();
    void dayFileRemovedWhileWritten();
    void limitsFromTheSettings_data();
    void limitsFromTheSettings();
    void windowShowsALimitInTheStatusLine();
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

// The file's bytes of an entry, made without a file: appended after what out holds, both the
// plain-byte path and the decoding path.
void TestChatLog::formatEntry_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint64>("lines");
    QTest::newRow("plain") << QByteArray("<taro> hi") << QByteArray("T\t<taro> hi\n") << quint64(1);
    QTest::newRow("empty") << QByteArray() << QByteArray("T\t\n") << quint64(1);
    QTest::newRow("plain breaks") << QByteArray("a\r\nb\rc\nd\r\n") << QByteArray("T\ta\nT\tb\nT\tc\nT\td\nT\t\n")
                                  << quint64(5);
    QTest::newRow("plain zero byte") << QByteArray("a\0b\r\n\0", 6)
                                     << QByteArray("T\ta\xE2\x90\x80"
                                                   "b\nT\t\xE2\x90\x80\n")
                                     << quint64(2);
    QTest::newRow("Japanese, zero byte and breaks")
        << QByteArray("\x82\xa0\0\r\n\x82\xa2\n", 8)
        << QByteArray("T\t\xE3\x81\x82\xE2\x90\x80\nT\t\xE3\x81\x84\nT\t\n") << quint64(3);
    QTest::newRow("invalid byte") << QByteArray("a\x80") << QByteArray("T\ta\xEF\xBF\xBD\n") << quint64(1);
}

void TestChatLog::formatEntry()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, bytes);
    QFETCH(quint64, lines);
    QByteArray out("kept\n");
    QCOMPARE(ChatLog::formatEntry(out, "T\t", entry), lines);
    QCOMPARE(out, "kept\n" + bytes);
    out = "kept\n";
    QCOMPARE(ChatLog::formatMissedNote(out, "T\t", 12), quint64(1));
    QCOMPARE(out, "kept\nT\t" + QStringLiteral("◆ログに保存できなかった行: 12 行").toUtf8() + '\n');
}

// The stamps of the local second a time falls in, rounded down before 1970 as well.
void TestChatLog::stamps_data()
{
    QTest::addColumn<qint64>("msecs");
    QTest::addColumn<qint64>("second");
    QTest::newRow("epoch") << qint64(0) << qint64(0);
    QTest::newRow("end of the first second") << qint64(999) << qint64(0);
    QTest::newRow("just before the epoch") << qint64(-1) << qint64(-1);
    QTest::newRow("a whole second before") << qint64(-1000) << qint64(-1);
    QTest::newRow("past a whole second before") << qint64(-1001) << qint64(-2);
    QTest::newRow("2026") << at(2026, 3, 14, 9, 5, 7) + 500 << at(2026, 3, 14, 9, 5, 7) / 1000;
}

void TestChatLog::stamps()
{
    QFETCH(qint64, msecs);
    QFETCH(qint64, second);
    const ChatLog::Stamps s = ChatLog::stampsFor(msecs);
    QCOMPARE(s.second, second);
    const QDateTime local = QDateTime::fromSecsSinceEpoch(second);
    QCOMPARE(s.day, local.toString(u"yyyy-MM-dd").toLatin1());
    QCOMPARE(s.time, local.toString(u"HH:mm:ss").toLatin1() + '\t');
    QCOMPARE(s.replayed, local.toString(u"HH:mm:ss").toLatin1() + "\xE2\x96\xB2\t");
}

void TestChatLog::fileFormat()
{
    Writer w;
    w.log.start(w.folder);
    w.log.add("\x82\xa0\r\nb");
    w.clock = at(2026, 3, 14, 9, 5, 7);
    w.log.add(QByteArray("x\0y", 3));
    // Lines of a hub's replay are marked after their time (both paths to the file).
    w.log.add("old\r\n\x82\xa0", nullptr, true);
    w.log.add("plain");
    QVERIFY(w.waitWritten(6));
    QCOMPARE(readFile(w.file()), QByteArray("12:00:00\t\xe3\x81\x82\n12:00:00\tb\n09:05:07\tx\xe2\x90\x80y\n"
                                            "09:05:07\xe2\x96\xb2\told\n09:05:07\xe2\x96\xb2\t\xe3\x81\x82\n"
                                            "09:05:07\tplain\n"));
    w.log.add("ascii only", nullptr, true);
    QVERIFY(w.waitWritten(7));
    QVERIFY(readFile(w.file()).endsWith("09:05:07\xe2\x96\xb2\tascii only\n"));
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
    QCOMPARE(linesOf(w.file()),
             (QStringList{"あ", "b", QString::fromUtf16(u"x\u2400y"), "▲old", "▲あ", "plain", "▲ascii only", "more"}));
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
    w.setLimits(ChatLog::kDayBytes, ChatLog::kTotalBytes); // no rate: the queue is what drops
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

// A small tmpfs: lines are written until the file system is full, the fault is shown once, and
// once there is room again the count of what was missed and the next line follow. The line the
// disk filled in is cut back, not left to look whole.
void TestChatLog::fullFileSystem()
{
    Writer w;
    Tmpfs disk(w.folder, "64k");
    if (!disk.mounted)
        KELMORA_SKIP_MISSING("a private mount namespace and tmpfs (needs root)");

    w.log.start(w.folder);
    const QByteArray line(1000, 'z');
    int sent = 0;
    while (w.faults.isEmpty() && sent < 200) {
        w.log.add(line + QByteArray::number(sent++));
        QTest::qWait(2);
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.faults.size(), 1, kWait);
    QCOMPARE(w.faults[0], QStringLiteral("ログを保存できません: %1: No space left on device").arg(w.file()));
    // Nothing in the file but whole lines.
    QVERIFY(readFile(w.file()).endsWith('\n'));
    for (int i = 0; i < 3; ++i)
        w.log.add("while full");
    QTest::qWait(60);
    QVERIFY(::mount("tmpfs", disk.at.constData(), "tmpfs", MS_REMOUNT, "size=1m") == 0);
    w.log.add("room again");
    QTRY_VERIFY_WITH_TIMEOUT(readFile(w.file()).endsWith("\troom again\n"), kWait);
    w.log.stop();
    QCOMPARE(w.faults.size(), 1);

    // Every line is whole; then the note and the line.
    const QList<QByteArray> lines = readFile(w.file()).chopped(1).split('\n');
    const qsizetype noteAt = lines.size() - 2;
    QVERIFY(lines[noteAt].contains(QStringLiteral("◆ログに保存できなかった行: ").toUtf8()));
    const qint64 missed = lines[noteAt].split(' ')[1].toLongLong();
    for (qsizetype i = 0; i < noteAt; ++i)
        QCOMPARE(lines[i].mid(9), line + QByteArray::number(i));
    QCOMPARE(noteAt + missed, qint64(sent + 3));
}

// The notes' counts added up, and the lines without the notes (a note stands before the batch
// written next, so where it stands depends on when the writer woke).
struct Noted {
    QStringList lines;
    int missed = 0;
};
Noted notedIn(const QString &path)
{
    const QString note = QStringLiteral("◆ログに保存できなかった行: ");
    Noted n;
    for (const QString &l : linesOf(path)) {
        if (l.startsWith(note))
            n.missed += l.mid(note.size()).section(u' ', 0, 0).toInt();
        else
            n.lines << l;
    }
    return n;
}

// Lines beyond the rate are dropped as they come, counted in the notes, and said once per flood:
// one source may take a quarter of the rate and its burst, so others' lines are still kept while
// it floods; together they may take the rest. A line longer than a burst is taken when the buckets
// are full. Once a bucket has filled again a flood is said again.
void TestChatLog::rateBoundsWhatIsTaken()
{
    const int sources[9] = {};
    Writer w;
    w.setLimits(0, 0, 4, 400); // no refill to speak of within the test; a source's share is 100
    w.log.start(w.folder);
    const QByteArray forty(40, 'r'); // costs 50 with its stamp
    w.log.add(forty, &sources[1]);
    w.log.add(forty, &sources[1]);
    w.log.add("dropped\r\ntoo", &sources[1]); // two of the pane's lines: source 1's share is used up
    w.log.add(forty, &sources[2]);            // another source still has its share
    for (int source = 3; source < 9; ++source)
        w.log.add(forty, &sources[source]); // the rate's burst used up after five of them
    w.log.stop();
    QCOMPARE(notedIn(w.file()).lines, QStringList(8, QString::fromLatin1(forty)));
    QCOMPARE(notedIn(w.file()).missed, 3);
    QCOMPARE(w.log.missedLines(), quint64(3));
    QTRY_COMPARE_WITH_TIMEOUT(w.limits.size(), 2, kWait);
    QCOMPARE(w.limits, (QStringList{"ログの上限 (1 つの接続から毎秒 1 バイト) を超えたため、その行を保存していません",
                                    "ログの上限 (毎秒 4 バイト) を超えたため、行を保存していません"}));

    Writer refill;
    refill.setLimits(0, 0, 40000, 400); // a share of 10 bytes a millisecond, 100 at most
    refill.log.start(refill.folder);
    refill.log.add(QByteArray(3000, 'L'), &sources[1]); // longer than the burst, taken whole: 0.3 s owed
    refill.log.add("dropped", &sources[1]);
    QTest::qWait(400);                                  // the share full again
    refill.log.add("kept", &sources[1]);                // 100 - 14
    refill.log.add(QByteArray(3000, 'M'), &sources[1]); // a flood again: dropped, and said again
    refill.log.stop();
    QCOMPARE(notedIn(refill.file()).lines, (QStringList{QString(3000, u'L'), "kept"}));
    QCOMPARE(notedIn(refill.file()).missed, 2);
    QTRY_COMPARE_WITH_TIMEOUT(refill.limits.size(), 2, kWait);
}

// At the hub, each connection is a source of its own: one that floods does not keep another's
// line out of the file.
void TestChatLog::hubGivesEachConnectionItsShare()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    w.chatState().gServerMode = true;
    w.chatState().gPort = 0;
    QVERIFY(dispatch::run([&] { w.ConnectChosenRole(false, QByteArray()); }));
    ChatLog::Limits l;
    l.rateBytesPerSecond = 40; // a share of 10 bytes a second, bursts of 1000
    l.burstBytes = 4000;
    w.chatLog().setLimits(l);
    auto flooder = peers::connectTo(w.hub().server().localPort());
    auto other = peers::connectTo(w.hub().server().localPort());
    QVERIFY(flooder && other);
    QVERIFY(peers::waitUntil([&] { return w.hub().server().ActiveConnections() == 2; }));
    const QByteArray flood(490, 'f'); // costs 500: two use the share up
    for (int i = 0; i < 3; ++i) {
        flooder->write(flood);
        QVERIFY(peers::waitUntil([&] { return w.conversation().count() >= 3 + i; }));
    }
    other->write("<other> still kept");
    QVERIFY(peers::waitUntil([&] { return w.conversation().count() >= 6; }));
    const QString file = t.dir.path() + QStringLiteral("/kelmora-log/") +
                         QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
    QTRY_VERIFY_WITH_TIMEOUT(readFile(file).endsWith("\t<other> still kept\n"), kWait);
    w.finish();
    QCOMPARE(notedIn(file).lines.count(QString::fromLatin1(flood)), 2);
    QCOMPARE(notedIn(file).missed, 1);
}

// A day's file grows to its cap and no further: a line that does not fit is dropped, a shorter one
// after it is written when it fits with the note that leads it, the cause is said once a day, and
// the count leads the next day's file. The note at the end of the run goes past the cap.
void TestChatLog::dayCapDropsAndNotes()
{
    Writer w;
    w.setLimits(200, 0);
    w.log.start(w.folder);
    const QByteArray thirty(30, 'd'); // 40 bytes in the file
    for (int i = 0; i < 3; ++i)
        w.log.add(thirty);
    w.log.add(QByteArray(110, 'b')); // 240: dropped
    w.log.add("ok");                 // its note (56 bytes) and 12: 188
    QVERIFY(w.waitWritten(5));
    w.log.add("again"); // 202: dropped
    w.log.add("x");     // its note and 10: dropped
    QTRY_COMPARE_WITH_TIMEOUT(w.log.missedLines(), quint64(3), kWait);
    QCOMPARE(readFile(w.file()).size(), 188);
    w.clock = at(2026, 3, 15, 0, 0, 1);
    w.log.add("next day");
    w.log.add(QByteArray(200, 'b'));
    w.log.stop();
    const QString d = QString::fromLatin1(thirty);
    QCOMPARE(linesOf(w.file()), (QStringList{d, d, d, "◆ログに保存できなかった行: 1 行", "ok"}));
    QCOMPARE(linesOf(w.file("2026-03-15")),
             (QStringList{"◆ログに保存できなかった行: 2 行", "next day", "◆ログに保存できなかった行: 1 行"}));
    const QString text = QStringLiteral("ログの上限 (1日 200 バイト) に達したため、行を保存していません: %1");
    QTRY_COMPARE_WITH_TIMEOUT(w.limits.size(), 2, kWait);
    QCOMPARE(w.limits, (QStringList{text.arg(w.file()), text.arg(w.file("2026-03-15"))}));
}

// Past the folder's total, the oldest day files go first, one at a time, as room is needed: only
// regular files of the day files' name dated before today. Links, other files and later days stay;
// when nothing is left to remove, lines are dropped.
void TestChatLog::totalCapRemovesOldestDayFilesOnly()
{
    Writer w;
    QVERIFY(QDir().mkpath(w.folder));
    const QString outside = w.dir.path() + QStringLiteral("/outside.log");
    writeFile(outside, QByteArray(1000, 'o'));
    const QByteArray hundred(100, 'h');
    writeFile(w.folder + QStringLiteral("/2026-03-10.log"), hundred);
    writeFile(w.folder + QStringLiteral("/2026-03-11.log"), hundred);
    writeFile(w.folder + QStringLiteral("/2026-03-20.log"), hundred); // a later day (the clock was set back)
    writeFile(w.folder + QStringLiteral("/notes.txt"), QByteArray(1000, 'n'));
    writeFile(w.folder + QStringLiteral("/2026-3-9.log"), QByteArray(1000, 'p'));
    writeFile(w.folder + QStringLiteral("/2026-03-09.log.bak"), QByteArray(1000, 'q'));
    QVERIFY(QFile::link(outside, w.folder + QStringLiteral("/2026-03-01.log")));
    QVERIFY(QDir().mkpath(w.folder + QStringLiteral("/2026-03-02.log")));

    w.setLimits(0, 350);
    w.log.start(w.folder);
    const QByteArray thirty(30, 't'); // 40 bytes in the file
    for (int i = 0; i < 7; ++i)
        w.log.add(thirty);
    w.log.stop();
    // 300 + 40, then room made by removing the 10th, then the 11th; the 7th line finds only the
    // 20th, which is not older than today.
    QStringList want(6, QString::fromLatin1(thirty));
    want << "◆ログに保存できなかった行: 1 行";
    QCOMPARE(linesOf(w.file()), want);
    QStringList left = QDir(w.folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    QCOMPARE(left, (QStringList{"2026-03-01.log", "2026-03-02.log", "2026-03-09.log.bak", "2026-03-14.log",
                                "2026-03-20.log", "2026-3-9.log", "notes.txt"}));
    QCOMPARE(readFile(outside), QByteArray(1000, 'o'));
    QCOMPARE(w.log.missedLines(), quint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(w.limits.size(), 1, kWait);
    QCOMPARE(w.limits[0],
             QStringLiteral("ログの上限 (合計 350 バイト) に達したため、行を保存していません: %1").arg(w.folder));
}

// A flood over many days into a small tmpfs with caps below its size: the disk never fills,
// each day's file stays within its cap, the folder within its total, and the newest days are kept.
void TestChatLog::capsKeepASmallDiskFromFilling()
{
    Writer w;
    Tmpfs disk(w.folder, "64k");
    if (!disk.mounted)
        KELMORA_SKIP_MISSING("a private mount namespace and tmpfs (needs root)");
    constexpr qint64 kDay = 8 * 1024, kTotal = 24 * 1024;
    w.setLimits(kDay, kTotal);
    w.log.start(w.folder);
    const QByteArray line(1000, 'f');
    for (int day = 1; day <= 10; ++day) {
        w.clock = at(2026, 4, day, 10, 0, 0);
        for (int i = 0; i < 20; ++i)
            w.log.add(line);
    }
    w.log.stop();
    QVERIFY2(w.faults.isEmpty(), qPrintable(w.faults.join(u'\n')));
    QStringList left = QDir(w.folder).entryList(QDir::Files);
    left.sort();
    QCOMPARE(left, (QStringList{"2026-04-08.log", "2026-04-09.log", "2026-04-10.log"}));
    qint64 total = 0;
    for (const QString &name : left) {
        const QString path = w.folder + u'/' + name;
        const qint64 size = QFileInfo(path).size();
        total += size;
        const QStringList lines = linesOf(path);
        // The day's note of what the day before dropped, then what fits; the run's last note.
        QCOMPARE(lines.first(), QStringLiteral("◆ログに保存できなかった行: 12 行"));
        QCOMPARE(lines.count(QString::fromLatin1(line)), 8);
        QVERIFY2(size <= kDay || name == left.last(), qPrintable(name));
    }
    QCOMPARE(linesOf(w.folder + QStringLiteral("/2026-04-10.log")).last(),
             QStringLiteral("◆ログに保存できなかった行: 12 行"));
    QVERIFY(total <= kTotal + 100);
}

// A day file removed or moved, or its folder moved, while the program runs: the next line goes to
// a day file made anew where the folder should be, and the status line says so.
void TestChatLog::removedDayFileIsMadeAnew_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("file removed") << "remove";
    QTest::newRow("file moved") << "move file";
    QTest::newRow("folder moved") << "move folder";
}

void TestChatLog::removedDayFileIsMadeAnew()
{
    QFETCH(QString, how);
    Writer w;
    w.log.start(w.folder);
    w.log.add("one");
    QVERIFY(w.waitWritten(1));
    const QString moved = w.dir.path() + QStringLiteral("/moved");
    if (how == "remove")
        QVERIFY(QFile::remove(w.file()));
    else if (how == "move file")
        QVERIFY(QFile::rename(w.file(), moved));
    else
        QVERIFY(QDir().rename(w.folder, moved));
    w.log.add("two");
    QVERIFY(w.waitWritten(2));
    w.log.stop();
    QCOMPARE(linesOf(w.file()), QStringList{"two"});
    if (how == "move file")
        QCOMPARE(linesOf(moved), QStringList{"one"});
    if (how == "move folder")
        QCOMPARE(linesOf(moved + QStringLiteral("/2026-03-14.log")), QStringList{"one"});
    QTRY_COMPARE_WITH_TIMEOUT(w.limits.size(), 1, kWait);
    QCOMPARE(w.limits[0], QStringLiteral("ログファイルが削除か移動されたため、作り直しました: %1").arg(w.file()));
    QVERIFY(w.faults.isEmpty());
}

// Removed just before a write: the lines written to the removed file are counted in the note that
// leads the file made anew.
void TestChatLog::dayFileRemovedWhileWritten()
{
    Writer w;
    std::atomic<int> writes = 0;
    const QString file = w.file();
    w.log.setBeforeWrite([&] {
        if (++writes == 2)
            QFile::remove(file);
    });
    w.log.start(w.folder);
    w.log.add("one");
    QVERIFY(w.waitWritten(1));
    w.log.add("two\r\nthree"); // into the removed file
    QVERIFY(w.waitWritten(3));
    w.log.add("four");
    w.log.stop();
    QCOMPARE(linesOf(w.file()), (QStringList{"◆ログに保存できなかった行: 2 行", "four"}));
    QCOMPARE(w.log.missedLines(), quint64(2));
    QTRY_COMPARE_WITH_TIMEOUT(w.limits.size(), 1, kWait);
}

void TestChatLog::limitsFromTheSettings_data()
{
    QTest::addColumn<int>("dayMiB");
    QTest::addColumn<int>("totalMiB");
    QTest::addColumn<qint64>("day");
    QTest::addColumn<qint64>("total");
    constexpr qint64 kMiB = 1024 * 1024;
    QTest::newRow("defaults") << 256 << 2048 << ChatLog::kDayBytes << ChatLog::kTotalBytes;
    QTest::newRow("0: no cap") << 0 << 0 << qint64(0) << qint64(0);
    QTest::newRow("negative: the default") << -1 << -5 << ChatLog::kDayBytes << ChatLog::kTotalBytes;
    QTest::newRow("largest") << std::numeric_limits<qint32>::max() << 3 << std::numeric_limits<qint32>::max() * kMiB
                             << 3 * kMiB;
}

void TestChatLog::limitsFromTheSettings()
{
    QFETCH(int, dayMiB);
    QFETCH(int, totalMiB);
    QFETCH(qint64, day);
    QFETCH(qint64, total);
    TProFile p(QStringLiteral("/nonexistent/kelmora"), QString());
    QCOMPARE(ChatLog::kDayBytes, p.LogDayMiB * 1024LL * 1024);
    QCOMPARE(ChatLog::kTotalBytes, p.LogTotalMiB * 1024LL * 1024);
    p.LogDayMiB = dayMiB;
    p.LogTotalMiB = totalMiB;
    const ChatLog::Limits l = ChatLog::limitsFor(p);
    QCOMPARE(l.dayBytes, day);
    QCOMPARE(l.totalBytes, total);
    QCOMPARE(l.rateBytesPerSecond, ChatLog::kRateBytesPerSecond);
    QCOMPARE(l.burstBytes, ChatLog::kBurstBytes);
}

// The settings' cap reaches the writer, and the writer's word the status line.
void TestChatLog::windowShowsALimitInTheStatusLine()
{
    TempExe t;
    t.writeIni("[kelmora]\r\nLogDayMiB=1\r\n");
    TfmMain w(t.exe);
    w.start();
    w.conversation().add(QByteArray(1024 * 1024, 'x'));
    const QString file = t.dir.path() + QStringLiteral("/kelmora-log/") +
                         QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
    QTRY_COMPARE_WITH_TIMEOUT(w.statusText(),
                              QStringLiteral("ログの上限 (1日 1 MiB) に達したため、行を保存していません: %1").arg(file),
                              kWait);
    w.finish();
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
    w.chatState().gServerMode = true;
    w.chatState().gPort = 0;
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
    w.conversation().add("hello");
    const QString folder = t.dir.path() + QStringLiteral("/kelmora-log");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder).isDir(), kWait);
    w.findChild<QAction *>(QStringLiteral("miFileLogFolder"))->trigger();
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(folder)});
    w.finish();
}

QTEST_MAIN(TestChatLog)
#include "test_chatlog.moc"
