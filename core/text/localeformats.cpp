// The user's date and time settings, taken from Qt's locale patterns.
//
// Qt's patterns are split into fields and literal text the way QLocale reads them: '...' quotes
// text, '' is one quote inside or outside quotes, an unterminated quote runs to the end, letters that
// are not fields are literal. The short date is rebuilt in the timestamp's own pattern letters; of
// the time pattern only its shape is kept (hour style, separator, designator and its place), since
// the timestamp's long time always reads hour, separator, minutes, separator, seconds.
#include "core/text/localeformats.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace localeformats {

namespace {

struct Token {
    QChar letter;  // the field's letter; null for literal text
    int count = 0; // how many times the letter stands
    QString text;  // the pattern's characters of a field, or the literal text
    bool isField() const { return !letter.isNull(); }
};

int runLength(const QString &s, qsizetype at)
{
    int n = 1;
    while (at + n < s.size() && s.at(at + n) == s.at(at))
        ++n;
    return n;
}

void appendLiteral(QList<Token> &tokens, const QString &text)
{
    if (text.isEmpty())
        return;
    if (!tokens.isEmpty() && !tokens.last().isField())
        tokens.last().text += text;
    else
        tokens.append(Token{QChar(), 0, text});
}

// How many letters of a run at the start of a field Qt takes as one field; 0 when the letter is
// literal there. Date fields are d, M, y; time fields h, H, m, s, z, t, a/A (ap/AP) and B.
int fieldLength(QChar c, int run, bool date)
{
    const char16_t u = c.unicode();
    if (date) {
        switch (u) {
        case 'd':
        case 'M': return qMin(run, 4);
        case 'y': return run >= 4 ? 4 : run >= 2 ? 2 : 0;
        default: return 0;
        }
    }
    switch (u) {
    case 'h':
    case 'H':
    case 'm':
    case 's': return qMin(run, 2);
    case 'z': return qMin(run, 3);
    case 't':
    case 'a':
    case 'A':
    case 'B': return 1;
    default: return 0;
    }
}

QList<Token> tokenize(const QString &format, bool date)
{
    QList<Token> tokens;
    qsizetype i = 0;
    while (i < format.size()) {
        const QChar c = format.at(i);
        if (c == u'\'') {
            if (i + 1 < format.size() && format.at(i + 1) == u'\'') {
                appendLiteral(tokens, QStringLiteral("'"));
                i += 2;
                continue;
            }
            QString quoted;
            ++i;
            while (i < format.size()) {
                if (format.at(i) == u'\'') {
                    if (i + 1 < format.size() && format.at(i + 1) == u'\'') {
                        quoted += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                quoted += format.at(i++);
            }
            appendLiteral(tokens, quoted);
            continue;
        }
        const int length = fieldLength(c, runLength(format, i), date);
        if (length == 0) {
            appendLiteral(tokens, QString(c));
            ++i;
            continue;
        }
        Token field{c, length, format.mid(i, length)};
        i += length;
        // "ap", "AP", "aP", "Ap": one designator field.
        if ((c == u'a' || c == u'A') && i < format.size() && (format.at(i) == u'p' || format.at(i) == u'P')) {
            field.text += format.at(i);
            ++i;
        }
        tokens.append(field);
    }
    return tokens;
}

// Literal text in the timestamp's pattern: quoted, choosing the quote it does not hold.
QString quoted(const QString &text)
{
    if (!text.contains(u'\''))
        return u'\'' + text + u'\'';
    if (!text.contains(u'"'))
        return u'"' + text + u'"';
    QString out;
    for (const QChar c : text)
        out += c == u'\'' ? QStringLiteral("\"'\"") : u'\'' + QString(c) + u'\'';
    return out;
}

void convertShortDate(const QString &qtFormat, Formats &formats)
{
    const QList<Token> tokens = tokenize(qtFormat, true);

    formats.dateSeparator = QStringLiteral("/");
    for (qsizetype i = 0; i + 2 < tokens.size(); ++i) {
        if (tokens[i].isField()) {
            if (!tokens[i + 1].isField() && tokens[i + 2].isField())
                formats.dateSeparator = tokens[i + 1].text;
            break;
        }
    }

    QString pattern;
    for (const Token &t : tokens) {
        if (!t.isField()) {
            pattern += t.text == formats.dateSeparator ? QStringLiteral("/") : quoted(t.text);
            continue;
        }
        if (t.letter == u'd' && t.count <= 2)
            pattern += QString(t.count, u'd');
        else if (t.letter == u'M')
            pattern += QString(t.count, u'm');
        else if (t.letter == u'y')
            pattern += QString(t.count, u'y');
        // ddd and dddd (day names) have no letter of their own in the timestamp's pattern.
    }
    formats.shortDate = pattern;
}

struct TimeShape {
    bool hasHour = false;
    bool leadingZero = false;
    bool twelveHour = false;
    bool designatorFirst = false;
    std::optional<QString> separator; // only when the text between hour and minute has no letter
    QString designatorField;
};

TimeShape timeShape(const QString &qtFormat)
{
    const QList<Token> tokens = tokenize(qtFormat, false);
    TimeShape shape;
    qsizetype hour = -1;
    qsizetype designator = -1;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QChar c = tokens[i].letter;
        if (hour < 0 && (c == u'h' || c == u'H'))
            hour = i;
        if (designator < 0 && (c == u'a' || c == u'A' || c == u'B'))
            designator = i;
    }
    if (hour < 0)
        return shape;
    shape.hasHour = true;
    shape.leadingZero = tokens[hour].count >= 2;
    if (designator >= 0) {
        shape.twelveHour = true;
        shape.designatorFirst = designator < hour;
        shape.designatorField = tokens[designator].text;
    }
    if (hour + 2 < tokens.size() && !tokens[hour + 1].isField() && tokens[hour + 2].letter == u'm') {
        const QString &between = tokens[hour + 1].text;
        if (std::none_of(between.begin(), between.end(), [](QChar c) { return c.isLetter(); }))
            shape.separator = between;
    }
    return shape;
}

// The designator as the pattern writes it: A and AP upper case, a and ap lower case, the rest as the
// locale gives it.
QString designatorText(const QString &text, const QString &field)
{
    if (field == u"A" || field == u"AP")
        return text.toUpper();
    if (field == u"a" || field == u"ap")
        return text.toLower();
    return text;
}

bool isCLocale(const QLocale &locale)
{
    const QString name = locale.name();
    return locale.language() == QLocale::C || name == u"C" || name == u"POSIX";
}

std::optional<Formats> &stored()
{
    static std::optional<Formats> formats;
    return formats;
}

} // namespace

Formats defaults()
{
    Formats f;
    f.shortMonthNames =
        QStringList{QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"), QStringLiteral("Apr"),
                    QStringLiteral("May"), QStringLiteral("Jun"), QStringLiteral("Jul"), QStringLiteral("Aug"),
                    QStringLiteral("Sep"), QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    f.longMonthNames = QStringList{QStringLiteral("January"), QStringLiteral("February"), QStringLiteral("March"),
                                   QStringLiteral("April"),   QStringLiteral("May"),      QStringLiteral("June"),
                                   QStringLiteral("July"),    QStringLiteral("August"),   QStringLiteral("September"),
                                   QStringLiteral("October"), QStringLiteral("November"), QStringLiteral("December")};
    return f;
}

Formats fromLocale(const QLocale &locale)
{
    Formats f = defaults();
    if (isCLocale(locale))
        return f;

    convertShortDate(locale.dateFormat(QLocale::ShortFormat), f);
    for (int month = 1; month <= 12; ++month) {
        f.shortMonthNames[month - 1] = locale.monthName(month, QLocale::ShortFormat);
        f.longMonthNames[month - 1] = locale.monthName(month, QLocale::LongFormat);
    }

    const TimeShape longShape = timeShape(locale.timeFormat(QLocale::LongFormat));
    const TimeShape shortShape = timeShape(locale.timeFormat(QLocale::ShortFormat));
    const TimeShape &shape = longShape.hasHour ? longShape : shortShape;
    if (shape.hasHour) {
        f.twelveHour = shape.twelveHour;
        f.hourLeadingZero = shape.leadingZero;
        f.designatorFirst = shape.designatorFirst;
    }
    f.timeSeparator = longShape.separator.value_or(shortShape.separator.value_or(QStringLiteral(":")));
    f.amDesignator = designatorText(locale.amText(), shape.designatorField);
    f.pmDesignator = designatorText(locale.pmText(), shape.designatorField);
    return f;
}

QString timeLocaleName(const std::function<QByteArray(const char *)> &environment)
{
    for (const char *variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const QByteArray value = environment(variable);
        if (!value.isEmpty())
            return QString::fromLocal8Bit(value);
    }
    return QString();
}

Formats fromLocaleName(const QString &name)
{
    // The part before a codeset or modifier says which locale it is.
    const QStringView base = QStringView(name).left(name.indexOf(QRegularExpression(QStringLiteral("[.@]"))));
    if (base.isEmpty() || base == u"C" || base == u"POSIX")
        return defaults();
    return fromLocale(QLocale(name));
}

const Formats &current()
{
    std::optional<Formats> &formats = stored();
    if (!formats)
        formats = fromLocaleName(timeLocaleName());
    return *formats;
}

void reload()
{
    stored() = fromLocaleName(timeLocaleName());
}

void setCurrent(const Formats &formats)
{
    stored() = formats;
}

} // namespace localeformats
