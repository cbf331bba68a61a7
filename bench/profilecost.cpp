// The settings profile's cost on a large settings file: the time of one TProFile::Load and one
// TProFile::Save, and the process's peak resident size after each, on a file made in a temporary
// folder. One file per run, so the peak belongs to it. Prints one line of JSON.
//
// Shapes (SIZE rounded up to whole MiB):
//   zeros     a sparse file of SIZE bytes: one line of NUL bytes, no section;
//   lines     SIZE bytes of short key lines in other sections, the program's section last, so every
//             read has to go through the whole file;
//   longline  the program's section with a Name value of SIZE bytes (cut when it is read).
//
// Usage: bench_profile [--shape zeros|lines|longline] [--size MiB]
#include "core/apperror.h"
#include "core/chat/profile.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace {

long peakKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool makeFile(const QString &path, const std::string &shape, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (shape == "zeros")
        return file.resize(size);
    if (shape == "longline") {
        const QByteArray head("[kelmora]\r\nName=");
        const QByteArray block(1 << 20, 'n');
        if (file.write(head) != head.size())
            return false;
        for (qint64 written = 0; written < size; written += block.size()) {
            if (file.write(block) != block.size())
                return false;
        }
        return file.write("\r\n") == 2;
    }
    // Lines of 16 bytes, a section every 64 lines, in blocks of 1 MiB.
    QByteArray block;
    for (int i = 0; block.size() < (1 << 20); ++i) {
        if (i % 64 == 0)
            block += "[other" + QByteArray::number(i / 64 % 10) + "]\r\n";
        block += "key" + QByteArray::number(i % 1000).rightJustified(3, '0') + "=value\r\n";
    }
    for (qint64 written = 0; written < size; written += block.size()) {
        if (file.write(block) != block.size())
            return false;
    }
    const QByteArray own("[kelmora]\r\nPort=2000\r\n");
    return file.write(own) == own.size();
}

} // namespace

int main(int argc, char **argv)
{
    std::string shape = "zeros";
    qint64 sizeMiB = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--shape") == 0)
            shape = argv[i + 1];
        else if (std::strcmp(argv[i], "--size") == 0)
            sizeMiB = std::atoll(argv[i + 1]);
    }
    QTemporaryDir dir;
    const QString exe = dir.path() + QStringLiteral("/kelmora");
    TProFile profile(exe);
    if (!dir.isValid() || !makeFile(profile.fileName(), shape, sizeMiB << 20)) {
        std::fprintf(stderr, "bench_profile: cannot make the file\n");
        return 1;
    }
    const long before = peakKiB();

    QElapsedTimer timer;
    timer.start();
    QString loadError;
    try {
        profile.Load();
    } catch (const std::exception &e) {
        loadError = QString::fromUtf8(e.what());
    }
    const double loadMs = double(timer.nsecsElapsed()) / 1e6;
    const long afterLoad = peakKiB();

    timer.restart();
    QString saveError;
    try {
        profile.Save();
    } catch (const std::exception &e) {
        saveError = QString::fromUtf8(e.what());
    }
    const double saveMs = double(timer.nsecsElapsed()) / 1e6;
    const long afterSave = peakKiB();

    std::printf("{\"shape\": \"%s\", \"size_mib\": %lld, \"load_ms\": %.1f, \"save_ms\": %.1f, "
                "\"peak_kib_before\": %ld, \"peak_kib_load\": %ld, \"peak_kib_save\": %ld, "
                "\"file_bytes_after\": %lld, \"load_error\": \"%s\", \"save_error\": \"%s\"}\n",
                shape.c_str(), static_cast<long long>(sizeMiB), loadMs, saveMs, before, afterLoad, afterSave,
                static_cast<long long>(QFile(profile.fileName()).size()), qPrintable(loadError), qPrintable(saveError));
    return 0;
}
