// Settings files as anyone may have edited them: random file bytes, and a random section, key,
// value and default.
//  - reading never fails and gives at most kMaxValueBytes bytes;
//  - a write that reports failure leaves the file as it was; a write of plain names and value
//    (nothing the contract refuses) reports success;
//  - after a successful write, reading the same section and key gives the value back, for a value
//    that reading gives back as it is (no blanks at its ends, no enclosing quotes, not too long);
//  - a write changes one line (the key's, keeping its line end), or nothing when the key had the
//    value already, or adds whole lines ending in CR LF at one place (and a line end to the line
//    before them when it had none); every other line stays byte for byte as it was.
//
// Input: section, key, value and default as FuzzedDataProvider strings (a backslash and another
// byte ends one; two backslashes are one), then the file's bytes.
#include "core/text/privateprofile.h"
#include "check.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <unistd.h>

namespace {

QString g_file;
QByteArray g_fileBytes;

QByteArray bytes(const std::string &s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

void writeFile(const QByteArray &data)
{
    const int fd = ::open(g_fileBytes.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, data.constData(), size_t(data.size())) == ssize_t(data.size()));
    ::close(fd);
}

QByteArray readFile()
{
    QByteArray data;
    const int fd = ::open(g_fileBytes.constData(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        FUZZ_CHECK(got >= 0);
        if (got == 0)
            break;
        data.append(buffer, qsizetype(got));
    }
    ::close(fd);
    return data;
}

// The file's lines, each with its line end (CR LF, lone LF or lone CR); the last may have none.
QList<QByteArray> linesOf(const QByteArray &data)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (data[i] == '\n' || data[i] == '\r') {
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
            lines.append(data.mid(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < data.size())
        lines.append(data.mid(start));
    return lines;
}

bool hasLineEnd(const QByteArray &line)
{
    return line.endsWith('\n') || line.endsWith('\r');
}

QByteArray lineEnd(const QByteArray &line)
{
    if (line.endsWith("\r\n"))
        return "\r\n";
    if (hasLineEnd(line))
        return line.right(1);
    return {};
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A value that reading gives back unchanged.
bool readsBackAsIs(const QByteArray &value)
{
    if (value.size() > privateprofile::kMaxValueBytes)
        return false;
    if (!value.isEmpty() && (isBlank(value.front()) || isBlank(value.back())))
        return false;
    const bool quoted =
        value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
    return !quoted;
}

// Nothing in it that the contract refuses, or whose meaning depends on double-byte pairing.
bool plain(const QByteArray &text)
{
    for (char c : text) {
        if (std::strchr("\r\n]=;[", c) && c != '\0')
            return false;
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

void checkChangedLines(const QByteArray &before, const QByteArray &after)
{
    const QList<QByteArray> b = linesOf(before);
    const QList<QByteArray> a = linesOf(after);
    qsizetype prefix = 0;
    while (prefix < b.size() && prefix < a.size() && a[prefix] == b[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < b.size() - prefix && suffix < a.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    const QList<QByteArray> removed = b.mid(prefix, b.size() - prefix - suffix);
    const QList<QByteArray> added = a.mid(prefix, a.size() - prefix - suffix);

    if (removed.isEmpty() && added.isEmpty())
        return; // the key had that value already
    if (removed.size() == 1 && added.size() == 1 && lineEnd(removed[0]) == lineEnd(added[0]) &&
        hasLineEnd(removed[0]) == hasLineEnd(added[0]))
        return; // the key's line, its value replaced
    // Whole lines added at one place, the line before them given a line end if it had none.
    FUZZ_CHECK(removed.size() <= 1);
    qsizetype first = 0;
    if (removed.size() == 1) {
        FUZZ_CHECK(!hasLineEnd(removed[0]));
        FUZZ_CHECK(!added.isEmpty() && added[0] == removed[0] + "\r\n");
        first = 1;
    }
    FUZZ_CHECK(added.size() > first);
    for (qsizetype i = first; i < added.size(); ++i)
        FUZZ_CHECK(added[i].endsWith("\r\n"));
}

QByteArray g_folder;

void removeFolder()
{
    ::unlink(g_fileBytes.constData());
    ::rmdir(g_folder.constData());
}

} // namespace

// Every write syncs the file and its folder, so a folder in memory (TMPDIR=/dev/shm) is much faster.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = std::getenv("TMPDIR");
    g_folder = QByteArray(tmp && *tmp ? tmp : "/tmp") + "/kelmora-fuzz-profile-XXXXXX";
    if (!::mkdtemp(g_folder.data()))
        std::abort();
    g_fileBytes = g_folder + "/fuzz.ini";
    g_file = QString::fromLocal8Bit(g_fileBytes);
    std::atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const QByteArray section = bytes(provider.ConsumeRandomLengthString(64));
    const QByteArray key = bytes(provider.ConsumeRandomLengthString(64));
    const QByteArray value = bytes(provider.ConsumeRandomLengthString(4096));
    const QByteArray fallback = bytes(provider.ConsumeRandomLengthString(4096));
    const QByteArray before = bytes(provider.ConsumeRemainingBytesAsString());
    fuzzcheck::context = [&] {
        fuzzcheck::dump("section", section);
        fuzzcheck::dump("key", key);
        fuzzcheck::dump("value", value);
        fuzzcheck::dump("file", before);
        fuzzcheck::dump("file after", readFile());
    };
    writeFile(before);

    const QByteArray read = privateprofile::getString(section, key, fallback, g_file);
    FUZZ_CHECK(read.size() <= privateprofile::kMaxValueBytes);

    const bool written = privateprofile::writeString(section, key, value, g_file).ok();
    const QByteArray after = readFile();
    if (!written) {
        FUZZ_CHECK(after == before);
        FUZZ_CHECK(!(plain(section) && plain(key) && plain(value)));
        return 0;
    }
    checkChangedLines(before, after);
    if (readsBackAsIs(value)) {
        const QByteArray sentinel("\x01not found");
        FUZZ_CHECK(privateprofile::getString(section, key, sentinel, g_file) == value);
    }
    return 0;
}
