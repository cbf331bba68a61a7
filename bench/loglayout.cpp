// How long the log pane takes to add one line, by the line's length and kind of text, with the
// pane painted after each add as the event loop would. Shows why the pane shows only the start of
// a very long line: an unbroken line costs time that grows faster than its length.
//
// Then the log at its bound: the longest single add (the one that trims the oldest lines) and the
// mean cost per add once the pane is full, for plain adds and for batched adds (as the hub logs).
//
// Usage: QT_QPA_PLATFORM=offscreen bench_loglayout [--no-cap]
#include "core/text/sjis.h"
#include "desktop/memo.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const bool cap = !app.arguments().contains(QStringLiteral("--no-cap"));
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.setUndoRedoEnabled(false);
    edit.resize(500, 300);
    edit.show();
    Memo log(&edit);
    if (cap)
        log.setDisplayCap(8192);

    struct Kind {
        const char *name;
        QByteArray unit;
    };
    const Kind kinds[] = {
        {"letters", QByteArray("a")},
        {"words", QByteArray("abc def ")},
        {"kana", sjis::fromUnicode(QStringLiteral("あ"))},
    };
    std::printf("{\"cap\": %s, \"results\": [\n", cap ? "true" : "false");
    bool first = true;
    for (const qsizetype bytes : {qsizetype(1000), qsizetype(8192), qsizetype(65536), qsizetype(524288)}) {
        for (const Kind &k : kinds) {
            QByteArray line;
            while (line.size() < bytes)
                line += k.unit;
            line.truncate(bytes - bytes % k.unit.size());
            const int rounds = bytes > 100000 ? 2 : 10;
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < rounds; ++i) {
                log.Lines.Add(line);
                QCoreApplication::processEvents();
            }
            std::printf("%s  {\"bytes\": %lld, \"text\": \"%s\", \"ms_per_add\": %.1f}", first ? "" : ",\n",
                        static_cast<long long>(bytes), k.name, double(clock.elapsed()) / rounds);
            first = false;
            std::fflush(stdout);
        }
    }
    std::printf("\n],\n");

    // A full log: the bound's own cost. Painted every 1000 adds, as a busy event loop would.
    QPlainTextEdit full;
    full.setReadOnly(true);
    full.setUndoRedoEnabled(false);
    full.resize(500, 300);
    full.show();
    Conversation fullLog; // the window's bound
    Memo bounded(&full, &fullLog);
    bounded.setDisplayCap(TfmMain::kLogShownChars);
    const QByteArray chat("<name> a typical chat line of some fifty bytes or so");
    for (int i = 0; i < Conversation::kMaxLines; ++i) {
        bounded.Lines.Add(chat);
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    constexpr int kMore = 50000;
    double worst = 0;
    QElapsedTimer all;
    all.start();
    for (int i = 0; i < kMore; ++i) {
        QElapsedTimer one;
        one.start();
        bounded.Lines.Add(chat);
        worst = qMax(worst, one.nsecsElapsed() / 1e6);
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    std::printf(" \"full_log\": {\"lines\": %d, \"adds\": %d, \"us_per_add\": %.1f, \"worst_add_ms\": %.1f},\n",
                bounded.Lines.Count(), kMore, all.nsecsElapsed() / 1e3 / kMore, worst);

    // The same full log fed as the hub feeds it: batched adds, the pane updated every 10 adds and
    // painted every 1000. The worst update is the one that also drops the oldest lines.
    QPlainTextEdit batchedEdit;
    batchedEdit.setReadOnly(true);
    batchedEdit.setUndoRedoEnabled(false);
    batchedEdit.resize(500, 300);
    batchedEdit.show();
    Conversation batchedLog;
    Memo batched(&batchedEdit, &batchedLog);
    batched.setDisplayCap(TfmMain::kLogShownChars);
    for (int i = 0; i < Conversation::kMaxLines; ++i) {
        batched.addBatched(chat);
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    batched.showPending();
    double worstUpdate = 0;
    all.restart();
    for (int i = 0; i < kMore; ++i) {
        batched.addBatched(chat);
        if (i % 10 == 9) {
            QElapsedTimer one;
            one.start();
            batched.showPending();
            worstUpdate = qMax(worstUpdate, one.nsecsElapsed() / 1e6);
        }
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    std::printf(
        " \"full_log_batched\": {\"lines\": %d, \"adds\": %d, \"us_per_add\": %.1f, \"worst_update_ms\": %.1f}}\n",
        batched.Lines.Count(), kMore, all.nsecsElapsed() / 1e3 / kMore, worstUpdate);
    return 0;
}
