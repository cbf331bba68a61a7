// The log pane's memory and update cost: the log view (LogView, the pane now) against the
// plain-text pane it replaced (a QPlainTextEdit under Memo, as the compose pane still is), in one
// run, on the same lines.
//
//  - Memory per held line, for empty, 8-byte, 500-byte and 6,000-byte lines: the heap the pane and
//    its conversation take for N lines, shown and painted, less that for a screenful, per line (glibc's
//    mallinfo2, so what the allocator hands out, its own rounding included).
//  - 200,000 lines of 500 bytes under the window's bound: all held, and their heap against their
//    bytes.
//  - An update's cost with 1,000 and with 200,000 lines held: ten batched lines shown and painted.
//
// Usage: QT_QPA_PLATFORM=offscreen bench_logview [--lines N]
#include "desktop/logview.h"
#include "core/chat/conversation.h"
#include "desktop/memo.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

qint64 heapInUse()
{
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks) + qint64(m.hblkhd);
}

// A line of exactly its bytes' allocation, as a read from a socket gives (a line grown by
// resize() would hold up to twice its bytes).
QByteArray lineOf(int bytes, int i)
{
    QByteArray line(bytes, 'x');
    const QByteArray number = QByteArray::number(i);
    std::copy_n(number.constData(), qMin<qsizetype>(number.size(), bytes), line.data());
    return line;
}

// Heap of a pane holding n lines of the given size, painted once, less the heap before it.
double heapFor(bool view, int bytes, int n)
{
    const qint64 before = heapInUse();
    auto conversation = std::make_unique<Conversation>(Conversation::Bound::none());
    std::unique_ptr<QWidget> widget;
    std::unique_ptr<Memo> memo;
    if (view) {
        auto *v = new LogView;
        v->setConversation(conversation.get());
        v->setDisplayCap(TfmMain::kLogShownChars);
        widget.reset(v);
    } else {
        auto *edit = new QPlainTextEdit;
        edit->setReadOnly(true);
        edit->setUndoRedoEnabled(false);
        widget.reset(edit);
        memo = std::make_unique<Memo>(edit, conversation.get());
        memo->setDisplayCap(TfmMain::kLogShownChars);
    }
    widget->resize(500, 300);
    widget->show();
    for (int i = 0; i < n; ++i) {
        Conversation::Entry e{lineOf(bytes, i)};
        e.arrived = true;
        conversation->add(e);
        if (i % 1000 == 999)
            QCoreApplication::processEvents();
    }
    if (memo)
        memo->showPending();
    else
        static_cast<LogView *>(widget.get())->showPending();
    widget->repaint();
    QCoreApplication::processEvents();
    const qint64 after = heapInUse();
    memo.reset();
    widget.reset();
    conversation.reset();
    return double(after - before);
}

// What a held line costs: the heap of n lines less that of a screenful (200 lines), per line, so
// that what the pane costs whatever it holds (the widget, its fonts, the layouts of what is on
// screen) cancels; the lists' room to grow is counted, as it is held.
double perLine(bool view, int bytes, int n)
{
    constexpr int kScreenful = 200;
    const double screen = heapFor(view, bytes, kScreenful);
    const double full = heapFor(view, bytes, n);
    return (full - screen) / (n - kScreenful);
}

// The median time of one update (ten batched lines, shown, painted) with held lines in the view.
double updateMs(int held)
{
    Conversation conversation(Conversation::Bound::none());
    LogView view;
    view.setConversation(&conversation);
    view.setDisplayCap(TfmMain::kLogShownChars);
    view.resize(500, 300);
    view.show();
    const QByteArray chat("<name> a typical chat line of some fifty bytes or so");
    for (int i = 0; i < held; ++i)
        conversation.add(chat);
    view.repaint();
    std::vector<double> times;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 10; ++i)
            view.addBatched(chat);
        QElapsedTimer clock;
        clock.start();
        view.showPending();
        view.repaint();
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const qsizetype at = app.arguments().indexOf(QStringLiteral("--lines"));
    const int n = at > 0 ? app.arguments().value(at + 1).toInt() : 20000;
    std::printf("{\"per_line\": [\n");
    bool first = true;
    for (const int bytes : {0, 8, 500, 6000}) {
        const int lines = bytes >= 6000 ? qMax(1, n / 4) : n;
        const double pane = perLine(false, bytes, lines);
        const double view = perLine(true, bytes, lines);
        std::printf("%s  {\"bytes\": %d, \"lines\": %d, \"plain_text_pane\": %.0f, \"log_view\": %.0f, "
                    "\"log_view_over_bytes\": %.0f}",
                    first ? "" : ",\n", bytes, lines, pane, view, view - bytes);
        first = false;
        std::fflush(stdout);
    }
    std::printf("\n],\n");

    // The window's bound, 200,000 lines of 500 bytes.
    {
        const qint64 before = heapInUse();
        Conversation conversation; // the window's bound
        LogView view;
        view.setConversation(&conversation);
        view.resize(500, 300);
        view.show();
        for (int i = 0; i < 200000; ++i)
            conversation.add(lineOf(500, i));
        view.repaint();
        const qint64 used = heapInUse() - before;
        const double bytes = double(conversation.byteCount());
        std::printf(" \"bound_500\": {\"held\": %d, \"bytes_mib\": %.1f, \"heap_mib\": %.1f, \"goal_mib\": %.1f},\n",
                    conversation.count(), bytes / 1048576, used / 1048576.0, (bytes * 1.1) / 1048576 + 16);
    }
    const double small = updateMs(1000);
    const double large = updateMs(200000);
    std::printf(" \"update_ms\": {\"held_1000\": %.3f, \"held_200000\": %.3f, \"ratio\": %.2f}}\n", small, large,
                large / small);
    return 0;
}
