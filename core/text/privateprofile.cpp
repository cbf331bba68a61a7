// Private profile files as Windows' GetPrivateProfileStringA and WritePrivateProfileStringA see them:
// the file is taken as raw code page 932 bytes and never decoded, so whatever the user or an older
// version of the program put in it comes back byte for byte. Reads scan the file once, front to
// back, and stop at the end of the first matching section. A write changes only the bytes of the
// one value or the one line it adds, and reaches the disk through a complete temporary file that is
// renamed over the target, so a crash leaves either the old file or the new one, never a mix.
// Not QSaveFile: it can neither hold the file's lock from the read to the rename nor keep the owner.

#include "core/text/privateprofile.h"

#include "core/text/sjis.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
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
QString sectionRefusal(Bytes section)
{
    if (containsLineEnd(section))
        return QStringLiteral("セクション名に改行があります");
    if (findChar(section, ']') >= 0)
        return QStringLiteral("セクション名に ] があります");
    if (endsWithStrayLead(section))
        return QStringLiteral("セクション名が2バイト文字の途中で終わっています");
    return {};
}

QString entryRefusal(Bytes key, Bytes value)
{
    if (containsLineEnd(key))
        return QStringLiteral("キー名に改行があります");
    if (findChar(key, '=') >= 0)
        return QStringLiteral("キー名に = があります");
    if (!key.isEmpty() && (key[0] == ';' || key[0] == '['))
        return QStringLiteral("キー名が %1 で始まっています").arg(QLatin1Char(key[0]));
    if (containsLineEnd(value))
        return QStringLiteral("値に改行があります");
    return {};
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
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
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

int g_lockWaitMs = kDefaultLockWaitMs;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QString tooLarge()
{
    return QStringLiteral("ファイルが %1 MiB を超えます").arg(kMaxFileBytes >> 20);
}

// Why something that is there at the path is not a file to read or replace: a folder, a pipe, a
// device. A write never replaces what is not a settings file, and a read never blocks on a pipe.
QString notAFile(const struct stat &info)
{
    return S_ISDIR(info.st_mode) ? systemError(EISDIR) : QStringLiteral("通常のファイルではありません");
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads an open regular file whole. A file past kMaxFileBytes is refused, however it got there: its
// size is checked before any memory is taken for it, and again as it is read, since it may grow
// meanwhile or not know its size.
QString readAll(int fd, const struct stat &info, QByteArray &data)
{
    if (info.st_size > kMaxFileBytes)
        return tooLarge();
    data.clear();
    if (info.st_size > 0)
        data.reserve(qsizetype(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return systemError(errno);
        if (data.size() + got > kMaxFileBytes)
            return tooLarge();
        if (got == 0)
            return {};
        data.append(buffer, qsizetype(got));
    }
}

Fd openExisting(const QByteArray &path)
{
    return Fd(retryOnEintr(
        [&] { return ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW); }));
}

enum class ReadResult { Ok, Missing, Failed };

// Reads a regular file whole; a symbolic link put in the path's place since it was resolved is a
// failure, as is anything but a regular file.
ReadResult readFile(const QByteArray &path, QByteArray &data)
{
    Fd fd = openExisting(path);
    if (!fd.valid())
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ReadResult::Failed;
    return readAll(fd.get(), info, data).isEmpty() ? ReadResult::Ok : ReadResult::Failed;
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
// follows them anyway. Returns why the path leads to no file to use, or nothing.
QString resolveLinks(QByteArray &path)
{
    const uid_t self = ::geteuid();
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(path.constData(), &info) != 0)
            return errno == ENOENT ? QString() : systemError(errno);
        if (!S_ISLNK(info.st_mode))
            return {};
        if (info.st_uid != self && info.st_uid != 0)
            return QStringLiteral("ほかのユーザーのシンボリックリンクはたどりません");
        QByteArray target(qsizetype(PATH_MAX), Qt::Uninitialized);
        const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (length < 0)
            return systemError(errno);
        if (length == 0 || length >= target.size())
            return systemError(ENAMETOOLONG);
        target.truncate(qsizetype(length));
        path = target.startsWith('/') ? target : folderOf(path) + '/' + target;
    }
    return systemError(ELOOP);
}

// Takes the file's advisory lock, waiting a while for another holder to let go.
QString lockFile(int fd)
{
    QElapsedTimer clock;
    clock.start();
    useconds_t pause = 500;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return {};
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return systemError(errno);
        if (clock.elapsed() >= g_lockWaitMs)
            return QStringLiteral("ほかのプログラムがファイルをロックしたままです");
        ::usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 20000);
    }
}

struct LockedFile {
    Fd fd;
    struct stat info {};
    bool created = false; // made empty by this write, so that it could be locked
};

// Opens the file and takes its lock; with create, a missing file is created empty first, so that
// writers that find no file take turns as well. The lock belongs to the file, not to the path: a
// writer that held it before may have renamed a new file over the path meanwhile, so the lock
// counts only while the path still names the locked file, and otherwise the newer one is locked.
QString openLocked(const QByteArray &target, LockedFile &file, bool create)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        file.created = false;
        file.fd = openExisting(target);
        if (!file.fd.valid() && errno == ENOENT && create) {
            file.fd = Fd(retryOnEintr([&] {
                return ::open(target.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                              0666);
            }));
            if (!file.fd.valid() && errno == EEXIST)
                continue;
            file.created = file.fd.valid();
        }
        if (!file.fd.valid())
            return systemError(errno);
        if (::fstat(file.fd.get(), &file.info) != 0)
            return systemError(errno);
        if (!S_ISREG(file.info.st_mode))
            return notAFile(file.info);
        if (const QString failed = lockFile(file.fd.get()); !failed.isEmpty())
            return failed;
        struct stat now;
        if (::lstat(target.constData(), &now) == 0 && sameFile(now, file.info)) {
            // What the file is now, after any wait: its size and its mode.
            if (::fstat(file.fd.get(), &file.info) != 0)
                return systemError(errno);
            return {};
        }
    }
    return QStringLiteral("ファイルが入れ替わり続けています");
}

bool writeAll(int fd, Bytes data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, size_t(data.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return false;
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        done += qsizetype(wrote);
    }
    return true;
}

// Creates a file next to the target that no one else can be using, readable by this user only
// until it has its final owner and mode.
Fd createTemporary(const QByteArray &target, QByteArray &name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + kTemporaryInfix + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        Fd fd(retryOnEintr(
            [&] { return ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600); }));
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    return Fd();
}

// Gives the temporary the bytes, and the owner, group and mode of the file it replaces, on the disk.
QString finishTemporary(Fd &fd, Bytes data, const struct stat &existing)
{
    if (!writeAll(fd.get(), data))
        return systemError(errno);
    struct stat mine;
    if (::fstat(fd.get(), &mine) != 0)
        return systemError(errno);
    // A replacement must not change whose the file is: root saving in a user's folder would leave
    // the user a settings file that the user's own runs cannot replace.
    if (mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid) {
        if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
            if (::geteuid() == 0)
                return systemError(errno);
            // Only root may give a file away. A user who may write another user's file keeps at
            // least its group where the user is a member of it; the owner becomes this user, as
            // any replacement by rename makes it.
            [[maybe_unused]] const int kept = ::fchown(fd.get(), uid_t(-1), existing.st_gid);
        }
    }
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0 || ::fsync(fd.get()) != 0)
        return systemError(errno);
    if (!fd.close())
        return systemError(errno);
    return {};
}

// Writes data to a temporary file and renames it over target, which keeps existing's owner,
// group and mode.
QString replaceFile(const QByteArray &target, Bytes data, const struct stat &existing)
{
    QByteArray temporary;
    Fd fd = createTemporary(target, temporary);
    if (!fd.valid())
        return systemError(errno);
    QString failed = finishTemporary(fd, data, existing);
    if (failed.isEmpty() && ::rename(temporary.constData(), target.constData()) != 0)
        failed = systemError(errno);
    if (!failed.isEmpty()) {
        ::unlink(temporary.constData());
        return failed;
    }
    // The new content is in place; syncing the folder only makes the rename itself durable, and a
    // failure there cannot undo it, so it is not reported.
    Fd folder(::open(folderOf(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        ::fsync(folder.get());
    return {};
}

QString replaceLocked(const QByteArray &target, LockedFile &file, const std::function<QByteArray(QByteArray)> &change)
{
    QByteArray data;
    if (const QString failed = readAll(file.fd.get(), file.info, data); !failed.isEmpty())
        return failed;
    // rename() needs write access to the folder only, so it would happily replace a file the user
    // may not write; check the file itself first.
    if (!file.created && ::access(target.constData(), W_OK) != 0)
        return systemError(errno);
    // A file past the limit would not be read again, so it is not made.
    const QByteArray result = change(std::move(data));
    if (result.size() > kMaxFileBytes)
        return tooLarge();
    return replaceFile(target, result, file.info);
}

// Reads the file, changes its bytes and replaces it, all under the file's lock, so that writers
// that lock take turns and each changes what the one before it wrote. Returns why nothing was
// written, or nothing.
QString edit(const QString &fileName, const std::function<QByteArray(QByteArray)> &change)
{
    QByteArray target = QFile::encodeName(fileName);
    if (target.isEmpty())
        return systemError(ENOENT);
    if (const QString failed = resolveLinks(target); !failed.isEmpty())
        return failed;
    LockedFile file;
    if (const QString failed = openLocked(target, file, true); !failed.isEmpty())
        return failed;
    const QString failed = replaceLocked(target, file, change);
    struct stat now;
    // An empty file made only to be locked does not stay when nothing could be written into it.
    if (!failed.isEmpty() && file.created && ::lstat(target.constData(), &now) == 0 && sameFile(now, file.info))
        ::unlink(target.constData());
    return failed;
}

bool isTemporaryOf(Bytes name, Bytes base)
{
    const Bytes infix(kTemporaryInfix);
    if (!name.startsWith(base) || !name.sliced(base.size()).startsWith(infix))
        return false;
    const Bytes digits = name.sliced(base.size() + infix.size());
    return !digits.isEmpty() && digits.size() <= 16 && std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

} // namespace

void setLockWait(int msecs)
{
    g_lockWaitMs = msecs;
}

QByteArray getString(const QByteArray &section, const QByteArray &key, const QByteArray &defaultValue,
                     const QString &fileName)
{
    QByteArray path = QFile::encodeName(fileName);
    QByteArray data;
    if (!path.isEmpty() && resolveLinks(path).isEmpty() && readFile(path, data) == ReadResult::Ok) {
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

WriteResult writeString(const QByteArray &section, const QByteArray &key, const QByteArray &value,
                        const QString &fileName)
{
    // The names are matched as the file's names are read: without the blanks around them, so a
    // name given with a tab at its end is still found, and never added again at every write.
    const Bytes sectionName = trimmedBlanks(section);
    const Bytes keyName = trimmedBlanks(key);
    QString refused = sectionRefusal(sectionName);
    if (refused.isEmpty())
        refused = entryRefusal(keyName, value);
    if (!refused.isEmpty())
        return {refused};
    return {edit(fileName, [&](QByteArray data) { return updated(std::move(data), sectionName, keyName, value); })};
}

WriteResult writeStrings(const QByteArray &section, const QList<Entry> &entries, const QString &fileName)
{
    const Bytes sectionName = trimmedBlanks(section);
    if (const QString refused = sectionRefusal(sectionName); !refused.isEmpty())
        return {refused};
    QStringList reasons;
    QList<std::pair<Bytes, Bytes>> accepted;
    for (const Entry &entry : entries) {
        const Bytes keyName = trimmedBlanks(entry.key);
        if (const QString refused = entryRefusal(keyName, entry.value); !refused.isEmpty())
            reasons << sjis::toUnicode(keyName.toByteArray()) + QStringLiteral(": ") + refused;
        else
            accepted.push_back({keyName, entry.value});
    }
    if (!accepted.isEmpty()) {
        const QString failed = edit(fileName, [&](QByteArray data) {
            for (const auto &[keyName, value] : accepted)
                data = updated(std::move(data), sectionName, keyName, value);
            return data;
        });
        if (!failed.isEmpty())
            reasons.prepend(failed);
    }
    return {reasons.join(QStringLiteral("; "))};
}

void removeLeftoverTemporaries(const QString &fileName)
{
    QByteArray target = QFile::encodeName(fileName);
    if (target.isEmpty() || !resolveLinks(target).isEmpty())
        return;
    // Under the file's lock no writer that locks is between creating its temporary and renaming
    // it, so whatever temporary is there belongs to a run that ended before it was done. A writer
    // holding the lock now is left alone: the next start cleans up.
    Fd fd = openExisting(target);
    struct stat info, now;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 ||
        ::lstat(target.constData(), &now) != 0 || !sameFile(now, info))
        return;
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray base = target.mid(slash + 1);
    DIR *folder = ::opendir(folderOf(target).constData());
    if (!folder)
        return;
    const uid_t self = ::geteuid();
    while (const dirent *entry = ::readdir(folder)) {
        struct stat found;
        if (isTemporaryOf(entry->d_name, base) &&
            ::fstatat(::dirfd(folder), entry->d_name, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(found.st_mode) &&
            found.st_uid == self)
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
    ::closedir(folder);
}

QString followOwnLinks(QByteArray &path)
{
    return resolveLinks(path);
}

} // namespace privateprofile
