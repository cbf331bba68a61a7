// Checks a hub's conversation log against what its recorder client received, for the soak.
//
// Usage: logcheck STREAM READS LOGFOLDER [DROPS_FROM]
//   STREAM: the bytes the recorder received, in order; READS: one "N" per line, the size of each
//   text the hub read, in order (hubhost --reads); LOGFOLDER: the hub's log folder. The stream is
//   cut at the reads; each piece is what one entry of the hub's log pane took, and must be, after
//   the hub's two start lines, the next lines of the log files (oldest file first), as the log
//   writes an entry. What follows the last read in the stream (the shutdown notice) is not logged.
//   DROPS_FROM: a byte offset in STREAM. The log's writer drops whole entries when its queue is
//   full (a flood faster than it writes) and notes how many of the pane's lines it missed before
//   the next line it writes; from this offset on such a note must stand where the next entries
//   are, and count exactly the pane lines (CR LF + 1) of the entries missing there. Before it (and
//   without it) a note is a difference like any other.
// Prints one JSON object: entries, lines, entries and lines dropped with a note, the first
// difference if any, and "ok".
#include "core/chat/chatlog.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: logcheck STREAM READS LOGFOLDER [DROPS_FROM]\n");
        return 2;
    }
    const qint64 dropsFrom = argc == 5 ? QByteArray(argv[4]).toLongLong() : -1;
    QFile stream(QString::fromLocal8Bit(argv[1]));
    QFile reads(QString::fromLocal8Bit(argv[2]));
    if (!stream.open(QIODevice::ReadOnly) || !reads.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "logcheck: cannot read the stream or the reads\n");
        return 2;
    }
    QByteArray logged;
    const QDir folder(QString::fromLocal8Bit(argv[3]));
    for (const QString &name : folder.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile f(folder.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            logged += f.readAll();
    }
    // The log's lines without their time stamps.
    QList<QByteArrayView> lines;
    for (qsizetype from = 0; from < logged.size();) {
        qsizetype end = logged.indexOf('\n', from);
        if (end < 0)
            end = logged.size();
        const QByteArrayView line(logged.constData() + from, end - from);
        lines.append(line.size() >= 9 && line[8] == '\t' ? line.sliced(9) : QByteArrayView("<no stamp>"));
        from = end + 1;
    }

    // The writer's note of missed lines, and the count it holds (-1: the line is no note).
    const QByteArray notePrefix = QStringLiteral("◆ログに保存できなかった行: ").toUtf8();
    const QByteArray noteSuffix = QStringLiteral(" 行").toUtf8();
    const auto noteCount = [&](QByteArrayView line) -> long long {
        if (!line.startsWith(notePrefix) || !line.endsWith(noteSuffix))
            return -1;
        bool ok = false;
        const long long n =
            line.sliced(notePrefix.size(), line.size() - notePrefix.size() - noteSuffix.size()).toLongLong(&ok);
        return ok && n > 0 ? n : -1;
    };

    // Whether the log holds an entry's lines whole from line `from` on.
    const auto holds = [&](qsizetype from, const QStringList &wanted) {
        if (from + wanted.size() > lines.size())
            return false;
        for (qsizetype i = 0; i < wanted.size(); ++i) {
            if (lines[from + i] != wanted[i].toUtf8())
                return false;
        }
        return true;
    };

    qsizetype at = 2; // after the start lines
    long long entries = 0;
    long long droppedEntries = 0;
    long long droppedLines = 0;
    // Pane lines the notes read so far count as missed and no dropped entry has made up yet. The
    // writer puts its note before the first entry of the batch it writes next, and the entries it
    // dropped come after that one in the stream: a note is always met before its drops.
    long long missing = 0;
    qint64 offset = 0; // of the entry in the stream
    QString problem;
    while (problem.isEmpty() && !reads.atEnd()) {
        const QByteArray sizeText = reads.readLine().trimmed();
        if (sizeText.isEmpty())
            continue;
        const qint64 size = sizeText.toLongLong();
        const QByteArray entry = stream.read(size);
        if (entry.size() != size) {
            problem = QStringLiteral("the stream ends inside read %1").arg(entries);
            break;
        }
        const QStringList wanted = ChatLog::entryLines(entry);
        const bool mayDrop = dropsFrom >= 0 && offset >= dropsFrom;
        offset += size;
        for (;;) {
            if (holds(at, wanted)) {
                at += wanted.size();
                break;
            }
            const long long noted = mayDrop && at < lines.size() ? noteCount(lines[at]) : -1;
            if (noted > 0) {
                missing += noted;
                droppedLines += noted;
                ++at;
                continue;
            }
            const long long paneLines = entry.count("\r\n") + 1;
            if (mayDrop && paneLines <= missing) {
                missing -= paneLines;
                ++droppedEntries;
                break;
            }
            // The first line that differs.
            qsizetype i = 0;
            while (i < wanted.size() && at + i < lines.size() && lines[at + i] == wanted[i].toUtf8())
                ++i;
            if (at + i >= lines.size())
                problem = QStringLiteral("the log ends at read %1").arg(entries);
            else
                problem = QStringLiteral("line %1 (read %2) differs: %3")
                              .arg(at + i + 1)
                              .arg(entries)
                              .arg(QString::fromUtf8(
                                  lines[at + i].first(qMin<qsizetype>(80, lines[at + i].size())).toByteArray()));
            break;
        }
        ++entries;
    }
    if (problem.isEmpty() && missing > 0)
        problem = QStringLiteral("the notes count %1 missed lines more than the reads dropped").arg(missing);
    if (problem.isEmpty() && at != lines.size())
        problem = QStringLiteral("the log has %1 lines more than the reads give").arg(lines.size() - at);
    std::printf("{\"entries\": %lld, \"lines\": %lld, \"logged_lines\": %lld, \"dropped_entries\": %lld, "
                "\"dropped_lines\": %lld, \"ok\": %s, \"problem\": \"%s\"}\n",
                entries, (long long)at, (long long)lines.size(), droppedEntries, droppedLines,
                problem.isEmpty() ? "true" : "false",
                qPrintable(QString(problem).replace(u'"', u'\'').replace(u'\\', u'/')));
    return problem.isEmpty() ? 0 : 1;
}
