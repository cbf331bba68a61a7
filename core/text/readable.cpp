/*
 * Turns a line's bytes into display text in three layers, each calling the one before: decode,
 * replace line breaks, cap the length.
 */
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

QString shown(const QByteArray &line)
{
    QString out = text(line);
    for (QChar &c : out) {
        if (c == u'\r' || c == u'\n')
            c = QChar::LineSeparator;
    }
    return out;
}

QString shownCapped(const QByteArray &line, int maxChars, const QString &note)
{
    // Every character takes at most two bytes, so that start gives the shown characters and one
    // more.
    const qsizetype enough = 2 * qsizetype(maxChars) + 2;
    const bool capped = maxChars > 0 && line.size() > enough;
    QString out = shown(capped ? line.left(enough) : line);
    if (maxChars > 0 && out.size() > maxChars) {
        qsizetype cut = maxChars;
        if (out.at(cut - 1).isHighSurrogate())
            --cut;
        // Encoding the kept text again counts the bytes it stands for; a zero mark or line
        // separator becomes "?" and counts as one. Ten ASCII bytes with maxChars 4 keep 4 and
        // report 6 hidden.
        const qsizetype shownBytes = sjis::fromUnicode(out.left(cut)).size();
        out.truncate(cut);
        const qsizetype hidden = qMax<qsizetype>(0, line.size() - shownBytes);
        out += note.contains(QLatin1String("%1")) ? note.arg(hidden) : note;
    }
    return out;
}

} // namespace readable
