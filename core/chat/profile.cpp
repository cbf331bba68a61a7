// Settings profile; see profile.h.
#include "core/chat/profile.h"

#include "core/apperror.h"
#include "core/text/numtext.h"
#include "core/text/privateprofile.h"
#include "core/text/sjis.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The folder in the configuration folder that holds the settings of an installed copy, whatever the
// executable's name.
QString programFolderIn(const QString &configHome)
{
    return configHome + QStringLiteral("/kelmora");
}

// The base name and the folder of an executable path.
struct ExeName {
    QString folder; // without a trailing "/", except for the root folder itself
    QString base;
};

// "/opt/app/chat.v2.bin" gives folder "/opt/app" and base "chat.v2", as only the last extension
// goes. A path without a slash gives an empty folder, which folderWritable reads as the current
// one.
ExeName splitExecutable(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    QString file = slash >= 0 ? path.mid(slash + 1) : path;
    QString folder = slash >= 0 ? path.left(slash) : QString();
    if (slash == 0)
        folder = QStringLiteral("/");
    const qsizetype dot = file.lastIndexOf(u'.');
    if (dot >= 0)
        file.truncate(dot);
    return {folder, file};
}

bool isAbsolute(const QString &path)
{
    return path.startsWith(u'/');
}

// True when the folder's entries can be created and removed by this user.
bool folderWritable(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder);
    // Adding entries to a folder takes both write and search permission. AT_EACCESS asks for the
    // effective user, the one the later write is made as.
    return ::faccessat(AT_FDCWD, path.constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool entryExists(const QString &path)
{
    struct stat info;
    // lstat does not follow links, so a symbolic link counts as an entry even when its target is
    // missing.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Creates folder and the folders above it that are missing, each with mode 0700 (the umask may take
// more away); folders that exist are left as they are. Errors are left to the write that follows,
// which then fails and names the file.
void makeFolders(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // Starting at 1 skips the root folder. For "/a/b" this makes "/a" and then "/a/b"; the test
    // for the full length comes first, so path[end] is not read past the end.
    for (qsizetype end = 1; end <= path.size(); ++end) {
        if (end == path.size() || path[end] == '/')
            ::mkdir(path.first(end).constData(), 0700);
    }
}

} // namespace

// The decimal separator is fetched once here, so one object reads and writes Splitter in the same
// form.
TProFile::TProFile(QString executablePath, QString configHome)
    : FontName(defaultFontName()), m_executablePath(std::move(executablePath)), m_configHome(std::move(configHome)),
      m_decimalSeparator(numtext::systemDecimalSeparator())
{
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks. An empty result means no
// configuration folder, and fileName then stays beside the executable.
QString TProFile::configHomeFor(const QString &xdgConfigHome, const QString &home)
{
    if (isAbsolute(xdgConfigHome))
        return QDir::cleanPath(xdgConfigHome);
    if (isAbsolute(home))
        return QDir::cleanPath(home + QStringLiteral("/.config"));
    return {};
}

QString TProFile::accountHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, hence the fallback size.
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry{};
    passwd *found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
    // strings of entry lie in buffer, so the folder is converted before buffer goes away.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return QFile::decodeName(found->pw_dir);
}

QString TProFile::userConfigHome()
{
    QString home = qEnvironmentVariable("HOME");
    // An unset HOME is not absolute either, so both cases turn to the account database.
    if (!isAbsolute(home))
        home = accountHome();
    return configHomeFor(qEnvironmentVariable("XDG_CONFIG_HOME"), home);
}

QByteArray TProFile::defaultFontName()
{
    return sjis::fromUnicode(QStringLiteral("ＭＳ Ｐゴシック"));
}

QString TProFile::settingsFileFor(const QString &executablePath)
{
    const ExeName n = splitExecutable(executablePath);
    QString folder = n.folder;
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder + n.base + QStringLiteral(".ini");
}

// File name and section both come from the executable's base name, so a renamed copy looks for
// other settings.
QString TProFile::sectionFor(const QString &executablePath)
{
    return splitExecutable(executablePath).base;
}

// Decides once and keeps the answer, so loading and saving use the same file even if folder
// permissions change meanwhile.
QString TProFile::fileName() const
{
    if (m_fileName.isEmpty()) {
        const QString beside = settingsFileFor(m_executablePath);
        const ExeName n = splitExecutable(m_executablePath);
        // The configuration folder is used only when no file lies beside the executable and none
        // could be made there. With "/usr/bin/chat" not writable and "/home/u/.config" as
        // configuration folder, the result is "/home/u/.config/kelmora/chat.ini".
        m_inConfigHome = !m_configHome.isEmpty() && !entryExists(beside) && !folderWritable(n.folder);
        m_fileName = m_inConfigHome ? programFolderIn(m_configHome) + u'/' + n.base + QStringLiteral(".ini") : beside;
    }
    return m_fileName;
}

QByteArray TProFile::section() const
{
    return sjis::fromUnicode(sectionFor(m_executablePath));
}

// Each value starts from what the field holds now, so a missing key changes nothing. A setting
// added here also needs its line in entries, or Save will not write it.
void TProFile::Load()
{
    const QString file = fileName();
    const QByteArray sec = section();
    privateprofile::removeLeftoverTemporaries(file);
    auto read = [&](const char *key, const QByteArray &def) { return privateprofile::getString(sec, key, def, file); };
    auto readInt = [&](const char *key, qint32 &field) {
        // Text that gives no number leaves the field as it was, so a damaged integer is passed
        // over silently, unlike Splitter.
        if (const auto v = numtext::strToInt(read(key, QByteArray())))
            field = *v;
    };
    auto readFlag = [&](const char *key, bool &field) {
        // Starting from the present value keeps the flag when the text is unreadable; any number
        // other than 0 means true.
        qint32 v = field ? 1 : 0;
        readInt(key, v);
        field = v != 0;
    };

    readInt("Left", Left);
    readInt("Top", Top);
    readInt("Width", Width);
    readInt("Height", Height);
    readFlag("TopMost", TopMost);

    const QByteArray splitterText = read("Splitter", numtext::floatToStr(Splitter, m_decimalSeparator));
    // A bad number is remembered here and thrown at the end. Splitter keeps its old value, and a
    // caller that catches the error still has all other settings loaded.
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
    readFlag("SaveLog", SaveLog);
    readFlag("Announce", Announce);
    RecentServers = read("RecentServers", RecentServers);
    readFlag("Notify", Notify);
    readFlag("CloseToTray", CloseToTray);
    readFlag("AutoReconnect", AutoReconnect);
    readInt("LogDayMiB", LogDayMiB);
    readInt("LogTotalMiB", LogTotalMiB);
    readFlag("LeaveNotices", LeaveNotices);
    readFlag("MembersLine", MembersLine);
    readFlag("MemberList", MemberList);
    readFlag("ShowTimes", ShowTimes);
    readInt("LogTextSize", LogTextSize);

    // Reported only now, so that one bad value costs no other setting.
    if (!splitter)
        throw AppError(QStringLiteral("'%1' は浮動小数点数ではありません").arg(sjis::toUnicode(splitterText)));
}

// The full list of what is stored, used by both Save and sameSettings. The keys must match those
// Load reads.
QList<privateprofile::Entry> TProFile::entries() const
{
    auto flag = [](bool b) { return QByteArray(b ? "1" : "0"); };
    return {
        {"Left", numtext::intToStr(Left)},
        {"Top", numtext::intToStr(Top)},
        {"Width", numtext::intToStr(Width)},
        {"Height", numtext::intToStr(Height)},
        {"TopMost", flag(TopMost)},
        {"Splitter", numtext::floatToStr(Splitter, m_decimalSeparator)},
        {"SplitterHeight", numtext::intToStr(SplitterHeight)},
        {"FontName", FontName},
        {"FontSize", numtext::intToStr(FontSize)},
        {"FontBold", flag(FontBold)},
        {"FontItalic", flag(FontItalic)},
        {"Name", Name},
        {"Port", numtext::intToStr(Port)},
        {"OldLog", flag(OldLog)},
        {"OldLogNum", numtext::intToStr(OldLogNum)},
        {"SaveLog", flag(SaveLog)},
        {"Announce", flag(Announce)},
        {"RecentServers", RecentServers},
        {"Notify", flag(Notify)},
        {"CloseToTray", flag(CloseToTray)},
        {"AutoReconnect", flag(AutoReconnect)},
        {"LogDayMiB", numtext::intToStr(LogDayMiB)},
        {"LogTotalMiB", numtext::intToStr(LogTotalMiB)},
        {"LeaveNotices", flag(LeaveNotices)},
        {"MembersLine", flag(MembersLine)},
        {"MemberList", flag(MemberList)},
        {"ShowTimes", flag(ShowTimes)},
        {"LogTextSize", numtext::intToStr(LogTextSize)},
    };
}

bool TProFile::sameSettings(const TProFile &other) const
{
    const QList<privateprofile::Entry> mine = entries();
    const QList<privateprofile::Entry> theirs = other.entries();
    // Compares the text that would be written, so two Splitter values count as equal when they
    // print alike. The file path plays no part, and lists of different length are unequal.
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                      [](const privateprofile::Entry &a, const privateprofile::Entry &b) {
                          return a.key == b.key && a.value == b.value;
                      });
}

void TProFile::Save() const
{
    // fileName has to run before m_inConfigHome is tested, because it is what sets that flag.
    const QString file = fileName();
    if (m_inConfigHome)
        makeFolders(programFolderIn(m_configHome));
    // A failed write is thrown with the path and the reason, which also covers a folder that
    // makeFolders could not create.
    const privateprofile::WriteResult written = privateprofile::writeStrings(section(), entries(), file);
    if (!written)
        throw AppError(QStringLiteral("%1 に書き込めません (%2)").arg(file, written.error));
}
