// Private profile files: reading and writing keys on the file's bytes, and how a write reaches the
// disk (atomic replacement, permissions, symbolic links, refusals).

#include "core/text/privateprofile.h"
#include "helpers/skip.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace privateprofile;

namespace {

// QByteArray's own constructor takes the count first, so the two arguments swap places here.
QByteArray repeated(char c, int count)
{
    return QByteArray(count, c);
}

// strerror gives its text in the local 8-bit encoding. The refusal tests compare a write's error
// with this string, so the writer has to report the plain system text for the same errno, with
// nothing added.
QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// An open file holding its flock for as long as it lives, as another program saving would.
struct HeldLock {
    // Is -1 when the file could not be opened or locked, so a test checks it before relying on the
    // lock.
    int fd;
    // flock belongs to the open file description and not to the process. A write made by this same
    // process through its own open therefore meets this lock as another program's would. LOCK_EX
    // waits without limit if someone else already holds the lock.
    explicit HeldLock(const QString &file) : fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC))
    {
        // A descriptor without the lock would be misleading, so it is closed and reported as -1,
        // the same as a failed open.
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // Closing the only descriptor of this open releases the lock, so the end of a scope or a
    // reset() of the owning pointer is the moment at which a waiting writer may go on.
    ~HeldLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". Most tests lay out a file with put(), call the library, and then check the bytes
// with contents() and the folder with listing(), so that a side effect shows as well as a wrong
// result.
class TestPrivateProfile : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // files left by another. When a check in it fails, the test function is not run.
    void init();

    void read_data();
    void read();
    void readWithoutFile_data();
    void readWithoutFile();

    void write_data();
    void write();
    void writeRefusesUnreadableText_data();
    void writeRefusesUnreadableText();
    void writeRoundTrip();
    void writeStrings_data();
    void writeStrings();
    void writeStringsAsOneWriteEach_data();
    void writeStringsAsOneWriteEach();

    void replacesAtomically();
    void newFileGetsUmaskMode_data();
    void newFileGetsUmaskMode();
    void keepsMode_data();
    void keepsMode();
    void followsSymlink_data();
    void followsSymlink();
    void refusesWhereNoFileCanBe_data();
    void refusesWhereNoFileCanBe();
    void refusesWithoutWriteAccess();
    void foreignSymlinkNotFollowed_data();
    void foreignSymlinkNotFollowed();

    void takesTurnsAndRereads();
    void lockNotHadInTime();
    void keepsOwnerAndGroup();
    void leftoverTemporariesRemoved();
    void leftoversOfARunningWriterKept();

    void largeHostileFile();
    void sizeLimit_data();
    void sizeLimit();

private:
    // Only joins the names. Nothing is created, so the result may also name a file that should be
    // missing.
    QString path(const QString &name) const { return dir_->filePath(name); }
    // Opening with WriteOnly truncates, so an existing file is rewritten in place and keeps its
    // inode and mode. The QFile is closed on return, which puts the bytes on disk before the
    // library looks. A failed check here records the failure but returns only from this helper;
    // the calling test runs on.
    void put(const QString &name, const QByteArray &bytes)
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    // Gives a null array when the file cannot be opened. QByteArray compares null and empty as
    // equal, so this alone cannot tell a missing file from an empty one; listing() does that.
    QByteArray contents(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Every entry below the folder, so a stray temporary file or a created file shows.
    QStringList listing() const
    {
        QStringList names;
        const QDir root(dir_->path());
        // Hidden lets names with a leading dot show, and System lets broken symbolic links show.
        // Without these flags such leftovers would go unnoticed. Links to folders are not
        // descended into.
        QDirIterator it(root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            names << root.relativeFilePath(it.next());
        // The iterator promises no order, so the names are sorted, and every list compared with
        // the result must be in sorted order too.
        names.sort();
        return names;
    }

    // Held by pointer so that init() can swap in a new folder for each row; destroying the old
    // object deletes its folder with everything in it.
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestPrivateProfile::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

// ---- reading -------------------------------------------------------------------------------------

void TestPrivateProfile::read_data()
{
    // Each row gives a whole file, the lookup as a caller would pass it, and the exact bytes that
    // must come back. A default of "d" that returns as "d" means the key was not found.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("defaultValue");
    QTest::addColumn<QByteArray>("expected");

    // Names.
    QTest::newRow("plain") << QByteArray("[s]\r\nk=v\r\n") << QByteArray("s") << QByteArray("k") << QByteArray("d")
                           << QByteArray("v");
    QTest::newRow("section case") << QByteArray("[Settings]\r\nk=v\r\n") << QByteArray("sETTINGS") << QByteArray("k")
                                  << QByteArray("d") << QByteArray("v");
    QTest::newRow("key case") << QByteArray("[s]\r\nNick=v\r\n") << QByteArray("s") << QByteArray("nICK")
                              << QByteArray("d") << QByteArray("v");
    QTest::newRow("spaces around given names") << QByteArray("[s]\r\nk=v\r\n") << QByteArray("  s ")
                                               << QByteArray(" k  ") << QByteArray("d") << QByteArray("v");
    QTest::newRow("tabs around given names") << QByteArray("[s]\r\nk=v\r\n") << QByteArray("\ts \t")
                                             << QByteArray("k\t") << QByteArray("d") << QByteArray("v");
    // Blanks may stand before the bracket and on both sides of the name, and whatever follows the
    // closing bracket is ignored.
    QTest::newRow("blanks inside brackets") << QByteArray(" \t[ \ts ] ; note\r\nk=v\r\n") << QByteArray("s")
                                            << QByteArray("k") << QByteArray("d") << QByteArray("v");
    // The search ends with the first section of the name, even if the key is missing there. [S]
    // also matches "s" and holds k=2, but the answer is the default.
    QTest::newRow("first section wins") << QByteArray("[s]\r\na=1\r\n[t]\r\n[S]\r\nk=2\r\n") << QByteArray("s")
                                        << QByteArray("k") << QByteArray("d") << QByteArray("d");
    QTest::newRow("first key wins") << QByteArray("[s]\r\nk=1\r\nK=2\r\n") << QByteArray("s") << QByteArray("k")
                                    << QByteArray("d") << QByteArray("1");
    QTest::newRow("key of the next section") << QByteArray("[s]\r\n[t]\r\nk=v\r\n") << QByteArray("s")
                                             << QByteArray("k") << QByteArray("d") << QByteArray("d");
    QTest::newRow("before first section") << QByteArray("k=top\r\n[s]\r\nj=1\r\n") << QByteArray("s") << QByteArray("k")
                                          << QByteArray("d") << QByteArray("d");
    // Lines above the first header belong to no section at all, so asking for the section "" does
    // not reach them. The next row shows that "" is a name a header can really have.
    QTest::newRow("before first section is not the empty section")
        << QByteArray("k=top\r\n") << QByteArray("") << QByteArray("k") << QByteArray("d") << QByteArray("d");
    QTest::newRow("empty section name") << QByteArray("[]\r\nk=v\r\n") << QByteArray("") << QByteArray("k")
                                        << QByteArray("d") << QByteArray("v");
    // "[s" has no closing bracket and opens nothing, so k=v still lies before the first section.
    QTest::newRow("unterminated section line is no section")
        << QByteArray("[s\r\nk=v\r\n") << QByteArray("s") << QByteArray("k") << QByteArray("d") << QByteArray("d");
    // The broken line "[t" is passed over like any other line without a meaning, so j=2 still
    // belongs to s.
    QTest::newRow("unterminated section line does not end the section")
        << QByteArray("[s]\r\nk=1\r\n[t\r\nj=2\r\n") << QByteArray("s") << QByteArray("j") << QByteArray("d")
        << QByteArray("2");
    QTest::newRow("comment") << QByteArray("[s]\r\n;k=c\r\nk=v\r\n") << QByteArray("s") << QByteArray("k")
                             << QByteArray("d") << QByteArray("v");
    QTest::newRow("indented comment") << QByteArray("[s]\r\n \t;k=c\r\n") << QByteArray("s") << QByteArray("k")
                                      << QByteArray("d") << QByteArray("d");
    QTest::newRow("line without equals is no key") << QByteArray("[s]\r\nk\r\nk=v\r\n") << QByteArray("s")
                                                   << QByteArray("k") << QByteArray("d") << QByteArray("v");

    // Values.
    QTest::newRow("blanks around key and value") << QByteArray("[s]\r\n \t k \t= \t v w \t\r\n") << QByteArray("s")
                                                 << QByteArray("k") << QByteArray("d") << QByteArray("v w");
    // Only a missing key gives the default. A key that is present with nothing but blanks after
    // the equals sign gives an empty value.
    QTest::newRow("empty value is not the default")
        << QByteArray("[s]\r\nk= \r\n") << QByteArray("s") << QByteArray("k") << QByteArray("d") << QByteArray("");
    QTest::newRow("equals in value") << QByteArray("[s]\r\nk=a=b\r\n") << QByteArray("s") << QByteArray("k")
                                     << QByteArray("d") << QByteArray("a=b");
    QTest::newRow("semicolon in value") << QByteArray("[s]\r\nk=a ; b\r\n") << QByteArray("s") << QByteArray("k")
                                        << QByteArray("d") << QByteArray("a ; b");
    // Blanks outside the quotes go first, then the pair of quotes, and what was between them
    // stays: the text after the equals sign shrinks to a quoted " a " and then to a space, an a
    // and a space.
    QTest::newRow("double quotes keep inner blanks") << QByteArray("[s]\r\nk = \" a \"  \r\n") << QByteArray("s")
                                                     << QByteArray("k") << QByteArray("d") << QByteArray(" a ");
    QTest::newRow("single quotes") << QByteArray("[s]\r\nk='a'\r\n") << QByteArray("s") << QByteArray("k")
                                   << QByteArray("d") << QByteArray("a");
    QTest::newRow("mismatched quotes kept") << QByteArray("[s]\r\nk=\"a'\r\n") << QByteArray("s") << QByteArray("k")
                                            << QByteArray("d") << QByteArray("\"a'");
    // A single quote character is both the first and the last byte of the value, but it is not a
    // pair. Removing "both" would take a byte that is not there.
    QTest::newRow("lone quote kept") << QByteArray("[s]\r\nk=\"\r\n") << QByteArray("s") << QByteArray("k")
                                     << QByteArray("d") << QByteArray("\"");
    // Quotes are stripped once and not in a loop: of the two on each side, the inner one remains.
    QTest::newRow("only one pair removed") << QByteArray("[s]\r\nk=\"\"a\"\"\r\n") << QByteArray("s") << QByteArray("k")
                                           << QByteArray("d") << QByteArray("\"a\"");
    QTest::newRow("inner quotes kept") << QByteArray("[s]\r\nk=a\"b\"\r\n") << QByteArray("s") << QByteArray("k")
                                       << QByteArray("d") << QByteArray("a\"b\"");
    // The default is treated differently from a value in the file: " d  " comes back as " d", with
    // its leading space.
    QTest::newRow("default loses trailing spaces only")
        << QByteArray("[s]\r\n") << QByteArray("s") << QByteArray("k") << QByteArray(" d  ") << QByteArray(" d");

    // Line ends.
    QTest::newRow("LF") << QByteArray("[s]\nk=v\nj=w\n") << QByteArray("s") << QByteArray("j") << QByteArray("d")
                        << QByteArray("w");
    // A lone CR ends a line as well. Were it not one, the whole file would be a single line and j
    // would not be found.
    QTest::newRow("CR") << QByteArray("[s]\rk=v\rj=w\r") << QByteArray("s") << QByteArray("j") << QByteArray("d")
                        << QByteArray("w");
    QTest::newRow("mixed, last line without end") << QByteArray("[s]\r\nk=v\rj=w\nl=x") << QByteArray("s")
                                                  << QByteArray("l") << QByteArray("d") << QByteArray("x");
    // Only CR followed by LF counts as one end. LF followed by CR leaves an empty line between the
    // header and the key, which does no harm.
    QTest::newRow("LF CR is two line ends")
        << QByteArray("[s]\n\rk=v") << QByteArray("s") << QByteArray("k") << QByteArray("d") << QByteArray("v");

    // Double-byte characters: 0x5D and the letter ranges occur as trail bytes.
    QTest::newRow("trail byte ] in section") << QByteArray("[\x83\x5D]\r\nk=v\r\n") << QByteArray("\x83\x5D")
                                             << QByteArray("k") << QByteArray("d") << QByteArray("v");
    // 0x61 and 0x41 are "a" and "A" when they stand alone, but here they are second bytes of two
    // different characters. Folding byte by byte would make the two names equal and return "v".
    QTest::newRow("trail byte not folded in key") << QByteArray("[s]\r\n\x82\x61=v\r\n") << QByteArray("s")
                                                  << QByteArray("\x82\x41") << QByteArray("d") << QByteArray("d");
    QTest::newRow("trail byte not folded in section") << QByteArray("[\x82\x41]\r\nk=v\r\n") << QByteArray("\x82\x61")
                                                      << QByteArray("k") << QByteArray("d") << QByteArray("d");
    // The literals are split because a hex escape takes in every hex digit that follows: "\xA0abc"
    // would be read as one escape and not as the byte A0 and three letters.
    QTest::newRow("letters folded after double-byte char") << QByteArray("[s]\r\n\x82\xA0"
                                                                         "abc=v\r\n")
                                                           << QByteArray("s")
                                                           << QByteArray("\x82\xA0"
                                                                         "ABC")
                                                           << QByteArray("d") << QByteArray("v");
    // A lead byte must not swallow the equals sign as its second byte, or the line would hold no
    // key.
    QTest::newRow("lone lead byte before equals") << QByteArray("[s]\r\n\x82=v\r\n") << QByteArray("s")
                                                  << QByteArray("\x82") << QByteArray("d") << QByteArray("v");
    // Nor may it swallow the CR, or the line with j would run into the value of k.
    QTest::newRow("lone lead byte before line end") << QByteArray("[s]\r\nk=\x82\r\nj=w\r\n") << QByteArray("s")
                                                    << QByteArray("j") << QByteArray("d") << QByteArray("w");
    QTest::newRow("double-byte value kept") << QByteArray("[s]\r\nk=\x83\x5C\x82\xA0\r\n") << QByteArray("s")
                                            << QByteArray("k") << QByteArray("d") << QByteArray("\x83\x5C\x82\xA0");

    // Length.
    QTest::newRow("2047 bytes kept") << "[s]\r\nk=" + repeated('x', 2047) << QByteArray("s") << QByteArray("k")
                                     << QByteArray("d") << repeated('x', 2047);
    // The longest result is 2047 bytes, so of 2048 the last one is lost.
    QTest::newRow("2048 bytes cut") << "[s]\r\nk=" + repeated('x', 2048) + "\r\n"
                                    << QByteArray("s") << QByteArray("k") << QByteArray("d") << repeated('x', 2047);
    // With its quotes the text is 2049 bytes long. Cutting first would leave the opening quote and
    // 2046 letters, with no closing quote to pair it with; removing the quotes first leaves
    // exactly 2047 letters, and nothing is cut.
    QTest::newRow("quotes removed before cut") << "[s]\r\nk=\"" + repeated('x', 2047) + "\"" << QByteArray("s")
                                               << QByteArray("k") << QByteArray("d") << repeated('x', 2047);
    // 2045 letters and a two-byte character make exactly 2047 bytes, so the character fits.
    QTest::newRow("double-byte char ending at 2047 kept")
        << "[s]\r\nk=" + repeated('x', 2045) + "\x82\xA0" << QByteArray("s") << QByteArray("k") << QByteArray("d")
        << repeated('x', 2045) + "\x82\xA0";
    // 2046 letters and a two-byte character make 2048 bytes. A plain cut at 2047 would keep a lone
    // lead byte, so the whole character goes and 2046 bytes remain.
    QTest::newRow("double-byte char across 2047 dropped whole")
        << "[s]\r\nk=" + repeated('x', 2046) + "\x82\xA0" << QByteArray("s") << QByteArray("k") << QByteArray("d")
        << repeated('x', 2046);
    // The default passes through the same limit. The null file array still makes an empty file
    // here, since read() calls put() for every row.
    QTest::newRow("default cut") << QByteArray() << QByteArray("s") << QByteArray("k") << repeated('y', 3000)
                                 << repeated('y', 2047);
}

void TestPrivateProfile::read()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, defaultValue);
    QFETCH(QByteArray, expected);

    put("pp.ini", file);
    QCOMPARE(getString(section, key, defaultValue, path("pp.ini")), expected);
}

void TestPrivateProfile::readWithoutFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("folder") << "folder";
    // Opening a fifo for reading normally waits until someone opens it for writing, which nobody
    // does here. A reader that opened it that way would hang.
    QTest::newRow("fifo, must not block") << "fifo";
}

// In the "missing" case neither branch below runs and nothing is created.
void TestPrivateProfile::readWithoutFile()
{
    QFETCH(QString, kind);
    if (kind == "folder")
        QVERIFY(QDir(dir_->path()).mkdir("pp.ini"));
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path("pp.ini")).constData(), 0600), 0);
    // The default has trailing spaces so that the result also shows they are removed when there is
    // no file to read.
    QCOMPARE(getString("s", "k", "d  ", path("pp.ini")), QByteArray("d"));
}

// ---- writing -------------------------------------------------------------------------------------

void TestPrivateProfile::write_data()
{
    QTest::addColumn<QByteArray>("before"); // null: no file
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("after");

    // Replacing in place.
    QTest::newRow("replace keeps spelling and blanks")
        << QByteArray("; head\r\n[Sec]\r\n  Key \t=  old\r\nx=1\r\n") << QByteArray(" SEC ") << QByteArray("kEY ")
        << QByteArray("new") << QByteArray("; head\r\n[Sec]\r\n  Key \t=  new\r\nx=1\r\n");
    // The blank after the equals sign stays, and everything from the opening quote to the line end
    // is replaced, so the new value does not take over the old quotes.
    QTest::newRow("replace drops old quotes and trailing blanks")
        << QByteArray("[s]\r\nk = \"old\"  \r\n") << QByteArray("s") << QByteArray("k") << QByteArray("new")
        << QByteArray("[s]\r\nk = new\r\n");
    // Nothing is put between the equals sign and the value: "k =" becomes "k =v", with no blank
    // that was not in the line before.
    QTest::newRow("replace empty value") << QByteArray("[s]\r\nk =\r\nj=2\r\n") << QByteArray("s") << QByteArray("k")
                                         << QByteArray("v") << QByteArray("[s]\r\nk =v\r\nj=2\r\n");
    QTest::newRow("replace keeps LF") << QByteArray("[s]\nk=1\nj=2\n") << QByteArray("s") << QByteArray("k")
                                      << QByteArray("9") << QByteArray("[s]\nk=9\nj=2\n");
    QTest::newRow("replace keeps CR") << QByteArray("[s]\rk=1\rj=2\r") << QByteArray("s") << QByteArray("k")
                                      << QByteArray("9") << QByteArray("[s]\rk=9\rj=2\r");
    // A replaced last line does not gain a line end, unlike an added line, which gets CR LF even
    // at the end of the file.
    QTest::newRow("replace on last line without end") << QByteArray("[s]\r\nk=1") << QByteArray("s") << QByteArray("k")
                                                      << QByteArray("22") << QByteArray("[s]\r\nk=22");
    QTest::newRow("replace first key only") << QByteArray("[s]\r\nk=1\r\nK=2\r\n") << QByteArray("s") << QByteArray("k")
                                            << QByteArray("3") << QByteArray("[s]\r\nk=3\r\nK=2\r\n");
    // The first header is 5B 83 5D 5D: its first 5D is the second byte of a character and its
    // second 5D closes the name. In the second header the only 5D follows a lead byte, so a reader
    // must not stop at the first 5D it meets, or both names would come out as the lone byte 83.
    QTest::newRow("replace in trail byte ] section")
        << QByteArray("[\x83\x5D]\r\nk=1\r\n[\x83]\r\nk=1\r\n") << QByteArray("\x83\x5D") << QByteArray("k")
        << QByteArray("2") << QByteArray("[\x83\x5D]\r\nk=2\r\n[\x83]\r\nk=1\r\n");
    // The writer adds no quotes and trims nothing from the value, so its leading blank and the
    // quotes inside it reach the file as given.
    QTest::newRow("value written exactly") << QByteArray("[s]\r\nk=1\r\n") << QByteArray("s") << QByteArray("k")
                                           << QByteArray(" 'q' \x83\x5C") << QByteArray("[s]\r\nk= 'q' \x83\x5C\r\n");

    // New key.
    QTest::newRow("new key after last key line, not after comments")
        << QByteArray("[a]\r\nx=1\r\n; c\r\n\r\n[b]\r\ny=2\r\n") << QByteArray("a") << QByteArray("z")
        << QByteArray("3") << QByteArray("[a]\r\nx=1\r\nz=3\r\n; c\r\n\r\n[b]\r\ny=2\r\n");
    // Neither the comment nor the line without an equals sign counts as a key line, so the new key
    // goes directly below the header.
    QTest::newRow("new key in section without keys")
        << QByteArray("[a]\r\n;z=0\r\nnokey\r\n[b]\r\n") << QByteArray("a") << QByteArray("z") << QByteArray("3")
        << QByteArray("[a]\r\nz=3\r\n;z=0\r\nnokey\r\n[b]\r\n");
    QTest::newRow("new key uses given name trimmed")
        << QByteArray("[a]\r\n") << QByteArray("a") << QByteArray("  New Key ") << QByteArray("v")
        << QByteArray("[a]\r\nNew Key=v\r\n");
    // Found again by the next write, not added once more.
    QTest::newRow("existing key given with tabs")
        << QByteArray("[a]\r\nk=1\r\n") << QByteArray("a\t") << QByteArray("\tk\t") << QByteArray("2")
        << QByteArray("[a]\r\nk=2\r\n");
    QTest::newRow("new section given with tabs")
        << QByteArray("") << QByteArray("\tb\t") << QByteArray("y") << QByteArray("2") << QByteArray("[b]\r\ny=2\r\n");
    // The unfinished line is closed with CR LF first; otherwise the new key would become part of
    // the old value, as "x=1z=3".
    QTest::newRow("new key after last line without end")
        << QByteArray("[a]\r\nx=1") << QByteArray("a") << QByteArray("z") << QByteArray("3")
        << QByteArray("[a]\r\nx=1\r\nz=3\r\n");
    QTest::newRow("new key after section line without end")
        << QByteArray("[a]") << QByteArray("a") << QByteArray("z") << QByteArray("3") << QByteArray("[a]\r\nz=3\r\n");
    // Added lines end in CR LF whatever the file uses, and existing line ends are left as they
    // are, so a file may come to hold both kinds.
    QTest::newRow("new key after LF line") << QByteArray("[a]\nx=1\n[b]\n") << QByteArray("a") << QByteArray("z")
                                           << QByteArray("3") << QByteArray("[a]\nx=1\nz=3\r\n[b]\n");
    QTest::newRow("new key after CR line") << QByteArray("[a]\rx=1\r[b]\r") << QByteArray("a") << QByteArray("z")
                                           << QByteArray("3") << QByteArray("[a]\rx=1\rz=3\r\n[b]\r");
    // Writing must pick the section that reading would pick. A value put in the second section
    // would not be found by getString().
    QTest::newRow("new key in first of two same sections")
        << QByteArray("[s]\r\na=1\r\n[S]\r\nk=1\r\n") << QByteArray("s") << QByteArray("k") << QByteArray("2")
        << QByteArray("[s]\r\na=1\r\nk=2\r\n[S]\r\nk=1\r\n");
    QTest::newRow("key before first section is not in it")
        << QByteArray("k=1\r\n[s]\r\n") << QByteArray("s") << QByteArray("k") << QByteArray("2")
        << QByteArray("k=1\r\n[s]\r\nk=2\r\n");
    // "[t" does not end the section, so the last key line of s is j=2 and the new key goes after
    // that line.
    QTest::newRow("unterminated section line stays inside the section")
        << QByteArray("[s]\r\nk=1\r\n[t\r\nj=2\r\n") << QByteArray("s") << QByteArray("z") << QByteArray("3")
        << QByteArray("[s]\r\nk=1\r\n[t\r\nj=2\r\nz=3\r\n");

    // New section.
    QTest::newRow("new section after CR LF") << QByteArray("[a]\r\nx=1\r\n") << QByteArray("b") << QByteArray("y")
                                             << QByteArray("2") << QByteArray("[a]\r\nx=1\r\n[b]\r\ny=2\r\n");
    QTest::newRow("new section, file without end") << QByteArray("[a]\r\nx=1") << QByteArray("b") << QByteArray("y")
                                                   << QByteArray("2") << QByteArray("[a]\r\nx=1\r\n[b]\r\ny=2\r\n");
    // Adding a section differs from adding a key: a file that ends in a lone LF still gets a CR LF
    // before the new header, which leaves an empty line. A file that ends in CR LF gets none.
    QTest::newRow("new section, file ends with LF") << QByteArray("x=1\n") << QByteArray("b") << QByteArray("y")
                                                    << QByteArray("2") << QByteArray("x=1\n\r\n[b]\r\ny=2\r\n");
    // The same with a lone CR: the added CR LF comes after it, giving two CRs and an LF.
    QTest::newRow("new section, file ends with CR") << QByteArray("x=1\r") << QByteArray("b") << QByteArray("y")
                                                    << QByteArray("2") << QByteArray("x=1\r\r\n[b]\r\ny=2\r\n");
    QTest::newRow("new section uses given name trimmed")
        << QByteArray("[a]\r\n") << QByteArray(" My B ") << QByteArray("y") << QByteArray("2")
        << QByteArray("[a]\r\n[My B]\r\ny=2\r\n");
    // With nothing before it the header comes first, without a leading line end.
    QTest::newRow("empty file") << QByteArray("") << QByteArray("b") << QByteArray("y") << QByteArray("2")
                                << QByteArray("[b]\r\ny=2\r\n");
    // A null "before" makes write() skip put(), so the writer has to create the file. An empty
    // value is still written as a key line and does not remove the key.
    QTest::newRow("no file") << QByteArray() << QByteArray("b") << QByteArray("y") << QByteArray("")
                             << QByteArray("[b]\r\ny=\r\n");
}

void TestPrivateProfile::write()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, after);

    // Must be isNull() and not isEmpty(): the rows "empty file" and "no file" differ only in that.
    if (!before.isNull())
        put("pp.ini", before);
    QVERIFY(writeString(section, key, value, path("pp.ini")));
    QCOMPARE(contents("pp.ini"), after);
    // Reading trims blanks, hence trimmed(). It would also strip a matching pair of quotes and cut
    // at 2047 bytes, so a row whose value is wrapped in quotes or longer than that would not pass
    // this line as written.
    QCOMPARE(getString(section, key, "default", path("pp.ini")), value.trimmed());
}

// Each of these texts would read back as something other than what was written, so the write is
// refused with a reason and nothing changes on disk.
void TestPrivateProfile::writeRefusesUnreadableText_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("reason");

    const QString valueBreak = QStringLiteral("値に改行があります");
    const QString lead = QStringLiteral("セクション名が2バイト文字の途中で終わっています");
    // Written as given, this value would put a header [x] into the file and move the keys after it
    // into another section.
    QTest::newRow("CR LF in value") << QByteArray("s") << QByteArray("k") << QByteArray("a\r\n[x]") << valueBreak;
    // This one would add a key b of its own.
    QTest::newRow("LF in value") << QByteArray("s") << QByteArray("k") << QByteArray("a\nb=c") << valueBreak;
    QTest::newRow("CR in value") << QByteArray("s") << QByteArray("k") << QByteArray("a\r") << valueBreak;
    QTest::newRow("line end in key") << QByteArray("s") << QByteArray("k\nj") << QByteArray("v")
                                     << QStringLiteral("キー名に改行があります");
    QTest::newRow("line end in section") << QByteArray("s\r") << QByteArray("k") << QByteArray("v")
                                         << QStringLiteral("セクション名に改行があります");
    // The line "a=b=v" would read back as key a with the value "b=v".
    QTest::newRow("equals in key") << QByteArray("s") << QByteArray("a=b") << QByteArray("v")
                                   << QStringLiteral("キー名に = があります");
    // The blank in front does not help, since names are trimmed and a comment may be indented
    // anyway.
    QTest::newRow("key starting with ;") << QByteArray("s") << QByteArray(" ;k") << QByteArray("v")
                                         << QStringLiteral("キー名が ; で始まっています");
    // With a value such as "v]" the line would be "[k=v]", which is a section header.
    QTest::newRow("key starting with [") << QByteArray("s") << QByteArray("[k") << QByteArray("v")
                                         << QStringLiteral("キー名が [ で始まっています");
    // The header "[a]b]" would end at its first bracket and name the section a.
    QTest::newRow("] in section") << QByteArray("a]b") << QByteArray("k") << QByteArray("v")
                                  << QStringLiteral("セクション名に ] があります");
    // The "]" after it would be read as its trail byte.
    QTest::newRow("section ending in a lone lead byte")
        << QByteArray("/\xF0") << QByteArray("k") << QByteArray("v") << lead;
    // Trailing spaces are trimmed before the check, so here too the lead byte would end up right
    // before the closing bracket.
    QTest::newRow("same before spaces") << QByteArray("a\x81  ") << QByteArray("k") << QByteArray("v") << lead;
    // Whether the last byte is a lone lead byte can only be told by walking from the front: 83 5D
    // is one whole character, and 81 then starts another that never ends.
    QTest::newRow("same after a double-byte character")
        << QByteArray("\x83\x5D\x81") << QByteArray("k") << QByteArray("v") << lead;
}

void TestPrivateProfile::writeRefusesUnreadableText()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QString, reason);

    // The file already has a section s with k=1, so a write that went through in part would change
    // these bytes.
    const QByteArray before("[s]\r\nk=1\r\n");
    put("pp.ini", before);
    QCOMPARE(writeString(section, key, value, path("pp.ini")).error, reason);
    QCOMPARE(contents("pp.ini"), before);
    // A refusal must not leave a temporary file behind.
    QCOMPARE(listing(), QStringList{"pp.ini"});
}

// Many writes in a mixed order must leave one line per key, each in its own section (two of them
// ending in a double-byte character whose trail byte is "]" or could lead one).
void TestPrivateProfile::writeRoundTrip()
{
    const QString file = path("pp.ini");
    // In the third name the last byte could be a lead byte by its value, but it is the second half
    // of 81 81. The name is complete and must be accepted, unlike 83 5D 81 in the rows above.
    const QList<QByteArray> sections{"Alpha", "\x83\x5D", "\x81\x81"};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 30; ++i) {
            // 3 and 10 share no factor, so the 30 steps meet each of the 30 pairs of section and
            // key once. For i = 13, 91 % 3 is 1 and 13 % 10 is 3: the second section, key3. The
            // first round adds the keys in mixed order and the second replaces them all.
            const QByteArray section = sections[(i * 7) % sections.size()];
            const QByteArray key = "key" + QByteArray::number(i % 10);
            QVERIFY(writeString(section, key, section + key + "#" + QByteArray::number(round), file));
        }
    }
    for (const QByteArray &section : sections) {
        for (int i = 0; i < 10; ++i) {
            const QByteArray key = "KEY" + QByteArray::number(i);
            // The lookup uses the opposite case, KEY3 for key3, while the expected text keeps the
            // case that was written. "#1" shows that the value of the second round won.
            QCOMPARE(getString(section.toLower(), key, "missing", file), section + key.toLower() + "#1");
        }
    }
    const QByteArray bytes = contents("pp.ini");
    // Three headers and thirty key lines, each with one CR LF. A repeated key, a repeated section
    // or an empty line would raise the count, and the next line shows that no lone LF slipped in.
    QCOMPARE(bytes.count("\r\n"), 3 + 30);
    QCOMPARE(bytes.count('\n'), 3 + 30);
}

void TestPrivateProfile::writeStrings_data()
{
    QTest::addColumn<QByteArray>("before"); // null: no file
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QList<QByteArray>>("entries"); // "key=value"
    QTest::addColumn<QByteArray>("after");          // null: no file
    QTest::addColumn<QString>("reason");

    // A refused entry is left out and reported under its key, while the entries around it are
    // still written. An error therefore does not mean that the file is unchanged.
    QTest::newRow("new file, a refused value in the middle")
        << QByteArray() << QByteArray("s") << QList<QByteArray>{"a=1", "b=x\ny", "c=3"}
        << QByteArray("[s]\r\na=1\r\nc=3\r\n") << QStringLiteral("b: 値に改行があります");
    // Each entry sees what the ones before it did: "a" is added, then replaced where it was added.
    QTest::newRow("in order, other lines kept") << QByteArray("; c\r\n[s]\r\nb = old\r\n[t]\r\nx=1") << QByteArray("s")
                                                << QList<QByteArray>{"a=1", "b=2", "a=3"}
                                                << QByteArray("; c\r\n[s]\r\nb = 2\r\na=3\r\n[t]\r\nx=1") << QString();
    // The reasons stand in the order of the entries, joined by "; ".
    QTest::newRow("two refused") << QByteArray("[s]\r\nk=1\r\n") << QByteArray("s")
                                 << QList<QByteArray>{"k=\r", "[j=2", "m=3"} << QByteArray("[s]\r\nk=1\r\nm=3\r\n")
                                 << QStringLiteral("k: 値に改行があります; [j: キー名が [ で始まっています");
    // With no entry left to write, not even an empty file or a bare header may appear.
    QTest::newRow("everything refused, no file made") << QByteArray() << QByteArray("s") << QList<QByteArray>{"k=\n"}
                                                      << QByteArray() << QStringLiteral("k: 値に改行があります");
    // The reason has no key in front, because it concerns every entry alike.
    QTest::newRow("a refused section refuses all")
        << QByteArray("[s]\r\n") << QByteArray("a]b") << QList<QByteArray>{"k=1"} << QByteArray("[s]\r\n")
        << QStringLiteral("セクション名に ] があります");
}

void TestPrivateProfile::writeStrings()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, section);
    QFETCH(QList<QByteArray>, entries);
    QFETCH(QByteArray, after);
    QFETCH(QString, reason);

    if (!before.isNull())
        put("pp.ini", before);
    QList<Entry> list;
    // Splits at the first equals sign, so a value may hold more of them but a key in these rows
    // cannot.
    for (const QByteArray &e : entries)
        list.push_back({e.left(e.indexOf('=')), e.mid(e.indexOf('=') + 1)});
    // The qualified name is needed: inside the class, writeStrings means the test slot of that
    // name, which hides the library function.
    QCOMPARE(privateprofile::writeStrings(section, list, path("pp.ini")).error, reason);
    QCOMPARE(contents("pp.ini"), after);
    // Tells a file that was not made from an empty one, which the comparison of contents cannot
    // do.
    QCOMPARE(listing(), after.isNull() ? QStringList() : QStringList{"pp.ini"});
}

void TestPrivateProfile::writeStringsAsOneWriteEach_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("other sections only, no line end at the end") << QByteArray("; c\r\n[a]\r\nx=1");
    QTest::newRow("section in another case, blanks, quotes")
        << QByteArray("[A]\r\n[ Sec ]\r\n  k1 = \"old\"\r\nK3=\t'q'\r\n\r\n[b]\r\ny=2\r\n");
    // k1 stands only in a comment here and in a second section of the same name. Neither may count
    // as the existing key, so k1 has to be added to the first section.
    QTest::newRow("lone CR and LF line ends, a second section of the name")
        << QByteArray("[sec]\rk2=x\n;k1=c\r\n[t]\n[SEC]\r\nk1=later\r\n");
    QTest::newRow("unterminated section line inside") << QByteArray("[sec]\r\nk1=1\r\n[broken\r\nk4=4");
}

// The keys of one save written at once give the bytes that writing them one at a time gives, keys
// added, replaced, refused and written twice included.
void TestPrivateProfile::writeStringsAsOneWriteEach()
{
    QFETCH(QByteArray, before);
    // k1 comes twice, k3 is refused, and " k4 " needs trimming before it can match the k4 that one
    // of the rows already holds.
    const QList<Entry> entries{{"k1", "1"},   {"k2", ""},      {"k3", "a\nb"},
                               {" k4 ", "4"}, {"k1", "again"}, {"k5", "\x82\xa0"}};
    put("each.ini", before);
    // The results are not checked here because the write of k3 is meant to fail; the file then
    // simply stays as the entry before left it.
    for (const Entry &e : entries)
        writeString("sec", e.key, e.value, path("each.ini"));
    put("once.ini", before);
    // The section is given with a leading blank here and without one above, and both must end up
    // as the same section, including where it has to be created.
    QCOMPARE(privateprofile::writeStrings(" sec", entries, path("once.ini")).error,
             QStringLiteral("k3: 値に改行があります"));
    QCOMPARE(contents("once.ini"), contents("each.ini"));
}

// ---- how a write reaches the disk ---------------------------------------------------------------

void TestPrivateProfile::replacesAtomically()
{
    const QByteArray before("[s]\r\nk=old\r\n");
    put("pp.ini", before);
    // The open descriptor stays tied to the old inode even after another file takes over the name.
    // An in-place rewrite would change what this reader gets.
    QFile reader(path("pp.ini"));
    QVERIFY(reader.open(QIODevice::ReadOnly));

    QVERIFY(writeString("s", "k", "new", path("pp.ini")));
    // A reader that opened the file before still sees the whole old file: it was replaced, not
    // rewritten in place.
    QCOMPARE(reader.readAll(), before);
    QCOMPARE(contents("pp.ini"), QByteArray("[s]\r\nk=new\r\n"));
    QCOMPARE(listing(), QStringList{"pp.ini"});
}

void TestPrivateProfile::newFileGetsUmaskMode_data()
{
    QTest::addColumn<int>("mask");
    // The expected mode is 0666 & ~022, that is 0644. A temporary file that kept a private mode of
    // 0600 after the rename would fail this row.
    QTest::newRow("022") << 022;
    // 0666 & ~077 is 0600.
    QTest::newRow("077") << 077;
}

void TestPrivateProfile::newFileGetsUmaskMode()
{
    QFETCH(int, mask);
    // The mask can only be read by setting it, and it applies to the whole process. It is put back
    // before the first check, because a failing check returns at once and would leave the mask to
    // the later tests.
    const mode_t saved = ::umask(mode_t(mask));
    const bool written = writeString("s", "k", "v", path("pp.ini")).ok();
    ::umask(saved);
    QVERIFY(written);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path("pp.ini")).constData(), &info), 0);
    // 07777 also covers the set-id and sticky bits, so a stray one would show.
    QCOMPARE(int(info.st_mode & 07777), 0666 & ~mask);
}

void TestPrivateProfile::keepsMode_data()
{
    QTest::addColumn<int>("mode");
    // With the common mask 022 a new file would be 0644, which neither row accepts, so the mode
    // has to be taken over from the old file.
    QTest::newRow("0640") << 0640;
    QTest::newRow("0604") << 0604;
}

void TestPrivateProfile::keepsMode()
{
    QFETCH(int, mode);
    put("pp.ini", "[s]\r\nk=1\r\n");
    const QByteArray name = QFile::encodeName(path("pp.ini"));
    QCOMPARE(::chmod(name.constData(), mode_t(mode)), 0);

    QVERIFY(writeString("s", "k", "2", path("pp.ini")));
    struct stat info;
    QCOMPARE(::stat(name.constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), mode);
}

void TestPrivateProfile::followsSymlink_data()
{
    QTest::addColumn<QStringList>("links"); // "name>target"; "@" stands for the folder's path
    QTest::addColumn<QString>("real");
    QTest::addColumn<bool>("realExists");

    QTest::newRow("relative") << QStringList{"link.ini>real.ini"} << "real.ini" << true;
    QTest::newRow("absolute") << QStringList{"link.ini>@/real.ini"} << "real.ini" << true;
    // A relative target counts from the folder of the link and not from the working folder: links/
    // followed by ../real.ini is real.ini in the test's folder.
    QTest::newRow("relative to the link's folder") << QStringList{"links/link.ini>../real.ini"} << "real.ini" << true;
    QTest::newRow("chain") << QStringList{"link.ini>hop.ini", "hop.ini>sub/real.ini"} << "sub/real.ini" << true;
    // The target does not exist yet. The write has to create it there and must not put a file in
    // the link's place.
    QTest::newRow("dangling") << QStringList{"link.ini>fresh.ini"} << "fresh.ini" << false;
}

void TestPrivateProfile::followsSymlink()
{
    QFETCH(QStringList, links);
    QFETCH(QString, real);
    QFETCH(bool, realExists);

    QDir root(dir_->path());
    QVERIFY(root.mkpath("links") && root.mkpath("sub"));
    if (realExists)
        put(real, "[s]\r\nk=1\r\n");
    for (const QString &link : links) {
        const QStringList parts = link.split('>');
        QString target = parts[1];
        // The folder is new for each row, so an absolute target can only be filled in here.
        target.replace('@', dir_->path());
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path(parts[0])).constData()), 0);
    }
    const QString first = links.first().section('>', 0, 0);

    QVERIFY(writeString("s", "k", "2", path(first)));
    // The same bytes are right for both kinds of row: k=1 is replaced where the file existed, and
    // a new file starts with the same header and key.
    QCOMPARE(contents(real), QByteArray("[s]\r\nk=2\r\n"));
    // Renaming a new file over the path as given would have replaced the link itself. Each link of
    // a chain must still be one.
    for (const QString &link : links)
        QVERIFY(QFileInfo(path(link.section('>', 0, 0))).isSymLink());
    QCOMPARE(getString("s", "k", "d", path(first)), QByteArray("2"));
}

void TestPrivateProfile::refusesWhereNoFileCanBe_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("error");
    QTest::newRow("path is a folder") << "folder" << EISDIR;
    // Refused for what the link leads to, with the same error as the folder itself.
    QTest::newRow("link to a folder") << "folderlink" << EISDIR;
    QTest::newRow("parent is a file") << "plain.ini/pp.ini" << ENOTDIR;
    // The writer does not create missing folders; the listing taken before and after shows that.
    QTest::newRow("parent missing") << "missing/pp.ini" << ENOENT;
}

void TestPrivateProfile::refusesWhereNoFileCanBe()
{
    QFETCH(QString, target);
    QFETCH(int, error);
    QVERIFY(QDir(dir_->path()).mkdir("folder"));
    QCOMPARE(::symlink("folder", QFile::encodeName(path("folderlink")).constData()), 0);
    put("plain.ini", "[s]\r\nk=1\r\n");
    // Taken after the setup and before the write, so that any entry the refused write leaves
    // behind makes a difference.
    const QStringList before = listing();

    QCOMPARE(writeString("s", "k", "2", path(target)).error, systemError(error));
    QCOMPARE(listing(), before);
    QCOMPARE(contents("plain.ini"), QByteArray("[s]\r\nk=1\r\n"));
}

void TestPrivateProfile::refusesWithoutWriteAccess()
{
    // Permission bits do not stop root, so both writes below would go through.
    if (::geteuid() == 0)
        QSKIP("root may write anything");
    const QByteArray before("[s]\r\nk=1\r\n");
    put("pp.ini", before);
    const QByteArray file = QFile::encodeName(path("pp.ini"));
    const QByteArray folder = QFile::encodeName(dir_->path());

    // Renaming over a file needs write permission on the folder only, not on the file. The folder
    // is still writable here, so the rename alone would not be stopped, and the writer has to
    // respect the file's own mode.
    QCOMPARE(::chmod(file.constData(), 0444), 0);
    QVERIFY(!writeString("s", "k", "2", path("pp.ini")));
    QCOMPARE(contents("pp.ini"), before);

    QCOMPARE(::chmod(file.constData(), 0644), 0);
    // Now the file is writable but nothing can be created next to it. The write has to fail and
    // may not fall back to changing the file in place.
    QCOMPARE(::chmod(folder.constData(), 0555), 0);
    const bool written = writeString("s", "k", "2", path("pp.ini")).ok();
    // The folder's mode is restored before the result is checked; a failing check would return and
    // leave a folder whose entries cannot be deleted.
    QCOMPARE(::chmod(folder.constData(), 0755), 0);
    QVERIFY(!written);
    QCOMPARE(contents("pp.ini"), before);
    QCOMPARE(listing(), QStringList{"pp.ini"});
}

void TestPrivateProfile::foreignSymlinkNotFollowed_data()
{
    QTest::addColumn<QStringList>("links"); // "name>target", the first one is the path used
    QTest::addColumn<QString>("foreign");   // the link given to another owner
    QTest::newRow("link of another user") << QStringList{"link.ini>real.ini"} << "link.ini";
    // Checking the owner of the first link only would not be enough: link.ini belongs to this
    // user, and the foreign link comes one step later.
    QTest::newRow("another user's link further down a chain")
        << QStringList{"link.ini>hop.ini", "hop.ini>real.ini"} << "hop.ini";
}

// A link planted by someone else, in a folder they may write, must not turn a write of this user's
// settings into a rewrite of another of this user's files; reading through it gives the defaults.
void TestPrivateProfile::foreignSymlinkNotFollowed()
{
    QFETCH(QStringList, links);
    QFETCH(QString, foreign);
    if (::geteuid() != 0)
        KELMORA_SKIP_MISSING("only root can give a link another owner");
    const QByteArray before("[s]\r\nk=1\r\n");
    put("real.ini", before);
    for (const QString &link : links) {
        const QByteArray target = QFile::encodeName(link.section('>', 1));
        QCOMPARE(::symlink(target.constData(), QFile::encodeName(path(link.section('>', 0, 0))).constData()), 0);
    }
    // lchown changes the link itself; chown would follow it and give real.ini away instead. All
    // that matters about the id is that it is not the one running the test.
    QCOMPARE(::lchown(QFile::encodeName(path(foreign)).constData(), 65534, 65534), 0);
    const QStringList entries = listing();
    const QString first = links.first().section('>', 0, 0);

    // The real file has k=1, so "d" shows that the link was not followed for reading either.
    QCOMPARE(getString("s", "k", "d", path(first)), QByteArray("d"));
    QVERIFY(!writeString("s", "k", "2", path(first)));
    QCOMPARE(contents("real.ini"), before);
    QCOMPARE(listing(), entries);
    QVERIFY(QFileInfo(path(foreign)).isSymLink());
}

// ---- writers that meet ---------------------------------------------------------------------------

// A write waits while another holds the file's lock, then works on what that one left, even when it
// replaced the file: the write's result has both.
void TestPrivateProfile::takesTurnsAndRereads()
{
    put("pp.ini", "[s]\r\nk=0\r\n");
    // On the heap so that the lock can be released in the middle of the test with reset().
    auto lock = std::make_unique<HeldLock>(path("pp.ini"));
    QVERIFY(lock->fd >= 0);
    std::atomic<bool> done = false;
    // A plain object shared with the thread. It is read only after join(), so it needs no lock of
    // its own.
    WriteResult result;
    // From here to join() no check may stand directly in this function: a failing one would return
    // and destroy a thread still running, which ends the process. Outcomes are kept in variables
    // and checked afterwards.
    std::thread writer([&] {
        result = writeString("s", "a", "1", path("pp.ini"));
        done = true;
    });
    // Gives the writer time to reach the lock. The default lock wait must be longer than the time
    // the lock is held here, or the write would give up.
    QTest::qSleep(150);
    const bool waited = !done;
    // Another program's save under the lock: a new file renamed over the old one.
    put("new.ini", "[t]\r\nx=1\r\n");
    // The lock is held on the old inode, and the name now leads to another one. A writer that got
    // the lock and went on with the file it had opened would work on bytes nobody sees any more.
    const bool renamed =
        ::rename(QFile::encodeName(path("new.ini")).constData(), QFile::encodeName(path("pp.ini")).constData()) == 0;
    lock.reset();
    writer.join();
    QVERIFY(waited);
    QVERIFY(renamed);
    QCOMPARE(result.error, QString());
    // [t] comes from the other save and [s] with a=1 from this write. The old k=0 is gone; seeing
    // it here would mean the writer had used what it read before the wait.
    QCOMPARE(contents("pp.ini"), QByteArray("[t]\r\nx=1\r\n[s]\r\na=1\r\n"));
    QCOMPARE(listing(), QStringList{"pp.ini"});
}

void TestPrivateProfile::lockNotHadInTime()
{
    const QByteArray before("[s]\r\nk=0\r\n");
    put("pp.ini", before);
    HeldLock lock(path("pp.ini"));
    QVERIFY(lock.fd >= 0);
    // A short wait keeps the test quick. The lock is held by this very thread until the end of the
    // function, so the write cannot get it however long it waits.
    setLockWait(50);
    const WriteResult result = writeString("s", "k", "1", path("pp.ini"));
    // The setting outlasts this test, so it goes back to the default before a failing check can
    // return.
    setLockWait(kDefaultLockWaitMs);
    QCOMPARE(result.error, QStringLiteral("ほかのプログラムがファイルをロックしたままです"));
    QCOMPARE(contents("pp.ini"), before);
    QCOMPARE(listing(), QStringList{"pp.ini"});
}

// Root saving another user's file leaves it that user's, with its group and mode.
void TestPrivateProfile::keepsOwnerAndGroup()
{
    if (::geteuid() != 0)
        KELMORA_SKIP_MISSING("only root can give a file another owner");
    put("pp.ini", "[s]\r\nk=0\r\n");
    const QByteArray name = QFile::encodeName(path("pp.ini"));
    // User and group get different ids, so that a mix-up of the two would show.
    QCOMPARE(::chown(name.constData(), 65534, 65533), 0);
    // Comes after chown, because a change of owner may clear the set-id bits.
    QCOMPARE(::chmod(name.constData(), 02640), 0);
    QVERIFY(writeString("s", "k", "1", path("pp.ini")));
    struct stat info;
    QCOMPARE(::stat(name.constData(), &info), 0);
    QCOMPARE(info.st_uid, uid_t(65534));
    QCOMPARE(info.st_gid, gid_t(65533));
    QCOMPARE(int(info.st_mode & 07777), 02640);
    QCOMPARE(contents("pp.ini"), QByteArray("[s]\r\nk=1\r\n"));
}

// Only this file's temporaries, by their exact name, regular files of this user, in its folder.
void TestPrivateProfile::leftoverTemporariesRemoved()
{
    put("pp.ini", "[s]\r\nk=0\r\n");
    // Taken with the two names removed below, these fix the suffix as 1 to 16 lower-case hex
    // digits: none at all, an upper-case F, an x and a 17th digit all keep a file. The rest are a
    // folder and what is in it, a link, the temporaries of other files, and one in a subfolder.
    const QStringList kept{
        "pp.ini",           "pp.ini.tmp-",     "pp.ini.tmp-1F", "pp.ini.tmp-12x",   "pp.ini.tmp-0123456789abcdef0",
        "pp.ini.tmp-ab",    "pp.ini.tmp-ab/x", "pp.ini.tmp-cd", "other.ini.tmp-12", "xpp.ini.tmp-12",
        "sub/pp.ini.tmp-ef"};
    QVERIFY(QDir(dir_->path()).mkdir("sub") && QDir(dir_->path()).mkdir("pp.ini.tmp-ab"));
    // The three names passed over are made by other means: as the file above, as a folder and as a
    // link.
    for (const QString &name : kept) {
        if (name != "pp.ini" && name != "pp.ini.tmp-ab" && name != "pp.ini.tmp-cd")
            put(name, "x");
    }
    // The link leads to a regular file, so a check that follows links would take it for a
    // leftover. It is the entry itself that has to be a regular file.
    QCOMPARE(::symlink("pp.ini", QFile::encodeName(path("pp.ini.tmp-cd")).constData()), 0);
    put("pp.ini.tmp-1f", "half");
    // Exactly 16 digits, the longest suffix that still counts; the kept name with one more 0 is
    // the first that does not.
    put("pp.ini.tmp-0123456789abcdef", "half");
    // Only root can make a file that belongs to someone else, so other users run the test without
    // this case.
    if (::geteuid() == 0) {
        put("pp.ini.tmp-99", "another user's");
        QCOMPARE(::chown(QFile::encodeName(path("pp.ini.tmp-99")).constData(), 65534, 65534), 0);
    }

    removeLeftoverTemporaries(path("pp.ini"));
    // "sub" is not in the list of names but shows in listing(), which reports folders as well.
    QStringList expected = kept + QStringList{"sub"};
    if (::geteuid() == 0)
        expected << "pp.ini.tmp-99";
    expected.sort();
    QCOMPARE(listing(), expected);
    QCOMPARE(contents("pp.ini"), QByteArray("[s]\r\nk=0\r\n"));
}

// A temporary may be a writer's at work: nothing is removed while the lock is held, nor without
// the file (with nothing to lock).
void TestPrivateProfile::leftoversOfARunningWriterKept()
{
    put("pp.ini.tmp-1", "at work");
    removeLeftoverTemporaries(path("pp.ini"));
    // The name would match, but without pp.ini there is no lock to take and so no way to know
    // whether a writer is at work.
    QCOMPARE(listing(), QStringList{"pp.ini.tmp-1"});
    put("pp.ini", "[s]\r\n");
    {
        HeldLock lock(path("pp.ini"));
        QVERIFY(lock.fd >= 0);
        removeLeftoverTemporaries(path("pp.ini"));
        // The extra parentheses keep the comma inside the braces from being read as one more
        // argument of the macro.
        QCOMPARE(listing(), (QStringList{"pp.ini", "pp.ini.tmp-1"}));
    }
    // The same call as before, now with the file there and the lock released by the end of the
    // block above: only now does the temporary go.
    removeLeftoverTemporaries(path("pp.ini"));
    QCOMPARE(listing(), QStringList{"pp.ini"});
}

// A long line of lead bytes, a long unterminated section line, a huge value and a million short
// lines; a scan that backtracks or rescans lines would not finish within the test's time-out.
void TestPrivateProfile::largeHostileFile()
{
    QByteArray bytes;
    // 8 << 20 is 8,388,608 bytes. The closing bracket never comes, so a scan that went back and
    // tried again from each position would take quadratic time.
    bytes += "[" + repeated('\x82', 8 << 20) + "\r\n";
    bytes += "[s]\r\nk=" + repeated('x', 8 << 20) + "\r\n";
    // These lines have an empty key name and end in a lone CR. They lie in section s, so any
    // search for t has to pass all of them.
    for (int i = 0; i < 1'000'000; ++i)
        bytes += "=\r";
    bytes += "[t]\r\nk=end";
    put("pp.ini", bytes);

    // The value is 8,388,608 bytes long but still comes back cut to the limit.
    QCOMPARE(getString("s", "k", "d", path("pp.ini")), repeated('x', 2047));
    QCOMPARE(getString("t", "k", "d", path("pp.ini")), QByteArray("end"));
    // No section u exists, so the answer is only known after the whole file has been read.
    QCOMPARE(getString("u", "k", "d", path("pp.ini")), QByteArray("d"));
    QVERIFY(writeString("t", "j", "new", path("pp.ini")));
    // "k=end" has no line end, so the write supplies one before its own line. Every other byte of
    // the roughly 18.8 million has to come through unchanged.
    QVERIFY(contents("pp.ini") == bytes + "\r\nj=new\r\n");
}

void TestPrivateProfile::sizeLimit_data()
{
    QTest::addColumn<qint64>("size"); // "[s]\r\nk=v\r\n" and then NUL bytes, sparse
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("read");
    QTest::addColumn<bool>("written");
    // "w" is as long as the "v" it replaces, so the result is again exactly at the limit, which is
    // allowed.
    QTest::newRow("at the limit, rewritten at its size") << kMaxFileBytes << QByteArray("w") << true << true;
    // One byte longer than the old value, so the result would be one byte past the limit. Reading
    // still works, as the file itself is within it.
    QTest::newRow("at the limit, a write that would pass it") << kMaxFileBytes << QByteArray("vw") << true << false;
    QTest::newRow("one byte over") << kMaxFileBytes + 1 << QByteArray("w") << false << false;
    // The parentheses are needed: without them the shift would be taken as streaming 1 and then 40
    // into the row.
    QTest::newRow("a terabyte") << (qint64(1) << 40) << QByteArray("w") << false << false;
}

// A file past the limit is neither read nor written: no read takes its time or memory (a terabyte
// would not even fit), no write makes one, and nothing of it is lost.
void TestPrivateProfile::sizeLimit()
{
    QFETCH(qint64, size);
    QFETCH(QByteArray, value);
    QFETCH(bool, read);
    QFETCH(bool, written);
    const QByteArray head("[s]\r\nk=v\r\n");
    put("pp.ini", head);
    QFile file(path("pp.ini"));
    // Growing the file this way fills it with zero bytes that need no disk blocks where sparse
    // files are supported. The object is not open at this point, so the call works on the path.
    if (!file.resize(size))
        QSKIP("this file system does not take a file of that size");

    QCOMPARE(getString("s", "k", "d", path("pp.ini")), read ? QByteArray("v") : QByteArray("d"));
    QCOMPARE(writeString("s", "k", value, path("pp.ini")).ok(), written);
    // Holds for every row: a write that succeeds swaps one byte for one byte, and a refused one
    // changes nothing.
    QCOMPARE(QFileInfo(path("pp.ini")).size(), size);
    QCOMPARE(listing(), QStringList{"pp.ini"});
    // Opened only now, after the write, so it reads the file that has the name at this point and
    // not one that was replaced.
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Only the first 10 bytes are read, since the rest may be a terabyte. Both expected heads are
    // 10 bytes long, because the only row that writes uses a value of one byte.
    QCOMPARE(file.read(head.size()), written ? "[s]\r\nk=" + value + "\r\n" : head);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPrivateProfile)
#include "test_privateprofile.moc"
