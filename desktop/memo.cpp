// A pane that shows a conversation; see memo.h.
//
// The widget's paragraphs mirror the conversation's lines one to one once the pending lines are
// shown: line i is paragraph i. A conversation only ever appends at its end and drops at its
// start, so the widget is changed by one insertion at its end and one removal at its start and
// never re-laid out as a whole. In a read-only pane, texts read from the network wait in m_waiting
// / m_pendingDrop and are shown together by the next update, in slices of a few lines per turn of
// the event loop with the widget's painting held until the last slice: the cost of an update (the
// scroll to the end, the layout of what is seen, the paint) is paid once per update, not once per
// line, and no slice holds the loop for long.
#include "desktop/memo.h"

#include "core/text/crlf.h"
#include "core/text/readable.h"

#include "core/text/sjis.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <climits>
#include <cstring>

namespace {

const QByteArray kCrLf("\r\n", 2);

// Removes the first n entries. A QList that is cut at its front and appended to at its end does
// not always reuse the room freed at its front: it can grow its allocation without bound while
// its size stays put. So the list is squeezed once its allocation is twice what it holds, which
// costs one copy per as many appends as it holds.
void removeFront(QList<QByteArray> &list, qsizetype n)
{
    list.remove(0, n);
    if (list.capacity() > 2 * list.size() + 1024)
        list.squeeze();
}

} // namespace

Memo::Memo(QPlainTextEdit *edit, Conversation *conversation)
    : QObject(edit), m_edit(edit),
      m_own(conversation ? nullptr : std::make_unique<Conversation>(Conversation::Bound::none())),
      m_conversation(conversation ? conversation : m_own.get())
{
    connect(m_conversation, &Conversation::added, this, &Memo::onAdded);
    connect(m_conversation, &Conversation::dropped, this, &Memo::onDropped);
    connect(m_conversation, &Conversation::cleared, this, &Memo::onCleared);
    m_showTimer.setSingleShot(true);
    m_showTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_showTimer, &QTimer::timeout, this, [this] { showNextSlice(); });
    // A pane that becomes editable shows what waits first, so the user edits the whole text.
    edit->installEventFilter(this);
    connect(edit->document(), &QTextDocument::contentsChange, this, [this](int, int removed, int added) {
        if (!m_updating && (removed || added))
            m_stale = true;
    });
    if (m_conversation->count() > 0)
        showNow(0, m_conversation->count());
}

Memo::~Memo() = default;

Conversation &Memo::conversation() const
{
    syncFromWidget();
    return *m_conversation;
}

bool Memo::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit && event->type() == QEvent::ReadOnlyChange)
        showPending();
    return QObject::eventFilter(watched, event);
}

QString Memo::displayText(const QByteArray &line)
{
    return readable::shown(line);
}

void Memo::syncFromWidget() const
{
    if (!m_stale)
        return;
    m_stale = false;
    QList<QByteArray> lines;
    for (QTextBlock b = m_edit->document()->firstBlock(); b.isValid(); b = b.next()) {
        QString t = b.text();
        t.replace(QChar::LineSeparator, u'\n');
        lines.append(sjis::fromUnicode(t));
    }
    // The widget's last paragraph is the open line after a final line break, or a line the user
    // left without one.
    m_open = !lines.isEmpty() && !lines.last().isEmpty();
    if (!m_open && !lines.isEmpty())
        lines.removeLast();
    m_syncing = true;
    m_conversation->replace(lines);
    m_syncing = false;
}

// Removes the first n paragraphs of the widget. The selection is set by position: moving a cursor
// block by block lays out every block it passes (measured: 2,000 lines took 58 ms that way, 2.5 ms
// by position).
void Memo::removeFirstBlocks(int n)
{
    if (n <= 0)
        return;
    QTextDocument *doc = m_edit->document();
    QTextCursor cut(doc);
    cut.setPosition(0);
    cut.setPosition(doc->findBlockByNumber(n).position(), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

QTextCursor Memo::endCursor() const
{
    QTextCursor end(m_edit->document());
    end.setPosition(m_edit->document()->characterCount() - 1);
    return end;
}

void Memo::appendShown(QString &out, const QByteArray &line) const
{
    out += readable::shownCapped(line, m_maxShownChars, m_capNote);
}

void Memo::add(const QByteArray &text, bool batched)
{
    syncFromWidget();
    Conversation::Entry entry{text};
    entry.arrived = batched;
    m_conversation->add(entry);
}

void Memo::onAdded(const Conversation::Entry &entry, quint64 firstNumber, int lineCount)
{
    if (lineCount <= 0)
        return;
    const int from = int(firstNumber - m_conversation->firstLineNumber());
    if (entry.arrived && m_edit->isReadOnly() && !m_open) {
        // The conversation now, the widget with the next update: what waits is the lines' bytes,
        // shared with the conversation, decoded only when an update shows them.
        for (int i = from; i < from + lineCount; ++i) {
            const QByteArray line = m_conversation->line(i);
            m_waiting.append(line);
            m_waitingBytes += line.size() + 1;
        }
        scheduleShow();
        return;
    }
    showNow(from, from + lineCount);
}

void Memo::showNow(int from, int to)
{
    // The widget changes at once, after what waits.
    showPending();
    QString insert;
    for (int i = from; i < to; ++i) {
        if (i > from)
            insert += u'\n';
        appendShown(insert, m_conversation->line(i));
    }
    // Each line ends with its line break, but after a line the user left open the new lines
    // start with one.
    if (m_open)
        insert.prepend(u'\n');
    else
        insert += u'\n';
    m_updating = true;
    QTextCursor end = endCursor();
    end.insertText(insert);
    m_edit->setTextCursor(end);
    m_updating = false;
    m_edit->ensureCursorVisible();
}

void Memo::onDropped(int lineCount)
{
    if (m_syncing)
        return;
    // Taken from the widget with the next update or own line, and from what waits at once.
    m_pendingDrop += lineCount;
    dropPendingPastBound();
    if (!m_edit->isReadOnly() || m_open)
        showPending();
    else
        scheduleShow();
}

// Drops are taken from the oldest lines: those the widget shows, then those that wait. Drops
// beyond what the widget shows are made on what waits now, instead of with the update, so that a
// pane whose adds come faster than its updates can show them holds no more than its bound.
void Memo::dropPendingPastBound()
{
    const int shown = m_edit->document()->blockCount() - 1;
    const int excess = m_pendingDrop - shown;
    if (excess <= 0)
        return;
    const int skipped = int(qMin<qsizetype>(excess, m_waiting.size() - m_waitingFrom));
    if (skipped <= 0)
        return;
    const qsizetype cut = m_waitingFrom + skipped;
    for (qsizetype i = 0; i < cut; ++i)
        m_waitingBytes -= m_waiting[i].size() + 1;
    removeFront(m_waiting, cut);
    m_waitingFrom = 0;
    m_updateEnd = qMax<qsizetype>(0, m_updateEnd - cut);
    // An update under way would have dropped these lines itself, after the widget's.
    m_updateDrops -= qMin(skipped, qMax(0, m_updateDrops - shown));
    m_pendingDrop -= skipped;
}

void Memo::scheduleShow()
{
    if (m_showTimer.isActive())
        return;
    const qint64 since = m_lastShown.isValid() ? m_lastShown.elapsed() : m_showIntervalMs;
    m_showTimer.start(int(qBound<qint64>(0, qint64(m_showIntervalMs) - since, qint64(m_showIntervalMs))));
}

void Memo::setShowInterval(int msecs)
{
    m_showIntervalMs = qMax(0, msecs);
}

bool Memo::applyPending(int maxLines, qsizetype insertEnd, int &dropBudget)
{
    m_updating = true;
    // The widget hears of the document's new size only when the update ends: on each change it
    // would lay out a screenful of lines from the end to place its scroll bar, lines that the
    // next slice pushes out of view again. Only what is visible at the end is laid out.
    QAbstractTextDocumentLayout *layout = m_edit->document()->documentLayout();
    const QSignalBlocker holdLayout(layout);
    m_layoutHeld = true;
    // Widget and waiting lines are one list, the widget's first: the oldest lines the bound has
    // dropped are taken from the widget while it has any, then from what waits.
    const int shown = m_edit->document()->blockCount() - 1;
    const int drops = qMin(qMin(m_pendingDrop, dropBudget), maxLines);
    const int fromWidget = qMin(drops, shown);
    removeFirstBlocks(fromWidget);
    const qsizetype skip = qMin<qsizetype>(drops - fromWidget, m_waiting.size() - m_waitingFrom);
    for (qsizetype i = 0; i < skip; ++i)
        m_waitingBytes -= m_waiting[m_waitingFrom + i].size() + 1;
    m_waitingFrom += skip;
    m_pendingDrop -= drops;
    dropBudget -= drops;
    // Then up to maxLines of what waits, at the end, decoded now.
    insertEnd = qMin(insertEnd, m_waiting.size());
    const qsizetype to = qMin(insertEnd, m_waitingFrom + qsizetype(maxLines));
    if (to > m_waitingFrom) {
        QString insert;
        for (qsizetype i = m_waitingFrom; i < to; ++i) {
            appendShown(insert, m_waiting[i]);
            insert += u'\n';
            m_waitingBytes -= m_waiting[i].size() + 1;
        }
        QTextCursor end = endCursor();
        end.insertText(insert);
        m_waitingFrom = to;
    }
    m_updating = false;
    return m_waitingFrom < insertEnd || (dropBudget > 0 && m_pendingDrop > 0);
}

void Memo::showNextSlice()
{
    if (!m_slicing) {
        // The update shows what waits now; what comes meanwhile waits for the next one. It is
        // made in slices, a turn of the event loop each, and painted once, at its end.
        m_slicing = true;
        m_updateEnd = m_waiting.size();
        m_updateDrops = m_pendingDrop;
        const qsizetype lines = m_waiting.size() - m_waitingFrom;
        m_sliceLines = int(qMax<qsizetype>(kShowSliceLines, (lines + m_updateDrops) / kMaxSlices));
        m_edit->setUpdatesEnabled(false);
    }
    if (applyPending(m_sliceLines, m_updateEnd, m_updateDrops)) {
        m_showTimer.start(0);
        return;
    }
    finishUpdate();
}

void Memo::showPending()
{
    m_showTimer.stop();
    if (!hasPending() && !m_slicing)
        return;
    int all = INT_MAX;
    applyPending(INT_MAX, m_waiting.size(), all);
    finishUpdate();
}

void Memo::finishUpdate()
{
    if (m_waitingFrom >= m_waiting.size())
        m_waiting.clear();
    else
        removeFront(m_waiting, m_waitingFrom);
    m_waitingFrom = 0;
    if (m_layoutHeld) {
        m_layoutHeld = false;
        QAbstractTextDocumentLayout *layout = m_edit->document()->documentLayout();
        emit layout->documentSizeChanged(layout->documentSize());
        m_edit->viewport()->update();
    }
    m_edit->setTextCursor(endCursor());
    if (m_slicing) {
        m_slicing = false;
        m_edit->setUpdatesEnabled(true);
    }
    m_lastShown.restart();
    m_edit->ensureCursorVisible();
    if (hasPending())
        scheduleShow();
}

void Memo::clear()
{
    syncFromWidget();
    m_conversation->clear();
}

void Memo::onCleared()
{
    if (m_syncing)
        return;
    m_showTimer.stop();
    m_waiting.clear();
    m_waitingFrom = 0;
    m_waitingBytes = 0;
    m_pendingDrop = 0;
    m_layoutHeld = false; // the clear tells the widget of the new size
    if (m_slicing) {
        m_slicing = false;
        m_edit->setUpdatesEnabled(true);
    }
    m_updating = true;
    m_edit->clear();
    m_updating = false;
    m_open = false;
    m_stale = false;
}

int Memo::count() const
{
    return conversation().count();
}

QByteArray Memo::line(int i) const
{
    return conversation().line(i);
}

QByteArray Memo::text() const
{
    const Conversation &c = conversation();
    QByteArray out;
    for (int i = 0; i < c.count(); ++i) {
        if (i)
            out += kCrLf;
        out += c.line(i);
    }
    if (c.count() > 0 && !m_open)
        out += kCrLf;
    return out;
}
