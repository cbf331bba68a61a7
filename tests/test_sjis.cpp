// Code page 932 conversion: known characters both ways, what becomes U+FFFD and "?", that no call
// leaves state for the next, and that whole texts convert as their characters do one by one; and
// the CR LF pairs of raw bytes.
#include "core/text/crlf.h"
#include "core/text/sjis.h"

#include <QHash>
#include <QTest>

#include <thread>

namespace {

// Takes raw UTF-16 units, so a test can hold what a UTF-8 literal cannot: u({'a', 0xD83D, 'b'}) is
// three units with an unpaired surrogate in the middle.
QString u(std::initializer_list<char16_t> units)
{
    QString s;
    for (char16_t c : units)
        s.append(QChar(c));
    return s;
}

// The explicit size keeps zero bytes: b("a\0\x81\x9F", 4) has four bytes, while QByteArray's
// constructor from a plain char pointer stops at the first zero and would give one.
QByteArray b(const char *bytes, qsizetype size)
{
    return QByteArray(bytes, size);
}

// The characters sent as code page 932's look-alike, and that look-alike; the character itself for
// every other one.
char16_t lookAlikeOf(char16_t c)
{
    static const QHash<char16_t, char16_t> pairs{{0x301C, 0xFF5E}, {0x2016, 0x2225}, {0x2212, 0xFF0D},
                                                 {0x00A2, 0xFFE0}, {0x00A3, 0xFFE1}, {0x00AC, 0xFFE2},
                                                 {0x2014, 0x2015}, {0x00A6, 0xFFE4}};
    // The second argument is the default, so a character without an entry comes back unchanged:
    // 0x2212 gives 0xFF0D, 'a' gives 'a'. The table holds the same eight pairs as the rows of
    // lookAlikes_data(), so a change to one belongs in the other.
    return pairs.value(c, c);
}

// The gap at 0x7F leaves 63 + 125 = 188 trail bytes for a lead byte. The ten user-defined leads
// 0xF0 to 0xF9 thus make the 1880 pairs counted in doubleBytesRoundTrip().
constexpr bool isTrailByte(int t)
{
    return (t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC);
}

// Double-byte sequences whose character has another, preferred sequence (see sjis.h).
bool encodesElsewhere(int lead, int trail)
{
    // With these two leads it is so whatever the trail: 0xED 0x40 decodes to U+7E8A, which is
    // encoded as 0xFA 0x5C.
    if (lead == 0xED || lead == 0xEE)
        return true;
    // Only nine trails of this lead are listed. 0x87 0x90 decodes to U+2252, which goes out as
    // 0x81 0xE0, but 0x87 0x40 comes back as itself.
    if (lead == 0x87)
        return (trail >= 0x90 && trail <= 0x92) || (trail >= 0x95 && trail <= 0x97) || (trail >= 0x9A && trail <= 0x9C);
    // 0xFA 0x55 lies between the two ranges on purpose: it is the preferred sequence of U+FFE4, as
    // the broken bar's row in lookAlikes_data() expects.
    if (lead == 0xFA)
        return (trail >= 0x4A && trail <= 0x54) || (trail >= 0x58 && trail <= 0x5B);
    return false;
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot named like another plus "_data" is
// no test itself: it fills the table, and the test then runs once for each row. The two names must
// therefore match exactly.
class TestSjis : public QObject {
    Q_OBJECT

private slots:
    void crlfCount_data();
    void crlfCount();
    void crlfCountAtEveryOffset();
    void toUnicode_data();
    void toUnicode();
    void fromUnicode_data();
    void fromUnicode();
    void lookAlikes_data();
    void lookAlikes();
    void noStateBetweenCalls();
    void singleBytesRoundTrip();
    void doubleBytesRoundTrip();
    void wholeTextMatchesCharacters();
    void everyEncodedCharacterDecodesToItself();
};

void TestSjis::crlfCount_data()
{
    QTest::addColumn<QByteArray>("text");
    // QFETCH needs the very type the column was declared with, which is why every number in the
    // rows is wrapped in qsizetype().
    QTest::addColumn<qsizetype>("pairs");
    QTest::newRow("empty") << QByteArray() << qsizetype(0);
    QTest::newRow("one") << QByteArray("a\r\nb") << qsizetype(1);
    QTest::newRow("at both ends") << QByteArray("\r\nab\r\n") << qsizetype(2);
    // LF followed by CR, as at the end here, is the wrong order and counts for nothing.
    QTest::newRow("lone CR and LF") << QByteArray("a\rb\nc\n\r") << qsizetype(0);
    // The first CR is followed by another CR and is passed over; the second one must still be seen
    // as the start of a pair.
    QTest::newRow("CR before a pair") << QByteArray("\r\r\n") << qsizetype(1);
    QTest::newRow("CR at the end") << QByteArray("\r\n\r") << qsizetype(1);
    // Of the six bytes only the fourth and fifth form a pair. The CR and LF with a zero byte
    // between them do not touch.
    QTest::newRow("zero bytes between") << QByteArray("\r\0\n\r\n\0", 6) << qsizetype(1);
    // 600002 bytes without any filler, and a result above 65535, so a tally kept in 8 or 16 bits
    // would wrap and show here.
    QTest::newRow("a flood of bare pairs") << QByteArray("\r\n").repeated(300001) << qsizetype(300001);
}

void TestSjis::crlfCount()
{
    QFETCH(QByteArray, text);
    QFETCH(qsizetype, pairs);
    QCOMPARE(crlf::count(text), pairs);
}

// The count goes through the text in blocks: a pair that straddles a block's edge, or lies in the
// bytes after the last whole block, counts as any other.
void TestSjis::crlfCountAtEveryOffset()
{
    for (qsizetype size = 2; size <= 200; ++size) {
        for (qsizetype at = 0; at + 1 < size; ++at) {
            QByteArray text(size, 'a');
            text[at] = '\r';
            text[at + 1] = '\n';
            // A lone CR at the end and a lone LF at the start are no pair.
            text[size - 1] = at + 1 == size - 1 ? '\n' : '\r';
            // With the pair at offset 0 this byte is its CR and must stay. Otherwise, for size 5
            // and pair at 1, the text is LF CR LF 'a' CR: one pair with a stray half at each end.
            if (at > 0)
                text[0] = '\n';
            if (crlf::count(text) != 1)
                QFAIL(qPrintable(QStringLiteral("size %1, pair at %2: %3").arg(size).arg(at).arg(crlf::count(text))));
        }
        // Twice as many bytes as needed, so that both slices below are full length.
        const QByteArray pairs = QByteArray("\r\n").repeated(size);
        // Starting on a CR, an odd size cuts the last pair in half: 5 bytes are CR LF CR LF CR,
        // two pairs.
        QCOMPARE(crlf::count(pairs.left(size)), size / 2);
        // Starting on an LF, the first byte is wasted: 5 bytes hold (5 - 1) / 2 = 2 pairs, and 4
        // bytes hold one, the final CR being alone.
        QCOMPARE(crlf::count(pairs.mid(1, size)), (size - 1) / 2);
    }
}

void TestSjis::toUnicode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ascii") << QByteArray("Hello, world") << QStringLiteral("Hello, world");
    QTest::newRow("backslash and tilde") << QByteArray("C:\\~x") << QStringLiteral("C:\\~x");
    QTest::newRow("backslash among kanji") << QByteArray("\x93\xFA\\\x96\x7B") << QString::fromUtf8("日\\本");
    // ICU swaps 0x1A, 0x1C and 0x7F with each other; code page 932 does not.
    QTest::newRow("control bytes") << QByteArray("\x1A\x1C\x7F") << u({0x1A, 0x1C, 0x7F});
    QTest::newRow("control bytes among kanji") << QByteArray("\x1A\x93\xFA\x1C\x7F") << u({0x1A, 0x65E5, 0x1C, 0x7F});
    QTest::newRow("zero byte") << b("a\0\x81\x9F", 4) << u({'a', 0, 0x25C6});
    QTest::newRow("diamond") << QByteArray("\x81\x9F") << QString::fromUtf8("◆");
    QTest::newRow("triangle") << QByteArray("\x81\xA3") << QString::fromUtf8("▲");
    QTest::newRow("full stop") << QByteArray("\x81\x42") << QString::fromUtf8("。");
    QTest::newRow("kanji") << QByteArray("\x93\xFA\x96\x7B\x8C\xEA") << QString::fromUtf8("日本語");
    // The single-byte range maps with a fixed distance, 0xA1 to U+FF61 and 0xDF to U+FF9F;
    // singleBytesRoundTrip() checks every byte between.
    QTest::newRow("half-width katakana ends") << QByteArray("\xA1\xB1\xDF") << u({0xFF61, 0xFF71, 0xFF9F});
    QTest::newRow("NEC row 13") << QByteArray("\x87\x40\x87\x90") << QString::fromUtf8("①≒");
    QTest::newRow("NEC-selected IBM rows") << QByteArray("\xED\x40\xEE\xEF") << u({0x7E8A, 0x2170});
    QTest::newRow("IBM rows") << QByteArray("\xFA\x40\xFA\x5C\xFC\x4B") << u({0x2170, 0x7E8A, 0x9ED1});
    // First and last of the user-defined pairs: 1880 characters in a row from U+E000 end at
    // U+E757.
    QTest::newRow("user-defined rows") << QByteArray("\xF0\x40\xF9\xFC") << u({0xE000, 0xE757});
    QTest::newRow("wave dash row") << QByteArray("\x81\x60") << u({0xFF5E});
    // Pairs are taken from the left: the first two bytes are one character although the second
    // could also lead, which leaves 0x9F as a lead byte with nothing after it.
    QTest::newRow("lead byte as trail byte") << QByteArray("\x81\x81\x9F") << u({0xFF1D, 0xFFFD});

    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one.
    QTest::newRow("0x80") << QByteArray("a\x80"
                                        "b")
                          << u({'a', 0xFFFD, 'b'});
    QTest::newRow("0xA0") << QByteArray("a\xA0"
                                        "b")
                          << u({'a', 0xFFFD, 'b'});
    QTest::newRow("0xFD-0xFF") << QByteArray("\xFD\xFE\xFF") << u({0xFFFD, 0xFFFD, 0xFFFD});
    QTest::newRow("lead byte at end") << QByteArray("a\x81") << u({'a', 0xFFFD});
    QTest::newRow("lone lead byte") << QByteArray("\xE0") << u({0xFFFD});
    // A byte that cannot be a trail byte is not swallowed: the lead byte alone becomes U+FFFD and
    // the space is read again as itself.
    QTest::newRow("lead byte, space") << QByteArray("\x81 b") << u({0xFFFD, ' ', 'b'});
    QTest::newRow("lead byte, 0x7F") << QByteArray("\x81\x7F") << u({0xFFFD, 0x7F});
    QTest::newRow("lead byte, 0x1A") << QByteArray("\x81\x1A") << u({0xFFFD, 0x1A});
    QTest::newRow("lead byte, zero byte") << b("\x81\0", 2) << u({0xFFFD, 0});
    QTest::newRow("lead byte, 0xFD") << QByteArray("\x81\xFD") << u({0xFFFD, 0xFFFD});
    // Here 0x40 is a valid trail byte, so both bytes go into a single U+FFFD, unlike the rows
    // above where the second byte survives.
    QTest::newRow("unassigned pair") << QByteArray("\x85\x40x") << u({0xFFFD, 'x'});
    QTest::newRow("0xFC 0xFC") << QByteArray("\xFC\xFC") << u({0xFFFD});
}

void TestSjis::toUnicode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(sjis::toUnicode(bytes), text);
}

void TestSjis::fromUnicode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("ascii") << QStringLiteral("Hello") << QByteArray("Hello");
    QTest::newRow("backslash and tilde") << QStringLiteral("\\~") << QByteArray("\\~");
    QTest::newRow("control characters") << u({0x1A, 0x1C, 0x7F, 0x3042}) << QByteArray("\x1A\x1C\x7F\x82\xA0");
    QTest::newRow("zero") << u({0, 0x3042}) << b("\0\x82\xA0", 3);
    QTest::newRow("diamond triangle full stop") << QString::fromUtf8("◆▲。") << QByteArray("\x81\x9F\x81\xA3\x81\x42");
    QTest::newRow("kanji") << QString::fromUtf8("日本語") << QByteArray("\x93\xFA\x96\x7B\x8C\xEA");
    QTest::newRow("half-width katakana") << u({0xFF61, 0xFF9F}) << QByteArray("\xA1\xDF");
    QTest::newRow("circled one") << QString::fromUtf8("①") << QByteArray("\x87\x40");
    QTest::newRow("IBM kanji prefers 0xFA") << u({0x7E8A}) << QByteArray("\xFA\x5C");
    QTest::newRow("small roman one prefers 0xFA") << u({0x2170}) << QByteArray("\xFA\x40");
    QTest::newRow("roman one prefers 0x87") << u({0x2160}) << QByteArray("\x87\x54");
    QTest::newRow("approx equal prefers 0x81") << QString::fromUtf8("≒") << QByteArray("\x81\xE0");
    QTest::newRow("full-width not sign") << u({0xFFE2}) << QByteArray("\x81\xCA");
    QTest::newRow("private use") << u({0xE000, 0xE757}) << QByteArray("\xF0\x40\xF9\xFC");
    QTest::newRow("full-width tilde") << u({0xFF5E}) << QByteArray("\x81\x60");

    // The yen sign must not turn into 0x5C, which decodes to a backslash.
    QTest::newRow("yen sign") << u({0xA5}) << QByteArray("?");
    QTest::newRow("overline") << u({0x203E}) << QByteArray("?");
    QTest::newRow("euro among ascii") << QString::fromUtf8("a€b") << QByteArray("a?b");
    QTest::newRow("replacement character") << u({0xFFFD}) << QByteArray("?");
    // ICU has a one-way mapping to the bytes of "№" for it.
    QTest::newRow("private use outside the user-defined rows") << u({0xF86F}) << QByteArray("?");
    // The last character really has the bytes 0x87 0x82, so the failure before it must neither
    // borrow them nor disturb them.
    QTest::newRow("that private use among kanji") << u({0x3042, 0xF86F, 0x2116}) << QByteArray("\x82\xA0?\x87\x82");
    // A surrogate pair is one character and gives one "?", while each unpaired surrogate in the
    // rows below gives its own.
    QTest::newRow("emoji") << QString::fromUtf8("a😀b") << QByteArray("a?b");
    QTest::newRow("two emoji") << QString::fromUtf8("😀😀") << QByteArray("??");
    QTest::newRow("lone high surrogate") << u({'a', 0xD83D, 'b'}) << QByteArray("a?b");
    QTest::newRow("lone low surrogate") << u({'a', 0xDE00, 'b'}) << QByteArray("a?b");
    QTest::newRow("high surrogate at end") << u({0x3042, 0xD83D}) << QByteArray("\x82\xA0?");
    // ICU drops these without a byte instead of reporting them.
    QTest::newRow("soft hyphen") << u({'a', 0xAD, 'b'}) << QByteArray("a?b");
    QTest::newRow("zero width joiner, BOM") << u({0x200D, 0xFEFF}) << QByteArray("??");
    QTest::newRow("failures among kanji")
        << u({0x3042, 0x20AC, 0x3044, 0xAD, 0x3046, 0x203E}) << QByteArray("\x82\xA0?\x82\xA2?\x82\xA4?");
    // Look-alikes and failures alternate: the euro and yen signs become "?", the minus sign 0x81
    // 0x7C and the em dash 0x81 0x5C. The literal is split so that the digits of "12" do not join
    // the hex escape before them.
    QTest::newRow("look-alikes among failures and kanji") << QString::fromUtf8("10時〜12時 €−¥—")
                                                          << QByteArray("10\x8E\x9E\x81\x60"
                                                                        "12\x8E\x9E ?\x81\x7C?\x81\x5C");
}

void TestSjis::fromUnicode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(sjis::fromUnicode(text), bytes);
}

void TestSjis::lookAlikes_data()
{
    QTest::addColumn<char16_t>("character");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<char16_t>("decoded"); // what those bytes decode to, as before

    QTest::newRow("wave dash") << char16_t(0x301C) << QByteArray("\x81\x60") << char16_t(0xFF5E);
    QTest::newRow("double vertical line") << char16_t(0x2016) << QByteArray("\x81\x61") << char16_t(0x2225);
    QTest::newRow("minus sign") << char16_t(0x2212) << QByteArray("\x81\x7C") << char16_t(0xFF0D);
    QTest::newRow("cent sign") << char16_t(0x00A2) << QByteArray("\x81\x91") << char16_t(0xFFE0);
    QTest::newRow("pound sign") << char16_t(0x00A3) << QByteArray("\x81\x92") << char16_t(0xFFE1);
    QTest::newRow("not sign") << char16_t(0x00AC) << QByteArray("\x81\xCA") << char16_t(0xFFE2);
    QTest::newRow("em dash") << char16_t(0x2014) << QByteArray("\x81\x5C") << char16_t(0x2015);
    QTest::newRow("broken bar") << char16_t(0x00A6) << QByteArray("\xFA\x55") << char16_t(0xFFE4);
}

void TestSjis::lookAlikes()
{
    QFETCH(char16_t, character);
    QFETCH(QByteArray, bytes);
    QFETCH(char16_t, decoded);
    // Alone, and among kanji and ASCII, so that the character-by-character path has it too.
    QCOMPARE(sjis::fromUnicode(QString(QChar(character))), bytes);
    // The euro sign has no bytes in the code page, so the look-alike must also convert in a text
    // that fails in part.
    QCOMPARE(sjis::fromUnicode(u({0x3042, character, 'a', 0x20AC})), QByteArray("\x82\xA0") + bytes + "a?");
    // The way back does not restore the original: U+2212 goes out as 0x81 0x7C and returns as
    // U+FF0D.
    QCOMPARE(sjis::toUnicode(bytes), QString(QChar(decoded)));
    // The code page's own character goes out as the same bytes.
    QCOMPARE(sjis::fromUnicode(QString(QChar(decoded))), bytes);
}

// The order of the calls is the test: each text is chosen so that something left over from the
// call before would change its result.
void TestSjis::noStateBetweenCalls()
{
    // With a shared converter the held lead byte would join the next text into "◆".
    QCOMPARE(sjis::toUnicode("a\x81"), u({'a', 0xFFFD}));
    // 0x9F alone is an unfinished lead byte; after a held 0x81 it would complete a pair.
    QCOMPARE(sjis::toUnicode("\x9F"), u({0xFFFD}));
    QCOMPARE(sjis::fromUnicode(u({0xD83D})), QByteArray("?"));
    // Joined to the high surrogate of the call before, this would be an emoji; each half must be a
    // failure of its own.
    QCOMPARE(sjis::fromUnicode(u({0xDE00})), QByteArray("?"));
    // A text the code page cannot hold whole leaves no error behind for the next, nor a held
    // character, in this thread or another.
    QCOMPARE(sjis::fromUnicode(u({0xA5, 0x65E5, 0xF86F})), QByteArray("?\x93\xFA?"));
    QCOMPARE(sjis::fromUnicode(u({0x65E5, 0x672C})), QByteArray("\x93\xFA\x96\x7B"));
    QCOMPARE(sjis::toUnicode("\x93\xFA\x85\x40"), u({0x65E5, 0xFFFD}));
    QCOMPARE(sjis::toUnicode("\x96\x7B"), u({0x672C}));
    QByteArray other;
    // join() returns only once the lambda has finished, so the result is read without a race. It
    // is compared outside because a failing QCOMPARE returns only from the function it stands in.
    std::thread([&] { other = sjis::fromUnicode(u({0x65E5, 0xA5})); }).join();
    QCOMPARE(other, QByteArray("\x93\xFA?"));
}

void TestSjis::singleBytesRoundTrip()
{
    for (int c = 0; c < 0x100; ++c) {
        const QByteArray byte(1, char(c));
        const QString text = sjis::toUnicode(byte);
        // Valid or not, one byte gives exactly one character, which also makes text[0] below
        // valid.
        QCOMPARE(text.size(), 1);
        if (c < 0x80) {
            QCOMPARE(text[0].unicode(), char16_t(c));
        } else if (c >= 0xA1 && c <= 0xDF) {
            // For example, 0xB1 gives 0xFF61 + 0xB1 - 0xA1 = 0xFF71.
            QCOMPARE(text[0].unicode(), char16_t(0xFF61 + c - 0xA1));
        } else {
            QCOMPARE(text[0].unicode(), char16_t(0xFFFD));
            // U+FFFD encodes as "?", so these bytes have no way back to check.
            continue;
        }
        QCOMPARE(sjis::fromUnicode(text), byte);
    }
}

void TestSjis::doubleBytesRoundTrip()
{
    int assigned = 0;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        // The lead bytes come from the code under test. One missing there lowers the total at the
        // end, and a single-byte character taken for a lead would decode to two characters and
        // fail the size check.
        if (!sjis::isLeadByte(uchar(lead)))
            continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (!isTrailByte(trail))
                continue;
            const QByteArray pair = QByteArray(1, char(lead)) + char(trail);
            const QString text = sjis::toUnicode(pair);
            QCOMPARE(text.size(), 1);
            if (text[0].unicode() == 0xFFFD)
                continue;
            ++assigned;
            const QByteArray back = sjis::fromUnicode(text);
            const QByteArray context = pair.toHex() + " -> " + back.toHex();
            // Checks both directions at once: a pair that returns as itself must not be listed in
            // encodesElsewhere(), and one that returns as another must be. For 0x87 0x90 the way
            // back is 0x81 0xE0, so it has to be listed.
            QVERIFY2((back == pair) != encodesElsewhere(lead, trail), context.constData());
            // The preferred sequence may differ in bytes but never in meaning.
            QVERIFY2(sjis::toUnicode(back) == text, context.constData());
        }
    }
    // JIS X 0208 6879, NEC row 13 83, NEC-selected IBM 374, IBM 388, user-defined 1880.
    QCOMPARE(assigned, 6879 + 83 + 374 + 388 + 1880);
}

void TestSjis::wholeTextMatchesCharacters()
{
    // Every kind of byte sequence in one text, so one conversion has to keep all of them in step.
    QByteArray bytes;
    QString expected;
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        // Valid trail bytes mixed with 0x1A, 0x7F and 0xFD, which are none. Some, such as 0x9F,
        // can also lead a pair of their own.
        for (int trail : {0x1A, 0x40, 0x5C, 0x7F, 0x9F, 0xA1, 0xFC, 0xFD}) {
            // The 'z' can end a pair but never start one, so no piece leaves a lead byte open for
            // the next. In 0x80 0x9F 'z' the 0x80 fails and the other two form a pair. Without it,
            // pieces converted alone could differ from the same bytes in one text.
            const QByteArray piece = QByteArray(1, char(lead)) + char(trail) + 'z';
            bytes += piece;
            expected += sjis::toUnicode(piece);
        }
    }
    const QString text = sjis::toUnicode(bytes);
    QCOMPARE(text, expected);

    QByteArray encodedOneByOne;
    // Taking one UTF-16 unit at a time is enough, since code page 932 decodes to no character that
    // needs a surrogate pair.
    for (qsizetype i = 0; i < text.size(); ++i)
        encodedOneByOne += sjis::fromUnicode(text.mid(i, 1));
    QCOMPARE(sjis::fromUnicode(text), encodedOneByOne);
}

void TestSjis::everyEncodedCharacterDecodesToItself()
{
    // A character the code page lacks is "?", never the bytes of another character.
    QString all;
    // An int, because a char16_t could never reach 0x10000 and the loop would not end. Zero is
    // left to the tables above.
    for (int c = 1; c < 0x10000; ++c) {
        // In the joined text the last high surrogate would stand right before the first low one
        // and form one character, so the two lengths compared below would differ.
        if (QChar::isSurrogate(char16_t(c)))
            continue;
        const QString one{QChar(char16_t(c))};
        const QByteArray bytes = sjis::fromUnicode(one);
        // The question mark itself also lands here as "?" and is skipped, as are the characters
        // without bytes.
        if (bytes != "?")
            QVERIFY2(sjis::toUnicode(bytes) == QString(QChar(lookAlikeOf(char16_t(c)))),
                     qPrintable(QString::number(c, 16) + u' ' + QString::fromLatin1(bytes.toHex())));
        all += one;
    }
    // The same through the whole-text path.
    const QString back = sjis::toUnicode(sjis::fromUnicode(all));
    // Each character gives one character back, its own, its look-alike or "?", so equal sizes are
    // what allows the comparison by index below.
    QCOMPARE(back.size(), all.size());
    for (qsizetype i = 0; i < all.size(); ++i)
        QVERIFY2(back[i] == QChar(lookAlikeOf(all[i].unicode())) || back[i] == u'?',
                 qPrintable(QString::number(all[i].unicode(), 16)));
}

// The main() made here runs without a GUI. The moc output follows because the Q_OBJECT class is
// defined in this source file and must be complete before that code is compiled.
QTEST_GUILESS_MAIN(TestSjis)
#include "test_sjis.moc"
