// Code page 932 (Shift_JIS as Windows has it) to and from QString.
//
// Every function converts one text on its own: no state is carried from one call to the next, so a
// lead byte at the end of one text is never joined to the next text. Conversion is for display and
// for what the user types; the bytes of a received text are never changed by this layer.
//  - Decoding: an invalid byte, or a lead byte without its trail byte at the end of the text, becomes
//    U+FFFD. A zero byte decodes to U+0000.
//    A lead byte followed by a byte that cannot trail it is one U+FFFD and the next byte is read on
//    its own; a lead and trail byte pair the code page leaves unassigned is one U+FFFD for both.
//    0x00-0x7F are ASCII (0x5C is the backslash, 0x7E the tilde); the user-defined rows 0xF0-0xF9
//    decode to the private use area U+E000-U+E757.
//  - Encoding: a character that code page 932 cannot hold becomes "?" (0x3F), one per character
//    (a surrogate pair, or a lone surrogate, is one character). No best-fit substitutes: "¥" (U+00A5),
//    "‾" (U+203E) and private-use characters outside the user-defined rows (U+F86F, which ICU would
//    give the bytes of "№") become "?"; "～" (U+FF5E) is 0x81 0x60. A character is never encoded as
//    bytes that decode to another character, with one exception (lookAlike()):
//  - Look-alikes: input methods and other programs on Linux write eight characters as the code point
//    the JIS tables name, where code page 932 holds the same character under another one. Each is
//    sent as the code page 932 character that looks the same, as code page 932 text written on
//    Windows holds it: U+301C 〜 as 0x81 0x60, U+2016 ‖ as 0x81 0x61, U+2212 − as 0x81 0x7C, U+00A2 ¢
//    as 0x81 0x91, U+00A3 £ as 0x81 0x92, U+00AC ¬ as 0x81 0xCA, U+2014 — as 0x81 0x5C, U+00A6 ¦ as
//    0xFA 0x55. Those bytes decode to code page 932's own characters (U+FF5E, U+2225, U+FF0D, U+FFE0,
//    U+FFE1, U+FFE2, U+2015, U+FFE4), as every other decoding does.
//  - A character with two byte sequences encodes to the one Windows prefers, so those bytes do not
//    round-trip: rows 0xED/0xEE go to their twins in 0xFA-0xFC, the symbols of row 0x87 that row
//    0x81 also has (e.g. 0x87 0x90 "≒") to row 0x81, and 0xFA 0x4A-0x53 (Roman numerals), 0xFA 0x58-0x5A
//    to row 0x87, 0xFA 0x54 "￢" and 0xFA 0x5B "∵" to row 0x81.
#pragma once

#include <QByteArray>
#include <QString>

namespace sjis {

// Bytes in code page 932 to text, invalid sequences as U+FFFD.
QString toUnicode(const QByteArray &bytes);

// Text to code page 932 bytes, characters outside the code page as "?", look-alikes as the
// character code page 932 holds for them.
QByteArray fromUnicode(const QString &text);

// The character code page 932 holds for a look-alike (see above); any other character itself.
char16_t lookAlike(char16_t c);

// True when the byte starts a double-byte character (0x81-0x9F, 0xE0-0xFC).
constexpr bool isLeadByte(unsigned char b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// True when the byte can follow a lead byte (0x40-0x7E, 0x80-0xFC); a lead byte followed by
// anything else stands alone.
constexpr bool isTrailByte(unsigned char b)
{
    return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}

} // namespace sjis
