// How a line's bytes read for people, written once for the log pane and the day files: the bytes
// decoded from code page 932, a zero byte shown as kZeroMark; CR and LF kept.
#pragma once

#include <QByteArray>
#include <QString>

namespace readable {

inline constexpr char16_t kZeroMark = 0x2400; // ␀ SYMBOL FOR NULL

QString text(const QByteArray &line);

} // namespace readable
