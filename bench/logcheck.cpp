// Checks a hub's conversation log against what its recorder client received, for the soak.
//
// Usage: logcheck STREAM READS LOGFOLDER
//   STREAM: the bytes the recorder received, in order; READS: one "N" per line, the size of each
//   text the hub read, in order (hubhost --reads); LOGFOLDER: the hub's log folder. The stream is
//   cut at the reads; each piece is what one entry of the hub's log pane took, and must be, after
//   the hub's two start lines, the next lines of the log files (oldest file first), as the log
//   writes an entry. What follows the last read in the stream (the shutdown notice) is not logged.
// Prints one JSON object: entries, lines, the first difference if any, and "ok".
#include "app/chatlog.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: logcheck STREAM READS LOGFOLDER\n");
        return 2;
    }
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

    qsizetype at = 2; // after the start lines
    long long entries = 0;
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
        for (const QString &want : ChatLog::entryLines(entry)) {
            if (at >= lines.size()) {
                problem = QStringLiteral("the log ends at read %1").arg(entries);
                break;
            }
            if (lines[at] != want.toUtf8()) {
                problem =
                    QStringLiteral("line %1 (read %2) differs: %3")
                        .arg(at + 1)
                        .arg(entries)
                        .arg(QString::fromUtf8(lines[at].first(qMin<qsizetype>(80, lines[at].size())).toByteArray()));
                break;
            }
            ++at;
        }
        ++entries;
    }
    if (problem.isEmpty() && at != lines.size())
        problem = QStringLiteral("the log has %1 lines more than the reads give").arg(lines.size() - at);
    std::printf("{\"entries\": %lld, \"lines\": %lld, \"logged_lines\": %lld, \"ok\": %s, \"problem\": \"%s\"}\n",
                entries, (long long)at, (long long)lines.size(), problem.isEmpty() ? "true" : "false",
                qPrintable(QString(problem).replace(u'"', u'\'').replace(u'\\', u'/')));
    return problem.isEmpty() ? 0 : 1;
}
