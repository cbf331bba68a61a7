// Code page 932 conversion on top of Qt's "windows-31j" codec (ICU in Debian's Qt).
//
// Each call converts one whole text and leaves no state behind. Bytes 0x00-0x7F map to U+0000-U+007F
// and 0xA1-0xDF to the half-width katakana U+FF61-U+FF9F, both ways; every other byte that is not
// part of a complete lead/trail pair decodes to U+FFFD, and every character the code page lacks
// encodes to "?". Pure ASCII never reaches ICU; otherwise ICU is called once per text and only
// gets the double-byte part, so it never sees a broken sequence or anything it could hold over.
// Only when a text has a character the code page lacks is ICU asked again, character by character,
// to find which one.
//
// Why ICU is kept away from the single bytes (measured on Debian 12, Qt 6.4, ICU 72):
//  - it swaps three control codes both ways: 0x1A <-> U+001C, 0x1C <-> U+007F, 0x7F <-> U+001A;
//  - an invalid byte (0x80, 0xA0, 0xFD-0xFF, a lead byte with a bad trail byte) decodes to U+001A,
//    which cannot be told from its (swapped) decoding of 0x7F;
//  - a lead byte at the end of a text is held for the next call (with Flag::Stateless, dropped);
//  - a character it cannot encode becomes 0xFC 0xFC, a few private-use characters get the bytes of
//    another character (U+F86F those of "№"), and default-ignorable characters (U+00AD,
//    U+200B-U+200F, U+FEFF, variation selectors, ...) are dropped without a byte; a lone surrogate
//    is dropped as well, without even raising hasError().
// What ICU does get right, and what is relied on: every lead byte with a trail byte in 0x40-0x7E or
// 0x80-0xFC decodes to exactly one character (U+FFFD when the pair is unassigned, e.g. 0x85 0x40 or
// 0xFC 0xFC), and "\xFC\xFC" is never the encoding of a character.
#include "core/text/sjis.h"

#include <QList>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cstring>

namespace sjis {

namespace {

constexpr const char *kCodec = "windows-31j";
constexpr char16_t kReplacement = 0xFFFD;

constexpr bool isKatakanaByte(unsigned char b)
{
    return b >= 0xA1 && b <= 0xDF;
}

bool isAscii(const QByteArray &bytes)
{
    // Eight bytes at a time: a text in a flood is mostly ASCII and checked whole.
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    quint64 high = 0;
    for (; end - p >= 8; p += 8) {
        quint64 word;
        std::memcpy(&word, p, 8);
        high |= word;
    }
    for (; p < end; ++p)
        high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ULL) == 0;
}

bool isAscii(const QString &text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

// One converter of each kind per thread, reset before each text: making one opens an ICU converter,
// which cost more than converting a line.
QStringDecoder &freshDecoder()
{
    thread_local QStringDecoder decoder(kCodec);
    decoder.resetState();
    return decoder;
}

QStringEncoder &freshEncoder()
{
    thread_local QStringEncoder encoder(kCodec);
    encoder.resetState();
    return encoder;
}

// Only complete pairs come in, so no lead byte can be left pending in the decoder.
QString decodePairs(const QByteArray &pairs, qsizetype count)
{
    QStringDecoder &decoder = freshDecoder();
    QString chars = decoder.decode(pairs);
    if (chars.size() == count)
        return chars;
    // Not seen with ICU 72; should another ICU split a pair, keep the output in step with the input.
    chars.clear();
    for (qsizetype i = 0; i < count; ++i) {
        QString one = decoder.decode(pairs.mid(2 * i, 2));
        chars += one.size() == 1 ? one.front() : QChar(kReplacement);
    }
    return chars;
}

// The bytes of each input character in a row, with offsets[k]..offsets[k + 1] for character k;
// a character the code page lacks gets "?". ICU's output can be cut at character boundaries
// because it is always well-formed cp932.
struct Encoded {
    QByteArray bytes;
    QList<qsizetype> offsets;
};

Encoded encodeChars(const QString &chars)
{
    QStringEncoder &encoder = freshEncoder();
    Encoded out;
    out.offsets.reserve(chars.size() + 1);
    out.bytes = encoder.encode(chars);
    if (!encoder.hasError()) {
        const qsizetype size = out.bytes.size();
        for (qsizetype i = 0; i < size; i += isLeadByte(static_cast<unsigned char>(out.bytes[i])) ? 2 : 1)
            out.offsets.append(i);
        out.offsets.append(size);
        // ICU also has one-way fallbacks (U+F86F gives 0x87 0x82, which is "№"): an encoding only
        // counts when it decodes back to the characters it came from.
        if (out.offsets.size() == chars.size() + 1 && QString(freshDecoder().decode(out.bytes)) == chars)
            return out;
    }
    // Some character failed, vanished or became another; only one at a time shows which.
    out.bytes.clear();
    out.offsets.clear();
    for (QChar c : chars) {
        out.offsets.append(out.bytes.size());
        const QByteArray one = encoder.encode(QStringView(&c, 1));
        const bool holds =
            !one.isEmpty() && one != "\xFC\xFC" && QString(freshDecoder().decode(one)) == QStringView(&c, 1);
        out.bytes += holds ? one : QByteArray("?");
    }
    out.offsets.append(out.bytes.size());
    return out;
}

} // namespace

QString toUnicode(const QByteArray &bytes)
{
    if (isAscii(bytes))
        return QString::fromLatin1(bytes);

    QString out(bytes.size(), Qt::Uninitialized);
    qsizetype n = 0;
    QByteArray pairs;
    QList<qsizetype> pairSlots;
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out[n++] = QChar(b);
        } else if (isKatakanaByte(b)) {
            out[n++] = QChar(char16_t(0xFF61 + (b - 0xA1)));
        } else if (isLeadByte(b) && i + 1 < size && isTrailByte(static_cast<unsigned char>(bytes[i + 1]))) {
            pairs.append(bytes[i]).append(bytes[i + 1]);
            pairSlots.append(n);
            out[n++] = QChar(kReplacement);
            ++i;
        } else {
            // A lead byte with a bad trail byte covers only itself: the next byte is read on its own.
            out[n++] = QChar(kReplacement);
        }
    }
    out.truncate(n);

    if (!pairSlots.isEmpty()) {
        const QString chars = decodePairs(pairs, pairSlots.size());
        for (qsizetype k = 0; k < pairSlots.size(); ++k)
            out[pairSlots[k]] = chars[k];
    }
    return out;
}

char16_t lookAlike(char16_t c)
{
    switch (c) {
    case 0x301C: return 0xFF5E; // wave dash -> full-width tilde, 0x81 0x60
    case 0x2016: return 0x2225; // double vertical line -> parallel to, 0x81 0x61
    case 0x2212: return 0xFF0D; // minus sign -> full-width hyphen-minus, 0x81 0x7C
    case 0x00A2: return 0xFFE0; // cent sign -> full-width cent sign, 0x81 0x91
    case 0x00A3: return 0xFFE1; // pound sign -> full-width pound sign, 0x81 0x92
    case 0x00AC: return 0xFFE2; // not sign -> full-width not sign, 0x81 0xCA
    case 0x2014: return 0x2015; // em dash -> horizontal bar, 0x81 0x5C
    case 0x00A6: return 0xFFE4; // broken bar -> full-width broken bar, 0xFA 0x55
    default: return c;
    }
}

QByteArray fromUnicode(const QString &input)
{
    if (isAscii(input))
        return input.toLatin1();

    // One character for one: the offsets below stay those of the input.
    QString text = input;
    for (QChar &c : text)
        c = QChar(lookAlike(c.unicode()));

    const auto needsIcu = [](char16_t c) {
        return c >= 0x80 && !(c >= 0xFF61 && c <= 0xFF9F) && !QChar::isSurrogate(c);
    };
    QString forIcu;
    for (QChar c : text)
        if (needsIcu(c.unicode()))
            forIcu.append(c);
    const Encoded encoded = encodeChars(forIcu);

    QByteArray out;
    out.reserve(text.size() + encoded.bytes.size());
    qsizetype k = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            out.append(char(c));
        } else if (c >= 0xFF61 && c <= 0xFF9F) {
            out.append(char(0xA1 + (c - 0xFF61)));
        } else if (QChar::isSurrogate(c)) {
            // Code page 932 holds nothing beyond the BMP: a surrogate pair is one character, one "?".
            if (QChar::isHighSurrogate(c) && i + 1 < size && text[i + 1].isLowSurrogate())
                ++i;
            out.append('?');
        } else {
            out.append(encoded.bytes.constData() + encoded.offsets[k], encoded.offsets[k + 1] - encoded.offsets[k]);
            ++k;
        }
    }
    return out;
}

} // namespace sjis
