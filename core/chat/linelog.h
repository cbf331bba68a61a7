// A log kept in memory, for a hub with no window: the log pane's line model without the pane.
//
// add(text) follows the pane's rules: the text, every byte kept (zero bytes too), split at every
// CR LF, each piece a line of its own (so a text ending in CR LF adds an empty line after it). Bounded
// like the pane: past maxLines lines, or maxBytes bytes beyond the newest line, the oldest whole
// lines are dropped, down to 99 in 100 of the bound at once; the newest line is always kept.
// A bound of 0 is no bound.
#pragma once

#include "core/chat/chathub.h"

#include <QByteArray>
#include <QList>

// The bound of the conversation a hub keeps, the window's log pane and a hub with no window alike:
// the newest lines up to these, the oldest whole lines dropped. Each line is charged lineCost bytes
// on top of its own, for what a line costs the pane beyond its bytes, so that the bound holds the
// pane's memory whatever the lines are (measured, with empty, short and long lines: at most
// 256 MiB).
struct LogBound {
    static constexpr int kMaxLines = 200000;
    static constexpr qsizetype kMaxBytes = 32 * 1024 * 1024;
    static constexpr qsizetype kLineCost = 128;
};

class LineLog final : public HubLog {
public:
    explicit LineLog(int maxLines = 0, qsizetype maxBytes = 0) : m_maxLines(maxLines), m_maxBytes(maxBytes) {}

    int count() const override { return int(m_lines.size()); }
    QByteArray line(int index) const override { return m_lines.value(index); }
    void add(const QByteArray &text) override;
    quint64 revision() const override { return m_revision; }
    std::optional<quint64> firstLineNumber() const override { return m_firstNumber; }
    void clear();
    // Bytes the lines hold, line breaks not counted.
    qsizetype byteCount() const { return m_bytes; }

private:
    void trim();

    QList<QByteArray> m_lines;
    qsizetype m_bytes = 0;
    quint64 m_revision = 0;
    quint64 m_firstNumber = 0;
    int m_maxLines;
    qsizetype m_maxBytes;
};
