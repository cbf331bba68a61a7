// Code page 932 (Shift_JIS as Windows has it) to and from QString.
//
// Every function converts one text on its own: no state is carried from one call to the next, so a
// lead byte at the end of one text is never joined to the next text. Conversion is for display and
// for what the user types; the bytes of a received text are never changed by this layer.
//  - Decoding: an invalid byte, or a lead byte without its trail byte at the end of the text, becomes
//    U+FFFD. A zero byte decodes to U+0000 (callers that show text cut at it first).
//    A lead byte followed by a byte that cannot trail it is one U+FFFD and the next byte is read on
//    its own; a lead and trail byte pair the code page leaves unassigned is one U+FFFD for both.
//    0x00-0x7F are ASCII (0x5C is the backslash, 0x7E the tilde); the user-defined rows 0xF0-0xF9
//    decode to the private use area U+E000-U+E757.
//  - Encoding: a character that code page 932 cannot hold becomes "?" (0x3F), one per character
//    (a surrogate pair, or a lone surrogate, is one character). No best-fit substitutes: "¥" (U+00A5),
//    "‾" (U+203E), the wave dash U+301C and private-use characters outside the user-defined rows
//    (U+F86F, which ICU would give the bytes of "№") become "?"; "～" (U+FF5E) is 0x81 0x60. A
//    character is never encoded as bytes that decode to another character.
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

// Text to code page 932 bytes, characters outside the code page as "?".
QByteArray fromUnicode(const QString &text);

// True when the byte starts a double-byte character (0x81-0x9F, 0xE0-0xFC).
constexpr bool isLeadByte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// True when the byte can follow a lead byte (0x40-0x7E, 0x80-0xFC); a lead byte followed by
// anything else stands alone.
constexpr bool isTrailByte(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

} // namespace sjis
