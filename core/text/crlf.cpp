// Line breaks in raw text bytes; see crlf.h.
#include "core/text/crlf.h"

#include <cstring>

namespace crlf {
namespace {

// The next CR at or after p, or nullptr.
const char *nextCr(const char *p, const char *end)
{
    return p < end ? static_cast<const char *>(std::memchr(p, '\r', size_t(end - p))) : nullptr;
}

} // namespace

QList<QByteArray> split(const QByteArray &text)
{
    const char *const begin = text.constData();
    const char *const end = begin + text.size();
    const char *cr = nextCr(begin, end);
    if (!cr)
        return {text};
    QList<QByteArray> parts;
    const char *from = begin;
    while (cr) {
        if (cr + 1 < end && cr[1] == '\n') {
            parts.append(QByteArray(from, cr - from));
            from = cr + 2;
            cr = nextCr(from, end);
        } else {
            cr = nextCr(cr + 1, end);
        }
    }
    parts.append(from == begin ? text : QByteArray(from, end - from));
    return parts;
}

qsizetype count(const QByteArray &text)
{
    // Every CR followed by an LF, looked at byte by byte: pairs cannot overlap. The bytes go in
    // blocks of a fixed size, each summed into one byte, a loop the compiler makes wide at any
    // optimisation level that vectorises (a loop of unknown length with a wide sum it leaves
    // narrow, a byte a cycle); finding each CR with memchr would cost a call per line, and a read
    // can bring millions of bare line breaks. The last bytes, fewer than a block, go one by one.
    constexpr qsizetype kBlock = 64;
    const auto *p = reinterpret_cast<const unsigned char *>(text.constData());
    const qsizetype n = text.size();
    qsizetype pairs = 0;
    qsizetype i = 0;
    // Each block looks at one byte past its end.
    for (; i + kBlock < n; i += kBlock) {
        unsigned char inBlock = 0;
        for (qsizetype k = 0; k < kBlock; ++k)
            inBlock += (p[i + k] == '\r') & (p[i + k + 1] == '\n');
        pairs += inBlock;
    }
    for (; i + 1 < n; ++i)
        pairs += qsizetype(p[i] == '\r') & qsizetype(p[i + 1] == '\n');
    return pairs;
}

} // namespace crlf
