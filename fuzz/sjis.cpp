// Code page 932 conversion on any bytes and any UTF-16 text.
//  - decoding any bytes works, and gives what decoding each of its characters on its own gives
//    (single bytes, lead/trail pairs, stray bytes as U+FFFD), from a table built at start one
//    pair at a time;
//  - encoding the decoding of valid code page 932 gives the bytes back: the input's characters are
//    taken as the decoder splits them, and those it maps to a real character (not U+FFFD) whose
//    character no other byte sequence also decodes to are kept; duplicates, found in the table,
//    round-trip as characters instead: encoding then decoding any decoded text gives the same
//    text with U+FFFD as "?";
//  - encoding any text (the input's bytes taken as UTF-16 too) gives valid code page 932 with one
//    character per input character (a surrogate pair is one): the same character, code page 932's
//    look-alike of it (sjis::lookAlike, pinned by the unit tests), or "?".
#include "core/text/sjis.h"
#include "check.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

struct Table {
    // What the decoder makes of each lead/trail pair on its own, by lead << 8 | trail.
    std::array<char16_t, 65536> pair{};
    // How many byte sequences decode to each character.
    std::array<quint16, 65536> sequences{};
};
std::unique_ptr<Table> g_table;

char16_t singleByte(unsigned char b)
{
    if (b < 0x80)
        return b;
    if (b >= 0xA1 && b <= 0xDF)
        return char16_t(0xFF61 + (b - 0xA1));
    return kReplacement;
}

struct Unit {
    qsizetype at;
    qsizetype width;
    char16_t decoded;
};

// The input's characters as the decoder splits them: a lead byte with a byte that can trail it is
// one pair, anything else one byte.
QList<Unit> unitsOf(const QByteArray &bytes)
{
    QList<Unit> units;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (sjis::isLeadByte(b) && i + 1 < bytes.size() &&
            sjis::isTrailByte(static_cast<unsigned char>(bytes[i + 1]))) {
            units.append({i, 2, g_table->pair[b << 8 | static_cast<unsigned char>(bytes[i + 1])]});
            i += 2;
        } else {
            units.append({i, 1, singleByte(b)});
            i += 1;
        }
    }
    return units;
}

void checkBytes(const QByteArray &bytes)
{
    const QString text = sjis::toUnicode(bytes);
    fuzzcheck::context = [&] { fuzzcheck::dump("bytes", bytes); };
    const QList<Unit> units = unitsOf(bytes);
    FUZZ_CHECK(text.size() == units.size());
    QByteArray valid;
    for (qsizetype k = 0; k < units.size(); ++k) {
        FUZZ_CHECK(text[k].unicode() == units[k].decoded);
        if (units[k].decoded != kReplacement && g_table->sequences[units[k].decoded] == 1)
            valid.append(bytes.constData() + units[k].at, units[k].width);
    }

    // Valid, unambiguous code page 932 comes back byte for byte.
    FUZZ_CHECK(sjis::fromUnicode(sjis::toUnicode(valid)) == valid);

    // Every decoded text comes back as the same characters, U+FFFD as "?".
    QString expected = text;
    expected.replace(QChar(kReplacement), QLatin1Char('?'));
    FUZZ_CHECK(sjis::toUnicode(sjis::fromUnicode(text)) == expected);
}

void checkText(const QString &text)
{
    const QString back = sjis::toUnicode(sjis::fromUnicode(text));
    qsizetype i = 0;
    qsizetype k = 0;
    fuzzcheck::context = [&] {
        std::fprintf(stderr, "  at character %lld: U+%04X came back as U+%04X\n", static_cast<long long>(i),
                     unsigned(i < text.size() ? text[i].unicode() : 0),
                     unsigned(k < back.size() ? back[k].unicode() : 0));
        fuzzcheck::dump("text (UTF-16)", QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2));
        fuzzcheck::dump("encoded", sjis::fromUnicode(text));
    };
    for (; i < text.size(); ++i, ++k) {
        FUZZ_CHECK(k < back.size());
        const QChar c = back[k];
        FUZZ_CHECK(c.unicode() != kReplacement);
        if (text[i].isSurrogate()) {
            if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
                ++i;
            FUZZ_CHECK(c == QLatin1Char('?'));
        } else {
            FUZZ_CHECK(c == QChar(sjis::lookAlike(text[i].unicode())) || c == QLatin1Char('?'));
        }
    }
    FUZZ_CHECK(k == back.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_table = std::make_unique<Table>();
    for (int b = 0; b < 256; ++b)
        if (singleByte(static_cast<unsigned char>(b)) != kReplacement)
            ++g_table->sequences[singleByte(static_cast<unsigned char>(b))];
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (!sjis::isLeadByte(static_cast<unsigned char>(lead)))
            continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (!sjis::isTrailByte(static_cast<unsigned char>(trail)))
                continue;
            const char pair[2] = {char(lead), char(trail)};
            const QString one = sjis::toUnicode(QByteArray(pair, 2));
            if (one.size() != 1)
                std::abort(); // a pair is always one character
            g_table->pair[lead << 8 | trail] = one[0].unicode();
            if (one[0].unicode() != kReplacement)
                ++g_table->sequences[one[0].unicode()];
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkBytes(bytes);
    QString text(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(text.data(), data, size / 2 * 2);
    checkText(text);
    return 0;
}
