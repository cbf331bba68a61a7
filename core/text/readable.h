// How a line's bytes read for people, written once for the log pane and the day files: the bytes
// decoded from code page 932, a zero byte shown as kZeroMark; CR and LF kept. And how a pane
// shows it, with its cap on very long lines.
#pragma once

#include <QByteArray>
#include <QString>

namespace readable {

inline constexpr char16_t kZeroMark = 0x2400; // ␀ SYMBOL FOR NULL

QString text(const QByteArray &line);

// How a line is shown in a pane: text(), a lone CR or LF as a line separator inside the line.
QString shown(const QByteArray &line);

// shown(), of at most maxChars characters, then note with %1 the bytes not shown (maxChars 0: no
// cap). Of a line far longer than the cap only its start is decoded.
QString shownCapped(const QByteArray &line, int maxChars, const QString &note);

} // namespace readable
