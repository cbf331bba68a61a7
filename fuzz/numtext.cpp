// The integer and float text rules on any bytes, and the texts the program writes read back.
//  - strToInt and strToFloat take any bytes; a float they accept is finite;
//  - a text of only decimal digits (optional sign, leading spaces) is accepted exactly when its
//    value lies in the 32-bit range, and then with the value the C library gives it; likewise a
//    hexadecimal one, by its 32 bits;
//  - intToStr of any integer reads back to itself;
//  - floatToStr of any single (its bits taken from the input) has the general format's shape and
//    reads back to the same single ("0" for -0); NaN and the infinities write "NAN", "INF" and
//    "-INF", which are refused;
//  - a float text that is accepted, written and read again gives the same single.
//
// Input (FuzzedDataProvider): the integer, the float's bits and the choice of decimal separator
// come from the end of the input, the text is the rest.
#include "core/text/numtext.h"
#include "check.h"

#include <QByteArray>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool sameSingle(float a, float b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// -?d(.d*)?(Ed+)? with no trailing zero after the separator, at most 15 significant digits.
void checkGeneralFormat(const QByteArray &text, char separator)
{
    qsizetype i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    int digits = 0;
    bool leading = true;
    const qsizetype mantissa = i;
    bool fraction = false;
    for (; i < text.size() && (isDigit(text[i]) || (text[i] == separator && !fraction)); ++i) {
        if (text[i] == separator) {
            fraction = true;
            continue;
        }
        if (text[i] != '0')
            leading = false;
        if (!leading)
            ++digits;
    }
    FUZZ_CHECK(i > mantissa && isDigit(text[mantissa]));
    FUZZ_CHECK(digits <= 15);
    if (fraction)
        FUZZ_CHECK(text[i - 1] != '0' && text[i - 1] != separator);
    if (i < text.size()) {
        FUZZ_CHECK(text[i] == 'E');
        ++i;
        if (i < text.size() && text[i] == '-')
            ++i;
        FUZZ_CHECK(i < text.size() && text[i] != '0');
        for (; i < text.size(); ++i)
            FUZZ_CHECK(isDigit(text[i]));
    }
}

void checkIntegerText(const QByteArray &text)
{
    const std::optional<qint32> got = numtext::strToInt(text);
    qsizetype i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    const QByteArray rest = text.mid(i);

    // The decimal form, checked against the C library.
    qsizetype d = (rest.startsWith('+') || rest.startsWith('-')) ? 1 : 0;
    bool decimal = rest.size() > d;
    for (qsizetype k = d; k < rest.size(); ++k)
        decimal = decimal && isDigit(rest[k]);
    if (decimal) {
        errno = 0;
        const long long value = std::strtoll(rest.constData(), nullptr, 10);
        const bool inRange = errno == 0 && value >= -2147483648LL && value <= 2147483647LL;
        FUZZ_CHECK(got.has_value() == inRange);
        if (inRange)
            FUZZ_CHECK(*got == qint32(value));
        return;
    }

    // The hexadecimal form.
    qsizetype h = -1;
    if (rest.startsWith("0x") || rest.startsWith("0X"))
        h = 2;
    else if (rest.startsWith('$') || rest.startsWith('x') || rest.startsWith('X'))
        h = 1;
    if (h > 0) {
        bool hex = rest.size() > h;
        for (qsizetype k = h; k < rest.size(); ++k)
            hex = hex && isHexDigit(rest[k]);
        if (hex) {
            errno = 0;
            const unsigned long long value = std::strtoull(rest.constData() + h, nullptr, 16);
            const bool fits = errno == 0 && value <= 0xFFFFFFFFULL;
            FUZZ_CHECK(got.has_value() == fits);
            if (fits)
                FUZZ_CHECK(*got == qint32(quint32(value)));
            return;
        }
    }
    FUZZ_CHECK(!got.has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const qint32 integer = provider.ConsumeIntegral<qint32>();
    const quint32 bits = provider.ConsumeIntegral<quint32>();
    float single;
    std::memcpy(&single, &bits, sizeof single);
    const char separator = provider.ConsumeBool() ? ',' : '.';
    const std::string rest = provider.ConsumeRemainingBytesAsString();
    const QByteArray text(rest.data(), qsizetype(rest.size()));

    // Integers.
    FUZZ_CHECK(numtext::strToInt(numtext::intToStr(integer)) == integer);
    checkIntegerText(text);

    // Floats written by the program.
    const QByteArray written = numtext::floatToStr(single, separator);
    if (std::isnan(single)) {
        FUZZ_CHECK(written == "NAN");
    } else if (std::isinf(single)) {
        FUZZ_CHECK(written == (single < 0 ? "-INF" : "INF"));
    } else {
        checkGeneralFormat(written, separator);
        const std::optional<float> back = numtext::strToFloat(written, separator);
        FUZZ_CHECK(back.has_value() && sameSingle(*back, single));
        if (single == 0)
            FUZZ_CHECK(written == "0");
    }
    FUZZ_CHECK(!numtext::strToFloat(written, separator) == (std::isnan(single) || std::isinf(single)));

    // Any float text.
    const std::optional<float> read = numtext::strToFloat(text, separator);
    if (read) {
        FUZZ_CHECK(std::isfinite(*read));
        const std::optional<float> again = numtext::strToFloat(numtext::floatToStr(*read, separator), separator);
        FUZZ_CHECK(again.has_value() && sameSingle(*again, *read));
    }
    return 0;
}
