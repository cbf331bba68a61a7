// A temporary folder with a pretend executable path in it, for settings-file tests.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

// Only the path is made up, no file is created at exe. dir must stay declared before exe, whose
// initialiser reads it.
struct TempExe {
    QTemporaryDir dir;
    QString exe;

    explicit TempExe(const QString &name = QStringLiteral("kelmora")) : exe(dir.path() + u'/' + name) {}

    QString ini() const
    {
        QString base = exe.mid(exe.lastIndexOf(u'/') + 1);
        const qsizetype dot = base.lastIndexOf(u'.');
        // Only the last suffix goes: chat.bin gives chat.ini, and kelmora, with no dot, gives
        // kelmora.ini.
        if (dot >= 0)
            base.truncate(dot);
        return dir.path() + u'/' + base + QStringLiteral(".ini");
    }

    void writeIni(const QByteArray &bytes) const
    {
        QFile f(ini());
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(bytes);
    }

    // A missing file reads the same as an empty one.
    QByteArray readIni() const
    {
        QFile f(ini());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};
