// The conversation kept on disk: every line that enters the log pane, appended to the day's file.
//
// Files: "YYYY-MM-DD.log" in the log folder (folderFor), named after the local date on which the
// line arrived; each line is "HH:MM:SS", a tab, the line, LF ("HH:MM:SS▲" for a line stored from a
// hub's past-log replay, with the time it was written). UTF-8, decoded as the pane shows it
// (entryLines): one file line for each of the pane's lines (CR LF), and a lone CR or LF, which the
// pane shows as a break inside its line, starts a file line as well; bytes that are not code page
// 932 are U+FFFD, a zero byte is the pane's mark "␀" (U+2400). Files are opened for appending only (mode 0600),
// never truncated; a line a crash left unfinished is ended before the next is written.
//
// Threads: add, requestSync and the setters run on the GUI thread and only queue; one writer thread
// (started by start, ended by stop; it runs at a lower priority) makes the folder, opens, writes
// and syncs. A line is written within kWriteDelayMs of its arrival (plus the time writing takes); the file is synced
// (fdatasync) at most once per sync interval while lines come, at requestSync (a role change) and at stop (the end of
// the run), so a crash of the machine loses at most the last interval.
//
// Bounds and faults: the queue holds at most kMaxQueuedBytes (a line longer than that is taken
// when the queue is empty), and a queue past kWakeBytes is taken at once; what arrives beyond is dropped from the file
// only and counted. A folder that cannot be made, a file that cannot be opened or written, a full disk: failed() is
// emitted once, with "ログを保存できません: <path>: <reason>", writing pauses, lines meanwhile are counted, and it is
// tried again after the retry interval. The first line written after lines were missed is preceded by a note of how
// many ("◆ログに保存できなかった行: N 行").
//
// Limits: what the log may take is bounded (Limits, set from the settings). Lines come in at most at
// a rate (bytes a second, with a burst) that add() keeps: beyond it they are dropped at once, before
// they are queued. Lines from one source (a connection) may take at most a share of that rate and
// burst, so a peer that floods cannot use the rate up: the others' lines are still kept. A day's file grows to at most
// its cap, and the day files of the folder together to at most the total cap: the oldest day files (only regular files
// named "YYYY-MM-DD.log", dated before the open one, never a link or anything else) are removed to make room, and when
// that is not enough the line is dropped. Dropped lines are counted in the note as missed lines are; each cause is
// shown by limited() once (the rate, or a source's share, until lines have come slower than it for a whole burst; a cap
// once per day file).
//
// The open file is checked against its path before and after each write: a day file that was removed
// or moved (or its folder) is made anew, the lines written to it since the path last named it counted
// in the note, and limited() says so. A write that a full disk cuts short is cut back to its last whole entry, so no
// part of a line is left looking whole.
//
// A log folder that is a symbolic link is followed only when the link is owned by this user or by
// root (the settings file's rule); folders made here get mode 0700.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class TProFile;

class ChatLog : public QObject {
    Q_OBJECT
public:
    explicit ChatLog(QObject *parent = nullptr);
    // Stops the writer as stop() does.
    ~ChatLog() override;

    // The log folder for a settings profile: "<name>-log" beside the program when the settings file
    // lies beside it, else $XDG_DATA_HOME/kelmora/log (~/.local/share/kelmora/log).
    static QString folderFor(const TProFile &profile);
    // The data folder: xdgDataHome when it is absolute, else home's ".local/share", else none.
    static QString dataHomeFor(const QString &xdgDataHome, const QString &home);

    // The file lines of one entry of the pane, without time or line end (see above).
    static QStringList entryLines(const QByteArray &entry);

    // What the file's bytes are, made without touching a file. The stamps of the local second
    // msecs fall in: the day file's date "YYYY-MM-DD", "hh:mm:ss\t" before a line, and
    // "hh:mm:ss▲\t" before a line the hub replayed.
    struct Stamps {
        qint64 second = -1;
        QByteArray day, time, replayed;
    };
    static Stamps stampsFor(qint64 msecs);
    // Appends an entry's file lines to out, each after stamp and ended by LF; gives how many.
    static quint64 formatEntry(QByteArray &out, const QByteArray &stamp, const QByteArray &entry);
    // Appends the line that notes missed lines, after stamp; gives 1, its count of lines.
    static quint64 formatMissedNote(QByteArray &out, const QByteArray &stamp, quint64 missed);

    // Starts the writer for folder (nothing is touched until a line comes). Once only.
    void start(const QString &folder);
    // Writes what waits, syncs, ends the writer. Waits for it: for the end of the run.
    void stop();
    bool running() const { return m_thread.joinable(); }
    QString folder() const { return m_folder; }

    // What the log may take; 0 in a field: no bound of that kind. May be set at any time.
    struct Limits {
        qint64 dayBytes = kDayBytes;
        qint64 totalBytes = kTotalBytes;
        qint64 rateBytesPerSecond = kRateBytesPerSecond;
        qint64 burstBytes = kBurstBytes;
        bool operator==(const Limits &) const = default;
    };
    void setLimits(const Limits &limits);
    Limits limits() const;
    // The limits a settings profile asks for: LogDayMiB and LogTotalMiB, 0 for none, a negative
    // value the default.
    static Limits limitsFor(const TProFile &profile);

    // Off: lines are not kept (nothing is counted as missed).
    void setEnabled(bool on) { m_enabled = on; }
    bool enabled() const { return m_enabled; }

    // A line that entered the log pane, as the pane's Add took it; source tells whose it is (a
    // connection; none: this copy's own, or not told), for the rate's share. Only compared.
    // replayed: lines of a hub's past-log replay that the file lacks (shown or not), each
    // written with "▲" after its time.
    void add(const QByteArray &entry, const void *source = nullptr, bool replayed = false);
    // Write what waits and sync now (a role change).
    void requestSync();

    // Tests: the clock (milliseconds since the epoch), the sync and retry intervals. Set before start.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    void setSyncInterval(int msecs) { m_syncMs = msecs; }
    void setRetryInterval(int msecs) { m_retryMs = msecs; }
    // Tests: called on the writer's thread before each write to the open file.
    void setBeforeWrite(std::function<void()> hook) { m_beforeWrite = std::move(hook); }
    // Lines written to files so far (notes included), and lines dropped or missed so far.
    quint64 writtenLines() const;
    quint64 missedLines() const;

    static constexpr qsizetype kMaxQueuedBytes = 16 * 1024 * 1024;
    // Queued bytes that end the writer's pause between writes at once.
    static constexpr qsizetype kWakeBytes = 1024 * 1024;
    // Lines that come while the writer is busy are taken together this long after its last write
    // (or a quarter of the sync interval, when that is shorter).
    static constexpr int kWriteDelayMs = 200;
    static constexpr int kSyncIntervalMs = 1000;
    static constexpr int kRetryIntervalMs = 60000;
    // The writer's pieces: lines go to the file in writes of about this many bytes, cut between
    // entries (an entry longer than that is one write).
    static constexpr qsizetype kWriteChunkBytes = 256 * 1024;
    // The default limits: far above a conversation's needs, far below a flood's.
    static constexpr qint64 kDayBytes = 256LL * 1024 * 1024;
    static constexpr qint64 kTotalBytes = 2048LL * 1024 * 1024;
    static constexpr qint64 kRateBytesPerSecond = 1024 * 1024;
    static constexpr qint64 kBurstBytes = 16 * 1024 * 1024;
    // What a line costs of the rate beyond its bytes: about its time stamp.
    static constexpr qint64 kLineCostBytes = 10;
    // One source may take this part of the rate and of the burst.
    static constexpr int kSourceShareDivisor = 4;
    // Sources whose share is tracked at once, beyond which those that have used none are forgotten.
    static constexpr int kMaxSources = 4096;

signals:
    // On the GUI thread, once per fault: the status line's text.
    void failed(const QString &text);
    // On the GUI thread, once per cause: why lines are not kept (a limit), or that the day file
    // was made anew. The status line's text.
    void limited(const QString &text);

private:
    struct Entry {
        QByteArray text;
        qint64 msecs;
        bool noteOnly = false; // no line: only the note of what was missed, at the end
        bool replayed = false;
    };
    void run();
    // The lines of a batch being written, one piece of it at a time (see writeBatch).
    struct Piece {
        QByteArray out;              // the lines
        std::vector<qsizetype> ends; // where entry first + i's lines end in out (-1: dropped for a limit)
        size_t first = 0;            // the batch's first entry in out
        quint64 lines = 0;           // the lines in out
        quint64 noted = 0;           // the missed lines its notes count
        std::vector<std::pair<qsizetype, quint64>> notes; // where each note ends in out, what it counts
        void clear();                                     // empties all but first
    };
    // Formats a batch's entries and appends them to the day files, in pieces.
    void writeBatch(std::vector<Entry> &batch, quint64 dropped);
    // Writes the piece (entries piece.first up to upTo): counts what was written and missed, cuts
    // a short write back to a whole line, reports a fault.
    void writePiece(const std::vector<Entry> &batch, size_t upTo);
    // Whether the piece, grown by its last entry, stays within the day's cap and the folder's total
    // cap (the oldest day files removed to make room; once there are none left to remove, the
    // folder is not looked at again in this batch).
    bool pieceWithinLimits();
    // Counts the entries from from on as missed.
    void missFrom(const std::vector<Entry> &batch, size_t from);
    bool openFor(const QByteArray &day);
    bool ensureFolder();
    void fault(const QString &path, int error);
    void fault(const QString &path, const QString &reason);
    void closeFile();
    QString dayFile() const;
    void syncFile();
    bool fileStillNamed();
    void lostTheFile();
    void reportLimit(const QString &text);
    qint64 otherDayBytes();
    bool makeRoom(qint64 wanted);
    qint64 now() const { return m_clock(); }

    QString m_folder;
    bool m_enabled = true;
    std::function<qint64()> m_clock;
    int m_syncMs = kSyncIntervalMs;
    int m_retryMs = kRetryIntervalMs;
    std::function<void()> m_beforeWrite;

    // Shared with the writer, under m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Entry> m_queue;
    qsizetype m_queuedBytes = 0;
    quint64 m_dropped = 0;
    bool m_idle = false;
    bool m_syncWanted = false;
    bool m_stopWanted = false;
    quint64 m_written = 0;
    quint64 m_missedTotal = 0;
    // A token bucket of the rate, in bytes.
    struct Bucket {
        double tokens = 0;
        qint64 at = -1; // steady milliseconds of its last refill; -1: full
        bool reported = false;
        // Refilled to now; true when full.
        bool refill(qint64 now, double rate, double burst);
    };
    Limits m_limits;
    Bucket m_rate;
    std::unordered_map<const void *, Bucket> m_sources; // each source's share

    // The writer's own.
    std::thread m_thread;
    int m_fd = -1;
    QByteArray m_day; // the open file's date
    bool m_unsynced = false;
    qint64 m_lastSync = 0;
    bool m_faulted = false;
    bool m_reported = false; // the fault under way has been shown
    qint64 m_retryAt = 0;
    quint64 m_missed = 0; // to be noted in the file
    Stamps m_stamps;      // of the last entry's second
    dev_t m_fileDev = 0;  // the open file, as its path named it when opened
    ino_t m_fileIno = 0;
    qint64 m_fileBytes = 0;        // its size
    qint64 m_otherBytes = -1;      // the folder's other day files, -1 until counted
    quint64 m_unchecked = 0;       // lines written since the path last named the open file
    Limits m_writing;              // the limits the writer works with (a copy, per batch)
    QByteArray m_capReportedDay;   // the day whose cap was shown
    QByteArray m_totalReportedDay; // the day on which the total cap was shown
    Piece m_piece;                 // kept for the run, so that its buffer is reused
    bool m_roomLacking = false;    // no day file left to remove for the total cap, this batch
};
