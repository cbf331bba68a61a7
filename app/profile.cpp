// Settings profile; see profile.h.
#include "app/profile.h"

#include "platform/dispatch.h"
#include "platform/numtext.h"
#include "platform/privateprofile.h"
#include "platform/sjis.h"

namespace {

// The base name and the folder of an executable path.
struct ExeName {
    QString folder; // without a trailing "/", except for the root folder itself
    QString base;
};

// Cuts at the last "/" and then at the last "." of the file name: "/opt/app/chat.x.bin" gives
// folder "/opt/app" and base "chat.x". A path without "/" is all file name and leaves the folder
// empty.
ExeName splitExecutable(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    QString file = slash >= 0 ? path.mid(slash + 1) : path;
    QString folder = slash >= 0 ? path.left(slash) : QString();
    if (slash == 0)
        folder = QStringLiteral("/");
    // Searched in the file name alone, so a dot in a folder name, as in "/opt/v1.2/chat", cuts
    // nothing off. A name whose only dot comes first ends up with an empty base.
    const qsizetype dot = file.lastIndexOf(u'.');
    if (dot >= 0)
        file.truncate(dot);
    return {folder, file};
}

} // namespace

TProFile::TProFile(QString executablePath)
    : FontName(defaultFontName()), m_executablePath(std::move(executablePath)),
      m_decimalSeparator(numtext::systemDecimalSeparator())
{
}

QByteArray TProFile::defaultFontName()
{
    return sjis::fromUnicode(QStringLiteral("ＭＳ Ｐゴシック"));
}

QString TProFile::settingsFileFor(const QString &executablePath)
{
    const ExeName n = splitExecutable(executablePath);
    QString folder = n.folder;
    // The root folder already ends in "/", so "/chat" gives "/chat.ini" and not "//chat.ini".
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder + n.base + QStringLiteral(".ini");
}

QString TProFile::sectionFor(const QString &executablePath)
{
    return splitExecutable(executablePath).base;
}

QString TProFile::fileName() const
{
    return settingsFileFor(m_executablePath);
}

QByteArray TProFile::section() const
{
    return sjis::fromUnicode(sectionFor(m_executablePath));
}

void TProFile::Load()
{
    const QString file = fileName();
    const QByteArray sec = section();
    auto read = [&](const char *key, const QByteArray &def) {
        return privateprofile::getString(sec, key, def, file);
    };
    // The field changes only when strToInt yields a value; otherwise it keeps what it held before
    // Load, which for a new object is the default from the class.
    auto readInt = [&](const char *key, qint32 &field) {
        if (const auto v = numtext::strToInt(read(key, QByteArray())))
            field = *v;
    };
    // Starts from the current flag, so a refused text changes nothing. Any number but 0 counts as
    // true: 2 and -1 both switch the flag on.
    auto readFlag = [&](const char *key, bool &field) {
        qint32 v = field ? 1 : 0;
        readInt(key, v);
        field = v != 0;
    };

    readInt("Left", Left);
    readInt("Top", Top);
    readInt("Width", Width);
    readInt("Height", Height);
    readFlag("TopMost", TopMost);

    // The current value goes in as the default, formatted with the separator that the next line
    // parses with. The text is kept because the error at the end quotes it.
    const QByteArray splitterText = read("Splitter", numtext::floatToStr(Splitter, m_decimalSeparator));
    const auto splitter = numtext::strToFloat(splitterText, m_decimalSeparator);
    if (splitter)
        Splitter = *splitter;

    readInt("SplitterHeight", SplitterHeight);
    FontName = read("FontName", FontName);
    readInt("FontSize", FontSize);
    readFlag("FontBold", FontBold);
    readFlag("FontItalic", FontItalic);
    Name = read("Name", Name);
    readInt("Port", Port);
    readFlag("OldLog", OldLog);
    readInt("OldLogNum", OldLogNum);

    // Reported only now, so that one bad value costs no other setting.
    if (!splitter)
        throw AppError(QStringLiteral("'%1' は浮動小数点数ではありません").arg(sjis::toUnicode(splitterText)));
}

void TProFile::Save() const
{
    const QString file = fileName();
    const QByteArray sec = section();
    auto write = [&](const char *key, const QByteArray &value) {
        if (!privateprofile::writeString(sec, key, value, file))
            throw AppError(QStringLiteral("%1 に書き込めません").arg(file));
    };
    // The digits that readFlag turns back into the same bool.
    auto flag = [](bool b) { return QByteArray(b ? "1" : "0"); };

    write("Left", numtext::intToStr(Left));
    write("Top", numtext::intToStr(Top));
    write("Width", numtext::intToStr(Width));
    write("Height", numtext::intToStr(Height));
    write("TopMost", flag(TopMost));
    // Load parses with m_decimalSeparator too, so both must run with the same separator for the
    // value to come back.
    write("Splitter", numtext::floatToStr(Splitter, m_decimalSeparator));
    write("SplitterHeight", numtext::intToStr(SplitterHeight));
    write("FontName", FontName);
    write("FontSize", numtext::intToStr(FontSize));
    write("FontBold", flag(FontBold));
    write("FontItalic", flag(FontItalic));
    write("Name", Name);
    write("Port", numtext::intToStr(Port));
    write("OldLog", flag(OldLog));
    write("OldLogNum", numtext::intToStr(OldLogNum));
}
