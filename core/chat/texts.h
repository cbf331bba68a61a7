// The texts the chat builds, and the timestamp four of them end with.
//
// Every text is code page 932 bytes, built from its pieces in order with nothing between them and
// nothing added: no line end, no terminator. The caller's pieces (names, typed text, addresses,
// log lines, timestamps) are copied byte for byte, never decoded, so any bytes, invalid code page
// 932 and zero bytes included, come out as they went in (the past-log block's lines aside, below). The fixed pieces are
// the code page 932 forms of their Japanese text ("◆" is 0x81 0x9F, "▲" 0x81 0xA3, "。" 0x81 0x42).
//
// The timestamp is the date in the short date format, then, unless the time is exactly 0:00:00
// (milliseconds are ignored), one blank and the long time: the hour (with a leading zero when the
// formats ask for one), the time separator, two-digit minutes, the separator, two-digit seconds; on
// a 12-hour clock hour 0 shows as 12 and 13-23 as 1-11, and the morning or afternoon designator
// stands before or after the time, one blank between. See localeformats.h for the date pattern.
#pragma once

#include "core/chat/notices.h"
#include "core/text/localeformats.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QList>

namespace texts {

// "<" userName "> " typed
QByteArray chatLine(const QByteArray &userName, const QByteArray &typed);
// Whether line, from someone else, mentions userName: it holds the name (compared as text, not
// as bytes, so no byte pair across two characters matches) and is not userName's own chat line
// nor a notice about userName ("◆" userName "さん…": joined, left, became the hub).
// An empty name is mentioned nowhere.
bool mentions(const QByteArray &line, const QByteArray &userName);

// "◆" userName "さんが接続しました。(" myIp ") " timestamp
QByteArray joinNotice(const QByteArray &userName, const QByteArray &myIp, const QByteArray &timestamp);

// "◆" userName "さんの接続が終了しました。(" myIp ") " timestamp
QByteArray leaveNotice(const QByteArray &userName, const QByteArray &myIp, const QByteArray &timestamp);

// "◆サーバがシャットダウンしました。(" hubAddress ") " timestamp
QByteArray shutdownNotice(const QByteArray &hubAddress, const QByteArray &timestamp);

// Each line, up to its first zero byte, followed by CR LF, then "▲ここまでが過去ログです。" CR LF (28
// bytes when there are no lines). The one text that does not copy its pieces whole: a line is cut
// at a zero byte as a log that ends its lines there would hold it.
QByteArray pastLogBlock(const QList<QByteArray> &lines);

// "◆" userName "さんがサーバになりました。 " timestamp
QByteArray firstStartLine(const QByteArray &userName, const QByteArray &timestamp);

// "◆サーバIP " serverIp
QByteArray secondStartLine(const QByteArray &serverIp);

// The members line a hub sends a joiner (notices.h gives its form): "◆参加者 " N "人" and, when N
// is not 0, ": " and the members, each name "(" address ")", joined by ", ", then CR LF. Members
// that would take the line past maxBytes (CR LF included) are left out and counted at its end as
// ", ほか " M " 人" (without the ", " when none could be shown); the line never passes maxBytes
// unless even "ほか M 人" alone does not fit.
inline constexpr qsizetype kMembersLineMaxBytes = 1024;
QByteArray membersLine(const QList<notices::Member> &members, qsizetype maxBytes = kMembersLineMaxBytes);
// The same for total members of which members are the first (the rest are counted).
QByteArray membersLine(const QList<notices::Member> &members, qsizetype total, qsizetype maxBytes);

// The timestamp of the given local date and time in the given formats.
QByteArray timestampFor(const QDateTime &local, const localeformats::Formats &formats);

} // namespace texts

// The current local date and time in the formats in force (localeformats::current()).
QByteArray Timestamp();

namespace texts {

// address ":" the port a connection uses for the Port setting port (its low 16 bits).
QByteArray endpoint(const QByteArray &address, qint32 port);
// The status line's text while an attempt runs, and once a connection was lost.
QByteArray connectingText(const QByteArray &address, qint32 port);
QByteArray lostText(const QByteArray &address, qint32 port);
QByteArray reconnectingText(int attempt, int delayMs);
QByteArray reconnectedLine(const QByteArray &address, qint32 port, const QByteArray &timestamp);
// Why an attempt failed, in the user's words, for the failure box's second line.
QString attemptFailureReason(int errorNumber);
QString attemptFailureText(const QByteArray &address, qint32 port, int errorNumber);
// What Enter says when there is nobody to send a line to.
QString notConnectedText();
// The box for a hub that cannot listen on port: first (the socket's own text), then in plain
// words why, whether the role that was open is still open (roleKept), and where the port is set.
QString hubStartFailureText(const QString &first, int errorNumber, qint32 port, const QString &settingsFile,
                            bool roleKept);
// The compose pane's grey hint while it takes no typing (before a role first opens).
QString composeClosedHint();

} // namespace texts
