// The conversation: the numbered, bounded lines a copy holds, whoever shows or stores them. The
// hub's room replays from it; the log pane draws it; the day files and the desktop hear of what
// it takes. It knows nothing of widgets and never decodes a byte.
//
// add(text, entry) takes one text as one entry: every byte kept (zero bytes too), split at every
// CR LF, each piece a line of its own, so a text ending in CR LF adds an empty line after it and
// the empty text adds one empty line. A lone CR or LF stays part of its line.
//
// Bounded by a Bound given at construction: it never holds more than maxLines lines, nor more than
// maxBytes bytes with every line charged lineCost more (what a line costs beyond its bytes). An add
// that goes past either drops the oldest whole lines, down to 99 in 100 of the bound at once
// (dropping one line per add would move the whole list on every add); the newest line is always
// kept. Of a text with more lines than that, only the newest ones it keeps are made. A field of
// 0 is no bound on that count.
//
// Numbers: line i is number firstLineNumber() + i; a line keeps its number and its bytes while it
// is held, and no number is ever given twice (the bound raises the first number by the lines it
// drops; clear() and replace() move it past every number given). revision() changes whenever the
// lines do, so what is built from them (a hub's past-log block) can be reused until then.
//
// Signals, in this order within one add, after the lines have changed: dropped(count) when the
// bound dropped old lines, then added(entry, firstNumber, lineCount) for the new ones. record()
// emits added with no lines: a text for the day file only. clear() and replace() emit cleared().
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

class Conversation : public QObject {
    Q_OBJECT
public:
    // The window's bounds, and a headless hub's. A held line costs its bytes and 16 more (where it
    // starts, when it came; measured with the lists' room to grow: 20 to 30), and the log view
    // keeps nothing per line; it is charged 64, so that the line count bounds short lines and the
    // bytes long ones: 200,000 lines of 500 bytes fit (112.8 MB with their charge), held in about
    // 101 MiB.
    static constexpr int kMaxLines = 200000;
    static constexpr qsizetype kMaxBytes = 128 * 1024 * 1024;
    static constexpr qsizetype kLineCost = 64;
    struct Bound {
        int maxLines = kMaxLines;
        qsizetype maxBytes = kMaxBytes;
        qsizetype lineCost = kLineCost;
        static constexpr Bound none() { return {0, 0, 0}; }
        bool operator==(const Bound &) const = default;
    };

    // What the day file makes of an entry.
    enum class Record {
        AsCame,   // written as it came
        Replayed, // lines of a hub's past-log replay that the file lacks, marked so
        No,       // not written (it is in the file already)
    };
    struct Entry {
        QByteArray text;
        // Whose it is: a connection, only compared (the day file's rate gives each its share);
        // none: this copy's own, or not told.
        const void *source = nullptr;
        // Read from the network (a view shows it with its next update; the desktop counts it while
        // the user is away), not one of this copy's own lines.
        bool arrived = false;
        Record record = Record::AsCame;
    };

    // The lines' bytes are kept end to end in chunks of this size, a line spanning two when it
    // must: a held line costs its bytes, 8 bytes for where it starts and 8 for its time.
    static constexpr qsizetype kChunkBytes = 64 * 1024;

    // With the window's bound.
    explicit Conversation(QObject *parent = nullptr);
    explicit Conversation(Bound bound, QObject *parent = nullptr);

    Bound bound() const { return m_bound; }

    int count() const { return int(m_starts.size()) - 1; }
    // The bytes of line index, without its CR LF (empty out of range): a copy.
    QByteArray line(int index) const;
    // Its size, without copying it.
    qsizetype lineSize(int index) const;
    // When line index came, in milliseconds since the epoch (0 out of range).
    qint64 arrivedAt(int index) const { return m_times.value(index); }
    quint64 firstLineNumber() const { return m_firstNumber; }
    quint64 revision() const { return m_revision; }
    // Bytes the lines hold, line breaks not counted.
    qsizetype byteCount() const { return m_bytes; }

    // This copy's own text (a start line, the hub's own user's line), as it came.
    void add(const QByteArray &text) { add(Entry{text}); }
    void add(const Entry &entry);
    // A text for the day file only: its lines are held already, or never were (a replay's lines
    // still on screen). Changes no line.
    void record(const Entry &entry);
    void clear();
    // Replaces every line (an edited pane taking its text back from what it shows).
    void replace(const QList<QByteArray> &lines);

signals:
    void added(const Conversation::Entry &entry, quint64 firstNumber, int lineCount);
    void dropped(int lineCount);
    void cleared();

private:
    // Drops the oldest lines as the bound asks, and at least atLeast of them; returns how many.
    int trim(int atLeast);
    void dropFront(qsizetype n);
    void appendBytes(const char *from, qsizetype size);
    void appendLines(const QList<QByteArray> &lines);
    // The text's lines from byte from on, split at every CR LF; lines is exactly how many there are
    // (the last is taken to the end unscanned).
    void appendText(const QByteArray &text, qsizetype from, qsizetype lines);

    Bound m_bound;
    // The lines' bytes: m_chunks[0] holds the stream's bytes from m_chunkBase on; line i is the
    // stream's bytes [m_starts[i], m_starts[i + 1]).
    QList<QByteArray> m_chunks;
    qint64 m_chunkBase = 0;
    QList<qint64> m_starts{0};
    QList<qint64> m_times;
    qsizetype m_bytes = 0;
    quint64 m_revision = 0;
    quint64 m_firstNumber = 0;
};
