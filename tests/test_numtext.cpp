// Integer and float texts: the strict syntax, exact conversion both ways, the general format, and
// the decimal separator of the user's locale.
#include "core/text/numtext.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Reinterprets the bits and converts nothing, so a table can name an exact single that has no
// handy literal: 0x58635FAA is the neighbour just above 1e15f, and 1 is the smallest denormal.
float fromBits(quint32 b)
{
    return std::bit_cast<float>(b);
}
// Lets results be compared by pattern. With == a minus zero would pass for a plain zero; here they
// are 0x80000000 and 0.
quint32 toBits(float f)
{
    return std::bit_cast<quint32>(f);
}

// A child process started with this variable writes systemDecimalSeparator() to the named file.
constexpr const char *kSeparatorOut = "KELMORA_SEPARATOR_OUT";

} // namespace

// Qt Test runs the private slots in order. A slot ending in _data fills a table, and the slot of
// the same name without the suffix then runs once for each row, taking the columns by name with
// QFETCH. Column names and types must therefore agree between the two.
class TestNumText : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before the first test function, which is what lets a child process leave
    // before any test starts.
    void initTestCase();

    void strToInt_data();
    void strToInt();
    void intToStr_data();
    void intToStr();
    void intRoundTrip();

    void strToFloat_data();
    void strToFloat();
    void floatToStr_data();
    void floatToStr();
    void floatRoundTrip_data();
    void floatRoundTrip();

    void systemDecimalSeparator_data();
    void systemDecimalSeparator();
};

// Doubles as the body of the child process that systemDecimalSeparator() starts. With the variable
// set, it writes one byte and ends the process; otherwise it returns and the tests run as usual.
void TestNumText::initTestCase()
{
    const QString out = qEnvironmentVariable(kSeparatorOut);
    // Unset and set but empty look the same here, and both mean an ordinary test run.
    if (out.isEmpty())
        return;
    QFile f(out);
    // A failed open is not reported from here: the child still exits with 0, and the parent
    // notices because the file it then tries to read does not exist.
    if (f.open(QIODevice::WriteOnly))
        f.write(QByteArray(1, numtext::systemDecimalSeparator()));
    // Must come before std::exit, which does not destroy the locals of this function: the byte
    // could otherwise stay in the buffer of f and never reach the file.
    f.close();
    // Without this exit the child would go on to systemDecimalSeparator() itself and start further
    // children, each doing the same.
    std::exit(0);
}

// Rows with ok false carry 0 only to fill the column; strToInt() does not compare it.
void TestNumText::strToInt_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint32>("value");

    QTest::newRow("0") << QByteArray("0") << true << 0;
    QTest::newRow("007") << QByteArray("007") << true << 7;
    QTest::newRow("+7") << QByteArray("+7") << true << 7;
    QTest::newRow("-0") << QByteArray("-0") << true << 0;
    // Spaces are accepted in front but not behind, unlike in strToFloat_data(), where both ends
    // may have them.
    QTest::newRow("leading spaces") << QByteArray("   12") << true << 12;
    QTest::newRow("trailing space") << QByteArray("12 ") << false << 0;
    QTest::newRow("leading tab") << QByteArray("\t12") << false << 0;
    QTest::newRow("space after sign") << QByteArray("- 1") << false << 0;
    // The explicit length keeps the zero byte in the text. Without it the array would end at that
    // byte and the row would test a plain "12".
    QTest::newRow("embedded zero byte") << QByteArray("12\0", 3) << false << 0;
    QTest::newRow("empty") << QByteArray() << false << 0;
    QTest::newRow("spaces only") << QByteArray("  ") << false << 0;
    QTest::newRow("lone minus") << QByteArray("-") << false << 0;
    QTest::newRow("lone plus") << QByteArray("+") << false << 0;
    QTest::newRow("two signs") << QByteArray("+-1") << false << 0;
    QTest::newRow("decimal point") << QByteArray("1.0") << false << 0;
    QTest::newRow("exponent") << QByteArray("1e3") << false << 0;
    QTest::newRow("letters") << QByteArray("abc") << false << 0;
    QTest::newRow("full-width 5") << QByteArray("\x82\x54") << false << 0;

    QTest::newRow("max") << QByteArray("2147483647") << true << 2147483647;
    QTest::newRow("max+1") << QByteArray("2147483648") << false << 0;
    // The magnitude 2147483648 is one more than the positive maximum, so the same digits are valid
    // with a minus and refused without one. The range check has to take the sign into account.
    QTest::newRow("min") << QByteArray("-2147483648") << true << std::numeric_limits<qint32>::min();
    QTest::newRow("min-1") << QByteArray("-2147483649") << false << 0;
    // Leading zeros do not count towards the size, so a text cannot be refused for its length
    // alone.
    QTest::newRow("min with leading zeros")
        << QByteArray("-000000000002147483648") << true << std::numeric_limits<qint32>::min();
    // About 1e23, which is beyond 64 bits too: a wider accumulator alone is not enough, reading
    // has to stop or saturate once the value is out of range.
    QTest::newRow("far too long") << QByteArray("99999999999999999999999") << false << 0;
    // 2^32 + 5 would come back as 5 if the value were kept in 32 bits while reading.
    QTest::newRow("wraps in 32 bits") << QByteArray("4294967301") << false << 0;

    // Five spellings of the hex prefix, one value: 0x400 is 4 * 256 = 1024.
    QTest::newRow("$400") << QByteArray("$400") << true << 1024;
    QTest::newRow("x400") << QByteArray("x400") << true << 1024;
    QTest::newRow("X400") << QByteArray("X400") << true << 1024;
    QTest::newRow("0x400") << QByteArray("0x400") << true << 1024;
    QTest::newRow("0X400") << QByteArray("0X400") << true << 1024;
    QTest::newRow("hex after spaces") << QByteArray("  $1f") << true << 31;
    QTest::newRow("mixed case digits") << QByteArray("$aBcD") << true << 0xABCD;
    // Hex digits give the 32-bit pattern, not a magnitude. $80000000 is therefore the minimum and
    // $FFFFFFFF is -1, while the decimal text 2147483648 is refused.
    QTest::newRow("$80000000") << QByteArray("$80000000") << true << std::numeric_limits<qint32>::min();
    QTest::newRow("$FFFFFFFF") << QByteArray("$FFFFFFFF") << true << -1;
    QTest::newRow("$7FFFFFFF") << QByteArray("$7FFFFFFF") << true << 2147483647;
    QTest::newRow("$100000000") << QByteArray("$100000000") << false << 0;
    // Nine digits like the row above, but the leading zeros add nothing: the limit is on the
    // value, not on the digit count.
    QTest::newRow("$000000001") << QByteArray("$000000001") << true << 1;
    QTest::newRow("$0000000000FFFFFFFF") << QByteArray("$0000000000FFFFFFFF") << true << -1;
    QTest::newRow("$") << QByteArray("$") << false << 0;
    QTest::newRow("0x") << QByteArray("0x") << false << 0;
    // A sign and a hex prefix do not combine, whichever comes first.
    QTest::newRow("-$10") << QByteArray("-$10") << false << 0;
    QTest::newRow("+0x10") << QByteArray("+0x10") << false << 0;
    QTest::newRow("$-1") << QByteArray("$-1") << false << 0;
    QTest::newRow("$1G") << QByteArray("$1G") << false << 0;
    QTest::newRow("hex trailing space") << QByteArray("$10 ") << false << 0;
    QTest::newRow("0x0x1") << QByteArray("0x0x1") << false << 0;
}

void TestNumText::strToInt()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(qint32, value);

    const std::optional<qint32> got = numtext::strToInt(text);
    QCOMPARE(got.has_value(), ok);
    // An empty optional must not be dereferenced. The comparison above returns from the function
    // on a mismatch, so with ok true there is a value here.
    if (ok)
        QCOMPARE(*got, value);
}

void TestNumText::intToStr_data()
{
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("0") << 0 << QByteArray("0");
    QTest::newRow("-1") << -1 << QByteArray("-1");
    QTest::newRow("max") << 2147483647 << QByteArray("2147483647");
    // The minimum has no positive counterpart in 32 bits, so its digits cannot be had by simply
    // negating the value as a qint32.
    QTest::newRow("min") << std::numeric_limits<qint32>::min() << QByteArray("-2147483648");
}

void TestNumText::intToStr()
{
    QFETCH(qint32, value);
    QFETCH(QByteArray, text);
    QCOMPARE(numtext::intToStr(value), text);
}

void TestNumText::intRoundTrip()
{
    // The fixed values cover the change of sign, the step from one digit to two, and both ends of
    // the range with their neighbours.
    QList<qint32> values = {0,
                            1,
                            -1,
                            9,
                            10,
                            -10,
                            std::numeric_limits<qint32>::max(),
                            std::numeric_limits<qint32>::min(),
                            std::numeric_limits<qint32>::max() - 1,
                            std::numeric_limits<qint32>::min() + 1};
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    QRandomGenerator rng(932);
    for (int i = 0; i < 100000; ++i)
        values.append(static_cast<qint32>(rng.generate()));
    for (qint32 v : values) {
        const std::optional<qint32> back = numtext::strToInt(numtext::intToStr(v));
        // All values share one test run with no row name, so the message has to say which one
        // failed.
        QVERIFY2(back && *back == v, qPrintable(QString::number(v)));
    }
}

// As with the integers, refused texts carry a filler in the last column. Accepted texts state the
// exact single expected, so an error in the last bit fails the row.
void TestNumText::strToFloat_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<char>("separator");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint32>("bits"); // compared bit for bit, so the sign of a zero counts

    const quint32 zero = 0, minusZero = 0x80000000;
    const quint32 half = toBits(0.5f), five = toBits(5.0f), thousand = toBits(1000.0f);

    QTest::newRow("0.5") << QByteArray("0.5") << '.' << true << half;
    QTest::newRow("spaces around") << QByteArray("  0.5  ") << '.' << true << half;
    QTest::newRow("+.5") << QByteArray("+.5") << '.' << true << half;
    QTest::newRow("5.") << QByteArray("5.") << '.' << true << five;
    QTest::newRow("integer") << QByteArray("5") << '.' << true << five;
    // A separator with no digits around it counts as zero and keeps its sign. The exponent alone,
    // as in "e3" below, is refused.
    QTest::newRow("lone separator") << QByteArray(".") << '.' << true << zero;
    QTest::newRow("minus separator") << QByteArray("-.") << '.' << true << minusZero;
    QTest::newRow("separator with exponent") << QByteArray(".e5") << '.' << true << zero;
    QTest::newRow("-0") << QByteArray("-0") << '.' << true << minusZero;
    QTest::newRow("-0.0") << QByteArray("-0.0") << '.' << true << minusZero;
    QTest::newRow("1e3") << QByteArray("1e3") << '.' << true << thousand;
    QTest::newRow("1E+3") << QByteArray("1E+3") << '.' << true << thousand;
    QTest::newRow("1e-3") << QByteArray("1e-3") << '.' << true << toBits(1e-3f);
    QTest::newRow("-2.5E-1") << QByteArray("-2.5E-1") << '.' << true << toBits(-0.25f);
    QTest::newRow("exponent then space") << QByteArray("1e3 ") << '.' << true << thousand;
    QTest::newRow("leading zeros") << QByteArray("000000000000000000000001.5") << '.' << true << toBits(1.5f);

    // Once there is an e, at least one digit must follow it, after the optional sign. The text is
    // not cut back to the valid "1".
    QTest::newRow("1e") << QByteArray("1e") << '.' << false << zero;
    QTest::newRow("1e+") << QByteArray("1e+") << '.' << false << zero;
    QTest::newRow("e3") << QByteArray("e3") << '.' << false << zero;
    QTest::newRow("sign only") << QByteArray("-") << '.' << false << zero;
    QTest::newRow("sign and exponent") << QByteArray("-e3") << '.' << false << zero;
    QTest::newRow("two signs") << QByteArray("+-1") << '.' << false << zero;
    QTest::newRow("1.2.3") << QByteArray("1.2.3") << '.' << false << zero;
    QTest::newRow("1e3.5") << QByteArray("1e3.5") << '.' << false << zero;
    QTest::newRow("space inside") << QByteArray("1 e3") << '.' << false << zero;
    QTest::newRow("space after sign") << QByteArray("- 1") << '.' << false << zero;
    QTest::newRow("empty") << QByteArray() << '.' << false << zero;
    QTest::newRow("space") << QByteArray(" ") << '.' << false << zero;
    QTest::newRow("tab") << QByteArray("\t1") << '.' << false << zero;
    // The literal is split because "\05" would be read as one octal escape, a single byte of value
    // 5. The length of 3 then keeps the zero byte.
    QTest::newRow("embedded zero byte") << QByteArray("1\0"
                                                      "5",
                                                      3)
                                        << '.' << false << zero;
    QTest::newRow("inf") << QByteArray("inf") << '.' << false << zero;
    QTest::newRow("nan") << QByteArray("nan") << '.' << false << zero;
    QTest::newRow("hex float") << QByteArray("0x1p3") << '.' << false << zero;
    QTest::newRow("thousands group") << QByteArray("1,000.5") << '.' << false << zero;

    // Only the separator passed in is accepted: the same text "0,5" fails with '.' and reads as
    // 0.5 with ','.
    QTest::newRow("0,5 with '.'") << QByteArray("0,5") << '.' << false << zero;
    QTest::newRow("0,5 with ','") << QByteArray("0,5") << ',' << true << half;
    QTest::newRow("0.5 with ','") << QByteArray("0.5") << ',' << false << zero;
    QTest::newRow("-1,5E2 with ','") << QByteArray("-1,5E2") << ',' << true << toBits(-150.0f);

    QTest::newRow("3.4e38") << QByteArray("3.4e38") << '.' << true << toBits(3.4e38f);
    // Overflow gives no value rather than an infinity, with either sign.
    QTest::newRow("3.5e38 overflows") << QByteArray("3.5e38") << '.' << false << zero;
    QTest::newRow("-3.5e38 overflows") << QByteArray("-3.5e38") << '.' << false << zero;
    // Halfway between FLT_MAX and the next step is 340282356779733661637539395458142568448.
    QTest::newRow("just below overflow") << QByteArray("3.4028235677973366e38") << '.' << true << toBits(FLT_MAX);
    QTest::newRow("just above overflow") << QByteArray("3.4028235677973367e38") << '.' << false << zero;
    // The exponent itself does not fit in 64 bits, so reading it must not wrap round to a small
    // one. The sign and the digits in front decide the outcome: overflow here, zero for the "0e"
    // and "1e-" rows.
    QTest::newRow("huge exponent") << QByteArray("1e99999999999999999999") << '.' << false << zero;
    QTest::newRow("zero, huge exponent") << QByteArray("0e99999999999999999999") << '.' << true << zero;
    // Underflow, unlike overflow, is accepted: the result is a zero that keeps the sign of the
    // text.
    QTest::newRow("1e-50 underflows") << QByteArray("1e-50") << '.' << true << zero;
    QTest::newRow("-1e-50 underflows") << QByteArray("-1e-50") << '.' << true << minusZero;
    QTest::newRow("tiny exponent") << QByteArray("1e-99999999999999999999") << '.' << true << zero;
    QTest::newRow("denormal") << QByteArray("1e-40") << '.' << true << toBits(1e-40f);
    QTest::newRow("FLT_MIN") << QByteArray("1.17549435082229E-38") << '.' << true << toBits(FLT_MIN);

    // Both texts lie a hair beyond the midpoint of two singles, but their nearest double is the
    // midpoint itself: parsing to double and then rounding to single would round to even, wrongly.
    QTest::newRow("no double rounding near 1")
        << QByteArray("1.0000000596046447754") << '.' << true << quint32(0x3F800001);
    // The midpoint is 1 + 2^-24 = 1.000000059604644775390625. The text above ends in 4754 and lies
    // over it, this one ends in 4753 and lies under it, so they must round to neighbouring
    // singles.
    QTest::newRow("below midpoint near 1") << QByteArray("1.0000000596046447753") << '.' << true << quint32(0x3F800000);
    // The same at the bottom of the range: half the smallest denormal is 2^-150, about
    // 7.00649232162408535e-46. Just over it gives pattern 1, just under it gives zero.
    QTest::newRow("no double rounding, half denormal")
        << QByteArray("7.0064923216240854e-46") << '.' << true << quint32(1);
    QTest::newRow("below half denormal") << QByteArray("7.0064923216240853e-46") << '.' << true << zero;
}

void TestNumText::strToFloat()
{
    QFETCH(QByteArray, text);
    QFETCH(char, separator);
    QFETCH(bool, ok);
    QFETCH(quint32, bits);

    const std::optional<float> got = numtext::strToFloat(text, separator);
    QCOMPARE(got.has_value(), ok);
    // Compared as hex text so that a failure shows both bit patterns in readable form.
    if (ok)
        QCOMPARE(QString::number(toBits(*got), 16), QString::number(bits, 16));
}

// The input column holds bit patterns, which lets minus zero, denormals and values one step apart
// be stated exactly.
void TestNumText::floatToStr_data()
{
    QTest::addColumn<quint32>("bits");
    QTest::addColumn<char>("separator");
    QTest::addColumn<QByteArray>("text");

    // Expected texts were worked out from the exact binary values with decimal arithmetic.
    QTest::newRow("0") << quint32(0) << '.' << QByteArray("0");
    // The sign of a zero is not written, and floatRoundTrip() has to allow for that.
    QTest::newRow("-0") << quint32(0x80000000) << '.' << QByteArray("0");
    QTest::newRow("0.5") << toBits(0.5f) << '.' << QByteArray("0.5");
    // The text has fifteen significant digits: the single nearest 0.3 is 0.30000001192092895...,
    // which rounds to 0.300000011920929.
    QTest::newRow("0.3f") << toBits(0.3f) << '.' << QByteArray("0.300000011920929");
    QTest::newRow("0.1f") << toBits(0.1f) << '.' << QByteArray("0.100000001490116");
    QTest::newRow("-1.5") << toBits(-1.5f) << '.' << QByteArray("-1.5");
    QTest::newRow("100") << toBits(100.0f) << '.' << QByteArray("100");
    QTest::newRow("123456.7f") << toBits(123456.7f) << '.' << QByteArray("123456.703125");
    QTest::newRow("1e10f") << toBits(1e10f) << '.' << QByteArray("10000000000");
    // Singles of this size are 2^23 = 8388608 apart, so the literal already becomes
    // 123456788103168 before it is formatted.
    QTest::newRow("123456789012345f") << toBits(123456789012345.0f) << '.' << QByteArray("123456788103168");
    QTest::newRow("1e14f") << toBits(1e14f) << '.' << QByteArray("100000000376832");
    // 1e15f is just below 10^15: fifteen digits, still fixed; the next single has sixteen.
    QTest::newRow("1e15f") << toBits(1e15f) << '.' << QByteArray("999999986991104");
    QTest::newRow("after 1e15f") << quint32(0x58635FAA) << '.' << QByteArray("1.00000005409997E15");
    // Trailing zeros are dropped from the mantissa, and the exponent has neither a plus sign nor
    // padding.
    QTest::newRow("1.31072e15f") << toBits(1.31072e15f) << '.' << QByteArray("1.31072E15");
    QTest::newRow("1e20f") << toBits(1e20f) << '.' << QByteArray("1.00000002004088E20");
    QTest::newRow("2^64") << toBits(18446744073709551616.0f) << '.' << QByteArray("1.84467440737096E19");
    // 1e-5f is just below 0.00001, so it leaves fixed notation; the next single stays in it.
    QTest::newRow("1e-5f") << toBits(1e-5f) << '.' << QByteArray("9.99999974737875E-6");
    // The zeros after the separator do not use up the fifteen digits: 100000006568735 follows them
    // in full.
    QTest::newRow("after 1e-5f") << quint32(0x3727C5AD) << '.' << QByteArray("0.0000100000006568735");
    QTest::newRow("1.5e-5f") << toBits(1.5e-5f) << '.' << QByteArray("0.0000149999996210681");
    QTest::newRow("2^-20") << toBits(0x1p-20f) << '.' << QByteArray("9.5367431640625E-7");
    QTest::newRow("-2.5e-10f") << toBits(-2.5e-10f) << '.' << QByteArray("-2.49999992929517E-10");
    QTest::newRow("FLT_MAX") << toBits(FLT_MAX) << '.' << QByteArray("3.40282346638529E38");
    QTest::newRow("-FLT_MAX") << toBits(-FLT_MAX) << '.' << QByteArray("-3.40282346638529E38");
    QTest::newRow("FLT_MIN") << toBits(FLT_MIN) << '.' << QByteArray("1.17549435082229E-38");
    QTest::newRow("largest denormal") << quint32(0x007FFFFF) << '.' << QByteArray("1.17549421069244E-38");
    QTest::newRow("smallest denormal") << quint32(1) << '.' << QByteArray("1.40129846432482E-45");
    QTest::newRow("0,5") << toBits(0.5f) << ',' << QByteArray("0,5");
    QTest::newRow("exponent with ','") << toBits(-2.5e-10f) << ',' << QByteArray("-2,49999992929517E-10");
    // No fraction, no separator: a whole number in fixed notation reads the same under either
    // setting.
    QTest::newRow("integer with ','") << toBits(100.0f) << ',' << QByteArray("100");
    QTest::newRow("inf") << toBits(std::numeric_limits<float>::infinity()) << '.' << QByteArray("INF");
    QTest::newRow("-inf") << toBits(-std::numeric_limits<float>::infinity()) << '.' << QByteArray("-INF");
    QTest::newRow("nan") << toBits(std::numeric_limits<float>::quiet_NaN()) << '.' << QByteArray("NAN");
}

void TestNumText::floatToStr()
{
    QFETCH(quint32, bits);
    QFETCH(char, separator);
    QFETCH(QByteArray, text);
    QCOMPARE(numtext::floatToStr(fromBits(bits), separator), text);
}

void TestNumText::floatRoundTrip_data()
{
    QTest::addColumn<char>("separator");
    QTest::newRow("'.'") << '.';
    QTest::newRow("','") << ',';
}

// Writes each finite single and reads it back with the same separator, expecting the identical
// pattern.
void TestNumText::floatRoundTrip()
{
    QFETCH(char, separator);

    // Random bit patterns cover every exponent evenly; the list adds each binade's ends.
    QList<quint32> patterns;
    // Exponent 255 is left out because it holds only infinities and NaNs. Exponent 0 brings in
    // both zeros and the denormals. That makes 255 * 4 * 2 = 2040 patterns.
    for (quint32 exp = 0; exp < 255; ++exp)
        for (quint32 mant : {0u, 1u, 0x7FFFFEu, 0x7FFFFFu})
            for (quint32 sign : {0u, 0x80000000u})
                patterns.append(sign | exp << 23 | mant);
    QRandomGenerator rng(31);
    for (int i = 0; i < 200000; ++i)
        patterns.append(rng.generate());

    for (quint32 bits : patterns) {
        const float x = fromBits(bits);
        // About one random pattern in 256 has exponent 255 and is not a finite number, so there is
        // nothing to read back.
        if (!std::isfinite(x))
            continue;
        const QByteArray text = numtext::floatToStr(x, separator);
        const std::optional<float> back = numtext::strToFloat(text, separator);
        // x == 0 holds for both zeros. Minus zero is written as "0", so 0x80000000 is expected to
        // come back as 0; every other pattern must return unchanged.
        const quint32 expected = x == 0 ? 0u : bits;
        QVERIFY2(
            back && toBits(*back) == expected,
            qPrintable(QStringLiteral("%1 -> %2").arg(bits, 8, 16, QLatin1Char('0')).arg(QString::fromLatin1(text))));
    }
}

void TestNumText::systemDecimalSeparator_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<char>("separator");

    QTest::newRow("C") << QStringLiteral("C.UTF-8") << '.';
    QTest::newRow("German") << QStringLiteral("de_DE.UTF-8") << ',';
    QTest::newRow("Japanese") << QStringLiteral("ja_JP.UTF-8") << '.';
    // Arabic (Egypt) uses U+066B, which is not one byte.
    QTest::newRow("Arabic") << QStringLiteral("ar_EG.UTF-8") << '.';
}

// Starts this same program again under the row's locale and reads the separator from the file the
// child leaves behind.
void TestNumText::systemDecimalSeparator()
{
    QFETCH(QString, locale);
    QFETCH(char, separator);

    // The system locale is read once per process, so each locale gets a process of its own.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("separator"));
    // The child gets the whole environment of this process with two entries changed, so it still
    // finds whatever else it needs to start.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL takes precedence over LANG and the single LC_ variables, so settings of the machine
    // running the test cannot override the row.
    env.insert(QStringLiteral("LC_ALL"), locale);
    // This is what sends the child into the early exit of initTestCase().
    env.insert(QString::fromLatin1(kSeparatorOut), out);
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    // Also false when the child could not be started at all, so that case ends here too.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);

    QFile f(out);
    // The directory is new, so the file exists only if this child made it.
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The whole content is compared: an empty file or a second byte fails as well as a wrong
    // separator.
    QCOMPARE(f.readAll(), QByteArray(1, separator));
}

// The main function made here creates a QCoreApplication, which applicationFilePath() above relies
// on, and needs no display.
QTEST_GUILESS_MAIN(TestNumText)
#include "test_numtext.moc"
