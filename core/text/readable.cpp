#include "core/text/readable.h"

#include "core/text/sjis.h"

namespace readable {

QString text(const QByteArray &line)
{
    QString decoded = sjis::toUnicode(line);
    if (line.contains('\0'))
        decoded.replace(QChar(0), QChar(kZeroMark));
    return decoded;
}

} // namespace readable
