// Checks a text that ends with a timestamp the test cannot fix: any second of a known interval.
#pragma once

#include "core/chat/texts.h"

#include <QDateTime>

namespace peers {

// True when bytes are prefix followed by the timestamp of some second from `from` to `to`.
inline bool stampedBetween(const QByteArray &bytes, const QByteArray &prefix, const QDateTime &from,
                           const QDateTime &to)
{
    if (!bytes.startsWith(prefix))
        return false;
    const QByteArray stamp = bytes.mid(prefix.size());
    for (QDateTime t = from.addMSecs(-from.time().msec()); t <= to; t = t.addSecs(1)) {
        if (stamp == texts::timestampFor(t, localeformats::current()))
            return true;
    }
    return false;
}

} // namespace peers
