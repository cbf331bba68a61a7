// The chat's texts and its timestamp, and the window's texts for the roles (status, failures).
//
// The fixed pieces are encoded to code page 932 once, on first use, since the hub builds notices and
// blocks often; the caller's bytes are only appended. The timestamp is built as text and encoded in
// one go, so a designator or month name the code page cannot hold becomes "?" like any other text.
#include "core/chat/texts.h"

#include "core/net/socketbase.h"
#include "core/text/sjis.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace texts {

namespace {

// The sizes are added up first, so the text is allocated once however many pieces there are. The
// pieces come as pointers because an initializer list would otherwise hold a copy of each; they
// need to live only until the call returns.
QByteArray join(std::initializer_list<const QByteArray *> pieces)
{
    qsizetype size = 0;
    for (const QByteArray *p : pieces)
        size += p->size();
    QByteArray text;
    text.reserve(size);
    for (const QByteArray *p : pieces)
        text.append(*p);
    return text;
}

// Returned by reference to a function-local static, so callers can hand its address to join().
const QByteArray &diamond()
{
    static const QByteArray piece = sjis::fromUnicode(QStringLiteral("◆"));
    return piece;
}

const QByteArray &closing()
{
    static const QByteArray piece(") ");
    return piece;
}

// A run of the same letter at the given place, case ignored.
int runLength(const QString &pattern, qsizetype at)
{
    // Both sides are lowered, so "Mm" is one run of 2. The run may be longer than any field;
    // dateText() decides how much of it to take.
    const QChar c = pattern.at(at).toLower();
    int n = 1;
    while (at + n < pattern.size() && pattern.at(at + n).toLower() == c)
        ++n;
    return n;
}

// Pads but never cuts: 7 gives "07", while 2024 would stay "2024", which is why dateText() passes
// the year modulo 100.
QString twoDigits(int value)
{
    return QString::number(value).rightJustified(2, u'0');
}

// Walks the pattern from left to right; each branch must move i past what it used, or the loop
// would not end. With the separator "-", "yyyy/MM/dd" gives "2024-03-05" for 5 March 2024.
QString dateText(QDate date, const localeformats::Formats &f)
{
    const QString &pattern = f.shortDate;
    QString out;
    qsizetype i = 0;
    while (i < pattern.size()) {
        const QChar c = pattern.at(i);
        if (c == u'\'' || c == u'"') {
            // Quoted text is copied without its quotes and not read as fields, up to the next
            // quote of the same kind. A quote that is never closed takes the rest of the pattern,
            // and an empty pair adds nothing.
            const qsizetype end = pattern.indexOf(c, i + 1);
            const qsizetype stop = end < 0 ? pattern.size() : end;
            out += QStringView(pattern).mid(i + 1, stop - i - 1);
            i = end < 0 ? pattern.size() : end + 1;
            continue;
        }
        if (c == u'/') {
            out += f.dateSeparator;
            ++i;
            continue;
        }
        const char16_t letter = c.toLower().unicode();
        const int run = runLength(pattern, i);
        if (letter == u'd') {
            // At most two letters are taken at a time and the rest of the run is read again as a
            // new field: on the 5th, "ddd" gives "05" and then "5".
            const int n = qMin(run, 2);
            out += n == 2 ? twoDigits(date.day()) : QString::number(date.day());
            i += n;
        } else if (letter == u'm') {
            const int n = qMin(run, 4);
            const int month = date.month();
            switch (n) {
            case 1: out += QString::number(month); break;
            case 2: out += twoDigits(month); break;
            // The name lists start at 0 and months at 1. QList::value() returns an empty string
            // for an index outside the list, so a short list leaves the name out instead of
            // reading past its end.
            case 3: out += f.shortMonthNames.value(month - 1); break;
            default: out += f.longMonthNames.value(month - 1); break;
            }
            i += n;
        } else if (letter == u'y') {
            // y and yy: two digits; yyy and yyyy: four.
            const int n = run >= 3 ? qMin(run, 4) : run;
            // For 2024, "yyyy" gives "2024" and "yy" gives "24"; the year 987 in four digits is
            // "0987". A fifth y would start a new two-digit field.
            out += n >= 3 ? QString::number(date.year()).rightJustified(4, u'0') : twoDigits(date.year() % 100);
            i += n;
        } else {
            // The character as written, not its lowered form, so other letters keep their case.
            out += c;
            ++i;
        }
    }
    return out;
}

// On a 12-hour clock without a leading zero, 15:04:05 becomes "3:04:05" with the afternoon
// designator beside it. The formats alone decide the shape; the hour is the one field whose
// padding can vary.
QString timeText(QTime time, const localeformats::Formats &f)
{
    int hour = time.hour();
    if (f.twelveHour) {
        if (hour == 0)
            hour = 12;
        else if (hour > 12)
            hour -= 12;
    }
    QString out = f.hourLeadingZero ? twoDigits(hour) : QString::number(hour);
    out += f.timeSeparator + twoDigits(time.minute()) + f.timeSeparator + twoDigits(time.second());
    if (!f.twelveHour)
        return out;
    // Chosen from the original hour, not the converted one: 0:30 and 12:30 both show 12 as their
    // hour, and only time.hour() still tells them apart.
    const QString &designator = time.hour() < 12 ? f.amDesignator : f.pmDesignator;
    return f.designatorFirst ? designator + u' ' + out : out + u' ' + designator;
}

} // namespace

// mentions() calls this with nothing typed to recognise a user's own line, so a change of the
// brackets here carries over to that test.
QByteArray chatLine(const QByteArray &userName, const QByteArray &typed)
{
    static const QByteArray open("<");
    static const QByteArray close("> ");
    return join({&open, &userName, &close, &typed});
}

bool mentions(const QByteArray &line, const QByteArray &userName)
{
    // The join, leave and first-start sentences all begin with these characters right after the
    // name, so one prefix covers the three. Rewording the start of one of them means changing this
    // test too.
    static const QByteArray san = sjis::fromUnicode(QStringLiteral("さん"));
    // Neither this user's own chat line nor a notice about this user (joined, left, became the
    // hub): those come back to the user's own window and name no one else's wish to reach them.
    if (userName.isEmpty() || line.startsWith(chatLine(userName, QByteArray())) ||
        line.startsWith(diamond() + userName + san))
        return false;
    // A plain, case-sensitive search for the name anywhere in the line: "Ken" is also found inside
    // "Kenji".
    return sjis::toUnicode(line).contains(sjis::toUnicode(userName));
}

QByteArray joinNotice(const QByteArray &userName, const QByteArray &myIp, const QByteArray &timestamp)
{
    // The sentence ends with the opening parenthesis; closing() adds the matching one and the
    // blank before the timestamp.
    static const QByteArray sentence = sjis::fromUnicode(QStringLiteral("さんが接続しました。("));
    return join({&diamond(), &userName, &sentence, &myIp, &closing(), &timestamp});
}

QByteArray leaveNotice(const QByteArray &userName, const QByteArray &myIp, const QByteArray &timestamp)
{
    static const QByteArray sentence = sjis::fromUnicode(QStringLiteral("さんの接続が終了しました。("));
    return join({&diamond(), &userName, &sentence, &myIp, &closing(), &timestamp});
}

QByteArray shutdownNotice(const QByteArray &hubAddress, const QByteArray &timestamp)
{
    // The diamond is part of this sentence, since no name stands between the two as it does in the
    // join and leave notices.
    static const QByteArray sentence = sjis::fromUnicode(QStringLiteral("◆サーバがシャットダウンしました。("));
    return join({&sentence, &hubAddress, &closing(), &timestamp});
}

QByteArray pastLogBlock(const QList<QByteArray> &lines)
{
    static const QByteArray crlf("\r\n");
    static const QByteArray marker = sjis::fromUnicode(QStringLiteral("▲ここまでが過去ログです。")) + crlf;
    // Each line up to its first zero byte: a copy that takes a text only that far would otherwise
    // lose every later line of the block and its marker. What was relayed and logged stays whole.
    const auto shown = [](const QByteArray &line) {
        const qsizetype zero = line.indexOf('\0');
        return zero < 0 ? QByteArrayView(line) : QByteArrayView(line).first(zero);
    };
    // Measured with the same cut as the copy below, so the reserved size is exact: the lines "ab"
    // and "cd", the second with a zero byte after it, count 4 bytes each with their CR LF, plus
    // the marker's 28.
    qsizetype size = marker.size();
    for (const QByteArray &line : lines)
        size += shown(line).size() + crlf.size();
    QByteArray block;
    block.reserve(size);
    for (const QByteArray &line : lines)
        block.append(shown(line)).append(crlf);
    return block.append(marker);
}

QByteArray firstStartLine(const QByteArray &userName, const QByteArray &timestamp)
{
    static const QByteArray sentence = sjis::fromUnicode(QStringLiteral("さんがサーバになりました。 "));
    return join({&diamond(), &userName, &sentence, &timestamp});
}

QByteArray secondStartLine(const QByteArray &serverIp)
{
    static const QByteArray label = sjis::fromUnicode(QStringLiteral("◆サーバIP "));
    return join({&label, &serverIp});
}

// Here the list is everyone, so only the byte limit can leave members out.
QByteArray membersLine(const QList<notices::Member> &members, qsizetype maxBytes)
{
    return membersLine(members, members.size(), maxBytes);
}

QByteArray membersLine(const QList<notices::Member> &members, qsizetype total, qsizetype maxBytes)
{
    static const QByteArray head = sjis::fromUnicode(QStringLiteral("◆参加者 "));
    static const QByteArray people = sjis::fromUnicode(QStringLiteral("人"));
    static const QByteArray others = sjis::fromUnicode(QStringLiteral("ほか "));
    static const QByteArray othersEnd = sjis::fromUnicode(QStringLiteral(" 人"));
    static const QByteArray crlf("\r\n");
    // A total below the list's own size is raised to it, so the counts of those left out, computed
    // below, never go negative.
    total = qMax(total, members.size());
    QByteArray line = head + QByteArray::number(total) + people;
    if (total == 0)
        return line + crlf;
    line += ": ";
    // Used both to measure the ending and to write it, so the two cannot differ.
    const auto tail = [&](qsizetype leftOut, bool afterMembers) {
        return (afterMembers ? QByteArray(", ") : QByteArray()) + others + QByteArray::number(leftOut) + othersEnd;
    };
    qsizetype shown = 0;
    for (const notices::Member &m : members) {
        // 2 bytes for ", " before every member but the first, and 1 for each parenthesis: a second
        // member with a 3-byte name and an 8-byte address takes 2 + 3 + 1 + 8 + 1 = 15.
        const qsizetype itemBytes = (shown > 0 ? 2 : 0) + m.name.size() + 1 + m.address.size() + 1;
        const qsizetype leftAfter = total - shown - 1;
        // The length of the whole line if this member were the last one shown, with the count of
        // the others and CR LF. Checking this before each append keeps room for the ending, so the
        // loop can stop at any later member without passing the limit.
        const qsizetype need =
            line.size() + itemBytes + (leftAfter > 0 ? tail(leftAfter, true).size() : 0) + crlf.size();
        // Stops instead of trying a shorter member further on, so those shown are always the first
        // of the list, in order.
        if (need > maxBytes)
            break;
        if (shown > 0)
            line += ", ";
        line.append(m.name).append('(').append(m.address).append(')');
        ++shown;
    }
    // Also counts members the caller never listed: with a total of 5 and 3 members that all fit,
    // the line ends by counting 2 others.
    if (shown < total)
        line += tail(total - shown, shown > 0);
    return line + crlf;
}

QByteArray timestampFor(const QDateTime &local, const localeformats::Formats &formats)
{
    // Date and time are taken from the same value, so a text built around midnight cannot join one
    // day's date to another day's time.
    const QTime time = local.time();
    QString text = dateText(local.date(), formats);
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0)
        text += u' ' + timeText(time, formats);
    return sjis::fromUnicode(text);
}

} // namespace texts

// Reads the clock and the formats on each call, so a change of formats shows in the next
// timestamp.
QByteArray Timestamp()
{
    return texts::timestampFor(QDateTime::currentDateTime(), localeformats::current());
}

namespace texts {

namespace {

// Encodes on each call and keeps nothing, unlike the static pieces above.
QByteArray cp932(const QString &text)
{
    return sjis::fromUnicode(text);
}

} // namespace

// ClientSocket::open() puts its port through the same portOf(), so the text names the port really
// tried: a setting of 65616 shows as 80.
QByteArray endpoint(const QByteArray &address, qint32 port)
{
    // The port the connection uses: the low 16 bits of the setting.
    return address + ':' + QByteArray::number(sockets::portOf(port));
}

QByteArray connectingText(const QByteArray &address, qint32 port)
{
    return endpoint(address, port) + cp932(QStringLiteral(" に接続中…"));
}

QByteArray lostText(const QByteArray &address, qint32 port)
{
    return cp932(QStringLiteral("サーバとの接続が切れました。(")) + endpoint(address, port) + ')';
}

// The division is by 1000.0 because a whole-number division would drop the fraction before ceil()
// sees it: 1500 ms gives 2 seconds, and 0 gives 1.
QByteArray reconnectingText(int attempt, int delayMs)
{
    // Whole seconds, rounded up: "0秒後" would read as "now".
    const int seconds = std::max(1, int(std::ceil(delayMs / 1000.0)));
    return cp932(QStringLiteral("再接続中… (%1回目、%2秒後)").arg(attempt).arg(seconds));
}

QByteArray reconnectedLine(const QByteArray &address, qint32 port, const QByteArray &timestamp)
{
    return cp932(QStringLiteral("◆再接続しました。(")) + endpoint(address, port) + ") " + timestamp;
}

// ETIMEDOUT is also what ClientSocket reports when its own timer ends an attempt. Errors without a
// wording here fall back to the system's description.
QString attemptFailureReason(int errorNumber)
{
    switch (errorNumber) {
    case ECONNREFUSED: return QStringLiteral("接続を拒否されました");
    case ETIMEDOUT: return QStringLiteral("10秒以内に応答がありません");
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return QStringLiteral("ネットワークに到達できません");
    default: return sockets::systemErrorDescription(errorNumber);
    }
}

QString attemptFailureText(const QByteArray &address, qint32 port, int errorNumber)
{
    // endpoint() returns code page bytes, so it is decoded before it joins the Unicode text of the
    // box.
    return QStringLiteral("サーバへの接続に失敗しました。\n") + sjis::toUnicode(endpoint(address, port)) +
           QStringLiteral("：") + attemptFailureReason(errorNumber);
}

QString notConnectedText()
{
    return QStringLiteral("接続していません。ファイル→接続(Ctrl+S)で接続して下さい。");
}

QString hubStartFailureText(const QString &first, int errorNumber, qint32 port, const QString &settingsFile,
                            bool roleKept)
{
    const QString n = QString::number(sockets::portOf(port));
    QString text = first + u'\n';
    if (errorNumber == EADDRINUSE)
        text += QStringLiteral("ポート %1 はほかのプログラムが使っているため、サーバになれません。").arg(n);
    else if (errorNumber == EACCES)
        text += QStringLiteral("ポート %1 を使う権限がないため、サーバになれません。").arg(n);
    else
        text += QStringLiteral("ポート %1 でサーバになれません。").arg(n);
    // Continues the line of the reason; the line break comes with the text added next.
    if (roleKept)
        text += QStringLiteral("今の接続はそのままです。");
    // arg() applies to this last literal only, so a "%1" inside the socket's own text in first is
    // left as it is.
    return text +
           QStringLiteral("\nポートは設定ファイル %1 の Port で設定します（Kelmora を終了してから変えて下さい）。")
               .arg(settingsFile);
}

QString composeClosedHint()
{
    return QStringLiteral("接続(Ctrl+S)すると入力できます");
}

} // namespace texts
