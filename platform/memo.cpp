// Line model of a text pane; see memo.h.
//
// m_pieces mirrors the widget's paragraphs one to one once the pending lines are shown: piece i is
// paragraph i. Add only ever appends at the end, so the widget is changed by one insertion at its
// end (and, when bounded, one removal at its start) and never re-laid out as a whole. In a
// read-only pane, batched adds wait in m_pending / m_pendingDrop and are made together by the next
// update, in slices of a few lines per turn of the event loop with the widget's painting held
// until the last slice: the cost of an update (the scroll to the end, the layout of what is seen,
// the paint) is paid once per update, not once per line, and no slice holds the loop for long.
#include "platform/memo.h"

#include "platform/sjis.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QEvent>
#include <climits>

namespace {

const QByteArray kCrLf("\r\n", 2);

QList<QByteArray> splitAtCrLf(const QByteArray &text)
{
    QList<QByteArray> parts;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = text.indexOf(kCrLf, from);
        if (at < 0)
            break;
        parts.append(text.mid(from, at - from));
        from = at + 2;
    }
    parts.append(text.mid(from));
    return parts;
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
    QString shown = sjis::toUnicode(line);
    for (QChar &c : shown) {
        if (c == u'\r' || c == u'\n')
            c = QChar::LineSeparator;
        else if (c.isNull())
            c = kZeroMark;
    }
    return shown;
}

void Memo::syncFromWidget() const
{
    if (!m_stale)
        return;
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

void Memo::setLimit(int maxLines, qsizetype maxBytes)
{
    m_maxLines = qMax(0, maxLines);
    m_maxBytes = qMax<qsizetype>(0, maxBytes);
}

qsizetype Memo::byteCount() const
{
    syncFromWidget();
    return m_bytes;
}

int Memo::trimModel()
{
    const bool overLines = m_maxLines > 0 && count() > m_maxLines;
    const bool overBytes = m_maxBytes > 0 && m_bytes > m_maxBytes;
    if (!overLines && !overBytes)
        return 0;
    const qsizetype keepLines = m_maxLines > 0 ? m_maxLines - m_maxLines / 100 : count();
    const qsizetype keepBytes = m_maxBytes > 0 ? m_maxBytes - m_maxBytes / 100 : m_bytes;
    // The last piece is the open line after a final CR LF (empty) or the newest line; the newest
    // line is always kept.
    const qsizetype lines = count();
    qsizetype drop = 0;
    qsizetype bytes = m_bytes;
    while (drop < lines - 1 && (lines - drop > keepLines || bytes > keepBytes)) {
        bytes -= m_pieces[drop].size();
        ++drop;
    }
    m_pieces.remove(0, drop);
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

QString Memo::shownLines(const QList<QByteArray> &parts) const
{
    QString insert;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i)
            insert += u'\n';
        // Of a line far longer than the cap only its start is decoded: every character takes at
        // most two bytes, so that start gives the shown characters and one more.
        const qsizetype enough = 2 * qsizetype(m_maxShownChars) + 2;
        const bool capped = m_maxShownChars > 0 && parts[i].size() > enough;
        QString shown = displayText(capped ? parts[i].left(enough) : parts[i]);
        if (m_maxShownChars > 0 && shown.size() > m_maxShownChars) {
            qsizetype cut = m_maxShownChars;
            if (shown.at(cut - 1).isHighSurrogate())
                --cut;
            const qsizetype shownBytes = sjis::fromUnicode(shown.left(cut)).size();
            shown.truncate(cut);
            const qsizetype hidden = qMax<qsizetype>(0, parts[i].size() - shownBytes);
            shown += m_capNote.contains(QLatin1String("%1")) ? m_capNote.arg(hidden) : m_capNote;
        }
        insert += shown;
    }
    return insert;
}

void Memo::add(const QByteArray &text, bool batched)
{
    syncFromWidget();
    if (m_onAdd)
        m_onAdd(text);
    const QList<QByteArray> parts = splitAtCrLf(text);
    QString insert = shownLines(parts);
    for (const QByteArray &p : parts)
        m_bytes += p.size();

    if (batched && m_edit->isReadOnly() && m_pieces.last().isEmpty()) {
        // The model now, the widget with the next update.
        m_pieces.removeLast();
        m_pieces.append(parts);
        m_pieces.append(QByteArray());
        m_pending += insert;
        m_pending += u'\n';
        if (const int dropped = trimModel()) {
            m_pendingDrop += dropped;
            dropPendingPastBound();
        }
        scheduleShow();
        return;
    }

    // The widget changes at once, after what waits.
    showPending();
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
    removeFirstBlocks(trimModel());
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
    qsizetype cut = m_pendingFrom;
    int skipped = 0;
    while (skipped < excess) {
        const qsizetype end = m_pending.indexOf(u'\n', cut);
        if (end < 0)
            break;
        cut = end + 1;
        ++skipped;
    }
    if (skipped == 0)
        return;
    m_pending.remove(0, cut);
    m_pendingFrom = 0;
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
    // Widget and pending lines are one list, the widget's first: the oldest lines the bound has
    // dropped are taken from the widget while it has any, then from what is pending.
    const int shown = m_edit->document()->blockCount() - 1;
    const int drops = qMin(qMin(m_pendingDrop, dropBudget), maxLines);
    const int fromWidget = qMin(drops, shown);
    removeFirstBlocks(fromWidget);
    for (int i = fromWidget; i < drops && m_pendingFrom < m_pending.size(); ++i)
        m_pendingFrom = m_pending.indexOf(u'\n', m_pendingFrom) + 1;
    m_pendingDrop -= drops;
    dropBudget -= drops;
    // Then up to maxLines of what is pending, at the end.
    insertEnd = qMin(insertEnd, m_pending.size());
    qsizetype to = m_pendingFrom;
    for (int i = 0; i < maxLines && to < insertEnd; ++i)
        to = m_pending.indexOf(u'\n', to) + 1;
    if (to > m_pendingFrom) {
        QTextCursor end = endCursor();
        end.insertText(QStringView(m_pending).mid(m_pendingFrom, to - m_pendingFrom).toString());
        m_pendingFrom = to;
    }
    m_updating = false;
    return m_pendingFrom < insertEnd || (dropBudget > 0 && m_pendingDrop > 0);
}

void Memo::showNextSlice()
{
    if (!m_slicing) {
        // The update shows what waits now; what comes meanwhile waits for the next one. It is
        // made in slices, a turn of the event loop each, and painted once, at its end.
        m_slicing = true;
        m_updateEnd = m_pending.size();
        m_updateDrops = m_pendingDrop;
        const qsizetype lines = QStringView(m_pending).mid(m_pendingFrom).count(u'\n');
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
    applyPending(INT_MAX, m_pending.size(), all);
    finishUpdate();
}

void Memo::finishUpdate()
{
    if (m_pendingFrom >= m_pending.size())
        m_pending.clear();
    else
        m_pending.remove(0, m_pendingFrom);
    m_pendingFrom = 0;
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
    m_pending.clear();
    m_pendingFrom = 0;
    m_pendingDrop = 0;
    if (m_slicing) {
        m_slicing = false;
        m_edit->setUpdatesEnabled(true);
    }
    m_updating = true;
    m_edit->clear();
    m_updating = false;
    m_pieces = {QByteArray()};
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
