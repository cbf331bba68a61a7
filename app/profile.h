// The settings profile: the program's persistent settings in memory, and their settings file.
//
// The file lies beside the executable and is named after it: the executable's folder, "/", its file
// name without the extension (the part from the last "."), ".ini"; the one section is that base
// name. Load reads the 15 keys once at start, Save writes them once at the end, one key at a time
// through the private-profile functions, so other sections, keys and comments in the file survive.
//
// Load never stops early: every key is read. A "Splitter" value that is not a number leaves the
// field as it was and makes Load throw AppError("'<value>' は浮動小数点数ではありません") after the
// other keys have been read. Save throws AppError("<file> に書き込めません") at the first key that
// cannot be written; the keys before it are in the file.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

class TProFile {
public:
    // executablePath: the program's full path; the settings file is derived from it.
    explicit TProFile(QString executablePath = QCoreApplication::applicationFilePath());

    void Load();
    void Save() const;

    QString fileName() const;      // full path of the settings file
    QByteArray section() const;    // the section's name, in code page 932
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
    qint32 Port = 1024;
    QByteArray Name;
    bool OldLog = false;
    qint32 OldLogNum = 30;

    // The default font name, "ＭＳ Ｐゴシック" in code page 932.
    static QByteArray defaultFontName();

    // File name and section for an executable path (exposed for tests).
    static QString settingsFileFor(const QString &executablePath);
    static QString sectionFor(const QString &executablePath);

private:
    QString m_executablePath;
    char m_decimalSeparator;
};
