// Private profile files as Windows' GetPrivateProfileStringA and WritePrivateProfileStringA see them:
// the file is taken as raw code page 932 bytes and never decoded, so whatever the user or an older
// version of the program put in it comes back byte for byte. Reads scan the file once, front to
// back, and stop at the end of the first matching section. A write changes only the bytes of the
// one value or the one line it adds, and reaches the disk through a complete temporary file that is
// renamed over the target, so a crash leaves either the old file or the new one, never a mix.

#include "platform/privateprofile.h"

#include "platform/sjis.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace privateprofile {
namespace {

using Bytes = QByteArrayView;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Width of the character starting at text[i]: 2 for a double-byte character, else 1. A stray lead
// byte stands alone, so it can never swallow the "=" or the line end after it.
qsizetype charWidth(Bytes text, qsizetype i)
{
    if (sjis::isLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() &&
        sjis::isTrailByte(static_cast<unsigned char>(text[i + 1])))
        return 2;
    return 1;
}

// Position of the first single-byte character c, skipping double-byte characters whose trail
// byte happens to have the same value; -1 when there is none. The byte is looked for first and the
// characters walked only up to it, so a long line without c costs one memchr.
qsizetype findChar(Bytes text, char c)
{
    qsizetype i = 0;
    while (i < text.size()) {
        const void *hit = std::memchr(text.data() + i, c, size_t(text.size() - i));
        if (!hit)
            return -1;
        const qsizetype at = static_cast<const char *>(hit) - text.data();
        while (i < at)
            i += charWidth(text, i);
        if (i == at)
            return at;
        // The byte was the trail byte of the character before it; look again after that character.
    }
    return -1;
}

bool containsLineEnd(Bytes text)
{
    return std::any_of(text.begin(), text.end(), isLineEnd);
}

Bytes trimmed(Bytes text, bool (*strip)(char))
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && strip(text[begin]))
        ++begin;
    while (end > begin && strip(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

Bytes trimmedBlanks(Bytes text)
{
    return trimmed(text, isBlank);
}

char foldAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Folds ASCII letters but compares double-byte characters exactly: their trail bytes include the
// ranges of "A"-"Z" and "a"-"z", and folding those would make different characters equal.
bool namesEqual(Bytes a, Bytes b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size();) {
        const qsizetype width = charWidth(a, i);
        if (width == 2) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1])
                return false;
        } else if (foldAscii(a[i]) != foldAscii(b[i])) {
            return false;
        }
        i += width;
    }
    return true;
}

// Cuts to kMaxValueBytes without leaving half of a double-byte character at the end.
QByteArray cutValue(Bytes value)
{
    if (value.size() <= kMaxValueBytes)
        return value.toByteArray();
    qsizetype end = 0;
    while (end < value.size()) {
        const qsizetype width = charWidth(value, end);
        if (end + width > kMaxValueBytes)
            break;
        end += width;
    }
    return value.first(end).toByteArray();
}

struct Line {
    qsizetype start = 0;
    qsizetype contentEnd = 0; // where the line end starts, or the end of the data
    qsizetype next = 0;       // first byte after the line end
    bool hasLineEnd() const { return next > contentEnd; }
};

class LineScanner {
public:
    explicit LineScanner(Bytes data) : data_(data) {}

    bool next(Line &line)
    {
        if (pos_ >= data_.size())
            return false;
        line.start = pos_;
        qsizetype i = std::min(nextOf('\r', nextCr_), nextOf('\n', nextLf_));
        line.contentEnd = i;
        if (i < data_.size())
            i += (data_[i] == '\r' && i + 1 < data_.size() && data_[i + 1] == '\n') ? 2 : 1;
        line.next = pos_ = i;
        return true;
    }

private:
    // Where the next c at or after the current position is (the end of the data when there is
    // none). Each one found is kept until the scan has passed it, so no byte is searched twice
    // however the two kinds of line end are mixed.
    qsizetype nextOf(char c, qsizetype &found) const
    {
        if (found < pos_) {
            const void *hit = std::memchr(data_.data() + pos_, c, size_t(data_.size() - pos_));
            found = hit ? static_cast<const char *>(hit) - data_.data() : data_.size();
        }
        return found;
    }

    Bytes data_;
    qsizetype pos_ = 0;
    qsizetype nextCr_ = -1;
    qsizetype nextLf_ = -1;
};

struct ParsedLine {
    enum Kind { Other, Section, Key } kind = Other;
    Bytes name;               // section or key name without the blanks around it
    qsizetype valueStart = 0; // Key only: first byte after "=" and the blanks following it
};

// A line starting with "[" is a section line only when it has its "]"; without one it is neither a
// section nor a key, and the section before it goes on. Without keys, a key line is taken as Other,
// for the lines outside the wanted section, where only section lines matter.
ParsedLine parseLine(Bytes data, const Line &line, bool keys)
{
    ParsedLine parsed;
    qsizetype begin = line.start;
    while (begin < line.contentEnd && isBlank(data[begin]))
        ++begin;
    const Bytes content = data.sliced(begin, line.contentEnd - begin);
    if (content.isEmpty() || content[0] == ';')
        return parsed;
    if (content[0] == '[') {
        const qsizetype close = findChar(content.sliced(1), ']');
        if (close >= 0) {
            parsed.kind = ParsedLine::Section;
            parsed.name = trimmedBlanks(content.sliced(1, close));
        }
        return parsed;
    }
    if (!keys)
        return parsed;
    const qsizetype equals = findChar(content, '=');
    if (equals < 0)
        return parsed;
    parsed.kind = ParsedLine::Key;
    parsed.name = trimmedBlanks(content.first(equals));
    qsizetype value = begin + equals + 1;
    while (value < line.contentEnd && isBlank(data[value]))
        ++value;
    parsed.valueStart = value;
    return parsed;
}

struct Lookup {
    bool sectionFound = false;
    bool keyFound = false;
    Line keyLine;             // keyFound only
    qsizetype valueStart = 0; // keyFound only
    Line lastLine;            // sectionFound only: the last key line of the section, or its section line
};

// Section and key are the names as given, already trimmed.
Lookup lookup(Bytes data, Bytes section, Bytes key)
{
    Lookup found;
    LineScanner scanner(data);
    Line line;
    bool inSection = false;
    while (scanner.next(line)) {
        const ParsedLine parsed = parseLine(data, line, inSection);
        if (parsed.kind == ParsedLine::Section) {
            if (inSection)
                break; // only the first matching section counts
            if (namesEqual(parsed.name, section)) {
                inSection = found.sectionFound = true;
                found.lastLine = line;
            }
        } else if (inSection && parsed.kind == ParsedLine::Key) {
            found.lastLine = line;
            if (namesEqual(parsed.name, key)) {
                found.keyFound = true;
                found.keyLine = line;
                found.valueStart = parsed.valueStart;
                break;
            }
        }
    }
    return found;
}

QByteArray fileValue(Bytes data, const Lookup &found)
{
    Bytes value = trimmedBlanks(data.sliced(found.valueStart, found.keyLine.contentEnd - found.valueStart));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    return cutValue(value);
}

// True when the text's last character is a lead byte standing alone.
bool endsWithStrayLead(Bytes text)
{
    qsizetype last = -1;
    for (qsizetype i = 0; i < text.size(); i += charWidth(text, i))
        last = i;
    return last == text.size() - 1 && last >= 0 && sjis::isLeadByte(static_cast<unsigned char>(text[last]));
}

// A value with a line end would add lines the caller never asked for (a nickname from the network
// could plant a key), and these names would be read back as a different line or name, so they are
// refused rather than written. A section name ending in a lone lead byte would pair it with the
// "]" written after it, and the line would be no section line at all.
bool writable(Bytes section, Bytes key, Bytes value)
{
    if (containsLineEnd(section) || containsLineEnd(key) || containsLineEnd(value))
        return false;
    if (findChar(section, ']') >= 0 || findChar(key, '=') >= 0 || endsWithStrayLead(section))
        return false;
    return key.isEmpty() || (key[0] != ';' && key[0] != '[');
}

// Takes the file's bytes by value, so the caller can hand them over and a large file is not held
// twice.
QByteArray updated(QByteArray data, Bytes section, Bytes key, Bytes value)
{
    static constexpr Bytes crlf("\r\n");
    const Lookup found = lookup(data, section, key);
    QByteArray result = std::move(data);
    if (found.keyFound) {
        result.replace(found.valueStart, found.keyLine.contentEnd - found.valueStart, value.toByteArray());
    } else if (found.sectionFound) {
        QByteArray line;
        if (!found.lastLine.hasLineEnd())
            line += crlf;
        line += key;
        line += '=';
        line += value;
        line += crlf;
        result.insert(found.lastLine.next, line);
    } else {
        if (!result.isEmpty() && !result.endsWith(crlf))
            result += crlf;
        result += '[';
        result += section;
        result += ']';
        result += crlf;
        result += key;
        result += '=';
        result += value;
        result += crlf;
    }
    return result;
}

// ---- files -------------------------------------------------------------------------------------

int retryOnEintr(auto call)
{
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closing can report a failed write-back, so callers that wrote check it.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

enum class ReadResult { Ok, Missing, Failed };

// Reads a regular file whole. Anything else (a folder, a pipe, a device, a symbolic link put in the
// path's place since it was resolved) is a failure, so a read never blocks on a pipe and a write
// never replaces what is not a settings file. So is a file past kMaxFileBytes, however it got there:
// its size is checked before any memory is taken for it, and again as it is read, since it may grow
// meanwhile or not know its size.
ReadResult readFile(const QByteArray &path, QByteArray &data, struct stat &info)
{
    Fd fd(retryOnEintr(
        [&] { return ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW); }));
    if (!fd.valid())
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes)
        return ReadResult::Failed;
    data.clear();
    if (info.st_size > 0)
        data.reserve(qsizetype(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || data.size() + got > kMaxFileBytes)
            return ReadResult::Failed;
        if (got == 0)
            return ReadResult::Ok;
        data.append(buffer, qsizetype(got));
    }
}

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.first(slash);
}

// Follows symbolic links on the last component to the file that is really read or written, which
// need not exist yet (a dangling link gets its target created). Only a link owned by this user or by
// root is followed, as the kernel's protected-symlinks rule has it for shared folders: anyone who
// may write the folder could have planted the link, and it could point at any file of this user's,
// which a write would then replace. Links in the folders on the way are left to the kernel, which
// follows them anyway.
bool resolveLinks(QByteArray &path)
{
    const uid_t self = ::geteuid();
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(path.constData(), &info) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(info.st_mode))
            return true;
        if (info.st_uid != self && info.st_uid != 0)
            return false;
        QByteArray target(qsizetype(PATH_MAX), Qt::Uninitialized);
        const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (length <= 0 || length >= target.size())
            return false;
        target.truncate(qsizetype(length));
        path = target.startsWith('/') ? target : folderOf(path) + '/' + target;
    }
    return false;
}

bool writeAll(int fd, Bytes data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, size_t(data.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += qsizetype(wrote);
    }
    return true;
}

// Creates a file next to the target that no one else can be using.
Fd createTemporary(const QByteArray &target, mode_t mode, QByteArray &name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + ".tmp-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        Fd fd(retryOnEintr(
            [&] { return ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode); }));
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    return Fd();
}

// Writes data to a temporary file and renames it over target. existing is null for a new file,
// which then gets the usual 0666 less the umask.
bool replaceFile(const QByteArray &target, Bytes data, const struct stat *existing)
{
    QByteArray temporary;
    Fd fd = createTemporary(target, existing ? 0600 : 0666, temporary);
    if (!fd.valid())
        return false;
    const bool ok = writeAll(fd.get(), data) && (!existing || ::fchmod(fd.get(), existing->st_mode & 07777) == 0) &&
                    ::fsync(fd.get()) == 0 && fd.close() && ::rename(temporary.constData(), target.constData()) == 0;
    if (!ok) {
        ::unlink(temporary.constData());
        return false;
    }
    // The new content is in place; syncing the folder only makes the rename itself durable, and a
    // failure there cannot undo it, so it is not reported.
    Fd folder(::open(folderOf(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        ::fsync(folder.get());
    return true;
}

} // namespace

QByteArray getString(const QByteArray &section, const QByteArray &key, const QByteArray &defaultValue,
                     const QString &fileName)
{
    QByteArray path = QFile::encodeName(fileName);
    QByteArray data;
    struct stat info;
    if (!path.isEmpty() && resolveLinks(path) && readFile(path, data, info) == ReadResult::Ok) {
        const Lookup found = lookup(data, trimmedBlanks(section), trimmedBlanks(key));
        if (found.keyFound)
            return fileValue(data, found);
    }
    const Bytes fallback = defaultValue;
    qsizetype end = fallback.size();
    while (end > 0 && fallback[end - 1] == ' ')
        --end;
    return cutValue(fallback.first(end));
}

bool writeString(const QByteArray &section, const QByteArray &key, const QByteArray &value, const QString &fileName)
{
    // The names are matched as the file's names are read: without the blanks around them, so a
    // name given with a tab at its end is still found, and never added again at every write.
    const Bytes sectionName = trimmedBlanks(section);
    const Bytes keyName = trimmedBlanks(key);
    if (!writable(sectionName, keyName, value))
        return false;

    QByteArray target = QFile::encodeName(fileName);
    if (target.isEmpty() || !resolveLinks(target))
        return false;

    QByteArray data;
    struct stat info;
    const ReadResult read = readFile(target, data, info);
    if (read == ReadResult::Failed)
        return false;
    const bool exists = read == ReadResult::Ok;
    // rename() needs write access to the folder only, so it would happily replace a file the user
    // may not write; check the file itself first.
    if (exists && ::access(target.constData(), W_OK) != 0)
        return false;

    // A file past the limit would not be read again, so it is not made.
    const QByteArray result = updated(std::move(data), sectionName, keyName, value);
    if (result.size() > kMaxFileBytes)
        return false;
    return replaceFile(target, result, exists ? &info : nullptr);
}

bool followOwnLinks(QByteArray &path)
{
    return resolveLinks(path);
}

} // namespace privateprofile
