// A text pane that shows a conversation, over a QPlainTextEdit.
//
// The lines are a Conversation's (the window's, or one the pane makes for itself): each line is
// one paragraph of the widget, its bytes (code page 932) kept exactly by the conversation. Wrapping
// a long line over several rows is display only: it never changes what Count and operator[]
// report, and no line is cut. The pane's text is its lines, each followed by CR LF.
//  - Lines.Add(text): the text is added to the conversation as this copy's own and shown at once
//    (what waits first): it starts on a line of its own. Every byte is kept, a zero byte too: it
//    shows as "␀" (U+2400), and what follows it shows as well, so one sender's zero byte cannot
//    hide the texts of others that the same read brought. The caret then moves to the end and the
//    view follows it; any selection is dropped.
//  - addBatched(text): as Lines.Add, but as a text read from the network: the conversation (so
//    Count, operator[] and text()) holds it at once.
//  - Whoever adds to the conversation, its own lines show at once and the texts read from the
//    network, in a read-only pane, with the pane's next update: at the next turn of the event
//    loop, or, when the pane was updated less than kShowIntervalMs ago, that long after the last
//    update. An update shows every line that waited when it began, in order; it is made a few
//    lines per turn of the event loop (so sockets are served in between) and painted once, at its
//    end; the caret and view follow the end then. A log that takes thousands of lines a second
//    thus lays out and paints a few times a second, not once per line, and never holds the event
//    loop for long. An own line (or showPending()) shows what waits first, at once; so does a
//    read-only pane made editable, before the user can edit it. A clear drops what waits.
//  - Lines.Clear(): the conversation, and so the pane, becomes empty.
//  - Lines.Count(): the number of lines. Lines[i]: the bytes of line i without its CR LF.
// A lone CR or LF inside a line stays part of that line and shows as a line break within its
// paragraph. Bytes that are not valid code page 932 show as U+FFFD but are kept as they came.
// When the user edits the pane (the compose pane, which has a conversation of its own), its
// conversation is taken from the widget again the next time it is read, the widget's text
// converted to code page 932 ("?" for what it cannot hold); a last line the user left without a
// line break then has none in text().
//
// The conversation's bound drops the oldest whole lines; lines that wait to be shown and that it
// has already dropped are dropped from what waits at once, never shown nor decoded: what waits
// never holds more lines than the conversation, however far the adds run ahead of the updates.
#pragma once

#include "core/chat/conversation.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTextCursor>
#include <QTimer>
#include <memory>

class QPlainTextEdit;

class Memo : public QObject {
    Q_OBJECT
public:
    // Shows conversation (null: one of the pane's own, with no bound), which must outlive it.
    explicit Memo(QPlainTextEdit *edit, Conversation *conversation = nullptr);
    ~Memo() override;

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

    // The whole text: each line followed by CR LF (but a last line the user left open).
    QByteArray text() const;
    QPlainTextEdit *edit() const { return m_edit; }
    // What the pane shows (taken from the widget first when the user has edited it).
    Conversation &conversation() const;

    // How a line's bytes are shown: readable::text, lone CR and LF as in-paragraph line breaks.
    static QString displayText(const QByteArray &line);

    // Shows at most this many characters of one line, then note with %1 replaced by the number of
    // bytes not shown (0: no cap, the default; an empty note: "…"). Laying out one long unbroken
    // line costs time that grows faster than its length; the line's bytes are kept whole all the
    // same. For read-only panes only, since an edited pane takes its lines back from what it shows.
    void setDisplayCap(int maxChars, const QString &note = QString())
    {
        m_maxShownChars = qMax(0, maxChars);
        m_capNote = note.isEmpty() ? QStringLiteral("…") : note;
    }
    // The conversation's (see Conversation).
    qsizetype byteCount() const { return conversation().byteCount(); }
    quint64 revision() const { return conversation().revision(); }
    quint64 firstLineNumber() const { return conversation().firstLineNumber(); }

    // See the contract above: the conversation now, the widget with its next update.
    void addBatched(const QByteArray &text) { add(text, true); }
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
    // What the conversation tells.
    void onAdded(const Conversation::Entry &entry, quint64 firstNumber, int lineCount);
    void onDropped(int lineCount);
    void onCleared();
    // Shows lines [from, to) of the conversation at once, after what waits.
    void showNow(int from, int to);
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
    std::unique_ptr<Conversation> m_own;
    Conversation *m_conversation;
    mutable bool m_stale = false;
    // The user left the last line without a line break (the widget's last paragraph is not empty).
    mutable bool m_open = false;
    mutable bool m_syncing = false;
    int m_maxShownChars = 0;
    QString m_capNote;
    bool m_updating = false;
    // Read-only pane: the lines added but not shown yet (their bytes, shared with the
    // conversation), and how many of the oldest lines the bound has dropped from the conversation
    // but not yet from the widget (those shown first, then waiting ones).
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
};
