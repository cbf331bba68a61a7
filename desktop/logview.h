// The log pane: a read-only view over a Conversation that keeps no copy of its text.
//
// What it shows: each of the conversation's lines as its own paragraph (readable::text, a lone CR
// or LF inside a line breaking it within its paragraph, a line longer than the display cap shown
// in part with a note), word wrapped at the view's width, then one empty row, where the caret
// stands after the last line. Only the lines on screen (and a few around them) are laid out, and
// only their layouts are kept; scrolling, resizing and new lines cost what is visible, not what
// the conversation holds.
//  - The line model: Lines.Add(text) adds the text to the conversation as this copy's own and
//    shows it at once (what waits first); Lines.Clear(), Lines.Count(), Lines[i] are the
//    conversation's. addBatched(text) adds a text read from the network: the conversation holds it
//    at once, the view shows it with its next update, at most once every kShowIntervalMs.
//  - Following: while the view shows the end of the log, an update scrolls on to the new end, and
//    the caret goes to the end, the selection dropped (while a mouse button selects, the update
//    waits for its release). A view the user has scrolled up stays where it is, caret and
//    selection kept, and a bar at its bottom says how many new lines lie below
//    ("新しい発言 N 行 ↓"); a click on it, Ctrl+End or scrolling to the end follows again. The
//    copy's own lines (Lines.Add) always go to the end: the user has just said something.
//  - Keys: arrows, Home/End, Page Up/Down, Ctrl+Home/End move the caret, with Shift they select;
//    Ctrl+A selects all; Ctrl+C copies; Esc is the window's (moveCaretToStart). The mouse: a drag
//    selects (scrolling past the edges), a double click a word, a triple click a line; the context
//    menu offers Qt's own Japanese コピー and すべてを選択.
//  - Times: each line's arrival time in a narrow grey column before it, HH:MM (the full date and
//    time as its tool tip), when setShowTimes(true) (the default). Not part of the text.
//  - Unread: lines shown while the view's window is not active are marked by a thin line with
//    "ここから未読" above the first of them; the mark goes once the window has been active for
//    unreadClearMs, or with clearUnread() (Esc).
//  - Links: http:// and https:// addresses in a line are drawn as links, found when the line is
//    laid out and never stored; a click (without a drag) hands the address to the link opener
//    (the desktop's by default), the context menu over one offers リンクをコピー. Nothing else in
//    a line is ever interpreted.
//  - The user's name (setOwnName): a line from someone else that mentions it is highlighted.
//  - Text size: Ctrl + wheel, Ctrl++ and Ctrl+- change the points of the view's text by one,
//    Ctrl+0 goes back to the window's size (textSize() 0); textSizeChanged tells of each change.
// Positions are (line number, column in the shown text): a line keeps its number while the
// conversation holds it, so the caret, the selection and the marks stay on their lines while
// the bound drops old ones; a position on a dropped line moves to the start.
#pragma once

#include "core/chat/conversation.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QList>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <unordered_map>

class QMenu;
class QPushButton;
class QTextLayout;

class LogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // A place in the text: the line's number and a column (UTF-16 units) of its shown text. The
    // empty row after the last line has the number past the last shown line.
    struct Pos {
        quint64 line = 0;
        int column = 0;
        auto operator<=>(const Pos &) const = default;
    };
    // A marked stretch of one line (a match of the find bar).
    struct Mark {
        Pos at;
        int length = 0;
    };

    explicit LogView(QWidget *parent = nullptr);
    ~LogView() override;

    // Shows conversation, which must outlive the view (null: one of the view's own, unbounded).
    void setConversation(Conversation *conversation);
    Conversation &conversation() const { return *m_conversation; }

    class LinesModel {
    public:
        void Add(const QByteArray &text) { m_view.add(text, false); }
        void Clear() { m_view.conversation().clear(); }
        int Count() const { return m_view.conversation().count(); }
        QByteArray operator[](int i) const { return m_view.conversation().line(i); }

    private:
        friend class LogView;
        explicit LinesModel(LogView &view) : m_view(view) {}
        LogView &m_view;
    };
    LinesModel Lines{*this};

    void addBatched(const QByteArray &text) { add(text, true); }
    // The whole text: each line followed by CR LF.
    QByteArray text() const;
    qsizetype byteCount() const { return m_conversation->byteCount(); }
    quint64 revision() const { return m_conversation->revision(); }
    quint64 firstLineNumber() const { return m_conversation->firstLineNumber(); }

    // How a line's bytes are shown, uncapped: readable::text, lone CR and LF as line separators.
    static QString displayText(const QByteArray &line);
    // Shows at most maxChars characters of a line, then note with %1 the bytes not shown (0: no
    // cap; an empty note: "…"). Laying out a long unbroken line costs more than its length.
    void setDisplayCap(int maxChars, const QString &note = QString());
    // Line index's text as the view shows it (capped).
    QString shownText(int index) const;

    static constexpr int kShowIntervalMs = 250;
    void setShowInterval(int msecs) { m_showIntervalMs = qMax(0, msecs); }
    // Shows the lines that wait to be shown, now.
    void showPending();
    bool hasPending() const;
    // The lines shown (those that wait not counted).
    int shownCount() const;

    // The caret and the selection.
    Pos caret() const { return m_caret; }
    Pos anchor() const { return m_anchor; }
    bool hasSelection() const { return m_caret != m_anchor; }
    Pos selectionStart() const { return qMin(m_caret, m_anchor); }
    Pos selectionEnd() const { return qMax(m_caret, m_anchor); }
    void setSelection(Pos anchor, Pos caret);
    QString selectedText() const;
    // The index of the caret's line (shownCount() on the empty row after the last line).
    int caretLine() const;
    void selectAll();
    // The caret to the start, nothing selected, the view left where it is.
    void moveCaretToStart();
    void moveCaretToEnd();
    void copy() const;
    // The context menu: Qt's own texts for Copy and Select All.
    QMenu *createContextMenu();
    void ensureCaretVisible();
    // Where pos is drawn in the viewport (a caret's rectangle), empty when it is off the screen.
    QRect cursorRect(Pos pos) const;
    // The start and the end of the text.
    Pos startPos() const;
    Pos endPos() const;

    // The same as offsets into toPlainText() (tests, accessibility). The offsets of the lines'
    // starts are kept from the first time one is asked for (8 bytes a line, only then), so that a
    // screen reader's questions cost what they ask about, not the whole log.
    QString toPlainText() const;
    int offsetOf(Pos pos) const;
    Pos posAt(int offset) const;
    int characterCount() const;
    QString textBetween(int start, int end) const;
    // The position under a viewport point.
    Pos posAtPoint(const QPoint &point) const { return hit(point); }

    void setMarks(const QList<Mark> &marks);

    // Following the end, and the new lines below the view that the bar counts.
    bool followsEnd() const { return m_follow; }
    int newLinesBelow() const;
    QPushButton *newLinesBar() const { return m_bar; }
    void scrollToEnd();
    // The lines whose layouts are kept (tests: what is laid out stays near what is visible).
    int laidOutLines() const { return int(m_cache.size()); }
    // The line of the view's top row (index).
    int topLine() const;

    // Times, unread mark, links, name, text size; see the contract above.
    void setShowTimes(bool on);
    bool showsTimes() const { return m_showTimes; }
    // Whether line index's time column reads text, with tip as its tool tip (tests).
    QString timeText(int index) const;
    QString timeTip(int index) const;
    static constexpr int kUnreadClearMs = 5000;
    void setUnreadClearMs(int msecs) { m_unreadClear.setInterval(qMax(0, msecs)); }
    // The index of the first unread line, -1 when none is marked.
    int unreadLine() const;
    void clearUnread();
    using LinkOpener = std::function<void(const QUrl &)>;
    void setLinkOpener(LinkOpener opener) { m_openLink = std::move(opener); }
    // The links of line index: start and length in its shown text.
    QList<QPair<int, int>> linksOf(int index) const;
    // The link at a viewport point (empty: none).
    QUrl linkAt(const QPoint &point) const;
    // The user's own name, asked for when a line is drawn (it changes with the Connect dialog).
    void setOwnName(std::function<QByteArray()> name);
    bool isHighlighted(int index) const;
    static constexpr int kMinTextSize = 6;
    static constexpr int kMaxTextSize = 48;
    // Points of the view's text, 0: the window's font.
    int textSize() const { return m_textSize; }
    void setTextSize(int points);
    QFont textFont() const;

signals:
    void selectionChanged();
    void textSizeChanged(int points);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    struct Laid;
    void add(const QByteArray &text, bool batched);
    void onAdded(const Conversation::Entry &entry, quint64 firstNumber, int lineCount);
    void onDropped(int lineCount);
    void onCleared();
    void scheduleShow();
    void showUpTo(quint64 end);
    quint64 first() const { return m_conversation->firstLineNumber(); }
    QString lineText(quint64 number) const;
    Laid &laid(quint64 number) const;
    int heightOf(quint64 number) const;
    void dropLayouts();
    void pruneLayouts(quint64 from, quint64 to) const;
    void keepLayoutsNearTop() const;
    int textWidth() const;
    int textLeft() const;
    int timeWidth() const;
    // The room above line number for the unread mark (0 for any other line).
    int bandOf(quint64 number) const;
    void stepTextSize(int by);
    bool windowActive() const;
    // The view's top: a line and how many of its pixels are scrolled past.
    Pos endTop() const;
    void setTop(quint64 line, int pixel);
    void scrollByPixels(int dy);
    void updateScrollBar();
    void updateBar();
    Pos hit(const QPoint &point) const;
    // The caret's row moved by rows (up when negative).
    Pos rowMoved(Pos from, int rows, int &wantX) const;
    void moveCaret(Pos to, bool select);
    Pos clamp(Pos pos) const;
    void selectWordAt(Pos pos);
    void autoScroll();
    void syncStarts() const;
    void tellAccessibility(quint64 shownFrom);

    std::unique_ptr<Conversation> m_own;
    Conversation *m_conversation = nullptr;
    QMetaObject::Connection m_links[3];
    quint64 m_shownEnd = 0; // the lines numbered below are shown
    Pos m_caret, m_anchor;
    quint64 m_topLine = 0;
    int m_topPixel = 0;
    bool m_follow = true;
    quint64 m_newFrom = 0; // the first line shown while the view did not follow (0: none)
    bool m_haveNew = false;
    int m_maxShownChars = 0;
    QString m_capNote = QStringLiteral("…");
    QList<Mark> m_marks;
    mutable std::unordered_map<quint64, std::unique_ptr<Laid>> m_cache;
    mutable int m_cacheWidth = -1;
    int m_showIntervalMs = kShowIntervalMs;
    QTimer m_showTimer;
    QElapsedTimer m_lastShown;
    bool m_selecting = false; // a mouse button selects
    bool m_waitedForMouse = false;
    bool m_dropsToShow = false; // the bound dropped lines the screen may still show
    int m_wantX = -1;
    QElapsedTimer m_lastDoubleClick;
    QPoint m_doubleClickAt;
    QTimer m_autoScroll;
    QPoint m_mouseAt;
    QPushButton *m_bar = nullptr;
    bool m_showTimes = true;
    bool m_haveUnread = false;
    quint64 m_unreadFrom = 0;
    QTimer m_unreadClear;
    LinkOpener m_openLink;
    QUrl m_pressedLink;
    QPoint m_pressedAt;
    std::function<QByteArray()> m_ownName;
    int m_textSize = 0;
    mutable bool m_active = false;
    mutable bool m_activityKnown = false;
    // Where the lines numbered m_startsFrom on start, from an origin; one more for the end.
    mutable QList<qint64> m_starts;
    mutable quint64 m_startsFrom = 0;
};
