// Number texts as the settings file and the dialogs read and write them.
//
// Integer rule (text to 32-bit signed integer):
//  - leading spaces (0x20 only) are skipped; nothing else is trimmed;
//  - hexadecimal: "$", "x", "X", "0x" or "0X", then one or more hex digits and nothing after them;
//    the value is taken as 32 bits and read signed (80000000..FFFFFFFF are negative); more than 32
//    significant bits are refused (leading zeros do not count);
//  - decimal: an optional "+" or "-", then one or more digits 0-9 and nothing after them, within
//    -2147483648..2147483647;
//  - everything else is refused (empty text, trailing blank, tab, lone sign, sign before a hex
//    prefix, prefix without digits, decimal point, exponent, full-width digits).
//
// Float rule (text to single): optional spaces, an optional sign, digits with at most one decimal
// separator, optionally "E"/"e" with an optional sign and one or more exponent digits, optional
// spaces; at least one digit or the separator must be present and nothing else may follow. The
// value is rounded to the nearest single; a value outside the single range is refused.
// Spaces are 0x20 only. A lone separator ("." or "-.") reads as zero; "-0" gives -0. A value that
// rounds to infinity is refused; one that underflows reads as a denormal or (signed) zero.
//
// General float format: the single widened exactly, written with at most 15 significant digits
// and no trailing zeros; fixed notation while the value has at most 15 digits before the point and
// is at least 0.00001 in magnitude, otherwise d.dddE[-]x (no "+", no leading exponent zeros).
// 0.5 -> "0.5", 0.3f -> "0.300000011920929", 1.31072e15f -> "1.31072E15", 0 -> "0"; 1e20f is
// 100000002004087734272 exactly and so writes "1.00000002004088E20" (no single is exactly 1e20).
// The notation is chosen after rounding to 15 digits, from the decimal exponent of the rounded
// value. Both zeros write "0"; NaN and the infinities write "NAN", "INF", "-INF" (which strToFloat
// refuses).
//
// The decimal separator is expected to be a punctuation byte (not a digit, sign, space or "E").
#pragma once

#include <QByteArray>
#include <optional>

namespace numtext {

std::optional<qint32> strToInt(const QByteArray &text);
QByteArray intToStr(qint32 value);

std::optional<float> strToFloat(const QByteArray &text, char decimalSeparator = '.');
QByteArray floatToStr(float value, char decimalSeparator = '.');

// The decimal separator of the user's locale (QLocale::system()), "." when it is not one ASCII byte.
char systemDecimalSeparator();

} // namespace numtext
