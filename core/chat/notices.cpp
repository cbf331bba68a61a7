// Reading the notices back; see notices.h.
#include "core/chat/notices.h"

#include "core/text/sjis.h"

#include <QString>

namespace notices {

namespace {

// Converted from Unicode once, on first use. stampEnd compares it with two bytes, its length in
// Shift_JIS.
const QByteArray &diamond()
{
    static const QByteArray piece = sjis::fromUnicode(QStringLiteral("◆"));
    return piece;
}

const QByteArray &joinSentence()
{
    static const QByteArray piece = sjis::fromUnicode(QStringLiteral("さんが接続しました。("));
    return piece;
}

const QByteArray &leaveSentence()
{
    static const QByteArray piece = sjis::fromUnicode(QStringLiteral("さんの接続が終了しました。("));
    return piece;
}

// First bytes of two-byte Shift_JIS characters. The gap from 0xA0 to 0xDF is left out because
// half-width katakana there take a single byte.
bool isLeadByte(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Accepts exactly four numbers: "10.0.0" runs out at three parts, and "1.2.3.4." fails at the dot
// after the fourth.
bool isDottedQuad(QByteArrayView text)
{
    int parts = 0;
    qsizetype i = 0;
    while (true) {
        qsizetype digits = 0;
        int value = 0;
        // Up to four digits are read so that "1234" is refused for its length; the cap also keeps
        // value from overflowing on a long run of digits.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        // As inet_ntoa writes them: 0 to 255, no leading zero.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0'))
            return false;
        ++parts;
        if (i == text.size())
            return parts == 4;
        if (text[i] != '.' || parts == 4)
            return false;
        ++i;
    }
}

// Where the timestamp that starts at from ends: at the next "◆" (a character, not the second byte
// of one) or the end; -1 when a byte no timestamp holds comes first.
qsizetype stampEnd(QByteArrayView text, qsizetype from)
{
    qsizetype i = from;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n' || c == 0 || c == '<' || c == '>')
            return -1;
        // Stepping by whole characters matters: in the bytes 83 81 9F the 81 belongs to the
        // character begun by 83, so the 81 9F there is not a "◆". A lead byte at the very end
        // counts as one byte.
        if (isLeadByte(c) && i + 1 < text.size()) {
            if (text.sliced(i, 2) == QByteArrayView(diamond()))
                return i;
            i += 2;
        } else {
            ++i;
        }
    }
    return i;
}

// A notice that starts at from ("◆" there); its end in *end.
std::optional<Notice> parseAt(QByteArrayView text, qsizetype from, qsizetype *end)
{
    // Requires from to lie within text. On success *end is past from, which parseRun needs to move
    // forward; on failure it is left alone.
    if (!text.sliced(from).startsWith(diamond()))
        return std::nullopt;
    const qsizetype nameStart = from + diamond().size();
    // The first sentence, of either kind, that an address text and ") " follow.
    for (qsizetype at = nameStart; at < text.size(); ++at) {
        for (const QByteArray *sentence : {&joinSentence(), &leaveSentence()}) {
            if (!text.sliced(at).startsWith(*sentence))
                continue;
            const qsizetype addressStart = at + sentence->size();
            // An address text holds no ")", so the first ") " is the only one that can close it.
            // When the check fails the search goes on, and the sentence just passed becomes part
            // of the name.
            const qsizetype close = text.indexOf(QByteArrayView(") "), addressStart);
            if (close < 0 || !isAddressText(text.sliced(addressStart, close - addressStart)))
                continue;
            const qsizetype stampStart = close + 2;
            const qsizetype stop = stampEnd(text, stampStart);
            // The first test refuses both an empty timestamp and the -1 that stampEnd gives for a
            // forbidden byte.
            if (stop <= stampStart || stop - stampStart > kMaxStampBytes)
                continue;
            Notice n;
            // Comparing pointers is enough, as each function returns the same static object on
            // every call.
            n.kind = sentence == &joinSentence() ? Notice::Kind::Join : Notice::Kind::Leave;
            n.name = text.sliced(nameStart, at - nameStart).toByteArray();
            n.address = text.sliced(addressStart, close - addressStart).toByteArray();
            n.timestamp = text.sliced(stampStart, stop - stampStart).toByteArray();
            *end = stop;
            return n;
        }
    }
    return std::nullopt;
}

// A decimal count as the members line writes it: no sign, no leading zero.
std::optional<int> countAt(QByteArrayView text)
{
    // Nine digits at most keep the value at or below 999999999, which fits a 32-bit int.
    if (text.isEmpty() || text.size() > 9 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

bool isAddressText(QByteArrayView text)
{
    if (text.isEmpty())
        return true;
    int addresses = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype sep = text.indexOf(QByteArrayView(" / "), from);
        const QByteArrayView one = text.sliced(from, (sep < 0 ? text.size() : sep) - from);
        // A trailing " / " leaves an empty last piece, which isDottedQuad refuses. The count goes
        // up only for valid addresses, and a fourth one fails.
        if (!isDottedQuad(one) || ++addresses > 3)
            return false;
        if (sep < 0)
            return true;
        from = sep + 3;
    }
}

std::optional<Notice> parse(QByteArrayView text)
{
    qsizetype end = 0;
    std::optional<Notice> n = parseAt(text, 0, &end);
    // Two notices back to back fail here, because the first one's timestamp ends at the second "◆"
    // and not at the end of the text.
    if (!n || end != text.size())
        return std::nullopt;
    return n;
}

std::optional<QList<Notice>> parseRun(QByteArrayView line)
{
    QList<Notice> run;
    qsizetype at = 0;
    while (at < line.size()) {
        qsizetype end = 0;
        std::optional<Notice> n = parseAt(line, at, &end);
        // One piece that is not a notice rejects the whole line, including the notices already
        // read before it.
        if (!n)
            return std::nullopt;
        run.append(*n);
        at = end;
    }
    if (run.isEmpty())
        return std::nullopt;
    return run;
}

std::optional<MembersLine> parseMembersLine(QByteArrayView line)
{
    static const QByteArray head = sjis::fromUnicode(QStringLiteral("◆参加者 "));
    static const QByteArray people = sjis::fromUnicode(QStringLiteral("人"));
    static const QByteArray others = sjis::fromUnicode(QStringLiteral("ほか "));
    static const QByteArray othersEnd = sjis::fromUnicode(QStringLiteral(" 人"));
    if (!line.startsWith(head))
        return std::nullopt;
    const qsizetype countStart = head.size();
    // Only digits may stand before the first "人", so one inside a member's name cannot be taken
    // for it.
    const qsizetype countStop = line.indexOf(QByteArrayView(people), countStart);
    if (countStop < 0)
        return std::nullopt;
    const std::optional<int> count = countAt(line.sliced(countStart, countStop - countStart));
    if (!count)
        return std::nullopt;
    MembersLine result;
    result.count = *count;
    QByteArrayView rest = line.sliced(countStop + people.size());
    // With a count of 0 nothing may follow, not even ": ".
    if (*count == 0)
        return rest.isEmpty() ? std::optional<MembersLine>(result) : std::nullopt;
    if (!rest.startsWith(": "))
        return std::nullopt;
    rest = rest.sliced(2);

    // The tail that counts the members left out: alone, or after ", ".
    int leftOut = 0;
    // For "◆参加者 5人: A(), B(), ほか 3 人" this sets leftOut to 3 and cuts rest to "A(), B()", so two
    // members remain to be found.
    if (rest.endsWith(othersEnd)) {
        const QByteArrayView body = rest.first(rest.size() - othersEnd.size());
        const qsizetype start = body.lastIndexOf(QByteArrayView(others));
        if (start >= 0 && (start == 0 || body.first(start).endsWith(", "))) {
            // If what follows is no plain count, the tail is taken as part of the last member, and
            // leftOut stays 0.
            if (const std::optional<int> m = countAt(body.sliced(start + others.size()))) {
                leftOut = *m;
                rest = start == 0 ? QByteArrayView() : body.first(start - 2);
            }
        }
    }
    const int shown = *count - leftOut;
    // Shown members and remaining text must be both present or both absent; a tail that counts
    // more than the total is refused too.
    if (leftOut > *count || shown < 0 || (shown == 0) != rest.isEmpty())
        return std::nullopt;
    if (shown == 0)
        return result;

    // The members: each ends with "(" address text ")" followed by ", " or the end. Where a name
    // itself holds such a piece, the leftmost places that give the right number of members win.
    QList<qsizetype> ends; // one past each member's ")"
    for (qsizetype i = 0; i < rest.size(); ++i) {
        // These ASCII bytes lie below the range of second bytes in Shift_JIS, so searching byte by
        // byte cannot hit the middle of a character.
        if (rest[i] != ')' || !(i + 1 == rest.size() || rest.sliced(i + 1).startsWith(", ")))
            continue;
        const qsizetype open = rest.first(i).lastIndexOf('(');
        if (open >= 0 && isAddressText(rest.sliced(open + 1, i - open - 1)))
            ends.append(i + 1);
    }
    // The last member has to close at the end of the line. More candidates than members are
    // allowed, since a name may contain such a piece.
    if (ends.isEmpty() || ends.last() != rest.size() || ends.size() < shown)
        return std::nullopt;
    // With two members in "a(), b(), c()" the candidate ends are 3, 8 and 13. The cuts are 3 and
    // 13, which gives the names "a" and "b(), c".
    QList<qsizetype> cuts = ends.first(shown - 1);
    cuts.append(rest.size());
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        const QByteArrayView item = rest.sliced(from, cut - from);
        const qsizetype open = item.lastIndexOf('(');
        // The last "(" opens the address text, so earlier ones stay in the name. The 2 taken off
        // drops both brackets.
        result.shown.append(
            {item.first(open).toByteArray(), item.sliced(open + 1, item.size() - open - 2).toByteArray()});
        // Skips the ", " between members. After the last cut from lies beyond the end, but the
        // loop is over and it is not used.
        from = cut + 2;
    }
    return result;
}

} // namespace notices
