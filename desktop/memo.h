// The line model of a text pane, over a QPlainTextEdit.
//
// A pane's text is a byte string (code page 932) of lines separated by CR LF; Memo keeps those
// bytes exactly, one entry per logical line, and shows each logical line as one paragraph of the
// widget. Wrapping a long line over several rows is display only: it never changes what Count and
// operator[] report, and no line is cut.
//  - Lines.Add(text): the text starts on a line of its own: appended followed by CR LF when the
//    pane is empty or its text ends with CR LF, else appended after a CR LF. Every byte is kept, a
//    zero byte too: it shows as "␀" (U+2400), and what follows it shows as well, so one sender's
//    zero byte cannot hide the texts of others that the same read brought. The caret then moves to
//    the end and the view follows it; any selection is dropped.
//  - addBatched(text): as Lines.Add, and Count, operator[] and text() include the text at once,
//    but a read-only pane shows it with its next update: at the next turn of the event loop, or,
//    when the pane was updated less than kShowIntervalMs ago, that long after the last update.
//    An update shows every line that waited when it began, in order; it is made a few lines per
//    turn of the event loop (so sockets are served in between) and painted once, at its end; the
//    caret and view follow the end then. A log that takes thousands of lines a second thus lays
//    out and paints a few times a second, not once per line, and never holds the event loop for
//    long. Lines.Add (or showPending()) shows what waits first, at once; so does a read-only pane
//    made editable, before the user can edit it. Lines.Clear drops what waits.
//  - Lines.Clear(): the pane becomes empty.
//  - Lines.Count(): the number of lines, not counting a final empty line (empty pane: 0).
//  - Lines[i]: the bytes of line i without its CR LF.
// A lone CR or LF inside a line stays part of that line and shows as a line break within its
// paragraph. Bytes that are not valid code page 932 show as U+FFFD but are kept as they came.
// When the user edits the pane (the compose pane), the model is taken from the widget again the
// next time it is read, the widget's text converted to code page 932 ("?" for what it cannot hold).
//
// A pane can be bounded (setLimit): it then never holds more than maxLines lines or, beyond its
// newest line, maxBytes bytes (each line charged lineCost more). An Add that goes past either
// drops the oldest whole lines, down to 99 in 100 of the limit at once: removing lines one at a
// time costs far more per line, and removing many at once stops the pane for longer. A text with
// more lines than that keeps only its newest ones, which are the only ones made. Lines that wait
// to be shown and that the bound has already dropped from the model are dropped from what waits
// at once, never shown nor decoded: what waits never holds more lines than the model, however far
// the adds run ahead of the pane's updates.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTextCursor>
#include <QTimer>
#include <functional>

class QPlainTextEdit;

class Memo : public QObject {
    Q_OBJECT
public:
    explicit Memo(QPlainTextEdit *edit);

    class LinesModel {
    public:
        void Add(const QByteArray &text) { m_memo.add(text, false); }
        void Clear() { m_memo.clear(); }
        int Count() const { return m_memo.count(); }
        QByteArray operator[](int i) const { return m_memo.line(i); }

    private:
        friend class Memo;
        explicit LinesModel(Memo &memo) : m_memo(memo) {}
        Memo &m_memo;
    };

    LinesModel Lines{*this};

    // The whole text: the lines joined by CR LF (the final empty line giving a trailing CR LF).
    QByteArray text() const;
    QPlainTextEdit *edit() const { return m_edit; }

    // How a line's bytes are shown: readable::text, lone CR and LF as in-paragraph line breaks.
    static QString displayText(const QByteArray &line);

    // Bounds the pane (0: no bound, the default). lineCost is charged to the byte bound for every
    // line on top of its bytes, so that the bound holds what the lines cost in memory, where
    // empty and short lines cost far more than their bytes.
    void setLimit(int maxLines, qsizetype maxBytes, qsizetype lineCost = 0);
    // Shows at most this many characters of one line, then note with %1 replaced by the number of
    // bytes not shown (0: no cap, the default; an empty note: "…"). Laying out one long unbroken
    // line costs time that grows faster than its length; the line's bytes are kept whole all the
    // same. For read-only panes only, since an edited pane takes its lines back from what it shows.
    void setDisplayCap(int maxChars, const QString &note = QString())
    {
        m_maxShownChars = qMax(0, maxChars);
        m_capNote = note.isEmpty() ? QStringLiteral("…") : note;
    }
    // Bytes the lines hold, line breaks not counted.
    qsizetype byteCount() const;
    // Changes whenever the lines do (an add, the bound, a clear, an edit by the user).
    quint64 revision() const;
    // The number of line 0: line i is number firstLineNumber() + i; a line keeps its number while it
    // is in the pane, and no number is given twice (the bound raises it by the lines it drops; a
    // clear or an edit by the user moves it past every number given).
    quint64 firstLineNumber() const;

    // See the contract above: the line model now, the widget with its next update.
    void addBatched(const QByteArray &text) { add(text, true); }
    // Called with the text of every add (Lines.Add, addBatched), as the pane takes it. For a record
    // of what the pane took that its bound does not drop.
    void setAddObserver(std::function<void(const QByteArray &)> observer) { m_onAdd = std::move(observer); }
    // Shows the lines that wait to be shown, now.
    void showPending();
    bool hasPending() const { return m_waitingFrom < m_waiting.size() || m_pendingDrop > 0; }
    // Bytes held for the lines that wait to be shown, one more for each line's break (tests).
    qsizetype pendingChars() const { return m_waitingBytes; }

    // A read-only pane is updated at most once in this time.
    static constexpr int kShowIntervalMs = 250;
    // An update changes the widget by at most this many lines (dropped and added) per turn of the
    // event loop, so that sockets are served in between.
    static constexpr int kShowSliceLines = 16;
    // ... or more, so that no update takes more than this many slices.
    static constexpr int kMaxSlices = 128;
    // Another interval for this pane (tests).
    void setShowInterval(int msecs);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void add(const QByteArray &text, bool batched);
    void clear();
    int count() const;
    QByteArray line(int i) const;
    void syncFromWidget() const;
    // Drops the oldest lines from the model as the bound asks, and at least atLeast of them;
    // returns how many.
    int trimModel(int atLeast = 0);
    void removeFirstBlocks(int n);
    QTextCursor endCursor() const;
    // Appends how the pane shows a line: decoded, capped as setDisplayCap asks.
    void appendShown(QString &out, const QByteArray &line) const;
    void scheduleShow();
    // Drops from what waits the lines that the bound has already dropped from the model.
    void dropPendingPastBound();
    // Drops up to maxLines of the oldest lines (at most dropBudget, which it lowers) and shows up to
    // maxLines of what waits before insertEnd; true while some of that is left.
    bool applyPending(int maxLines, qsizetype insertEnd, int &dropBudget);
    void showNextSlice();
    void finishUpdate();

    QPlainTextEdit *m_edit;
    // The text split at every CR LF: never empty; a text ending in CR LF ends with an empty entry.
    mutable QList<QByteArray> m_pieces{QByteArray()};
    mutable qsizetype m_bytes = 0;
    mutable bool m_stale = false;
    mutable quint64 m_revision = 0;
    mutable quint64 m_firstNumber = 0;
    int m_maxLines = 0;
    int m_maxShownChars = 0;
    QString m_capNote;
    qsizetype m_maxBytes = 0;
    qsizetype m_lineCost = 0;
    bool m_updating = false;
    // Read-only pane: the lines added but not shown yet (their bytes, shared with m_pieces), and
    // how many of the oldest lines the bound has dropped from the model but not yet from the
    // widget (those shown first, then waiting ones).
    QList<QByteArray> m_waiting;
    qsizetype m_waitingFrom = 0; // what of m_waiting is shown already
    qsizetype m_waitingBytes = 0;
    int m_pendingDrop = 0;
    int m_showIntervalMs = kShowIntervalMs;
    bool m_slicing = false;    // an update is under way, a slice per turn of the event loop
    bool m_layoutHeld = false; // the widget has not heard of the document's new size yet
    qsizetype m_updateEnd = 0; // the update shows m_waiting up to here
    int m_updateDrops = 0;     // and drops this many more lines
    int m_sliceLines = kShowSliceLines;
    QTimer m_showTimer;
    QElapsedTimer m_lastShown;
    std::function<void(const QByteArray &)> m_onAdd;
};
