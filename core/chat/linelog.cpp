// A log kept in memory; see linelog.h.
#include "core/chat/linelog.h"

#include "core/text/crlf.h"

void LineLog::add(const QByteArray &text)
{
    ++m_revision;
    for (const QByteArray &line : crlf::split(text)) {
        m_lines.append(line);
        m_bytes += line.size();
    }
    trim();
}

void LineLog::clear()
{
    m_firstNumber += quint64(m_lines.size());
    m_lines.clear();
    ++m_revision;
    m_bytes = 0;
}

void LineLog::trim()
{
    const bool overLines = m_maxLines > 0 && m_lines.size() > m_maxLines;
    const bool overBytes = m_maxBytes > 0 && m_bytes - m_lines.last().size() > m_maxBytes;
    if (!overLines && !overBytes)
        return;
    // Many at once: dropping one line per add would move the whole list on every add.
    const qsizetype keepLines = m_maxLines > 0 ? m_maxLines - m_maxLines / 100 : m_lines.size();
    const qsizetype keepBytes = m_maxBytes > 0 ? m_maxBytes - m_maxBytes / 100 : m_bytes;
    const qsizetype newest = m_lines.last().size();
    qsizetype drop = 0;
    qsizetype bytes = m_bytes;
    while (drop < m_lines.size() - 1 && (m_lines.size() - drop > keepLines || bytes - newest > keepBytes)) {
        bytes -= m_lines[drop].size();
        ++drop;
    }
    m_lines.remove(0, drop);
    m_firstNumber += quint64(drop);
    m_bytes = bytes;
}
