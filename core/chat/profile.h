// The settings profile: the program's persistent settings in memory, and their settings file.
//
// The file is named after the executable: its file name without the extension (the part from the
// last "."), ".ini"; the one section is that base name. It lies beside the executable when a file
// of that name is there already (whatever it is) or the executable's folder is writable by this
// user: a copy run from a folder of its own keeps its settings with it. Otherwise, as for an
// installed copy in a folder its users cannot write, it lies in the folder "kelmora" of the user's
// configuration folder ($XDG_CONFIG_HOME, or ~/.config when that is unset, empty or not absolute),
// which Save creates when it is missing, each new folder with mode 0700. The choice is made once,
// when fileName(), Load or Save is first used; the constructor touches no file.
//
// Load reads the 28 keys (the 15 below, then SaveLog, Announce, RecentServers, Notify, CloseToTray,
// AutoReconnect, LogDayMiB, LogTotalMiB, LeaveNotices, MembersLine, MemberList, ShowTimes and
// LogTextSize) once at start, Save writes them at the end (and the main window also when one of its
// dialogs was confirmed with a change) through the private-profile functions, so other sections,
// keys and comments in the file survive. Save writes all of them in one replacement of the file,
// under the file's lock; Load first removes the temporaries that a save killed halfway left beside
// the file.
//
// Load never stops early: every key is read. A "Splitter" value that is not a number leaves the
// field as it was and makes Load throw AppError("'<value>' は浮動小数点数ではありません") after the
// other keys have been read. Save writes every key it can: a value that cannot be written (a name
// with a line break) leaves that key out, the others are written. When a key is left out or the
// file cannot be written at all, Save throws AppError("<file> に書き込めません (<reason>)"), once,
// the reason naming the system's error or the key and the rule that refused it.
#pragma once

#include "core/net/socketbase.h"
#include "core/text/privateprofile.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>

class TProFile {
public:
    // executablePath: the program's full path; the settings file is derived from it. configHome: the
    // user's configuration folder, for when the executable's folder cannot take the file (none: the
    // file is beside the executable whatever happens).
    explicit TProFile(QString executablePath = QCoreApplication::applicationFilePath(),
                      QString configHome = userConfigHome());

    void Load();
    void Save() const;
    // Whether Save would write the same keys and values as other's Save.
    bool sameSettings(const TProFile &other) const;

    QString fileName() const;   // full path of the settings file, chosen at its first use
    QByteArray section() const; // the section's name, in code page 932
    const QString &executablePath() const { return m_executablePath; }

    // The decimal separator for Splitter; the locale's by default.
    void setDecimalSeparator(char separator) { m_decimalSeparator = separator; }

    qint32 Left = 0;
    qint32 Top = 0;
    qint32 Width = 500;
    qint32 Height = 350;
    bool TopMost = false;
    float Splitter = 0.5f;
    qint32 SplitterHeight = 3;
    QByteArray FontName;
    qint32 FontSize = 9;
    bool FontBold = false;
    bool FontItalic = false;
    qint32 Port = sockets::kDefaultPort;
    QByteArray Name;
    bool OldLog = false;
    qint32 OldLogNum = 30;
    // Keep the conversation in the day's file (chatlog.h); stored after the 15 keys above.
    bool SaveLog = true;
    // Whether a hub announces itself on the LAN (DNS-SD).
    bool Announce = true;
    // The hubs connected to last (app/recentservers.h gives the value's form).
    QByteArray RecentServers;
    // Also stored after the 15 keys: a desktop notification for a line that comes while the user is
    // away; the close box hides the window in the tray (only where a tray is there).
    bool Notify = true;
    bool CloseToTray = false;
    // A client whose connection ended tries again by itself.
    bool AutoReconnect = true;
    // What the day files may take, in MiB: each day's file, and all of them together (0: no
    // bound; ChatLog::limitsFor). Stored last.
    qint32 LogDayMiB = 256;
    qint32 LogTotalMiB = 2048;
    // Who is in the room, stored after them: a hub relays the leave notice of a member that ended
    // without its own, and sends a joiner the members line; the window shows the member list.
    bool LeaveNotices = true;
    bool MembersLine = true;
    bool MemberList = true;
    // The log pane: each line's time before it; the points of its text (0: the window's font).
    bool ShowTimes = true;
    qint32 LogTextSize = 0;

    // The default font name, "ＭＳ Ｐゴシック" in code page 932.
    static QByteArray defaultFontName();

    // File name beside the executable, and section, for an executable path (exposed for tests).
    static QString settingsFileFor(const QString &executablePath);
    static QString sectionFor(const QString &executablePath);

    // The user's configuration folder from the environment: configHomeFor($XDG_CONFIG_HOME, $HOME),
    // with the home folder of the user's account when HOME is unset, empty or not absolute.
    static QString userConfigHome();
    // The home folder of the account the program runs as, from the user database (empty if none).
    static QString accountHome();
    // xdgConfigHome when it is an absolute path, else home's ".config", else none (empty).
    static QString configHomeFor(const QString &xdgConfigHome, const QString &home);

private:
    // The keys in the order Save writes them, with their values as written.
    QList<privateprofile::Entry> entries() const;

    QString m_executablePath;
    QString m_configHome;
    char m_decimalSeparator;
    mutable QString m_fileName; // empty until chosen
    mutable bool m_inConfigHome = false;
};
