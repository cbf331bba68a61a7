// The conversation's lines; see conversation.h.
#include "core/chat/conversation.h"

#include "core/text/crlf.h"

#include <QDateTime>
#include <algorithm>
#include <cstring>

namespace {

// The newest lines of the text, found from its end: no more than maxLines of them (0: no bound)
// and no more than maxCost bytes, each line counted with lineCost more (0: no bound), but at least
// one. older is set when the text holds lines before those. A single read can bring millions of
// lines (a socket's buffer of empty lines); only the few a bounded conversation can keep are made.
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
    bool older = false;
    const QList<QByteArray> parts = newestLines(entry.text, maxLines > 0 ? maxLines - maxLines / 100 : 0,
                                                maxBytes > 0 ? maxBytes - maxBytes / 100 : 0, m_bound.lineCost, older);
    const int oldLines = older ? count() : 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    appendLines(parts);
    m_times.insert(m_times.size(), parts.size(), now);
    if (const int gone = trim(oldLines))
        emit dropped(gone);
    emit added(entry, m_firstNumber + quint64(count() - parts.size()), int(parts.size()));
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

void Conversation::appendBytes(const QByteArray &bytes)
{
    const char *from = bytes.constData();
    qsizetype left = bytes.size();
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
    m_bytes += bytes.size();
}

void Conversation::appendLines(const QList<QByteArray> &lines)
{
    for (const QByteArray &l : lines) {
        appendBytes(l);
        m_starts.append(m_starts.last() + l.size());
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
