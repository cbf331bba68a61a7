// Line model of a text pane; see memo.h.
//
// m_pieces mirrors the widget's paragraphs one to one once the pending lines are shown: piece i is
// paragraph i. Add only ever appends at the end, so the widget is changed by one insertion at its
// end (and, when bounded, one removal at its start) and never re-laid out as a whole. In a
// read-only pane, batched adds wait in m_waiting / m_pendingDrop and are made together by the next
// update, in slices of a few lines per turn of the event loop with the widget's painting held
// until the last slice: the cost of an update (the scroll to the end, the layout of what is seen,
// the paint) is paid once per update, not once per line, and no slice holds the loop for long.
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

// The newest lines of the text, found from its end: no more than maxLines of them (0: no bound)
// and no more than cost bytes, each line counted with lineCost more (0: no bound), but at least
// one. older is set when the text holds lines before those. A single read can bring millions of
// lines (a socket's buffer of empty lines); only the few a bounded pane can keep are made.
QList<QByteArray> newestLines(const QByteArray &text, qsizetype maxLines, qsizetype maxCost, qsizetype lineCost,
                              bool &older)
{
    older = false;
    if (maxLines <= 0 && maxCost <= 0)
        return crlf::split(text);
    const char *const begin = text.constData();
    QList<QByteArray> newestFirst;
    qsizetype cost = 0;
    const char *lineEnd = begin + text.size();
    const char *at = lineEnd;
    for (;;) {
        const void *lf = at > begin ? memrchr(begin, '\n', size_t(at - begin)) : nullptr;
        const char *p = static_cast<const char *>(lf);
        if (p && (p == begin || p[-1] != '\r')) {
            at = p; // a lone LF: part of the line
            continue;
        }
        // The line from after this CR LF (or the text's start) to lineEnd.
        const char *lineStart = p ? p + 1 : begin;
        const qsizetype size = lineEnd - lineStart;
        const bool room = newestFirst.isEmpty() || ((maxLines <= 0 || newestFirst.size() < maxLines) &&
                                                    (maxCost <= 0 || cost + size + lineCost <= maxCost));
        if (!room) {
            older = true;
            break;
        }
        newestFirst.append(size == text.size() ? text : QByteArray(lineStart, size));
        cost += size + lineCost;
        if (!p)
            break;
        lineEnd = p - 1;
        at = lineEnd;
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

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

Memo::Memo(QPlainTextEdit *edit) : QObject(edit), m_edit(edit)
{
    m_showTimer.setSingleShot(true);
    m_showTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_showTimer, &QTimer::timeout, this, [this] { showNextSlice(); });
    // A pane that becomes editable shows what waits first, so the user edits the whole text.
    edit->installEventFilter(this);
    connect(edit->document(), &QTextDocument::contentsChange, this, [this](int, int removed, int added) {
        if (!m_updating && (removed || added))
            m_stale = true;
    });
}

bool Memo::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit && event->type() == QEvent::ReadOnlyChange)
        showPending();
    return QObject::eventFilter(watched, event);
}

QString Memo::displayText(const QByteArray &line)
{
    QString shown = readable::text(line);
    for (QChar &c : shown) {
        if (c == u'\r' || c == u'\n')
            c = QChar::LineSeparator;
    }
    return shown;
}

void Memo::syncFromWidget() const
{
    if (!m_stale)
        return;
    ++m_revision;
    m_firstNumber += quint64(m_pieces.size());
    m_pieces.clear();
    for (QTextBlock b = m_edit->document()->firstBlock(); b.isValid(); b = b.next()) {
        QString t = b.text();
        t.replace(QChar::LineSeparator, u'\n');
        m_pieces.append(sjis::fromUnicode(t));
    }
    if (m_pieces.isEmpty())
        m_pieces.append(QByteArray());
    m_bytes = 0;
    for (const QByteArray &p : std::as_const(m_pieces))
        m_bytes += p.size();
    m_stale = false;
}

void Memo::setLimit(int maxLines, qsizetype maxBytes, qsizetype lineCost)
{
    m_maxLines = qMax(0, maxLines);
    m_maxBytes = qMax<qsizetype>(0, maxBytes);
    m_lineCost = qMax<qsizetype>(0, lineCost);
}

qsizetype Memo::byteCount() const
{
    syncFromWidget();
    return m_bytes;
}

int Memo::trimModel(int atLeast)
{
    const bool overLines = m_maxLines > 0 && count() > m_maxLines;
    const bool overBytes = m_maxBytes > 0 && m_bytes + m_lineCost * count() > m_maxBytes;
    if (!overLines && !overBytes && atLeast <= 0)
        return 0;
    const qsizetype keepLines = m_maxLines > 0 ? m_maxLines - m_maxLines / 100 : count();
    const qsizetype keepBytes = m_maxBytes > 0 ? m_maxBytes - m_maxBytes / 100 : m_bytes;
    // The last piece is the open line after a final CR LF (empty) or the newest line; the newest
    // line is always kept.
    const qsizetype lines = count();
    qsizetype drop = 0;
    qsizetype bytes = m_bytes;
    while (drop < lines - 1 &&
           (drop < atLeast || lines - drop > keepLines || bytes + m_lineCost * (lines - drop) > keepBytes)) {
        bytes -= m_pieces[drop].size();
        ++drop;
    }
    removeFront(m_pieces, drop);
    m_firstNumber += quint64(drop);
    m_bytes = bytes;
    return int(drop);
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
    // Of a line far longer than the cap only its start is decoded: every character takes at most
    // two bytes, so that start gives the shown characters and one more.
    const qsizetype enough = 2 * qsizetype(m_maxShownChars) + 2;
    const bool capped = m_maxShownChars > 0 && line.size() > enough;
    QString shown = displayText(capped ? line.left(enough) : line);
    if (m_maxShownChars > 0 && shown.size() > m_maxShownChars) {
        qsizetype cut = m_maxShownChars;
        if (shown.at(cut - 1).isHighSurrogate())
            --cut;
        const qsizetype shownBytes = sjis::fromUnicode(shown.left(cut)).size();
        shown.truncate(cut);
        const qsizetype hidden = qMax<qsizetype>(0, line.size() - shownBytes);
        shown += m_capNote.contains(QLatin1String("%1")) ? m_capNote.arg(hidden) : m_capNote;
    }
    out += shown;
}

quint64 Memo::revision() const
{
    syncFromWidget();
    return m_revision;
}

quint64 Memo::firstLineNumber() const
{
    syncFromWidget();
    return m_firstNumber;
}

void Memo::add(const QByteArray &text, bool batched)
{
    syncFromWidget();
    ++m_revision;
    if (m_onAdd)
        m_onAdd(text);
    // Of a text with more lines than the bound keeps, only those it keeps are made, and every
    // line before them goes.
    bool older = false;
    const QList<QByteArray> parts = newestLines(text, m_maxLines > 0 ? m_maxLines - m_maxLines / 100 : 0,
                                                m_maxBytes > 0 ? m_maxBytes - m_maxBytes / 100 : 0, m_lineCost, older);
    const int oldLines = older ? count() : 0;
    for (const QByteArray &p : parts)
        m_bytes += p.size();

    if (batched && m_edit->isReadOnly() && m_pieces.last().isEmpty()) {
        // The model now, the widget with the next update: what waits is the lines' bytes, shared
        // with the model, decoded only when an update shows them.
        m_pieces.removeLast();
        m_pieces.append(parts);
        m_pieces.append(QByteArray());
        m_waiting.append(parts);
        for (const QByteArray &p : parts)
            m_waitingBytes += p.size() + 1;
        if (const int dropped = trimModel(oldLines)) {
            m_pendingDrop += dropped;
            dropPendingPastBound();
        }
        scheduleShow();
        return;
    }

    // The widget changes at once, after what waits.
    showPending();
    QString insert;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i)
            insert += u'\n';
        appendShown(insert, parts[i]);
    }
    if (m_pieces.last().isEmpty()) {
        // Empty pane or text ending in CR LF: the text fills the open last line and ends with CR LF.
        m_pieces.removeLast();
        m_pieces.append(parts);
        m_pieces.append(QByteArray());
        insert += u'\n';
    } else {
        m_pieces.append(parts);
        insert.prepend(u'\n');
    }
    m_updating = true;
    QTextCursor end = endCursor();
    end.insertText(insert);
    m_edit->setTextCursor(end);
    removeFirstBlocks(trimModel(oldLines));
    m_updating = false;
    m_edit->ensureCursorVisible();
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
    m_firstNumber += quint64(m_pieces.size());
    m_pieces = {QByteArray()};
    ++m_revision;
    m_bytes = 0;
    m_stale = false;
}

int Memo::count() const
{
    syncFromWidget();
    return int(m_pieces.size()) - (m_pieces.last().isEmpty() ? 1 : 0);
}

QByteArray Memo::line(int i) const
{
    syncFromWidget();
    if (i < 0 || i >= m_pieces.size())
        return {};
    return m_pieces[i];
}

QByteArray Memo::text() const
{
    syncFromWidget();
    return m_pieces.join(kCrLf);
}
