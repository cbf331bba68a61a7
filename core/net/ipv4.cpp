/*
 * Checks each part as it is folded into the result, so the first bad character or part ends the
 * parse with nothing returned.
 */
#include "core/net/ipv4.h"

#include <QList>

namespace ipv4 {

std::optional<quint32> parse(QStringView text)
{
    if (text.size() > 15)
        return std::nullopt;
    quint32 value = 0;
    int parts = 0;
    for (QStringView part : text.split(u'.')) {
        if (++parts > 4 || part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == u'0'))
            return std::nullopt;
        int n = 0;
        for (QChar c : part) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            n = n * 10 + (c.unicode() - u'0');
        }
        if (n > 255)
            return std::nullopt;
        value = value << 8 | quint32(n);
    }
    if (parts != 4)
        return std::nullopt;
    return value;
}

} // namespace ipv4
