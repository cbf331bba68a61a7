// The chat texts and the timestamp: each text's exact bytes, the past-log block, the timestamp's
// date pattern and long time rules, the settings read from real locales, and the settings in force.
#include "core/chat/texts.h"
#include "ui/run.h"

#include <QDialogButtonBox>
#include <QHash>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTranslator>

#include <memory>

using localeformats::Formats;

// Lets Formats be a column type of the test tables, which keep their values through Qt's meta-type
// system. The macro specializes a Qt template, so it must stand at global scope, outside the
// unnamed namespace below.
Q_DECLARE_METATYPE(Formats)

namespace {

// Bytes of a string literal, embedded zero bytes included.
template <std::size_t N> QByteArray raw(const char (&s)[N])
{
    // N counts the literal's closing zero, so N - 1 leaves it out. Giving the length keeps
    // embedded zeros: raw("a\0b") has three bytes, while QByteArray("a\0b") would stop after the
    // first.
    return QByteArray(s, N - 1);
}

// The fixed pieces, written out in code page 932 so the test does not lean on the encoder.
const QByteArray kDiamond = raw("\x81\x9F");
// Holds neither the diamond nor the name before it, nor the address after it. Rows build a whole
// notice as kDiamond + name + kJoined + address + ") " + stamp.
const QByteArray kJoined = raw("\x82\xB3\x82\xF1\x82\xAA\x90\xDA\x91\xB1\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\x28");
const QByteArray kLeft =
    raw("\x82\xB3\x82\xF1\x82\xCC\x90\xDA\x91\xB1\x82\xAA\x8F\x49\x97\xB9\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\x28");
// Begins with the two bytes of kDiamond itself, so rows must not put kDiamond in front of it.
// kHubIp below is built the same way.
const QByteArray kShutdown = raw("\x81\x9F\x83\x54\x81\x5B\x83\x6F\x82\xAA\x83\x56\x83\x83\x83\x62\x83\x67\x83\x5F\x83"
                                 "\x45\x83\x93\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\x28");
const QByteArray kBecameHub =
    raw("\x82\xB3\x82\xF1\x82\xAA\x83\x54\x81\x5B\x83\x6F\x82\xC9\x82\xC8\x82\xE8\x82\xDC\x82\xB5\x82\xBD\x81\x42\x20");
const QByteArray kHubIp = raw("\x81\x9F\x83\x54\x81\x5B\x83\x6F\x49\x50\x20");
const QByteArray kMarker =
    raw("\x81\xA3\x82\xB1\x82\xB1\x82\xDC\x82\xC5\x82\xAA\x89\xDF\x8B\x8E\x83\x8D\x83\x4F\x82\xC5\x82\xB7\x81\x42\r\n");

const QByteArray kTaro = raw("\x91\xBE\x98\x59");     // 太郎
const QByteArray kOddBytes = raw("a\0b\x81\xFF\x80"); // zero byte, lead byte without a trail, invalid bytes
// The bytes that kSample gives under the default formats. The notice functions take the stamp
// ready-made, so their rows need no clock and no locale.
const QByteArray kStamp("12/20/26 9:05:03 am");

// Hour, minute and second are single digits, so a row shows which of them get a leading zero. Day
// 20 cannot be taken for a month, which shows the order of the date's parts.
const QDateTime kSample(QDate(2026, 12, 20), QTime(9, 5, 3));

QDateTime at(int h, int m, int s, int ms = 0)
{
    return QDateTime(QDate(2026, 12, 20), QTime(h, m, s, ms));
}

} // namespace

// Qt Test finds the private slots through the meta-object. A slot with the suffix _data fills the
// table for the slot of the same name, which then runs once for each row, so the two names must
// change together.
class TestTexts : public QObject {
    Q_OBJECT

private slots:
    void texts_data();
    void texts();
    void pastLogBlock_data();
    void pastLogBlock();
    void timestampFor_data();
    void timestampFor();
    void fromLocale_data();
    void fromLocale();
    void cLocaleGivesDefaults();
    void timeCategory_data();
    void timeCategory();
    void settingsInForce();
    void qtTextsInJapanese();
};

// The functions under test run here, while the table is built, and each row stores the finished
// bytes. texts() then only compares the two columns.
void TestTexts::texts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("chat line") << texts::chatLine(kTaro, "hello") << "<" + kTaro + "> hello";
    // The QByteArray is spelled out because a bare literal would be streamed into the row as a
    // QString and would not match the column's type.
    QTest::newRow("chat line, empty name") << texts::chatLine({}, "hi") << QByteArray("<> hi");
    QTest::newRow("chat line, empty typed text ends with the blank")
        << texts::chatLine("bob", {}) << QByteArray("<bob> ");
    // The name goes in unescaped, so the line cannot be split back with certainty: the name "a"
    // with the text "b> c" gives the same bytes.
    QTest::newRow("chat line, name holding '> '") << texts::chatLine("a> b", "c") << QByteArray("<a> b> c");
    // A typed line keeps its "<bob> " in front, so the diamond is not its first character, as it
    // is in a notice.
    QTest::newRow("chat line, typed text starting with a diamond")
        << texts::chatLine("bob", kDiamond + "x") << "<bob> " + kDiamond + "x";
    QTest::newRow("chat line, line break inside")
        << texts::chatLine("bob", "one\r\ntwo") << QByteArray("<bob> one\r\ntwo");
    // The zero byte and the invalid bytes survive here. Cutting at a zero byte happens only when
    // lines are joined by pastLogBlock().
    QTest::newRow("chat line, odd bytes copied")
        << texts::chatLine(kOddBytes, kOddBytes) << "<" + kOddBytes + "> " + kOddBytes;

    QTest::newRow("join notice") << texts::joinNotice(kTaro, "10.0.0.2 / 127.0.0.1", kStamp)
                                 << kDiamond + kTaro + kJoined + "10.0.0.2 / 127.0.0.1) " + kStamp;
    QTest::newRow("join notice, empty name")
        << texts::joinNotice({}, "10.0.0.2", kStamp) << kDiamond + kJoined + "10.0.0.2) " + kStamp;
    QTest::newRow("join notice, no address")
        << texts::joinNotice("bob", {}, kStamp) << kDiamond + "bob" + kJoined + ") " + kStamp;
    QTest::newRow("join notice, odd bytes copied") << texts::joinNotice(kOddBytes, kOddBytes, kOddBytes)
                                                   << kDiamond + kOddBytes + kJoined + kOddBytes + ") " + kOddBytes;
    // At midnight a timestamp is the date alone, and the notice adds nothing after it, not even a
    // blank.
    QTest::newRow("join notice at midnight ends with the date")
        << texts::joinNotice("bob", "1.2.3.4", "12/20/26") << kDiamond + "bob" + kJoined + "1.2.3.4) 12/20/26";

    QTest::newRow("leave notice") << texts::leaveNotice(kTaro, "10.0.0.2", kStamp)
                                  << kDiamond + kTaro + kLeft + "10.0.0.2) " + kStamp;
    QTest::newRow("leave notice, empty name and address")
        << texts::leaveNotice({}, {}, kStamp) << kDiamond + kLeft + ") " + kStamp;

    // This notice has no name: the address is the only part that varies before the stamp.
    QTest::newRow("shutdown notice") << texts::shutdownNotice("192.168.1.5", kStamp)
                                     << kShutdown + "192.168.1.5) " + kStamp;
    QTest::newRow("shutdown notice, empty address") << texts::shutdownNotice({}, kStamp) << kShutdown + ") " + kStamp;

    // No parentheses here: the fixed piece already ends with a blank, and the stamp follows it
    // directly.
    QTest::newRow("first start line") << texts::firstStartLine(kTaro, kStamp) << kDiamond + kTaro + kBecameHub + kStamp;
    QTest::newRow("first start line, empty name")
        << texts::firstStartLine({}, kStamp) << kDiamond + kBecameHub + kStamp;
    QTest::newRow("second start line") << texts::secondStartLine("10.0.0.1 / 127.0.0.1")
                                       << kHubIp + "10.0.0.1 / 127.0.0.1";
    QTest::newRow("second start line, empty address") << texts::secondStartLine({}) << kHubIp;
}

void TestTexts::texts()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(text, expected);
}

void TestTexts::pastLogBlock_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("nothing to replay: the marker alone") << QList<QByteArray>() << kMarker;
    QTest::newRow("one line") << QList<QByteArray>{"<bob> hi"} << "<bob> hi\r\n" + kMarker;
    // An empty line still gets its own line break, so the middle entry shows up as the second of
    // two \r\n in a row.
    QTest::newRow("lines in order, empty and odd ones kept")
        << QList<QByteArray>{kDiamond + "start", {}, raw("b\x81\xFF\x80")}
        << kDiamond + "start\r\n\r\nb\x81\xFF\x80\r\n" + kMarker;
    // Each line ends at its first zero byte; the lines after it and the marker are all there.
    QTest::newRow("zero bytes cut their line only")
        << QList<QByteArray>{kOddBytes, raw("\0lead"), raw("x\0y\0z"), "after"} << "a\r\n\r\nx\r\nafter\r\n" + kMarker;
}

void TestTexts::pastLogBlock()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, expected);
    QCOMPARE(texts::pastLogBlock(lines), expected);
    // The comparison above uses kMarker on both sides of the question, so the size is checked on
    // its own: 13 two-byte characters and the line break make 26 + 2 = 28.
    if (lines.isEmpty())
        QCOMPARE(texts::pastLogBlock(lines).size(), 28);
}

void TestTexts::timestampFor_data()
{
    QTest::addColumn<Formats>("formats");
    QTest::addColumn<QDateTime>("local");
    QTest::addColumn<QByteArray>("expected");

    const Formats base = localeformats::defaults();
    QTest::newRow("defaults") << base << kSample << QByteArray("12/20/26 9:05:03 am");
    // On the 12-hour clock both hour 0 and hour 12 are written as 12, and only the designator
    // tells them apart.
    QTest::newRow("12-hour, hour 0 is 12 am") << base << at(0, 0, 1) << QByteArray("12/20/26 12:00:01 am");
    // The time is dropped only when hour, minute and second are all zero. One minute or one second
    // past midnight already brings it back.
    QTest::newRow("12-hour, 0:01 is not midnight") << base << at(0, 1, 0) << QByteArray("12/20/26 12:01:00 am");
    QTest::newRow("12-hour, noon is 12 pm") << base << at(12, 0, 0) << QByteArray("12/20/26 12:00:00 pm");
    QTest::newRow("12-hour, 13 is 1 pm") << base << at(13, 0, 0) << QByteArray("12/20/26 1:00:00 pm");
    QTest::newRow("12-hour, 23:59:59") << base << at(23, 59, 59) << QByteArray("12/20/26 11:59:59 pm");
    QTest::newRow("midnight: the date alone") << base << at(0, 0, 0) << QByteArray("12/20/26");
    // Milliseconds do not count: 0:00:00.999 is still midnight and gives the date alone.
    QTest::newRow("midnight with milliseconds") << base << at(0, 0, 0, 999) << QByteArray("12/20/26");
    QTest::newRow("single-digit day and month")
        << base << QDateTime(QDate(2026, 1, 5), QTime(10, 0, 0)) << QByteArray("1/5/26 10:00:00 am");

    // Each row stores a copy of f, so later changes leave earlier rows alone. f is set back to
    // base before each group, or the settings of one group would leak into the next.
    Formats f = base;
    f.twelveHour = false;
    f.hourLeadingZero = true;
    // base still has its designators here, but a 24-hour time leaves them out.
    QTest::newRow("24-hour with leading zero") << f << kSample << QByteArray("12/20/26 09:05:03");
    QTest::newRow("24-hour, hour 0") << f << at(0, 0, 1) << QByteArray("12/20/26 00:00:01");
    QTest::newRow("24-hour, 23") << f << at(23, 0, 0) << QByteArray("12/20/26 23:00:00");

    f = base;
    f.hourLeadingZero = true;
    f.designatorFirst = true;
    f.amDesignator = QStringLiteral("午前");
    f.pmDesignator = QStringLiteral("午後");
    QTest::newRow("designator first, leading zero, Japanese designators")
        << f << kSample << raw("12/20/26 \x8C\xDF\x91\x4F 09:05:03");
    // The hour is turned to the 12-hour clock first and padded after that: 15 becomes 3, then 03.
    // With the designator first, it stands between date and time with a blank on each side.
    QTest::newRow("designator first, afternoon") << f << at(15, 30, 0) << raw("12/20/26 \x8C\xDF\x8C\xE3 03:30:00");

    f = base;
    f.amDesignator = QString::fromUtf8("오전"); // no code page 932 form
    // Each character without a form in the code page becomes one question mark, so the
    // two-character designator gives two.
    QTest::newRow("designator outside the code page") << f << kSample << QByteArray("12/20/26 9:05:03 ??");

    f = base;
    f.timeSeparator = QStringLiteral(".");
    f.dateSeparator = QStringLiteral("-");
    f.shortDate = QStringLiteral("yyyy/mm/dd");
    // The slash in the pattern stands for the date separator and is not copied: yyyy/mm/dd with
    // "-" gives 2026-12-20.
    QTest::newRow("own separators") << f << kSample << QByteArray("2026-12-20 9.05.03 am");

    // Starts from base each time and switches to 24 hours, so the rows below differ only in the
    // date part and end in a plain 8:00:00.
    const auto withDate = [&base](const char *pattern) {
        Formats g = base;
        g.shortDate = QString::fromUtf8(pattern);
        g.twelveHour = false;
        return g;
    };
    // Day, month and the last two digits of the year are all below 10, so each pattern shows
    // whether it pads: d gives 7, dd gives 07, yy gives 05.
    const QDateTime early(QDate(2005, 3, 7), QTime(8, 0, 0));
    QTest::newRow("dd mm yyyy") << withDate("dd.mm.yyyy") << early << QByteArray("07.03.2005 8:00:00");
    QTest::newRow("yy keeps its leading zero") << withDate("d/m/yy") << early << QByteArray("7/3/05 8:00:00");
    QTest::newRow("mmm and mmmm") << withDate("mmm mmmm d") << early << QByteArray("Mar March 7 8:00:00");
    // An upper-case MM is the month, and so is a lower-case mm. In Qt's own format strings mm
    // would mean minutes, so these patterns cannot be handed to QDateTime::toString().
    QTest::newRow("letters in either case") << withDate("YYYY-MM-DD") << early << QByteArray("2005-03-07 8:00:00");
    QTest::newRow("single-quoted text copied") << withDate("'day d/m' d") << early << QByteArray("day d/m 7 8:00:00");
    // Only the kind of quote that opened the text closes it, so the apostrophe between double
    // quotes is copied as text.
    QTest::newRow("double-quoted text copied") << withDate("\"it's\" yyyy") << early << QByteArray("it's 2005 8:00:00");
    QTest::newRow("unterminated quote runs to the end") << withDate("d 'mm") << early << QByteArray("7 mm 8:00:00");
    // The literal is split because a hex escape takes in every hex digit that follows: \x4E and
    // the digit 3 in one piece would be read as \x4E3.
    QTest::newRow("other characters copied") << withDate("yyyy年m月d日") << early
                                             << raw("2005\x94\x4E"
                                                    "3\x8C\x8E"
                                                    "7\x93\xFA 8:00:00");
    // The blank between date and time stays even when the date part comes out empty.
    QTest::newRow("empty pattern") << withDate("") << early << QByteArray(" 8:00:00");

    // Only the date pattern is replaced, so the month names still come from the Japanese locale.
    // Its short and long names are the same for December, hence the repeated bytes.
    Formats ja = localeformats::fromLocale(QLocale(QLocale::Japanese, QLocale::Japan));
    ja.shortDate = QStringLiteral("mmm/mmmm");
    QTest::newRow("month names from the formats") << ja << kSample << raw("12\x8C\x8E/12\x8C\x8E 9:05:03");
}

void TestTexts::timestampFor()
{
    QFETCH(Formats, formats);
    QFETCH(QDateTime, local);
    QFETCH(QByteArray, expected);
    QCOMPARE(texts::timestampFor(local, formats), expected);
}

// These rows go the whole way, from a QLocale through fromLocale() to the bytes of timestampFor().
// They depend on the locale data built into Qt, so a different Qt version may call for other
// expected bytes.
void TestTexts::fromLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QDateTime>("local");
    QTest::addColumn<QByteArray>("expected");

    const QLocale ja(QLocale::Japanese, QLocale::Japan);
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    // ja: short date yyyy/MM/dd, long time H時mm分ss秒 whose separator is taken from H:mm.
    QTest::newRow("ja_JP") << ja << kSample << QByteArray("2026/12/20 9:05:03");
    QTest::newRow("ja_JP, 24-hour afternoon") << ja << at(21, 5, 3) << QByteArray("2026/12/20 21:05:03");
    QTest::newRow("ja_JP, early month keeps zeros")
        << ja << QDateTime(QDate(2026, 1, 5), QTime(9, 5, 3)) << QByteArray("2026/01/05 9:05:03");
    // The designators come from the locale in upper case. The default formats have them in lower
    // case, and that is the visible difference between this row and the C row.
    QTest::newRow("en_US") << us << kSample << QByteArray("12/20/26 9:05:03 AM");
    QTest::newRow("en_US, 0:00:01") << us << at(0, 0, 1) << QByteArray("12/20/26 12:00:01 AM");
    QTest::newRow("en_US, midnight") << us << at(0, 0, 0) << QByteArray("12/20/26");
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany) << kSample << QByteArray("20.12.26 09:05:03");
    QTest::newRow("fi_FI, dotted time") << QLocale(QLocale::Finnish, QLocale::Finland) << kSample
                                        << QByteArray("20.12.2026 9.05.03");
    // The date separator is a dot and a blank. The dot after the day belongs to the pattern too,
    // and the usual blank before the time follows it.
    QTest::newRow("hu_HU, two-character separator, trailing dot")
        << QLocale(QLocale::Hungarian, QLocale::Hungary) << kSample << QByteArray("2026. 12. 20. 9:05:03");
    QTest::newRow("bg_BG, quoted text") << QLocale(QLocale::Bulgarian, QLocale::Bulgaria) << kSample
                                        << raw("20.12.26 \x84\x73. 9:05:03");
    // Hour 15 becomes 3 behind the designator, whose two characters have no form in code page 932
    // and turn into question marks.
    QTest::newRow("ko_KR, designator first")
        << QLocale(QLocale::Korean, QLocale::SouthKorea) << at(15, 5, 3) << QByteArray("26. 12. 20. ?? 3:05:03");
    QTest::newRow("zh_TW, day period as designator")
        << QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan) << kSample
        << raw("2026/12/20 \x8F\xE3\x8C\xDF 9:05:03");
    QTest::newRow("C") << QLocale::c() << kSample << QByteArray("12/20/26 9:05:03 am");
}

void TestTexts::fromLocale()
{
    QFETCH(QLocale, locale);
    QFETCH(QDateTime, local);
    QFETCH(QByteArray, expected);
    QCOMPARE(texts::timestampFor(local, localeformats::fromLocale(locale)), expected);
}

void TestTexts::cLocaleGivesDefaults()
{
    const Formats defaults = localeformats::defaults();
    QCOMPARE(localeformats::fromLocale(QLocale::c()), defaults);
    QCOMPARE(localeformats::fromLocale(QLocale(QStringLiteral("POSIX"))), defaults);
    QCOMPARE(defaults.shortDate, QStringLiteral("m/d/yy"));
    QCOMPARE(defaults.shortMonthNames.size(), 12);
    QCOMPARE(defaults.longMonthNames.size(), 12);
    // The month lists count from zero, so December, month 12, is at index 11.
    QCOMPARE(defaults.longMonthNames.at(11), QStringLiteral("December"));
    // Guards the comparisons above: if the operators took all formats for equal, those would pass
    // without proving anything.
    QVERIFY(localeformats::fromLocale(QLocale(QLocale::German, QLocale::Germany)) != defaults);
}

// Each row sets the three variables that can decide the time locale. LC_ALL wins over LC_TIME,
// LC_TIME wins over LANG, and an empty value counts as not set, so the next one is asked.
void TestTexts::timeCategory_data()
{
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QByteArray>("lcTime");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QByteArray>("expected"); // the timestamp of 2026-12-20 9:05:03

    const QByteArray c = "12/20/26 9:05:03 am";
    const QByteArray ja = "2026/12/20 9:05:03";
    const QByteArray de = "20.12.26 09:05:03";
    QTest::newRow("LANG C, LC_TIME ja") << QByteArray() << QByteArray("ja_JP.UTF-8") << QByteArray("C.UTF-8") << ja;
    QTest::newRow("LANG ja, LC_TIME C") << QByteArray() << QByteArray("C.UTF-8") << QByteArray("ja_JP.UTF-8") << c;
    QTest::newRow("LANG ja, LC_TIME POSIX") << QByteArray() << QByteArray("POSIX") << QByteArray("ja_JP.UTF-8") << c;
    QTest::newRow("LANG alone") << QByteArray() << QByteArray() << QByteArray("ja_JP.UTF-8") << ja;
    QTest::newRow("LC_ALL over LC_TIME") << QByteArray("de_DE.UTF-8") << QByteArray("ja_JP.UTF-8") << QByteArray()
                                         << de;
    QTest::newRow("LC_ALL C over LANG") << QByteArray("C") << QByteArray() << QByteArray("ja_JP.UTF-8") << c;
    QTest::newRow("LC_ALL ja over LC_TIME C") << QByteArray("ja_JP.UTF-8") << QByteArray("C") << QByteArray("C") << ja;
    QTest::newRow("modifier") << QByteArray() << QByteArray("de_DE@euro") << QByteArray() << de;
    // The part from "@" on is dropped before the name is judged. C@x is therefore plain C and
    // gives the defaults, and LANG is not asked.
    QTest::newRow("C with a modifier") << QByteArray() << QByteArray("C@x") << QByteArray("de_DE") << c;
    QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray() << c;
    QTest::newRow("en_US is not C") << QByteArray() << QByteArray("en_US.UTF-8") << QByteArray("C")
                                    << QByteArray("12/20/26 9:05:03 AM");
}

void TestTexts::timeCategory()
{
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lcTime);
    QFETCH(QByteArray, lang);
    QFETCH(QByteArray, expected);
    // LC_MESSAGES, which Qt's system locale follows, names another locale in every row.
    const QHash<QByteArray, QByteArray> environment{
        {"LC_ALL", lcAll}, {"LC_TIME", lcTime}, {"LANG", lang}, {"LC_MESSAGES", "ko_KR.UTF-8"}};
    // The lookup is passed in as a function, so the rows leave the real environment of the process
    // alone. A variable missing from the hash reads as empty, the same as one not set.
    const QString name =
        localeformats::timeLocaleName([&](const char *variable) { return environment.value(variable); });
    QCOMPARE(texts::timestampFor(kSample, localeformats::fromLocaleName(name)), expected);
}

void TestTexts::settingsInForce()
{
    // A quoted word as the date and "#" as the time separator make a stamp that is easy to tell
    // from one made with a real locale's settings.
    Formats f = localeformats::defaults();
    f.shortDate = QStringLiteral("'stamp'");
    f.timeSeparator = QStringLiteral("#");
    f.twelveHour = false;
    localeformats::setCurrent(f);
    QCOMPARE(localeformats::current(), f);
    const QByteArray stamp = Timestamp();
    // The time part is optional in the pattern because Timestamp() uses the clock: a run at
    // exactly midnight gives the date alone. The hour may have one digit, as the defaults do not
    // pad it.
    QVERIFY2(QRegularExpression(QStringLiteral("^stamp( \\d{1,2}#\\d\\d#\\d\\d)?$"))
                 .match(QString::fromLatin1(stamp))
                 .hasMatch(),
             stamp.constData());

    // reload() reads the time category from the environment again.
    const bool hadLcAll = qEnvironmentVariableIsSet("LC_ALL");
    // qgetenv() gives an empty array both for an unset variable and for an empty one, so the flag
    // above is needed to put back the right state.
    const QByteArray lcAll = qgetenv("LC_ALL");
    // LC_ALL goes before the other variables, so the expected German formats do not depend on what
    // the environment of the run holds.
    qputenv("LC_ALL", "de_DE.UTF-8");
    localeformats::reload();
    QCOMPARE(localeformats::current(), localeformats::fromLocale(QLocale(QLocale::German, QLocale::Germany)));
    QVERIFY(!Timestamp().startsWith("stamp"));
    if (hadLcAll)
        qputenv("LC_ALL", lcAll);
    else
        qunsetenv("LC_ALL");
    // The settings in force are shared by the whole process, so they are read once more after the
    // environment is restored. Otherwise the German formats would stay for the tests that follow.
    localeformats::reload();
}

// Qt's own texts in Japanese whatever the locale (the suite runs under C.UTF-8); the program's
// shortcut texts as they were.
void TestTexts::qtTextsInJapanese()
{
    QVERIFY(programrun::installQtTranslation(*QCoreApplication::instance()));
    // A failed check returns from the function at once, and the guard still runs then. Being
    // declared before the widgets, it runs after they are destroyed. It finds the translators as
    // children of the application object, and findChildren() returns a list of its own, so
    // deleting them during the loop is fine.
    const auto removeAll = qScopeGuard([] {
        for (QTranslator *t : QCoreApplication::instance()->findChildren<QTranslator *>()) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
    });
    // Takes over the menu, which createStandardContextMenu() leaves to its caller to delete. The
    // texts are copied into the list before the menu goes away.
    const auto actionTexts = [](QMenu *menu) {
        const std::unique_ptr<QMenu> owned(menu);
        QStringList list;
        for (const QAction *a : menu->actions())
            if (!a->isSeparator())
                list << a->text();
        return list;
    };
    QLineEdit line;
    // The expected list stands in parentheses of its own, as the commas inside its braces would
    // otherwise split it into several macro arguments. In each text, a tab parts the label from
    // the shortcut.
    QCOMPARE(
        actionTexts(line.createStandardContextMenu()),
        (QStringList{u"元に戻す(&U)\tCtrl+Z"_qs, u"やり直す(&R)\tCtrl+Y"_qs, u"切り取り(&T)\tCtrl+X"_qs,
                     u"コピー(&C)\tCtrl+C"_qs, u"貼り付け(&P)\tCtrl+V"_qs, u"削除"_qs, u"すべてを選択\tCtrl+A"_qs}));
    QPlainTextEdit log;
    // Read-only mode leaves out the editing entries, so only copying and selecting everything
    // remain to be compared.
    log.setReadOnly(true);
    QCOMPARE(actionTexts(log.createStandardContextMenu()),
             (QStringList{u"コピー(&C)\tCtrl+C"_qs, u"すべてを選択\tCtrl+A"_qs}));
    QDialogButtonBox buttons(QDialogButtonBox::Cancel);
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), u"キャンセル"_qs);
    // Qt can translate the names of modifier keys as well, so this checks that the Japanese texts
    // leave "Ctrl" as it is.
    QCOMPARE(QKeySequence(Qt::CTRL | Qt::Key_X).toString(QKeySequence::NativeText), u"Ctrl+X"_qs);
}

// Creates the application object that the widgets above need before they can be built. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestTexts)
#include "test_texts.moc"
