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
    const char *p = text.constData();
    const char *const end = p + text.size();
    qsizetype pairs = 0;
    while (const char *cr = nextCr(p, end)) {
        p = cr + 1;
        if (p < end && *p == '\n') {
            ++pairs;
            ++p;
        }
    }
    return pairs;
}

} // namespace crlf
