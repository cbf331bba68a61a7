// The conversation's lines; see conversation.h.
#include "core/chat/conversation.h"

#include "core/text/crlf.h"

#include <QDateTime>
#include <algorithm>
#include <cstring>

namespace {

// Where the newest lines of the text begin, found from its end: no more than maxLines of them (0: no
// bound) and no more than maxCost bytes, each line counted with lineCost more (0: no bound), but at
// least one; and their count. older is set when the text holds lines before those. A single read
// can bring millions of lines (a socket's buffer of empty lines); only the few a bounded
// conversation can keep are looked at, and none is made here.
struct Newest {
    qsizetype from = 0;
    qsizetype lines = 0;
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
        cost += size + lineCost;
        n.from = lineStart - begin;
        if (!p)
            break;
        lineEnd = p - 1;
        at = lineEnd;
    }
    return n;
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
    // A text that fills the bound by itself replaces every line: the old ones go first, so the
    // new are neither moved down nor looked at again by the trim.
    const int oldLines = newest.older ? count() : 0;
    if (oldLines > 0) {
        m_firstNumber += quint64(oldLines);
        m_chunks.clear();
        m_chunkBase = 0;
        m_starts = {0};
        m_times.clear();
        m_bytes = 0;
    }
    const int before = count();
    appendText(entry.text, newest.from, newest.lines);
    const int parts = count() - before;
    m_times.insert(m_times.size(), parts, QDateTime::currentMSecsSinceEpoch());
    if (const int gone = oldLines + trim(0))
        emit dropped(gone);
    emit added(entry, m_firstNumber + quint64(count() - parts), parts);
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
        bytes -= lineSize(int(drop));
        ++drop;
    }
    dropFront(drop);
    m_bytes = bytes;
    return int(drop);
}

void Conversation::dropFront(qsizetype n)
{
    removeFront(m_starts, n);
    removeFront(m_times, n);
    m_firstNumber += quint64(n);
    // The chunks that hold none of the lines left go.
    qsizetype gone = 0;
    while (gone < m_chunks.size() - 1 && m_chunkBase + kChunkBytes <= m_starts.first()) {
        m_chunkBase += kChunkBytes;
        ++gone;
    }
    removeFront(m_chunks, gone);
}

void Conversation::appendBytes(const char *from, qsizetype left)
{
    m_bytes += left;
    while (left > 0) {
        if (m_chunks.isEmpty() || m_chunks.last().size() >= kChunkBytes) {
            m_chunks.append(QByteArray());
            m_chunks.last().reserve(kChunkBytes);
        }
        QByteArray &chunk = m_chunks.last();
        const qsizetype take = qMin(left, kChunkBytes - chunk.size());
        chunk.append(from, take);
        from += take;
        left -= take;
    }
}

void Conversation::appendLines(const QList<QByteArray> &lines)
{
    for (const QByteArray &l : lines) {
        appendBytes(l.constData(), l.size());
        m_starts.append(m_starts.last() + l.size());
    }
}

void Conversation::appendText(const QByteArray &text, qsizetype from, qsizetype lines)
{
    // Room for many at once; never for a few: reserving the exact size would move the whole list
    // on every add of a line.
    if (lines > 1 && m_starts.capacity() - m_starts.size() < lines)
        m_starts.reserve(m_starts.size() + qMax(lines, m_starts.size()));
    const char *const end = text.constData() + text.size();
    const char *p = text.constData() + from;
    for (qsizetype left = lines;; --left) {
        // The last line runs to the text's end: its bytes are not looked through again (a text of
        // one line, a flood's usual read, is copied and not scanned).
        const char *cr = left > 1 ? p : nullptr;
        while (cr && (cr = static_cast<const char *>(std::memchr(cr, '\r', size_t(end - cr)))) &&
               (cr + 1 >= end || cr[1] != '\n'))
            ++cr;
        const char *lineEnd = cr ? cr : end;
        appendBytes(p, lineEnd - p);
        m_starts.append(m_starts.last() + (lineEnd - p));
        if (!cr)
            return;
        p = cr + 2;
    }
}

qsizetype Conversation::lineSize(int index) const
{
    if (index < 0 || index >= count())
        return 0;
    return qsizetype(m_starts[index + 1] - m_starts[index]);
}

QByteArray Conversation::line(int index) const
{
    const qsizetype size = lineSize(index);
    if (size <= 0)
        return QByteArray();
    QByteArray out(size, Qt::Uninitialized);
    qint64 at = m_starts[index] - m_chunkBase;
    char *to = out.data();
    qsizetype left = size;
    while (left > 0) {
        const QByteArray &chunk = m_chunks[qsizetype(at / kChunkBytes)];
        const qsizetype offset = qsizetype(at % kChunkBytes);
        const qsizetype take = qMin(left, chunk.size() - offset);
        memcpy(to, chunk.constData() + offset, size_t(take));
        to += take;
        at += take;
        left -= take;
    }
    return out;
}

void Conversation::clear()
{
    m_firstNumber += quint64(count());
    m_chunks.clear();
    m_chunkBase = 0;
    m_starts = {0};
    m_times.clear();
    m_bytes = 0;
    ++m_revision;
    emit cleared();
}

void Conversation::replace(const QList<QByteArray> &lines)
{
    // Past every number given, as a clear, so no number names other bytes than before.
    m_firstNumber += quint64(count());
    m_chunks.clear();
    m_chunkBase = 0;
    m_starts = {0};
    m_bytes = 0;
    appendLines(lines);
    m_times = QList<qint64>(lines.size(), QDateTime::currentMSecsSinceEpoch());
    ++m_revision;
    emit cleared();
}
