// The conversation's lines; see conversation.h.
#include "core/chat/conversation.h"

#include "core/text/crlf.h"

#include <QDateTime>
#include <algorithm>
#include <cstring>

namespace {

// Where the newest lines of the text begin, found from its end: no more than maxLines of them (0: no
// bound) and no more than maxCost bytes, each line counted with lineCost more (0: no bound), but at
// least one; their count and bytes. older is set when the text holds lines before those. A single
// read can bring millions of lines (a socket's buffer of empty lines); only the few a bounded
// conversation can keep are looked at, and none is made here.
struct Newest {
    qsizetype from = 0;
    qsizetype lines = 0;
    qsizetype bytes = 0;
    bool older = false;
};
Newest newestLines(const QByteArray &text, qsizetype maxLines, qsizetype maxCost, qsizetype lineCost)
{
    Newest n;
    const char *const begin = text.constData();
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
        const bool room = n.lines == 0 || ((maxLines <= 0 || n.lines < maxLines) &&
                                           (maxCost <= 0 || cost + size + lineCost <= maxCost));
        if (!room) {
            n.older = true;
            break;
        }
        ++n.lines;
        n.bytes += size;
        cost += size + lineCost;
        n.from = lineStart - begin;
        if (!p)
            break;
        lineEnd = p - 1;
        at = lineEnd;
    }
    return n;
}

// Appends the text's lines from byte from on, split at every CR LF, to lines; a text that is one
// line is shared, not copied.
void appendLines(QList<QByteArray> &lines, const QByteArray &text, qsizetype from, qsizetype count)
{
    // Room for many at once; never for a few: reserving the exact size would move the whole list
    // on every add of a line.
    if (count > 1 && lines.capacity() - lines.size() < count)
        lines.reserve(lines.size() + qMax(count, lines.size()));
    const char *const begin = text.constData();
    const char *const end = begin + text.size();
    const char *p = begin + from;
    for (;;) {
        const char *cr = p;
        while ((cr = static_cast<const char *>(std::memchr(cr, '\r', size_t(end - cr)))) &&
               (cr + 1 >= end || cr[1] != '\n'))
            ++cr;
        if (!cr) {
            lines.append(p == begin ? text : QByteArray(p, end - p));
            return;
        }
        lines.append(QByteArray(p, cr - p));
        p = cr + 2;
    }
}

// Removes the first n entries. A QList that is cut at its front and appended to at its end does
// not always reuse the room freed at its front: it can grow its allocation without bound while
// its size stays put. So the list is squeezed once its allocation is twice what it holds, which
// costs one copy per as many appends as it holds.
template <typename T> void removeFront(QList<T> &list, qsizetype n)
{
    list.remove(0, n);
    if (list.capacity() > 2 * list.size() + 1024)
        list.squeeze();
}

} // namespace

Conversation::Conversation(QObject *parent) : Conversation(Bound{}, parent) {}

Conversation::Conversation(Bound bound, QObject *parent) : QObject(parent), m_bound(bound)
{
    m_bound.maxLines = qMax(0, m_bound.maxLines);
    m_bound.maxBytes = qMax<qsizetype>(0, m_bound.maxBytes);
    m_bound.lineCost = qMax<qsizetype>(0, m_bound.lineCost);
}

void Conversation::add(const Entry &entry)
{
    ++m_revision;
    // Of a text with more lines than the bound keeps, only those it keeps are made, and every
    // line before them goes.
    const int maxLines = m_bound.maxLines;
    const qsizetype maxBytes = m_bound.maxBytes;
    Newest newest;
    if (maxLines <= 0 && maxBytes <= 0)
        newest.lines = crlf::count(entry.text) + 1;
    else
        newest = newestLines(entry.text, maxLines > 0 ? maxLines - maxLines / 100 : 0,
                             maxBytes > 0 ? maxBytes - maxBytes / 100 : 0, m_bound.lineCost);
    // A text that fills the bound by itself replaces every line: the old ones go first, so the new
    // are neither moved down nor looked at again by the trim.
    const int oldLines = newest.older ? count() : 0;
    if (oldLines > 0) {
        m_firstNumber += quint64(oldLines);
        m_lines.clear();
        m_times.clear();
        m_bytes = 0;
    }
    const qsizetype before = m_lines.size();
    appendLines(m_lines, entry.text, newest.from, newest.lines);
    const qsizetype parts = m_lines.size() - before;
    m_times.insert(m_times.size(), parts, QDateTime::currentMSecsSinceEpoch());
    if (maxLines <= 0 && maxBytes <= 0) {
        for (qsizetype i = before; i < m_lines.size(); ++i)
            m_bytes += m_lines[i].size();
    } else {
        m_bytes += newest.bytes;
    }
    if (const int gone = oldLines + trim(0))
        emit dropped(gone);
    emit added(entry, m_firstNumber + quint64(count() - parts), int(parts));
}

void Conversation::record(const Entry &entry)
{
    emit added(entry, m_firstNumber + quint64(count()), 0);
}

int Conversation::trim(int atLeast)
{
    const qsizetype lines = count();
    const qsizetype cost = m_bound.lineCost;
    const bool overLines = m_bound.maxLines > 0 && lines > m_bound.maxLines;
    const bool overBytes = m_bound.maxBytes > 0 && m_bytes + cost * lines > m_bound.maxBytes;
    if (!overLines && !overBytes && atLeast <= 0)
        return 0;
    const qsizetype keepLines = m_bound.maxLines > 0 ? m_bound.maxLines - m_bound.maxLines / 100 : lines;
    const qsizetype keepBytes = m_bound.maxBytes > 0 ? m_bound.maxBytes - m_bound.maxBytes / 100 : m_bytes;
    // The newest line is always kept.
    qsizetype drop = 0;
    qsizetype bytes = m_bytes;
    while (drop < lines - 1 && (drop < atLeast || lines - drop > keepLines ||
                                (m_bound.maxBytes > 0 && bytes + cost * (lines - drop) > keepBytes))) {
        bytes -= m_lines[drop].size();
        ++drop;
    }
    dropFront(drop);
    m_bytes = bytes;
    return int(drop);
}

void Conversation::dropFront(qsizetype n)
{
    removeFront(m_lines, n);
    removeFront(m_times, n);
    m_firstNumber += quint64(n);
}

void Conversation::clear()
{
    m_firstNumber += quint64(m_lines.size());
    m_lines.clear();
    m_times.clear();
    m_bytes = 0;
    ++m_revision;
    emit cleared();
}

void Conversation::replace(const QList<QByteArray> &lines)
{
    // Past every number given, as a clear, so no number names other bytes than before.
    m_firstNumber += quint64(m_lines.size());
    m_lines = lines;
    m_times = QList<qint64>(lines.size(), QDateTime::currentMSecsSinceEpoch());
    m_bytes = 0;
    for (const QByteArray &l : lines)
        m_bytes += l.size();
    ++m_revision;
    emit cleared();
}
