// The settings profile against real files: names, defaults byte for byte, conversions, failures.
#include "core/apperror.h"
#include "core/chat/profile.h"
#include "helpers/settingsfile.h"
#include "helpers/skip.h"
#include "helpers/tempdir.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using settingsfile::defaultsFile;
using settingsfile::kFontName;

// Turns a thrown AppError into its message so that a test can compare the outcome with one
// QCOMPARE. An empty string means Load returned normally. Other exception types are not caught
// here.
QString loadError(TProFile &p)
{
    try {
        p.Load();
    } catch (const AppError &e) {
        return e.message();
    }
    return {};
}

// Gives the permission bits alone: the mask 07777 strips the file type that st_mode also carries.
// When stat fails the result is -1, which equals no real mode, so a missing path fails the
// comparison instead of passing for mode 0.
int modeOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Takes write access to a folder away for as long as it lives (root keeps it regardless).
struct ReadOnlyFolder {
    // Kept for the destructor, which has to reach the same folder again.
    QString path;
    explicit ReadOnlyFolder(QString folder) : path(std::move(folder))
    {
        ::chmod(QFile::encodeName(path).constData(), 0555);
    }
    // Sets 0700, whatever the mode was before. Declare the object after the TempExe whose folder
    // it locks: it is then destroyed first, and the folder can be emptied and removed again.
    ~ReadOnlyFolder() { ::chmod(QFile::encodeName(path).constData(), 0700); }
};

// The effective user counts, because that is the one file access is judged by. Mode bits do not
// hold root back, so tests that rely on a refused write or read skip themselves when this is true.
bool isRoot()
{
    return ::geteuid() == 0;
}

// The default file with one key's value changed.
QByteArray defaultsWith(const QByteArray &line)
{
    // The section name matches the one TempExe uses by default, so the result fits a profile made
    // for that path.
    QByteArray file = defaultsFile("kelmora");
    // The key is taken with its "=", so "OldLog=" cannot match the line of "OldLogNum=".
    const QByteArray key = line.left(line.indexOf('=') + 1);
    // The line feed in front ties the match to the start of a line; without it "Name=" would be
    // found inside "FontName=". The +1 steps over that line feed. The key must exist in the
    // default file: for an unknown one indexOf gives -1, at becomes 0 and the section line would
    // be overwritten.
    const qsizetype at = file.indexOf("\n" + key) + 1;
    // Replaces up to the carriage return and not beyond, so the line keeps its own CR LF and the
    // argument must come without one.
    return file.replace(at, file.indexOf('\r', at) - at, line);
}

// Random bytes of every value, line ends, brackets and "=" included, the same on every run.
QByteArray garbage(int size, quint32 seed)
{
    // A fixed seed gives the same sequence each time, so a failing row can be repeated.
    QRandomGenerator rng(seed);
    // Left uninitialized because the loop below writes each byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &b : bytes)
        b = char(rng.bounded(256));
    return bytes;
}

// The system's text for an error, as the failure messages name it.
QString systemError(int code)
{
    // Expected messages are built from the errno value through this function instead of spelled
    // out, since strerror's wording depends on the system and its locale.
    return QString::fromLocal8Bit(std::strerror(code));
}

// Lists everything below a folder, so that a test can prove Save left no extra file behind. Hidden
// and System are included because temporary files may have a leading dot and a dangling link
// counts as a system entry.
QStringList listing(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << it.next();
    // QDirIterator promises no order; sorting makes two listings comparable.
    names.sort();
    return names;
}

// An unopenable file and an empty one both give an empty array. The callers compare with non-empty
// contents, so a failed open still shows up as a mismatch.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots one by one, and a slot ending in _data fills the table for the
// slot of the same name instead of being a test itself. Tests that touch files build their own
// temporary folders, so no state passes from one to the next. The one thing shared is the process
// environment, which configHomeFromEnvironment changes and puts back.
class TestProfile : public QObject {
    Q_OBJECT
private slots:
    void fileAndSection_data();
    void fileAndSection();
    void defaultsWrittenByteForByte();
    void valuesRead_data();
    void valuesRead();
    void splitterRoundTrip();
    void badSplitterStillReadsEveryKey_data();
    void badSplitterStillReadsEveryKey();
    void longNameCut();
    void storedFileSurvives();
    void saveFailureNamesTheFile();
    void refusedValueLeavesOnlyItsKey_data();
    void refusedValueLeavesOnlyItsKey();

    void configHomeFor_data();
    void configHomeFor();
    void configHomeFromEnvironment();
    void settingsPlace_data();
    void settingsPlace();
    void configFolderMadeOnSave_data();
    void configFolderMadeOnSave();
    void configFolderFailureNamesTheFile();

    void hostileFileKept_data();
    void hostileFileKept();
    void valueAtTheCut_data();
    void valueAtTheCut();
    void unusableFile_data();
    void unusableFile();
    void symlinkToOwnFileFollowed();
    void fileChangedBetweenLoadAndSave();
};

// Both results come from the executable's path: the file name loses its last extension, then gets
// ".ini" for the file or stands bare as the section.
void TestProfile::fileAndSection_data()
{
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("section");
    QTest::newRow("kelmora") << "/opt/chat/kelmora"
                             << "/opt/chat/kelmora.ini"
                             << "kelmora";
    QTest::newRow("renamed") << "/opt/chat/talk"
                             << "/opt/chat/talk.ini"
                             << "talk";
    // Just the last extension goes: "kel.mora.bin" becomes "kel.mora", not "kel".
    QTest::newRow("two dots") << "/opt/chat/kel.mora.bin"
                              << "/opt/chat/kel.mora.ini"
                              << "kel.mora";
    QTest::newRow("last dot is the extension") << "/opt/chat/kel.mora"
                                               << "/opt/chat/kel.ini"
                                               << "kel";
    // The folder part is "/" alone here, so the slash must be neither lost nor doubled.
    QTest::newRow("root folder") << "/kelmora"
                                 << "/kelmora.ini"
                                 << "kelmora";
    QTest::newRow("japanese folder") << "/tmp/表示ソフト/kelmora"
                                     << "/tmp/表示ソフト/kelmora.ini"
                                     << "kelmora";
    // A search for the last dot through the whole path would hit the one in "v1.0" and cut the
    // folder name; dots count in the file name alone.
    QTest::newRow("dot in the folder only") << "/opt/v1.0/kelmora"
                                            << "/opt/v1.0/kelmora.ini"
                                            << "kelmora";
}

void TestProfile::fileAndSection()
{
    QFETCH(QString, exe);
    QFETCH(QString, file);
    QFETCH(QString, section);
    // Both functions are static and work on the path as text, so the executables in the table need
    // not exist.
    QCOMPARE(TProFile::settingsFileFor(exe), file);
    QCOMPARE(TProFile::sectionFor(exe), section);
}

void TestProfile::defaultsWrittenByteForByte()
{
    TempExe t;
    TProFile p(t.exe);
    // Fixes the separator used for Splitter; otherwise the bytes compared below could depend on
    // the locale of the machine.
    p.setDecimalSeparator('.');
    // The font name is already set by construction, before any Load.
    QCOMPARE(p.FontName, kFontName);
    p.Load(); // no file: nothing changes, nothing reported
    p.Save();
    QCOMPARE(t.readIni(), defaultsFile("kelmora"));

    // A second save over the file changes nothing.
    TProFile again(t.exe);
    again.setDecimalSeparator('.');
    again.Load();
    again.Save();
    QCOMPARE(t.readIni(), defaultsFile("kelmora"));
}

// Each row is one line of the file, the field it should reach and the value expected there.
// Numbers that cannot be read leave the default, while numbers that can be read are taken without
// a range check. All values are qint64 so that one column serves both int and bool fields.
void TestProfile::valuesRead_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("field");
    QTest::addColumn<qint64>("value");
    QTest::newRow("port 0x400") << QByteArray("Port=0x400") << "Port" << qint64(1024);
    QTest::newRow("port $400") << QByteArray("Port=$400") << "Port" << qint64(1024);
    QTest::newRow("port abc keeps default") << QByteArray("Port=abc") << "Port" << qint64(1024);
    QTest::newRow("port empty keeps default") << QByteArray("Port=") << "Port" << qint64(1024);
    // 4294967296 is 2 to the power of 32. Cut to 32 bits it would become 0, so the expected 1024
    // shows that an overflowing number is refused, not wrapped.
    QTest::newRow("port beyond 32 bits") << QByteArray("Port=4294967296") << "Port" << qint64(1024);
    // 70000 is no valid TCP port, yet Load passes it on; code that uses Port has to check the
    // range itself.
    QTest::newRow("port above 65535 loaded") << QByteArray("Port=70000") << "Port" << qint64(70000);
    QTest::newRow("negative width loaded") << QByteArray("Width=-20") << "Width" << qint64(-20);
    QTest::newRow("negative OldLogNum loaded") << QByteArray("OldLogNum=-5") << "OldLogNum" << qint64(-5);
    QTest::newRow("TopMost 2 is true") << QByteArray("TopMost=2") << "TopMost" << qint64(1);
    QTest::newRow("TopMost x keeps false") << QByteArray("TopMost=x") << "TopMost" << qint64(0);
    // For switches any non-zero number read here means true, negative ones included.
    QTest::newRow("OldLog -1 is true") << QByteArray("OldLog=-1") << "OldLog" << qint64(1);
    QTest::newRow("SaveLog 0 is false") << QByteArray("SaveLog=0") << "SaveLog" << qint64(0);
    QTest::newRow("SaveLog x keeps true") << QByteArray("SaveLog=x") << "SaveLog" << qint64(1);
    QTest::newRow("Notify 0 turns it off") << QByteArray("Notify=0") << "Notify" << qint64(0);
    QTest::newRow("Notify x keeps it on") << QByteArray("Notify=x") << "Notify" << qint64(1);
    QTest::newRow("CloseToTray 1 turns it on") << QByteArray("CloseToTray=1") << "CloseToTray" << qint64(1);
    QTest::newRow("LogDayMiB 0 is no cap") << QByteArray("LogDayMiB=0") << "LogDayMiB" << qint64(0);
    QTest::newRow("LogTotalMiB x keeps 2048") << QByteArray("LogTotalMiB=x") << "LogTotalMiB" << qint64(2048);
    QTest::newRow("LeaveNotices 0 turns it off") << QByteArray("LeaveNotices=0") << "LeaveNotices" << qint64(0);
    QTest::newRow("LeaveNotices x keeps it on") << QByteArray("LeaveNotices=x") << "LeaveNotices" << qint64(1);
    QTest::newRow("MembersLine 0 turns it off") << QByteArray("MembersLine=0") << "MembersLine" << qint64(0);
    QTest::newRow("MemberList 0 hides it") << QByteArray("MemberList=0") << "MemberList" << qint64(0);
    QTest::newRow("ShowTimes 0 turns them off") << QByteArray("ShowTimes=0") << "ShowTimes" << qint64(0);
    QTest::newRow("ShowTimes x keeps them on") << QByteArray("ShowTimes=x") << "ShowTimes" << qint64(1);
    QTest::newRow("LogTextSize 14 loaded") << QByteArray("LogTextSize=14") << "LogTextSize" << qint64(14);
    QTest::newRow("LogTextSize x keeps 0") << QByteArray("LogTextSize=x") << "LogTextSize" << qint64(0);
    // Covers three rules at once: keys match without regard to case, blanks around the key are
    // ignored, and so are blanks around the value.
    QTest::newRow("key case and blanks") << QByteArray("  sPLITTERhEIGHT  =  7  ") << "SplitterHeight" << qint64(7);
}

void TestProfile::valuesRead()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, field);
    QFETCH(qint64, value);
    TempExe t;
    // The file holds a single key, so each row also shows that absent keys are no error.
    t.writeIni("[kelmora]\r\n" + line + "\r\n");
    TProFile p(t.exe);
    QCOMPARE(loadError(p), QString());
    // Maps the names in the table to the loaded fields. A new row needs its field listed here: for
    // a name not found, value() returns 0, which could pass for a real result.
    const QHash<QString, qint64> fields{{"Port", p.Port},
                                        {"Width", p.Width},
                                        {"OldLogNum", p.OldLogNum},
                                        {"TopMost", p.TopMost},
                                        {"OldLog", p.OldLog},
                                        {"SplitterHeight", p.SplitterHeight},
                                        {"SaveLog", p.SaveLog},
                                        {"Notify", p.Notify},
                                        {"CloseToTray", p.CloseToTray},
                                        {"LogDayMiB", p.LogDayMiB},
                                        {"LogTotalMiB", p.LogTotalMiB},
                                        {"LeaveNotices", p.LeaveNotices},
                                        {"MembersLine", p.MembersLine},
                                        {"MemberList", p.MemberList},
                                        {"ShowTimes", p.ShowTimes},
                                        {"LogTextSize", p.LogTextSize}};
    QCOMPARE(fields.value(field), value);
    // Save writes the switch in its normal form, not the text that was read: "TopMost=2" is loaded
    // as true and comes back as "TopMost=1".
    if (field == "TopMost") {
        p.Save();
        QVERIFY(t.readIni().contains(value ? "TopMost=1\r\n" : "TopMost=0\r\n"));
    }
}

void TestProfile::splitterRoundTrip()
{
    TempExe t;
    t.writeIni("[kelmora]\r\nSplitter=0.3\r\n");
    TProFile p(t.exe);
    p.setDecimalSeparator('.');
    QCOMPARE(loadError(p), QString());
    // Splitter is a float, so the comparison is with 0.3f and not with the double 0.3.
    QCOMPARE(p.Splitter, 0.3f);
    p.Save();
    // The float nearest to 0.3 is about 0.30000001192092896, and Save writes it with 15
    // significant digits. The stored text therefore changes on the first round trip, but it reads
    // back as the same float.
    QVERIFY(t.readIni().contains("\r\nSplitter=0.300000011920929\r\n"));
}

// Three texts that are not a number when the separator is a dot. Unlike a bad integer, which
// silently keeps the default, each of them makes Load throw.
void TestProfile::badSplitterStillReadsEveryKey_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("comma where the locale has a dot") << QByteArray("0,5");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("text") << QByteArray("half");
}

void TestProfile::badSplitterStillReadsEveryKey()
{
    QFETCH(QByteArray, value);
    TempExe t;
    // Splitter sits in the middle on purpose: Width before it and the keys after it show that Load
    // carries on to the end of the section before it throws.
    t.writeIni("[kelmora]\r\nWidth=640\r\nSplitter=" + value +
               "\r\nSplitterHeight=5\r\nName=taro\r\nPort=2000\r\n"
               "OldLog=1\r\nOldLogNum=7\r\n");
    TProFile p(t.exe);
    p.setDecimalSeparator('.');
    // The message quotes the value as it stood in the file, so the empty row expects a pair of
    // quotes with nothing between them.
    QCOMPARE(loadError(p), QStringLiteral("'%1' は浮動小数点数ではありません").arg(QString::fromLatin1(value)));
    QCOMPARE(p.Width, 640);
    // The field keeps its default when the text cannot be converted.
    QCOMPARE(p.Splitter, 0.5f);
    QCOMPARE(p.SplitterHeight, 5);
    QCOMPARE(p.Name, QByteArray("taro"));
    QCOMPARE(p.Port, 2000);
    QVERIFY(p.OldLog);
    QCOMPARE(p.OldLogNum, 7);
    // Save replaces the unreadable text with the value in use, although the Load before it threw.
    p.Save();
    QVERIFY(t.readIni().contains("\r\nSplitter=0.5\r\n"));
}

void TestProfile::longNameCut()
{
    TempExe t;
    TProFile p(t.exe);
    p.Name = QByteArray(3000, 'n');
    p.Save();
    TProFile back(t.exe);
    back.Load();
    // 2047 bytes is the longest value that survives a save and a load; the other 953 of the 3000
    // are gone.
    QCOMPARE(back.Name, QByteArray(2047, 'n'));

    // An empty name is written as nothing after "=" and read back empty.
    TProFile empty(t.exe);
    empty.Save();
    QVERIFY(t.readIni().contains("\r\nName=\r\n"));
    TProFile emptyBack(t.exe);
    // Set beforehand so that reading an empty value can be told from not touching the field. For
    // text an empty value is a value; for numbers it means keeping the default.
    emptyBack.Name = "preset";
    emptyBack.Load();
    QCOMPARE(emptyBack.Name, QByteArray());
}

void TestProfile::storedFileSurvives()
{
    TempExe t;
    // Mixes what a hand-edited file may hold: comments, a foreign section with a key of the same
    // name, the section and keys in other letter case, stray blanks, a quoted value and an unknown
    // key.
    const QByteArray before = "; written by hand\r\n"
                              "[other]\r\nName=someone else\r\n\r\n"
                              "[KELMORA]\r\n"
                              "  port = 2000  \r\n"
                              "; my name\r\n"
                              "name=\"\x91\xbe\x98\x59\"\r\n"
                              "Custom=kept\r\n"
                              "\r\n"
                              "[last]\r\nx=1\r\n";
    t.writeIni(before);
    TProFile p(t.exe);
    p.setDecimalSeparator('.');
    p.Load();
    // The section was found although it is spelled [KELMORA].
    QCOMPARE(p.Port, 2000);
    QCOMPARE(p.Name, QByteArray("\x91\xbe\x98\x59")); // 太郎, quotes removed
    p.Save();
    const QByteArray after = t.readIni();
    // Keys in place keep their line and spelling; new keys follow the section's last key line.
    QVERIFY2(after.startsWith("; written by hand\r\n[other]\r\nName=someone else\r\n\r\n[KELMORA]\r\n  port = 2000\r\n"
                              "; my name\r\nname=\x91\xbe\x98\x59\r\nCustom=kept\r\nLeft=0\r\n"),
             after.constData());
    // The blank line still separates the section from [last], so the new keys were not simply
    // appended to the file.
    QVERIFY(after.endsWith(
        "OldLogNum=30\r\nSaveLog=1\r\nAnnounce=1\r\nRecentServers=\r\nNotify=1\r\nCloseToTray="
        "0\r\nAutoReconnect=1\r\nLogDayMiB=256\r\nLogTotalMiB=2048\r\nLeaveNotices=1\r\nMembersLine=1\r\n"
        "MemberList=1\r\nShowTimes=1\r\nLogTextSize=0\r\n"
        "\r\n[last]\r\nx=1\r\n"));
    // The count is case-sensitive, so the "port" line does not match and a second, newly added key
    // would.
    QCOMPARE(after.count("Port"), 0); // written into the existing "port" line
    // In the same way, a lower-case section added beside [KELMORA] would be found here.
    QCOMPARE(after.count("[kelmora]"), 0);
}

void TestProfile::saveFailureNamesTheFile()
{
    TempExe t;
    // A directory at that path makes writing fail for root as well, so this test needs no skip.
    QVERIFY(QDir().mkpath(t.ini())); // a folder where the file should be
    TProFile p(t.exe);
    try {
        p.Save();
        QFAIL("Save did not fail");
    } catch (const AppError &e) {
        QCOMPARE(e.message(), QStringLiteral("%1 に書き込めません (%2)").arg(t.ini(), systemError(EISDIR)));
    }
    // The failed save must not have removed or replaced the folder.
    QVERIFY(QFileInfo(t.ini()).isDir());
}

void TestProfile::refusedValueLeavesOnlyItsKey_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("fontName");
    QTest::addColumn<QString>("reason");
    // A line break cannot be stored in a line-based file: "ta\nro" would leave "Name=ta" and a
    // stray line "ro".
    const QString lineBreak = QStringLiteral("値に改行があります");
    QTest::newRow("LF in the name") << QByteArray("ta\nro") << kFontName << "Name: " + lineBreak;
    QTest::newRow("CR LF in the name") << QByteArray("ta\r\nro") << kFontName << "Name: " + lineBreak;
    // Two refused keys end up in one message, joined by "; " in the order the keys have in the
    // file, FontName before Name.
    QTest::newRow("CR in the font name and the name")
        << QByteArray("x\ry") << QByteArray("a\r") << "FontName: " + lineBreak + "; Name: " + lineBreak;
}

// A value that cannot be written costs only its own key: the keys after it, and the values the
// Options dialog changed during the run, are written; the failure is reported once and names the
// key and the rule.
void TestProfile::refusedValueLeavesOnlyItsKey()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, fontName);
    QFETCH(QString, reason);
    TempExe t;
    // The old name differs from the default, so the last comparison can tell a key left alone from
    // one reset to its default.
    const QByteArray stored = defaultsWith("Name=old");
    t.writeIni(stored);
    TProFile p(t.exe);
    p.setDecimalSeparator('.');
    p.Load();
    p.Name = name;
    p.FontName = fontName;
    // These three keys stand on both sides of nothing refused: they come after FontName and Name
    // in the file, so they are written only if Save goes on past the failure.
    p.Port = 2001;
    p.OldLog = true;
    p.OldLogNum = 5;
    try {
        p.Save();
        QFAIL("Save did not fail");
    } catch (const AppError &e) {
        QCOMPARE(e.message(), QStringLiteral("%1 に書き込めません (%2)").arg(t.ini(), reason));
    }
    // Name keeps "old" and FontName its default, the values stored before Save, even where the run
    // set something else.
    QByteArray expected = defaultsWith("Name=old");
    // "OldLog=0" does not match within "OldLogNum=30", because there "Num" stands before the "=".
    expected.replace("Port=1024", "Port=2001").replace("OldLog=0", "OldLog=1").replace("OldLogNum=30", "OldLogNum=5");
    QCOMPARE(t.readIni(), expected);
}

// ---- where the settings file lies ----------------------------------------------------------------

void TestProfile::configHomeFor_data()
{
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    // The trailing slash is dropped, so callers can append "/kelmora" without doubling it.
    QTest::newRow("XDG_CONFIG_HOME absolute") << "/srv/cfg/"
                                              << "/home/taro"
                                              << "/srv/cfg";
    QTest::newRow("XDG_CONFIG_HOME unset or empty") << ""
                                                    << "/home/taro"
                                                    << "/home/taro/.config";
    // A relative XDG_CONFIG_HOME counts as unset, so the home folder decides.
    QTest::newRow("XDG_CONFIG_HOME relative") << "cfg"
                                              << "/home/taro/"
                                              << "/home/taro/.config";
    QTest::newRow("XDG_CONFIG_HOME without a home") << "/srv/cfg"
                                                    << ""
                                                    << "/srv/cfg";
    // An empty result means that no configuration folder is known; settingsPlace passes the same
    // empty string to the constructor for that case.
    QTest::newRow("no absolute folder at all") << "cfg"
                                               << "home"
                                               << "";
}

void TestProfile::configHomeFor()
{
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    QCOMPARE(TProFile::configHomeFor(xdg, home), expected);
}

void TestProfile::configHomeFromEnvironment()
{
    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    // Asked for separately because qgetenv returns an empty array both for an unset variable and
    // for an empty one, and the two must be restored differently.
    const bool hadXdg = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    const bool hadHome = qEnvironmentVariableIsSet("HOME");
    qputenv("XDG_CONFIG_HOME", "/srv/cfg");
    const QString fromXdg = TProFile::userConfigHome();
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", "/srv/home");
    const QString fromHome = TProFile::userConfigHome();
    // With HOME empty and XDG_CONFIG_HOME unset, the home folder has to come from the user's
    // account entry.
    qputenv("HOME", "");
    const QString fromAccount = TProFile::userConfigHome();
    // The environment is restored before the first comparison: a failing QCOMPARE returns from the
    // function at once and would leave the changed values to the tests that follow.
    hadXdg ? qputenv("XDG_CONFIG_HOME", savedXdg) : qunsetenv("XDG_CONFIG_HOME");
    hadHome ? qputenv("HOME", savedHome) : qunsetenv("HOME");

    QCOMPARE(fromXdg, QStringLiteral("/srv/cfg"));
    QCOMPARE(fromHome, QStringLiteral("/srv/home/.config"));
    const passwd *account = ::getpwuid(::geteuid());
    QVERIFY(account && account->pw_dir);
    // The expected path goes through configHomeFor too, so it holds for whatever home folder the
    // account has.
    QCOMPARE(fromAccount, TProFile::configHomeFor({}, QFile::decodeName(account->pw_dir)));
}

// The configuration folder is chosen in one case: the executable's folder is not writable, nothing
// lies in the file's place and a configuration folder is known. In the other rows the path beside
// the executable stays.
void TestProfile::settingsPlace_data()
{
    QTest::addColumn<bool>("folderWritable"); // the executable's folder
    QTest::addColumn<QString>("beside");      // what lies beside the executable: "", "file", "folder"
    QTest::addColumn<bool>("configHome");     // a configuration folder is known
    QTest::addColumn<bool>("inConfigHome");   // where the file is expected

    QTest::newRow("writable folder, no file") << true << "" << true << false;
    QTest::newRow("writable folder, a file") << true << "file" << true << false;
    QTest::newRow("unwritable folder, a file") << false << "file" << true << false;
    // Whatever occupies the name counts as present, even a folder that can never be read as
    // settings.
    QTest::newRow("unwritable folder, a folder in the file's place") << false << "folder" << true << false;
    QTest::newRow("unwritable folder, no file") << false << "" << true << true;
    QTest::newRow("unwritable folder, no file, no configuration folder") << false << "" << false << false;
}

void TestProfile::settingsPlace()
{
    QFETCH(bool, folderWritable);
    QFETCH(QString, beside);
    QFETCH(bool, configHome);
    QFETCH(bool, inConfigHome);
    if (!folderWritable && isRoot())
        QSKIP("root may write any folder");
    TempExe t;
    QTemporaryDir config;
    if (beside == "file")
        t.writeIni("[kelmora]\r\nPort=2000\r\n");
    if (beside == "folder")
        QVERIFY(QDir().mkpath(t.ini()));
    // The lock comes after the file or folder is made, since it would refuse those too. The
    // optional allows a lock in some rows only and an early release further down.
    std::optional<ReadOnlyFolder> readOnly;
    if (!folderWritable)
        readOnly.emplace(t.dir.path());

    TProFile p(t.exe, configHome ? config.path() : QString());
    const QString expected = inConfigHome ? config.path() + "/kelmora/kelmora.ini" : t.ini();
    QCOMPARE(p.fileName(), expected);
    QCOMPARE(loadError(p), QString());
    // 2000 proves that the file beside the executable was read; in the other rows nothing readable
    // exists and the default stands.
    QCOMPARE(p.Port, beside == "file" ? 2000 : 1024);
    // The choice is kept for the whole run, even when the file appears meanwhile.
    if (inConfigHome) {
        // Write access has to come back first, or the file beside the executable could not be
        // created.
        readOnly.reset();
        t.writeIni("[kelmora]\r\n");
        QCOMPARE(p.fileName(), expected);
    }
}

// The executable's name decides the file and the section, but the folder inside the configuration
// folder is "kelmora" in both rows: talk.bin gives kelmora/talk.ini with the section [talk].
void TestProfile::configFolderMadeOnSave_data()
{
    QTest::addColumn<QString>("exeName");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("section");
    QTest::newRow("kelmora") << "kelmora"
                             << "kelmora.ini" << QByteArray("kelmora");
    QTest::newRow("renamed") << "talk.bin"
                             << "talk.ini" << QByteArray("talk");
}

// An installed copy: its folder is not the user's, so its settings go to the user's configuration
// folder, made on the first save, and are found there on the next run.
void TestProfile::configFolderMadeOnSave()
{
    QFETCH(QString, exeName);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, section);
    if (isRoot())
        QSKIP("root may write any folder");
    TempExe t(exeName);
    QTemporaryDir root;
    const QString configHome = root.path() + "/missing/.config"; // neither folder exists yet
    const QString file = configHome + "/kelmora/" + fileName;
    {
        // Holds for the inner block, so both profiles see a folder they cannot write; it is
        // released before the results are checked.
        ReadOnlyFolder readOnly(t.dir.path());
        TProFile p(t.exe, configHome);
        p.setDecimalSeparator('.');
        QCOMPARE(loadError(p), QString());
        // Load alone creates nothing; the folders appear with Save.
        QVERIFY(!QFileInfo::exists(configHome));
        p.Save();
        QCOMPARE(p.fileName(), file);

        TProFile next(t.exe, configHome);
        next.setDecimalSeparator('.');
        // A value that is neither stored nor the default: getting 1024 back proves that the second
        // profile found the saved file and read it.
        next.Port = 7;
        QCOMPARE(loadError(next), QString());
        QCOMPARE(next.Port, 1024);
    }
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), defaultsFile(section));
    // Each folder Save had to create is open to the user alone, the intermediate one included.
    QCOMPARE(modeOf(root.path() + "/missing"), 0700);
    QCOMPARE(modeOf(configHome), 0700);
    QCOMPARE(modeOf(configHome + "/kelmora"), 0700);
    QVERIFY(!QFileInfo::exists(t.ini()));
}

void TestProfile::configFolderFailureNamesTheFile()
{
    if (isRoot())
        QSKIP("root may write any folder");
    TempExe t;
    QTemporaryDir root;
    const QString configHome = root.path() + "/plain";
    // Creating a folder below a plain file fails with ENOTDIR, which gives a predictable error
    // without touching permissions.
    QFile plain(configHome); // a file where the configuration folder should be
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Without the lock the constructor would choose the path beside the executable, and the save
    // would succeed there.
    ReadOnlyFolder readOnly(t.dir.path());
    TProFile p(t.exe, configHome);
    try {
        p.Save();
        QFAIL("Save did not fail");
    } catch (const AppError &e) {
        QCOMPARE(e.message(),
                 QStringLiteral("%1/kelmora/kelmora.ini に書き込めません (%2)").arg(configHome, systemError(ENOTDIR)));
    }
    QVERIFY(QFileInfo(configHome).isFile());
}

// ---- hostile settings files ----------------------------------------------------------------------

void TestProfile::hostileFileKept_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("port"); // as loaded
    QTest::addColumn<QByteArray>("after");

    const QByteArray noise = garbage(64 << 10, 1252);
    // The noise holds no [kelmora] section, so Save appends a complete one. It first ends the last
    // line if the noise does not, or the section header would be glued to the garbage and not be
    // recognised.
    QTest::newRow("binary garbage") << noise << 1024
                                    << noise + (noise.endsWith("\r\n") ? "" : "\r\n") + defaultsFile("kelmora");
    // The file already holds each key with the value in use, so Save must give back the same
    // bytes; the same goes for the rows below.
    const QByteArray amid =
        garbage(32 << 10, 932) + "\r\n" + defaultsWith("Port=2000") + "[zzz]\r\n" + garbage(32 << 10, 936);
    QTest::newRow("the section amid binary garbage") << amid << 2000 << amid;
    // 10 << 20 is 10 MiB, well under the 32 MiB at which the file is refused (see unusableFile),
    // so these files are really read.
    const QByteArray other = "[other]\r\nlong=" + QByteArray(10 << 20, 'x') + "\r\n" + defaultsWith("Port=2000");
    QTest::newRow("a line of 10 MiB in another section") << other << 2000 << other;
    // mid(11) drops "[kelmora]\r\n", 9 characters and the line end, because the section line is
    // already written in front of the junk.
    const QByteArray junk =
        QByteArray("[kelmora]\r\n") + QByteArray(10 << 20, '\x82') + "\r\n" + defaultsWith("Port=2000").mid(11);
    QTest::newRow("a line of 10 MiB in the section, not a key") << junk << 2000 << junk;
    const QByteArray section = "[" + QByteArray(10 << 20, 's') + "]\r\nk=v\r\n" + defaultsWith("Port=2000");
    QTest::newRow("a section line of 10 MiB") << section << 2000 << section;
}

// Whatever the file holds, Load takes what it can and Save changes only the program's own keys.
void TestProfile::hostileFileKept()
{
    QFETCH(QByteArray, before);
    QFETCH(int, port);
    QFETCH(QByteArray, after);
    TempExe t;
    t.writeIni(before);
    TProFile p(t.exe);
    p.setDecimalSeparator('.');
    QCOMPARE(loadError(p), QString());
    QCOMPARE(p.Port, port);
    p.Save();
    QVERIFY(t.readIni() == after); // QCOMPARE would print megabytes
    // The settings file is the sole entry, so no temporary file stays behind. The executable is
    // just a path and never exists on disk.
    QCOMPARE(listing(t.dir.path()), QStringList{t.ini()});
}

void TestProfile::valueAtTheCut_data()
{
    QTest::addColumn<QByteArray>("stored"); // Name's value in the file
    QTest::addColumn<QByteArray>("loaded");

    const QByteArray x2046(2046, 'x');
    // One character of two bytes in code page 932, with 0x82 as the lead byte.
    const QByteArray hiragana("\x82\xA0"); // あ
    QTest::newRow("2047 bytes") << QByteArray(2047, 'x') << QByteArray(2047, 'x');
    QTest::newRow("2048 bytes") << QByteArray(2048, 'x') << QByteArray(2047, 'x');
    // The cut at 2047 would fall between 0x82 and 0xA0, so the whole character goes and 2046 bytes
    // remain.
    QTest::newRow("2048 bytes, a double-byte character across the cut") << x2046 + hiragana << x2046;
    // 1023 characters take 2046 bytes; the 1024th would need byte 2048.
    QTest::newRow("3000 bytes of double-byte characters") << hiragana.repeated(1500) << hiragana.repeated(1023);
    // The single "x" shifts the pairs by one: 1 + 2 * 1023 is exactly 2047, so nothing is split
    // and the full length is used.
    QTest::newRow("3000 bytes, double-byte characters ending at the cut") << "x" + hiragana.repeated(1499) + "x"
                                                                          << "x" + hiragana.repeated(1023);
    // "!" cannot be a trail byte, so the 0x82 before it is a character of its own and stays as
    // byte 2047. Looking at the last byte alone would wrongly drop it.
    QTest::newRow("3000 bytes, a lead byte at the cut without its trail byte")
        << x2046 + "\x82!" + QByteArray(952, 'y') << x2046 + "\x82";
    QTest::newRow("10 MiB") << QByteArray(10 << 20, 'n') << QByteArray(2047, 'n');
}

// A long Name is cut at 2047 bytes, never inside a double-byte character, and the cut value is
// what Save writes back: the next run reads the same.
void TestProfile::valueAtTheCut()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, loaded);
    TempExe t;
    // The second section holds the same long value to show that the cut applies to the program's
    // own key and leaves foreign ones whole.
    t.writeIni("[kelmora]\r\nName=" + stored + "\r\n[other]\r\nName=" + stored + "\r\n");
    TProFile p(t.exe);
    p.Load();
    QCOMPARE(p.Name, loaded);
    p.Save();
    const QByteArray after = t.readIni();
    QVERIFY(after.startsWith("[kelmora]\r\nName=" + loaded + "\r\n"));
    QVERIFY(after.contains("[other]\r\nName=" + stored + "\r\n"));
    TProFile next(t.exe);
    next.Load();
    QCOMPARE(next.Name, loaded);
}

// The port tells whether the contents were reached: 2000 where the file can be read but not
// written, 1024 where it is not read at all.
void TestProfile::unusableFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("port"); // as loaded from "[kelmora] Port=2000"
    QTest::addColumn<QString>("reason");

    QTest::newRow("a folder") << "folder" << 1024 << systemError(EISDIR);
    QTest::newRow("a file of 100 MiB, not read") << "huge" << 1024 << QStringLiteral("ファイルが 32 MiB を超えます");
    QTest::newRow("a read-only file") << "read-only" << 2000 << systemError(EACCES);
    QTest::newRow("a file the user cannot read") << "unreadable" << 1024 << systemError(EACCES);
    QTest::newRow("a file in a folder the user cannot write") << "folder read-only" << 2000 << systemError(EACCES);
    QTest::newRow("another user's link to a file of this user's")
        << "foreign link" << 1024 << QStringLiteral("ほかのユーザーのシンボリックリンクはたどりません");
}

// A settings file that cannot be written: Load takes what it can, Save reports the file, and
// nothing of what is there changes.
void TestProfile::unusableFile()
{
    QFETCH(QString, kind);
    QFETCH(int, port);
    QFETCH(QString, reason);
    if ((kind == "read-only" || kind == "unreadable" || kind == "folder read-only") && isRoot())
        QSKIP("root may write anything");
    // The reverse of the skip above: changing the owner of a link needs root, so this row runs for
    // root alone.
    if (kind == "foreign link" && !isRoot())
        KELMORA_SKIP_MISSING("only root can give a link another owner");
    TempExe t;
    QTemporaryDir elsewhere;
    const QByteArray stored("[kelmora]\r\nPort=2000\r\n");
    const QString victim = elsewhere.filePath("victim.ini");
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(t.ini()));
    } else if (kind == "foreign link") {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(stored) == stored.size());
        f.close();
        const QByteArray link = QFile::encodeName(t.ini());
        QCOMPARE(::symlink(QFile::encodeName(victim).constData(), link.constData()), 0);
        // lchown changes the link itself; chown would follow it and hand over the target, which
        // has to stay with this user.
        QCOMPARE(::lchown(link.constData(), 65534, 65534), 0);
    } else {
        t.writeIni(stored);
    }
    // Growing the file keeps the stored text at its start and fills the rest with zero bytes.
    // Valid settings are thus still there, and the default port shows that the size alone kept
    // them from being read.
    if (kind == "huge")
        QVERIFY(QFile::resize(t.ini(), qint64(100) << 20));
    // 0444 allows reading without writing, 0200 writing without reading.
    if (kind == "read-only" || kind == "unreadable")
        QCOMPARE(::chmod(QFile::encodeName(t.ini()).constData(), kind == "read-only" ? 0444 : 0200), 0);
    // Taken before the profile exists, to be compared after the failed save.
    const QStringList entries = listing(t.dir.path());
    std::optional<ReadOnlyFolder> readOnly;
    if (kind == "folder read-only")
        readOnly.emplace(t.dir.path());

    // A usable configuration folder is offered in each case, but something already lies beside the
    // executable, so the profile must stay with that path.
    TProFile p(t.exe, elsewhere.filePath("config"));
    QCOMPARE(p.fileName(), t.ini());
    // Load does not report an unusable file; the defaults stand, and the failure surfaces in Save.
    QCOMPARE(loadError(p), QString());
    QCOMPARE(p.Port, port);
    try {
        p.Save();
        QFAIL("Save did not fail");
    } catch (const AppError &e) {
        QCOMPARE(e.message(), QStringLiteral("%1 に書き込めません (%2)").arg(t.ini(), reason));
    }
    readOnly.reset();
    QCOMPARE(listing(t.dir.path()), entries);
    // The size and the first bytes are checked instead of comparing 100 MiB.
    if (kind == "huge") {
        QCOMPARE(QFileInfo(t.ini()).size(), qint64(100) << 20);
        QFile f(t.ini());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.read(stored.size()), stored);
    } else if (kind == "foreign link") {
        QVERIFY(QFileInfo(t.ini()).isSymLink());
        QCOMPARE(readFile(victim), stored);
    } else if (kind == "unreadable") {
        // Read access has to be given back before the contents can be checked.
        QCOMPARE(::chmod(QFile::encodeName(t.ini()).constData(), 0600), 0);
        QCOMPARE(t.readIni(), stored);
    } else if (kind != "folder") {
        QCOMPARE(t.readIni(), stored);
    }
    // A failed save must not fall back to the configuration folder or even create it.
    QVERIFY(!QFileInfo::exists(elsewhere.filePath("config")));
}

// A link of the user's own, say to a settings file kept elsewhere, is followed both ways and stays
// a link.
void TestProfile::symlinkToOwnFileFollowed()
{
    TempExe t;
    QTemporaryDir elsewhere;
    const QString real = elsewhere.filePath("real.ini");
    QFile f(real);
    // A complete default file, so Port is the one line that Save has cause to change.
    const QByteArray stored = defaultsWith("Port=2000");
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(stored) == stored.size());
    f.close();
    QCOMPARE(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(t.ini()).constData()), 0);
    TProFile p(t.exe);
    p.setDecimalSeparator('.');
    p.Load();
    QCOMPARE(p.Port, 2000);
    p.Port = 2001;
    p.Save();
    // Replacing the path by renaming a new file over it would have turned the link into a plain
    // file and left the target stale.
    QVERIFY(QFileInfo(t.ini()).isSymLink());
    QCOMPARE(readFile(real), defaultsWith("Port=2001"));
}

// Save reads the file as it is then, so what another program changed after Load survives Save,
// apart from the program's own keys, which take the values of this run.
void TestProfile::fileChangedBetweenLoadAndSave()
{
    TempExe t;
    t.writeIni("[kelmora]\r\nPort=2000\r\nName=taro\r\n");
    TProFile p(t.exe);
    p.setDecimalSeparator('.');
    p.Load();
    // Another program replaces the file, as an editor saving it does.
    QSaveFile edit(t.ini());
    QVERIFY(edit.open(QIODevice::WriteOnly));
    edit.write("; edited\r\n[other]\r\nx=1\r\n[kelmora]\r\nPort=3000\r\nCustom=kept\r\n\r\n[last]\r\ny=2\r\n");
    QVERIFY(edit.commit());
    p.Save();
    // Port goes back to 2000, the value of this run, over the 3000 just written. Name was missing
    // from the new file and is added again from memory. Custom, the comment and the other sections
    // are kept as the editor left them.
    QCOMPARE(t.readIni(), "; edited\r\n[other]\r\nx=1\r\n[kelmora]\r\nPort=2000\r\nCustom=kept\r\n"
                          "Left=0\r\nTop=0\r\nWidth=500\r\nHeight=350\r\nTopMost=0\r\nSplitter=0.5\r\n"
                          "SplitterHeight=3\r\nFontName=" +
                              kFontName +
                              "\r\nFontSize=9\r\nFontBold=0\r\n"
                              "FontItalic=0\r\nName=taro\r\nOldLog=0\r\nOldLogNum=30\r\nSaveLog=1\r\n"
                              "Announce=1\r\nRecentServers=\r\nNotify=1\r\nCloseToTray=0\r\nAutoReconnect="
                              "1\r\nLogDayMiB=256\r\nLogTotalMiB=2048\r\nLeaveNotices=1\r\nMembersLine=1\r\nMemberList="
                              "1\r\nShowTimes=1\r\nLogTextSize=0\r\n"
                              "\r\n[last]\r\ny=2\r\n");
}

// Runs on QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestProfile)
#include "test_profile.moc"
