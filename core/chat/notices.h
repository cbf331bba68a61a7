// Reading the notices back: the join and leave notices a client sends and the members line a hub
// sends a joiner, recognised by their fixed forms and nothing else.
//
// A notice is "◆", the name, the sentence ("さんが接続しました。(" or "さんの接続が終了しました。("),
// the address text (empty, or one to three dotted IPv4 addresses joined by " / "), ") " and the
// timestamp. The timestamp is the sender's and follows its locale, so any run of 1 to
// kMaxStampBytes bytes counts as one, provided it holds no CR, LF, zero byte, "<", ">" and no "◆"
// (which starts the next notice when two were read together). The name is whatever stands between
// the "◆" and the first sentence that a valid address text and ") " follow.
//
// The members line is "◆参加者 " N "人", then, when N is not 0, ": " and the members shown, each
// name "(" address text ")", joined by ", ", then ", ほか " M " 人" when M of the N were left out
// to keep the line within its bound ("ほか " M " 人" alone when none could be shown); CR LF ends
// it. The builder is texts::membersLine.
//
// Every parser here takes bytes exactly: a chat line ("<name> ...") is never a notice, whatever it
// holds, and a line with anything before, between or after the notices is not one either.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <optional>

namespace notices {

inline constexpr qsizetype kMaxStampBytes = 64;

struct Notice {
    enum class Kind { Join, Leave };
    Kind kind = Kind::Join;
    QByteArray name;
    QByteArray address;
    QByteArray timestamp;
    bool operator==(const Notice &) const = default;
};

// text as exactly one notice.
std::optional<Notice> parse(QByteArrayView text);
// A line (no CR LF in it) as one or more notices back to back, as a hub's relay of texts read
// together brings them.
std::optional<QList<Notice>> parseRun(QByteArrayView line);

// Whether text is an address text: empty, or one to three dotted IPv4 addresses joined by " / ".
bool isAddressText(QByteArrayView text);

struct Member {
    QByteArray name;
    QByteArray address;
    bool operator==(const Member &) const = default;
};
struct MembersLine {
    int count = 0;       // N: every member
    QList<Member> shown; // those named on the line, the others counted as "ほか"
    bool operator==(const MembersLine &) const = default;
};
// A line without its CR LF as a members line.
std::optional<MembersLine> parseMembersLine(QByteArrayView line);

} // namespace notices
