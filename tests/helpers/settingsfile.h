// The settings file as the program writes it, for the tests that read one back byte for byte.
#pragma once

#include <QByteArray>

namespace settingsfile {

// "ＭＳ Ｐゴシック" in code page 932.
inline const QByteArray kFontName("\x82\x6c\x82\x72\x20\x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e");

// The section a run that changed nothing writes, its keys in the program's order.
inline QByteArray defaultsFile(const QByteArray &section = "kelmora")
{
    const QByteArray before = "Left=0\r\nTop=0\r\nWidth=500\r\nHeight=350\r\nTopMost=0\r\nSplitter=0.5\r\n"
                              "SplitterHeight=3\r\nFontName=";
    const QByteArray after = "\r\nFontSize=9\r\nFontBold=0\r\nFontItalic=0\r\nName=\r\nPort=1024\r\nOldLog=0\r\n"
                             "OldLogNum=30\r\n"
                             // The keys after the first fifteen.
                             "SaveLog=1\r\nAnnounce=1\r\nRecentServers=\r\nNotify=1\r\nCloseToTray=0\r\nAutoReconnect="
                             "1\r\nLogDayMiB=256\r\nLogTotalMiB=2048\r\nLeaveNotices=1\r\nMembersLine=1\r\nMemberList="
                             "1\r\nShowTimes=1\r\nLogTextSize=0\r\n";
    return "[" + section + "]\r\n" + before + kFontName + after;
}

} // namespace settingsfile
