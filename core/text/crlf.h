// Line breaks in raw text bytes: the CR LF pairs that separate a pane's lines.
//
// CRs are found with memchr: QByteArray::indexOf and count with a two-byte needle run a rolling
// hash over every byte, which under a flood of texts was a large share of the hub's time.
#pragma once

#include <QByteArray>
#include <QList>

namespace crlf {

// The text's lines, split at every CR LF (a lone CR or LF stays in its line). A text without a
// CR LF is one line sharing the text's bytes.
QList<QByteArray> split(const QByteArray &text);

// How many CR LF pairs the text holds.
qsizetype count(const QByteArray &text);

} // namespace crlf
