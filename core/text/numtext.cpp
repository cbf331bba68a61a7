// Number texts of the settings file and the dialogs: the strict integer and float syntax described
// in numtext.h, and the general float format.
//
// The syntax is checked by hand, byte by byte, so nothing the C library would also accept (tabs,
// "inf", "nan", hex floats, locale digits, text after an embedded zero byte) gets through. Values
// are exact: integers are range-checked before they can overflow, a float text is rounded once,
// straight to the nearest single (strtof, not strtod and a cast, which would round twice), and
// the general format rounds the exact value of the single to 15 significant digits. The C locale
// is used explicitly, so the process locale (which Qt sets from the environment) plays no part.
// 15 digits are more than the 9 a single needs, so floatToStr then strToFloat gives back the same
// single for every finite value, except that -0 is written "0".
#include "core/text/numtext.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace numtext {

namespace {

constexpr bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<qint32> parseHex(const char *p, const char *end)
{
    if (p == end)
        return std::nullopt;
    quint32 value = 0;
    int significant = 0;
    for (; p != end; ++p) {
        const int d = hexValue(*p);
        if (d < 0)
            return std::nullopt;
        if (significant == 0 && d == 0)
            continue;
        if (++significant > 8)
            return std::nullopt;
        value = value << 4 | quint32(d);
    }
    return static_cast<qint32>(value); // two's complement: 80000000..FFFFFFFF read negative
}

std::optional<qint32> parseDecimal(const char *p, const char *end)
{
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    if (p == end)
        return std::nullopt;
    const qint64 limit = negative ? 2147483648LL : 2147483647LL;
    qint64 value = 0;
    for (; p != end; ++p) {
        if (!isDigit(*p))
            return std::nullopt;
        value = value * 10 + (*p - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<qint32>(negative ? -value : value);
}

locale_t cLocale()
{
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return loc;
}

} // namespace

std::optional<qint32> strToInt(const QByteArray &text)
{
    const char *p = text.constData();
    const char *end = p + text.size();
    while (p != end && *p == ' ')
        ++p;
    if (p != end && (*p == '$' || *p == 'x' || *p == 'X'))
        return parseHex(p + 1, end);
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return parseHex(p + 2, end);
    return parseDecimal(p, end);
}

QByteArray intToStr(qint32 value)
{
    return QByteArray::number(value);
}

std::optional<float> strToFloat(const QByteArray &text, char decimalSeparator)
{
    const char *p = text.constData();
    const char *end = p + text.size();
    while (p != end && *p == ' ')
        ++p;
    while (end != p && end[-1] == ' ')
        --end;

    // Rebuilt for strtof as [-]digits.digits[e[-]digits]; a mantissa without digits ("." or "-.")
    // is zero, which strtof would not take as written.
    QByteArray c;
    c.reserve(end - p + 2);
    if (p != end && (*p == '+' || *p == '-')) {
        if (*p == '-')
            c += '-';
        ++p;
    }
    bool anyDigit = false;
    bool separator = false;
    const qsizetype mantissaStart = c.size();
    for (; p != end; ++p) {
        if (isDigit(*p)) {
            c += *p;
            anyDigit = true;
        } else if (*p == decimalSeparator && !separator) {
            c += '.';
            separator = true;
        } else {
            break;
        }
    }
    if (!anyDigit && !separator)
        return std::nullopt;
    if (!anyDigit) {
        c.truncate(mantissaStart);
        c += '0';
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        c += 'e';
        ++p;
        if (p != end && (*p == '+' || *p == '-'))
            c += *p++;
        const char *digits = p;
        while (p != end && isDigit(*p))
            c += *p++;
        if (p == digits)
            return std::nullopt;
    }
    if (p != end)
        return std::nullopt;

    // Underflow to a denormal or zero is a value like any other; only overflow is refused.
    const float value = strtof_l(c.constData(), nullptr, cLocale());
    if (std::isinf(value))
        return std::nullopt;
    return value;
}

QByteArray floatToStr(float value, char decimalSeparator)
{
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    if (value == 0)
        return "0"; // -0 as well

    // "-d.dddddddddddddde[+-]x": glibc rounds the exact binary value correctly, and a carry into a
    // new power of ten already shows in the exponent it writes. Its decimal point follows the
    // process locale, so only the digits are taken.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.14e", double(value));
    const char *s = buf;
    const bool negative = *s == '-';
    if (negative)
        ++s;
    std::string digits;
    for (; *s != 'e'; ++s)
        if (isDigit(*s))
            digits += *s;
    const int exponent = std::atoi(s + 1);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const int count = int(digits.size());

    QByteArray out;
    if (negative)
        out += '-';
    if (exponent >= 15 || exponent < -5) {
        out += digits[0];
        if (count > 1) {
            out += decimalSeparator;
            out.append(digits.data() + 1, count - 1);
        }
        out += 'E';
        out += QByteArray::number(exponent);
    } else if (exponent >= 0) {
        const int whole = exponent + 1;
        out.append(digits.data(), std::min(whole, count));
        if (count < whole)
            out.append(QByteArray(whole - count, '0'));
        if (count > whole) {
            out += decimalSeparator;
            out.append(digits.data() + whole, count - whole);
        }
    } else {
        out += '0';
        out += decimalSeparator;
        out.append(QByteArray(-exponent - 1, '0'));
        out.append(digits.data(), count);
    }
    return out;
}

char systemDecimalSeparator()
{
    const QString point = QLocale::system().decimalPoint();
    if (point.size() == 1 && point[0].unicode() > 0x20 && point[0].unicode() < 0x7F)
        return char(point[0].unicode());
    return '.';
}

} // namespace numtext
