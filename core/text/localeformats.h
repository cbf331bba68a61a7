// The user's short date and long time settings, as the chat's timestamp needs them.
//
// The settings come from a QLocale and are kept as a plain struct; formatting a date with them is
// the caller's business. The C and POSIX locales give no settings of their own, so they give
// defaults(): short date "m/d/yy" with "/" as separator, English month names, and a 12-hour clock
// without a leading zero, ":" as separator and "am"/"pm" after the time.
//
// The short date pattern uses these letters (case does not matter): d and dd the day without and
// with a leading zero, m and mm the month likewise, mmm and mmmm the short and long month name, yy
// and yyyy the year in two and four digits; "/" stands for dateSeparator; text between single or
// double quotes is copied unchanged (the quotes themselves are not); every other character is copied
// as it is. Eras are not supported: no Linux locale asks for an era calendar, and no pattern Qt
// gives holds an era field.
//
// Conversion from a locale (fromLocale):
//  - the short date pattern is QLocale::dateFormat(ShortFormat) with its fields renamed to the
//    letters above (Qt's day names, which no short date uses, are dropped); the literal text between
//    the first two fields is the date separator ("/" when there is none) and stands as "/" wherever
//    it separates fields, other literal text is quoted;
//  - the long time settings come from QLocale::timeFormat(LongFormat) (ShortFormat when it has no
//    hour): 12-hour when it holds a morning/afternoon designator (Qt's a/A/ap/AP, or a CLDR day
//    period "B" that Qt leaves unconverted), the hour's leading zero from hh/HH, the designator's
//    place before or after the hour. The time separator is the text between the hour and the minute
//    when it holds no letter (so not ja's "時"); otherwise the short format's, otherwise ":".
//  - the designators are amText()/pmText() in the case the pattern asks for (A/AP upper, a/ap lower).
//
// The locale in force is the time category's, named as the C library names it: LC_ALL, else
// LC_TIME, else LANG, the first that is set and not empty. Both the settings and the rule that the C
// or POSIX locale gives defaults() follow that name alone (LC_MESSAGES, which Qt's system locale
// follows, plays no part). "C", "POSIX", those with a codeset or modifier ("C.UTF-8", "POSIX@x") and
// no name at all give defaults(); any other name gives the settings of QLocale(name), which ignores
// the codeset and modifier.
//
// current() is read from the environment on first use and kept until reload() or setCurrent().
// All of this is for the GUI thread only.
#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>

namespace localeformats {

struct Formats {
    QString shortDate = QStringLiteral("m/d/yy");
    QString dateSeparator = QStringLiteral("/");
    QStringList shortMonthNames; // 12 names, January first
    QStringList longMonthNames;  // 12 names, January first

    bool twelveHour = true;
    bool hourLeadingZero = false;
    QString timeSeparator = QStringLiteral(":");
    QString amDesignator = QStringLiteral("am");
    QString pmDesignator = QStringLiteral("pm");
    bool designatorFirst = false;

    bool operator==(const Formats &) const = default;
};

// The settings used when the locale gives none (C / POSIX), English month names included.
Formats defaults();

// The settings of one locale; the C and POSIX locales give defaults().
Formats fromLocale(const QLocale &locale);

// The time category's locale name from an environment (LC_ALL, LC_TIME, LANG); empty when none is
// set.
QString timeLocaleName(const std::function<QByteArray(const char *)> &environment = qgetenv);

// The settings of a locale named as the C library names it; C and POSIX names give defaults().
Formats fromLocaleName(const QString &name);

// The settings in force: read from the process environment the first time.
const Formats &current();

// Reads the environment again (on QEvent::LocaleChange).
void reload();

// Puts the given settings in force until the next reload() or setCurrent().
void setCurrent(const Formats &formats);

} // namespace localeformats
