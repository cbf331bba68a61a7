// The conversation kept on disk; see chatlog.h.
//
// The GUI thread only appends to a queue under a mutex and wakes the writer when it sleeps with
// nothing to do; a busy writer takes the whole queue every kWriteDelayMs, so a flood of lines costs
// the GUI thread one short lock per line and no system call. Decoding, formatting, opening, writing
// and syncing are the writer's.
#include "core/chat/chatlog.h"

#include "core/chat/profile.h"
#include "core/text/crlf.h"
#include "core/text/privateprofile.h"
#include "core/text/readable.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using SteadyClock = std::chrono::steady_clock;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The second msecs falls in, rounded down (before 1970 as well).
qint64 secondOf(qint64 msecs)
{
    return msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
}

// The pane's lines of an entry: one more than its CR LF pairs.
quint64 paneLines(const QByteArray &entry)
{
    return quint64(crlf::count(entry)) + 1;
}

// Calls f(start, length) for each file line of the entry's UTF-8 text: CR LF, a lone CR and a lone
// LF each end a line. CR and LF never trail a lead byte, so decoding the entry whole gives what
// decoding each of the pane's lines on its own gives.
template <typename F> void forEachLine(const QByteArray &utf8, F f)
{
    const char *p = utf8.constData();
    const qsizetype n = utf8.size();
    qsizetype from = 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (p[i] != '\r' && p[i] != '\n')
            continue;
        f(from, i - from);
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n')
            ++i;
        from = i + 1;
    }
    f(from, n - from);
}

// The first byte from q on that is below 0x10 (a zero byte, CR, LF and other controls) or past
// 0x7F, or end: the bytes an entry's copy to the file has to look at one by one.
const char *nextSpecial(const char *q, const char *const end)
{
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(0x10);
    for (; end - q >= 16; q += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        // A signed compare: bytes past 0x7F are negative, below 0x10 as well.
        if (const int mask = _mm_movemask_epi8(_mm_cmplt_epi8(v, low)))
            return q + __builtin_ctz(unsigned(mask));
    }
#endif
    // Eight bytes at a time: a byte below 0x10 borrows into its high bit, a byte past 0x7F has it;
    // a borrow can mark bytes above the first such byte as well, never one below it.
    constexpr quint64 kHigh = 0x8080808080808080ULL;
    constexpr quint64 kLow = 0x1010101010101010ULL;
    for (; end - q >= 8; q += 8) {
        const quint64 word = qFromLittleEndian<quint64>(q);
        if (const quint64 mask = ((word - kLow) | word) & kHigh)
            return q + std::countr_zero(mask) / 8;
    }
    for (; q < end; ++q) {
        const auto c = static_cast<unsigned char>(*q);
        if (c < 0x10 || c >= 0x80)
            return q;
    }
    return end;
}

// Appends the file lines of an entry with no byte past 0x7F, each after stamp, as the general
// path (toUtf8, forEachLine) makes them, and gives how many; gives 0 and appends nothing when the
// entry has such a byte. Below 0x80 code page 932 is ASCII, so the entry's UTF-8 is its own bytes
// but for the zero byte's mark: runs of plain bytes are copied whole, not decoded and encoded.
quint64 appendAsciiLines(QByteArray &out, const QByteArray &stamp, const QByteArray &entry)
{
    const char *const p = entry.constData();
    const char *const end = p + entry.size();
    // The breaks and zero bytes are counted first, so that out grows once.
    qsizetype breaks = 0, pairs = 0, zeros = 0;
    for (const char *q = nextSpecial(p, end); q < end; q = nextSpecial(q + 1, end)) {
        const auto c = static_cast<unsigned char>(*q);
        if (c >= 0x80)
            return 0;
        if (c == 0) {
            ++zeros;
        } else if (c == '\r' || c == '\n') {
            ++breaks;
            if (c == '\r' && q + 1 < end && q[1] == '\n') {
                ++pairs;
                ++q;
            }
        }
    }
    const quint64 lines = quint64(breaks) + 1;
    const qsizetype size = entry.size() - breaks - pairs + 2 * zeros + qsizetype(lines) * (stamp.size() + 1);
    const qsizetype at = out.size();
    out.resize(at + size);
    char *w = out.data() + at;
    auto put = [&w](const char *from, qsizetype n) {
        std::memcpy(w, from, size_t(n));
        w += n;
    };
    put(stamp.constData(), stamp.size());
    const char *run = p;
    for (const char *q = nextSpecial(p, end); q < end; q = nextSpecial(q + 1, end)) {
        const auto c = static_cast<unsigned char>(*q);
        if (c != 0 && c != '\r' && c != '\n')
            continue;
        put(run, q - run);
        if (c == 0) {
            put("\xE2\x90\x80", 3); // the pane's mark, U+2400, in UTF-8
        } else {
            *w++ = '\n';
            if (c == '\r' && q + 1 < end && q[1] == '\n')
                ++q;
            put(stamp.constData(), stamp.size());
        }
        run = q + 1;
    }
    put(run, end - run);
    *w++ = '\n';
    Q_ASSERT(w == out.constData() + out.size());
    return lines;
}

// The entry's text as the pane shows it (its CR and LF kept), in UTF-8.
QByteArray toUtf8(const QByteArray &entry)
{
    return readable::text(entry).toUtf8();
}

// A size as a person reads it: whole MiB or KiB where it is one, else bytes.
QString sizeText(qint64 bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 バイト").arg(bytes);
}

// "YYYY-MM-DD.log": the names the writer makes, the only ones it counts or removes.
bool isDayFileName(const char *name)
{
    if (std::strlen(name) != 14 || std::strcmp(name + 10, ".log") != 0)
        return false;
    for (int i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9'))
            return false;
    }
    return true;
}

struct DayFile {
    QByteArray name;
    qint64 size;
};

// The day files of the open folder dirfd but the one named except, oldest first: regular files
// only, looked at without following a link.
std::vector<DayFile> dayFilesIn(int dirfd, const QByteArray &except)
{
    std::vector<DayFile> files;
    const int listing = ::dup(dirfd);
    if (listing < 0)
        return files;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return files;
    }
    while (const dirent *e = ::readdir(dir)) {
        if (!isDayFileName(e->d_name) || except == e->d_name)
            continue;
        struct stat info;
        if (::fstatat(dirfd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            files.push_back({QByteArray(e->d_name), qint64(info.st_size)});
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end(), [](const DayFile &a, const DayFile &b) { return a.name < b.name; });
    return files;
}

QString reasonOf(int error)
{
    char buffer[256];
    // The GNU variant: returns the text, which need not be in buffer.
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

} // namespace

ChatLog::ChatLog(QObject *parent) : QObject(parent), m_clock([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

ChatLog::~ChatLog()
{
    stop();
}

QString ChatLog::dataHomeFor(const QString &xdgDataHome, const QString &home)
{
    if (xdgDataHome.startsWith(u'/'))
        return QDir::cleanPath(xdgDataHome);
    if (home.startsWith(u'/'))
        return QDir::cleanPath(home + QStringLiteral("/.local/share"));
    return {};
}

QString ChatLog::folderFor(const TProFile &profile)
{
    const QString exe = profile.executablePath();
    if (profile.fileName() == TProFile::settingsFileFor(exe))
        return QFileInfo(exe).absolutePath() + u'/' + TProFile::sectionFor(exe) + QStringLiteral("-log");
    QString home = qEnvironmentVariable("HOME");
    if (!home.startsWith(u'/'))
        home = TProFile::accountHome();
    const QString data = dataHomeFor(qEnvironmentVariable("XDG_DATA_HOME"), home);
    // No home at all: beside the program after all, rather than in the working folder.
    if (data.isEmpty())
        return QFileInfo(exe).absolutePath() + u'/' + TProFile::sectionFor(exe) + QStringLiteral("-log");
    return data + QStringLiteral("/kelmora/log");
}

QStringList ChatLog::entryLines(const QByteArray &entry)
{
    const QByteArray utf8 = toUtf8(entry);
    QStringList lines;
    forEachLine(utf8,
                [&](qsizetype from, qsizetype n) { lines.append(QString::fromUtf8(utf8.constData() + from, n)); });
    return lines;
}

ChatLog::Stamps ChatLog::stampsFor(qint64 msecs)
{
    Stamps s;
    s.second = secondOf(msecs);
    const time_t t = time_t(s.second);
    struct tm local {};
    ::localtime_r(&t, &local);
    char day[32], clock[16];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d\t", local.tm_hour, local.tm_min, local.tm_sec);
    s.day = day;
    s.time = clock;
    s.replayed = s.time;
    s.replayed.insert(s.replayed.size() - 1, "\xE2\x96\xB2"); // ▲ before the tab
    return s;
}

quint64 ChatLog::formatEntry(QByteArray &out, const QByteArray &stamp, const QByteArray &entry)
{
    if (const quint64 lines = appendAsciiLines(out, stamp, entry))
        return lines;
    const QByteArray utf8 = toUtf8(entry);
    quint64 lines = 0;
    forEachLine(utf8, [&](qsizetype from, qsizetype n) {
        out += stamp;
        out.append(utf8.constData() + from, n);
        out += '\n';
        ++lines;
    });
    return lines;
}

quint64 ChatLog::formatMissedNote(QByteArray &out, const QByteArray &stamp, quint64 missed)
{
    out += stamp;
    out += QStringLiteral("◆ログに保存できなかった行: %1 行").arg(missed).toUtf8();
    out += '\n';
    return 1;
}

void ChatLog::start(const QString &folder)
{
    if (running())
        return;
    m_folder = folder;
    m_stopWanted = false;
    m_thread = std::thread([this] { run(); });
}

void ChatLog::stop()
{
    if (!running())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopWanted = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

bool ChatLog::Bucket::refill(qint64 now, double rate, double burst)
{
    tokens = at < 0 ? burst : std::min(burst, tokens + double(now - at) * rate / 1000);
    at = now;
    return tokens >= burst;
}

void ChatLog::add(const QByteArray &entry, const void *source, bool replayed)
{
    if (!m_enabled || !running())
        return;
    const qint64 arrived = m_clock();
    bool wake = false;
    QString overRate;
    {
        std::lock_guard lock(m_mutex);
        bool take = true;
        if (const qint64 rate = m_limits.rateBytesPerSecond; rate > 0) {
            // Token buckets: the rate's, of burstBytes, and the source's share of it; a line is
            // taken when both hold its cost. A line longer than a burst is taken when the buckets
            // are full, and leaves them owing.
            const double burst = double(std::max<qint64>(1, m_limits.burstBytes));
            const double share = double(kSourceShareDivisor);
            const qint64 t = steadyMs();
            if (m_sources.size() >= size_t(kMaxSources)) {
                // Those whose share is full have used none of it: forgotten, as if never seen.
                for (auto it = m_sources.begin(); it != m_sources.end();)
                    it =
                        it->second.refill(t, double(rate) / share, burst / share) ? m_sources.erase(it) : std::next(it);
                if (m_sources.size() >= size_t(kMaxSources))
                    m_sources.clear();
            }
            Bucket &own = m_sources[source];
            // Full again: lines have come slower than the rate for a whole burst, so a flood is told anew.
            if (m_rate.refill(t, double(rate), burst))
                m_rate.reported = false;
            if (own.refill(t, double(rate) / share, burst / share))
                own.reported = false;
            const double cost = double(entry.size() + kLineCostBytes);
            const auto holds = [cost](const Bucket &b, double size) { return b.tokens >= cost || b.tokens >= size; };
            if (!holds(own, burst / share)) {
                take = false;
                if (!own.reported) {
                    own.reported = true;
                    overRate =
                        QStringLiteral("ログの上限 (1 つの接続から毎秒 %1) を超えたため、その行を保存していません")
                            .arg(sizeText(rate / kSourceShareDivisor));
                }
            } else if (!holds(m_rate, burst)) {
                take = false;
                if (!m_rate.reported) {
                    m_rate.reported = true;
                    overRate =
                        QStringLiteral("ログの上限 (毎秒 %1) を超えたため、行を保存していません").arg(sizeText(rate));
                }
            } else {
                own.tokens -= cost;
                m_rate.tokens -= cost;
            }
        }
        if (take && !m_queue.empty() && m_queuedBytes + entry.size() > kMaxQueuedBytes)
            take = false;
        if (!take) {
            m_dropped += paneLines(entry);
        } else {
            const bool wasBelow = m_queuedBytes < kWakeBytes;
            m_queue.push_back({entry, arrived, false, replayed});
            m_queuedBytes += entry.size();
            // A flood wakes a writer that pauses between writes, long before the queue is full.
            wake = m_idle || (wasBelow && m_queuedBytes >= kWakeBytes);
            m_idle = false;
        }
    }
    if (wake)
        m_wake.notify_one();
    if (!overRate.isEmpty())
        reportLimit(overRate);
}

void ChatLog::setLimits(const Limits &limits)
{
    std::lock_guard lock(m_mutex);
    m_limits = limits;
}

ChatLog::Limits ChatLog::limits() const
{
    std::lock_guard lock(m_mutex);
    return m_limits;
}

ChatLog::Limits ChatLog::limitsFor(const TProFile &profile)
{
    constexpr qint64 kMiB = 1024 * 1024;
    Limits limits;
    if (profile.LogDayMiB >= 0)
        limits.dayBytes = profile.LogDayMiB * kMiB;
    if (profile.LogTotalMiB >= 0)
        limits.totalBytes = profile.LogTotalMiB * kMiB;
    return limits;
}

void ChatLog::reportLimit(const QString &text)
{
    QMetaObject::invokeMethod(
        this, [this, text] { emit limited(text); }, Qt::QueuedConnection);
}

void ChatLog::requestSync()
{
    if (!running())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_syncWanted = true;
    }
    m_wake.notify_one();
}

quint64 ChatLog::writtenLines() const
{
    std::lock_guard lock(m_mutex);
    return m_written;
}

quint64 ChatLog::missedLines() const
{
    std::lock_guard lock(m_mutex);
    return m_missedTotal;
}

void ChatLog::run()
{
    // The writer gives way to the GUI thread when both want a core: the chat never waits for it.
    ::setpriority(PRIO_PROCESS, ::gettid(), 10);
    const int delayMs = std::max(1, std::min(kWriteDelayMs, m_syncMs / 4));
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (!m_stopWanted && !m_syncWanted && m_queue.empty() && m_dropped == 0) {
            m_idle = true;
            if (m_unsynced) {
                // Lines written since the last sync: synced once the interval is over, even when no
                // further line comes.
                const qint64 wait = m_lastSync + m_syncMs - steadyMs();
                if (wait <= 0)
                    break;
                m_wake.wait_for(lock, std::chrono::milliseconds(wait));
            } else {
                m_wake.wait(lock);
            }
        }
        m_idle = false;
        std::vector<Entry> batch;
        batch.swap(m_queue);
        m_queuedBytes = 0;
        const quint64 dropped = m_dropped;
        m_dropped = 0;
        m_missedTotal += dropped;
        m_writing = m_limits;
        const bool stopping = m_stopWanted;
        const bool syncNow = m_syncWanted;
        m_syncWanted = false;
        lock.unlock();

        if (stopping && (m_missed > 0 || dropped > 0 || !batch.empty())) {
            // Lines missed since the last one written (also those this batch drops for a limit)
            // are noted before the run ends.
            Entry note{QByteArray(), m_clock(), true};
            batch.push_back(note);
        }
        writeBatch(batch, dropped);
        batch.clear();
        if (m_unsynced && (stopping || syncNow || steadyMs() - m_lastSync >= m_syncMs))
            syncFile();
        if (stopping) {
            closeFile();
            return;
        }
        lock.lock();
        // Lines that come meanwhile are taken together, next time round.
        m_wake.wait_for(lock, std::chrono::milliseconds(delayMs),
                        [this] { return m_stopWanted || m_syncWanted || m_queuedBytes >= kWakeBytes; });
    }
}

void ChatLog::writeBatch(std::vector<Entry> &batch, quint64 dropped)
{
    m_missed += dropped;
    if (batch.empty())
        return;
    if (m_faulted && steadyMs() < m_retryAt) {
        missFrom(batch, 0);
        return;
    }
    // A day file removed or moved while the writer waited: made anew below.
    if (m_fd >= 0 && !fileStillNamed())
        lostTheFile();

    // The lines go out a piece at a time: each day's, and within a day in writes of about
    // kWriteChunkBytes cut between entries, from one buffer kept for the run (a flood's batch built
    // whole was megabytes of fresh pages each time, and cold by the time it was copied to the
    // file).
    Piece &piece = m_piece;
    piece.clear();
    piece.first = 0;
    m_roomLacking = false;
    m_faulted = false;
    size_t failedAt = batch.size();
    for (size_t i = 0; i < batch.size(); ++i) {
        const Entry &e = batch[i];
        if (secondOf(e.msecs) != m_stamps.second)
            m_stamps = stampsFor(e.msecs);
        const QByteArray &stamp = e.replayed ? m_stamps.replayed : m_stamps.time;
        if (m_fd < 0 || m_stamps.day != m_day) {
            writePiece(batch, i);
            piece.first = i;
            if (m_faulted || !openFor(m_stamps.day)) {
                failedAt = i;
                break;
            }
        }
        // Lines missed since the last one written are noted before the next (a note goes past a cap:
        // it is what says that lines are missing).
        const qsizetype before = piece.out.size();
        const quint64 unnoted = m_missed - piece.noted;
        if (unnoted > 0) {
            piece.lines += formatMissedNote(piece.out, m_stamps.time, unnoted);
            piece.notes.emplace_back(piece.out.size(), unnoted);
            piece.noted += unnoted;
        }
        if (e.noteOnly) {
            piece.ends.push_back(piece.out.size());
            continue;
        }
        const quint64 linesBefore = piece.lines;
        piece.lines += formatEntry(piece.out, stamp, e.text);
        if (!pieceWithinLimits()) {
            // Dropped, and its note with it: the next line that fits carries the count.
            piece.out.resize(before);
            piece.lines = linesBefore;
            if (unnoted > 0) {
                piece.notes.pop_back();
                piece.noted -= unnoted;
                --piece.lines;
            }
            const quint64 lines = paneLines(e.text);
            m_missed += lines;
            {
                std::lock_guard lock(m_mutex);
                m_missedTotal += lines;
            }
            piece.ends.push_back(-1);
            continue;
        }
        piece.ends.push_back(piece.out.size());
        if (piece.out.size() >= kWriteChunkBytes) {
            writePiece(batch, i + 1);
            piece.first = i + 1;
            if (m_faulted) {
                failedAt = i + 1;
                break;
            }
        }
    }
    if (!m_faulted) {
        writePiece(batch, batch.size());
        return;
    }
    // The entries from the one that failed on are missed.
    missFrom(batch, failedAt);
}

void ChatLog::missFrom(const std::vector<Entry> &batch, size_t from)
{
    quint64 lines = 0;
    for (size_t i = from; i < batch.size(); ++i)
        lines += batch[i].noteOnly ? 0 : paneLines(batch[i].text);
    m_missed += lines;
    std::lock_guard lock(m_mutex);
    m_missedTotal += lines;
}

void ChatLog::Piece::clear()
{
    out.resize(0);
    ends.clear();
    lines = 0;
    notes.clear();
    noted = 0;
}

void ChatLog::writePiece(const std::vector<Entry> &batch, size_t upTo)
{
    Piece &piece = m_piece;
    const QByteArray &out = piece.out;
    if (out.isEmpty())
        return;
    if (m_beforeWrite)
        m_beforeWrite();
    qsizetype done = 0;
    while (done < out.size()) {
        const ssize_t wrote = ::write(m_fd, out.constData() + done, size_t(out.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += wrote;
    }
    const int error = errno;
    if (done > 0 && done < out.size()) {
        // Cut short (a full disk): cut the file back to the last whole entry or note, so that
        // no part of a line is left to look whole once the next write ends it.
        qsizetype keep = 0;
        for (const qsizetype e : piece.ends)
            keep = e <= done ? std::max(keep, e) : keep;
        for (const auto &note : piece.notes)
            keep = note.first <= done ? std::max(keep, note.first) : keep;
        const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
        struct stat info;
        // Only when nothing was appended after this write (another copy sharing the file).
        if (keep < done && end >= done && ::fstat(m_fd, &info) == 0 && info.st_size == end &&
            ::ftruncate(m_fd, end - (done - keep)) == 0)
            done = keep;
    }
    m_unsynced = m_unsynced || done > 0;
    m_fileBytes += done;
    // File lines written: the LFs in what went out; entries not wholly written are missed.
    const quint64 lines = done == out.size() ? piece.lines : quint64(QByteArrayView(out.constData(), done).count('\n'));
    for (const auto &note : piece.notes) {
        if (note.first <= done)
            m_missed -= note.second;
    }
    quint64 notMade = 0;
    for (size_t i = piece.first; i < upTo; ++i) {
        const qsizetype ends = piece.ends[i - piece.first];
        if (batch[i].noteOnly || ends < 0)
            continue;
        if (ends > done)
            notMade += paneLines(batch[i].text);
        else
            m_unchecked += paneLines(batch[i].text);
    }
    {
        std::lock_guard lock(m_mutex);
        m_written += lines;
        m_missedTotal += notMade;
    }
    if (done < out.size()) {
        m_missed += notMade;
        fault(dayFile(), error);
    } else {
        m_reported = false;
        // Removed or moved while this piece was written: the piece is lost with it.
        if (!fileStillNamed())
            lostTheFile();
    }
    // Kept for the next piece, unless a long entry made it large.
    if (piece.out.capacity() > 4 * kWriteChunkBytes)
        piece.out = QByteArray();
    piece.clear();
}

bool ChatLog::pieceWithinLimits()
{
    const qint64 fileAfter = m_fileBytes + m_piece.out.size();
    if (m_writing.dayBytes > 0 && fileAfter > m_writing.dayBytes) {
        if (m_capReportedDay != m_day) {
            m_capReportedDay = m_day;
            reportLimit(QStringLiteral("ログの上限 (1日 %1) に達したため、行を保存していません: %2")
                            .arg(sizeText(m_writing.dayBytes), dayFile()));
        }
        return false;
    }
    if (m_writing.totalBytes <= 0)
        return true;
    if (m_otherBytes < 0)
        m_otherBytes = otherDayBytes();
    const qint64 over = m_otherBytes + fileAfter - m_writing.totalBytes;
    if (over <= 0)
        return true;
    if (!m_roomLacking) {
        if (makeRoom(over))
            return true;
        m_roomLacking = true;
    }
    if (m_totalReportedDay != m_day) {
        m_totalReportedDay = m_day;
        reportLimit(QStringLiteral("ログの上限 (合計 %1) に達したため、行を保存していません: %2")
                        .arg(sizeText(m_writing.totalBytes), m_folder));
    }
    return false;
}

bool ChatLog::fileStillNamed()
{
    struct stat info;
    if (::stat(QFile::encodeName(dayFile()).constData(), &info) != 0 || info.st_dev != m_fileDev ||
        info.st_ino != m_fileIno)
        return false;
    m_unchecked = 0;
    return true;
}

void ChatLog::lostTheFile()
{
    // What was written since the path last named the file is not in the folder: counted, for the
    // note at the head of the new file.
    const quint64 lost = m_unchecked;
    m_unchecked = 0;
    m_missed += lost;
    {
        std::lock_guard lock(m_mutex);
        m_missedTotal += lost;
    }
    const QString name = dayFile();
    closeFile();
    reportLimit(QStringLiteral("ログファイルが削除か移動されたため、作り直しました: %1").arg(name));
}

qint64 ChatLog::otherDayBytes()
{
    const int dirfd = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return 0;
    qint64 bytes = 0;
    for (const DayFile &f : dayFilesIn(dirfd, m_day + ".log"))
        bytes += f.size;
    ::close(dirfd);
    return bytes;
}

bool ChatLog::makeRoom(qint64 wanted)
{
    const int dirfd = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return false;
    const QByteArray open = m_day + ".log";
    const std::vector<DayFile> files = dayFilesIn(dirfd, open);
    qint64 others = 0;
    for (const DayFile &f : files)
        others += f.size;
    // Counted afresh: the folder may have changed under the writer.
    wanted += others - m_otherBytes;
    m_otherBytes = others;
    // Oldest first, and only days before the open one.
    for (const DayFile &f : files) {
        if (wanted <= 0 || !(f.name < open))
            break;
        if (::unlinkat(dirfd, f.name.constData(), 0) == 0) {
            m_otherBytes -= f.size;
            wanted -= f.size;
        }
    }
    ::close(dirfd);
    return wanted <= 0;
}

bool ChatLog::ensureFolder()
{
    QByteArray path = QFile::encodeName(m_folder);
    // Each missing folder on the way is made, mode 0700; what exists is left as it is.
    for (qsizetype end = 1; end <= path.size(); ++end) {
        if (end == path.size() || path[end] == '/')
            ::mkdir(path.first(end).constData(), 0700);
    }
    if (const QString refused = privateprofile::followOwnLinks(path); !refused.isEmpty()) {
        fault(m_folder, refused);
        return false;
    }
    struct stat info;
    if (::stat(path.constData(), &info) != 0) {
        fault(m_folder, errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        fault(m_folder, ENOTDIR);
        return false;
    }
    return true;
}

bool ChatLog::openFor(const QByteArray &day)
{
    closeFile();
    if (!ensureFolder())
        return false;
    m_day = day;
    const QString name = dayFile();
    const int fd = ::open(QFile::encodeName(name).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        fault(name, errno);
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        ::close(fd);
        fault(name, S_ISREG(info.st_mode) ? error : EINVAL);
        return false;
    }
    m_fd = fd;
    m_fileDev = info.st_dev;
    m_fileIno = info.st_ino;
    m_fileBytes = info.st_size;
    m_otherBytes = -1;
    m_unchecked = 0;
    // A line a crash left unfinished is ended first (read access is for this look at the last
    // byte; every write appends).
    char last = '\n';
    if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
        if (::write(fd, "\n", 1) != 1) {
            fault(name, errno);
            return false;
        }
        ++m_fileBytes;
    }
    return true;
}

QString ChatLog::dayFile() const
{
    return m_folder + u'/' + QString::fromLatin1(m_day) + QStringLiteral(".log");
}

void ChatLog::fault(const QString &path, int error)
{
    fault(path, reasonOf(error));
}

void ChatLog::fault(const QString &path, const QString &reason)
{
    closeFile();
    m_faulted = true;
    m_retryAt = steadyMs() + m_retryMs;
    if (m_reported)
        return;
    m_reported = true;
    const QString text = QStringLiteral("ログを保存できません: %1: %2").arg(path, reason);
    QMetaObject::invokeMethod(
        this, [this, text] { emit failed(text); }, Qt::QueuedConnection);
}

void ChatLog::syncFile()
{
    if (m_fd >= 0 && ::fdatasync(m_fd) != 0 && errno != EINVAL) {
        fault(dayFile(), errno);
        return;
    }
    m_unsynced = false;
    m_lastSync = steadyMs();
}

void ChatLog::closeFile()
{
    if (m_fd < 0)
        return;
    if (m_unsynced)
        ::fdatasync(m_fd);
    m_unsynced = false;
    ::close(m_fd);
    m_fd = -1;
}
