// The panes' line model under any sequence of adds, batched adds, clears, shows and turns of the
// event loop, with random bytes, on a pane that may be bounded, capped and read-only.
//  - Lines.Count and Lines[i] are those of a plain list the same operations build (each add
//    appends the whole text, zero bytes included, split at every CR LF), less some of its oldest
//    lines when the pane is bounded: never more than the bound, and never a line that is not
//    among the newest;
//  - text() is those lines, each followed by CR LF;
//  - once nothing waits to be shown, the widget holds one paragraph per line, showing the line's
//    decoded bytes (the start of it and a note when it is longer than the cap), and an empty last
//    paragraph.
//
// Input (FuzzedDataProvider): the settings (bound, cap, read-only) and the choice of each
// operation come from the end of the input, the texts of the adds from its start.
#include "desktop/memo.h"
#include "check.h"
#include "qtleaks.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QWidget>

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>

namespace {

QApplication *g_app = nullptr;
QWidget *g_window = nullptr;

struct Reference {
    QList<QByteArray> lines;
    qsizetype dropped = 0; // oldest lines the bound has taken

    void add(const QByteArray &text)
    {
        qsizetype from = 0;
        for (qsizetype at; (at = text.indexOf("\r\n", from)) >= 0; from = at + 2)
            lines.append(text.mid(from, at - from));
        lines.append(text.mid(from));
    }
};

void checkModel(Memo &memo, Reference &ref, int maxLines, qsizetype maxBytes)
{
    const int count = memo.Lines.Count();
    // The model is the newest lines of the reference; the bound only ever drops whole lines from
    // the front.
    FUZZ_CHECK(count <= ref.lines.size());
    FUZZ_CHECK(count > 0 || ref.lines.isEmpty());
    const qsizetype dropped = ref.lines.size() - count;
    FUZZ_CHECK(dropped >= 0);
    if (maxLines == 0 && maxBytes == 0)
        FUZZ_CHECK(dropped == 0);
    ref.lines.remove(0, dropped);
    ref.dropped += dropped;

    qsizetype bytes = 0;
    QByteArray joined;
    for (int i = 0; i < count; ++i) {
        const QByteArray line = memo.Lines[i];
        FUZZ_CHECK(line == ref.lines[i]);
        if (i + 1 < count)
            bytes += line.size();
        joined += line;
        joined += "\r\n";
    }
    FUZZ_CHECK(memo.text() == joined);
    if (maxLines > 0)
        FUZZ_CHECK(count <= maxLines);
    if (maxBytes > 0)
        FUZZ_CHECK(bytes <= maxBytes);
    FUZZ_CHECK(memo.Lines[count].isEmpty());
    FUZZ_CHECK(memo.Lines[-1].isEmpty());
}

void checkWidget(Memo &memo, int cap)
{
    if (memo.hasPending())
        return;
    const QTextDocument *doc = memo.edit()->document();
    const int count = memo.Lines.Count();
    FUZZ_CHECK(doc->blockCount() == count + 1);
    QTextBlock block = doc->firstBlock();
    for (int i = 0; i < count; ++i, block = block.next()) {
        const QString full = Memo::displayText(memo.Lines[i]);
        const QString shown = block.text();
        if (cap == 0 || full.size() <= cap) {
            FUZZ_CHECK(shown == full);
        } else {
            FUZZ_CHECK(shown.startsWith(full.left(cap - 1)));
            FUZZ_CHECK(shown.size() > cap - 1);
        }
    }
    FUZZ_CHECK(block.isValid() && block.text().isEmpty() && !block.next().isValid());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_app = new QApplication(*argc, *argv);
    g_window = new QWidget;
    g_window->resize(400, 300);
    g_window->show();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const int maxLines = provider.ConsumeIntegralInRange(0, 12);
    const int maxBytes = provider.ConsumeIntegralInRange(0, 96);
    const int cap = provider.ConsumeIntegralInRange(0, 12);
    const bool readOnly = provider.ConsumeBool();

    auto *edit = new QPlainTextEdit(g_window);
    edit->setGeometry(0, 0, 400, 300);
    edit->setReadOnly(readOnly);
    edit->show();
    Conversation conversation({maxLines, maxBytes, 0});
    auto *memo = new Memo(edit, &conversation);
    memo->setDisplayCap(cap);
    memo->setShowInterval(0);

    Reference ref;
    for (int steps = 0; provider.remaining_bytes() > 0 && steps < 64; ++steps) {
        switch (provider.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1: {
            const std::string s = provider.ConsumeRandomLengthString(200);
            const QByteArray text(s.data(), qsizetype(s.size()));
            memo->Lines.Add(text);
            ref.add(text);
            break;
        }
        case 2:
        case 3: {
            const std::string s = provider.ConsumeRandomLengthString(200);
            const QByteArray text(s.data(), qsizetype(s.size()));
            memo->addBatched(text);
            ref.add(text);
            break;
        }
        case 4:
            memo->Lines.Clear();
            ref.lines.clear();
            break;
        case 5: memo->showPending(); break;
        case 6:
            // A few turns of the event loop: an update under way goes on a slice at a time.
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
            break;
        case 7: edit->setReadOnly(!edit->isReadOnly()); break;
        }
        checkModel(*memo, ref, maxLines, maxBytes);
        checkWidget(*memo, cap);
    }
    memo->showPending();
    checkModel(*memo, ref, maxLines, maxBytes);
    checkWidget(*memo, cap);
    delete edit; // and its Memo
    return 0;
}
