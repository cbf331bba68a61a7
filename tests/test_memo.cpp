// The panes' line model: logical lines between CR LF, bytes kept, wrapping display only; a
// read-only pane shows many batched adds with one update, in order.
#include "desktop/memo.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

class TestMemo : public QObject {
    Q_OBJECT
private slots:
    void addRules_data();
    void addRules();
    void wrappedLineIsOneLine();
    void bytesKeptExactly();
    void zeroByteShownAsAMark();
    void clearAndCaret();
    void userEditsAreRead();
    void boundDropsOldestWholeLines_data();
    void boundDropsOldestWholeLines();
    void oneAddPastTheBound_data();
    void oneAddPastTheBound();
    void batchedAddsShowTogether();
    void madeEditableShowsPendingFirst();
    void largeUpdateIsMadeInSlices();
    void addsFasterThanUpdatesStayWithinTheBound_data();
    void addsFasterThanUpdatesStayWithinTheBound();
    void longLineShownInPartKeptWhole();
    void observerSeesEveryAddPastTheBound();
};

using Adds = QList<QByteArray>;

void TestMemo::addRules_data()
{
    QTest::addColumn<Adds>("adds");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<QByteArray>>("lines");

    QTest::newRow("empty") << Adds{} << QByteArray() << 0 << QList<QByteArray>{};
    QTest::newRow("two words") << Adds{"one", "two"} << QByteArray("one\r\ntwo\r\n") << 2
                               << QList<QByteArray>{"one", "two"};
    QTest::newRow("crlf inside adds two lines")
        << Adds{"a\r\nb"} << QByteArray("a\r\nb\r\n") << 2 << QList<QByteArray>{"a", "b"};
    QTest::newRow("crlf at end adds an empty line")
        << Adds{"a\r\n"} << QByteArray("a\r\n\r\n") << 2 << QList<QByteArray>{"a", ""};
    QTest::newRow("next add goes below the empty line")
        << Adds{"a\r\n", "b"} << QByteArray("a\r\n\r\nb\r\n") << 3 << QList<QByteArray>{"a", "", "b"};
    QTest::newRow("zero bytes kept") << Adds{QByteArray("ab\0cd\0", 6), "e"} << QByteArray("ab\0cd\0\r\ne\r\n", 11) << 2
                                     << QList<QByteArray>{QByteArray("ab\0cd\0", 6), "e"};
    QTest::newRow("zero byte before a CR LF") << Adds{QByteArray("a\0\r\nb", 5)} << QByteArray("a\0\r\nb\r\n", 7) << 2
                                              << QList<QByteArray>{QByteArray("a\0", 2), "b"};
    QTest::newRow("empty text is an empty line")
        << Adds{"", "x"} << QByteArray("\r\nx\r\n") << 2 << QList<QByteArray>{"", "x"};
    QTest::newRow("lone lf and cr stay in their line")
        << Adds{"a\nb", "c\rd"} << QByteArray("a\nb\r\nc\rd\r\n") << 2 << QList<QByteArray>{"a\nb", "c\rd"};
}

void TestMemo::addRules()
{
    QFETCH(Adds, adds);
    QFETCH(QByteArray, text);
    QFETCH(int, count);
    QFETCH(QList<QByteArray>, lines);

    QPlainTextEdit edit;
    Memo memo(&edit);
    for (const QByteArray &a : adds)
        memo.Lines.Add(a);
    QCOMPARE(memo.text(), text);
    QCOMPARE(memo.Lines.Count(), count);
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(memo.Lines[i], lines[i]);
    // One paragraph of the widget per logical line (plus the open last line).
    QCOMPARE(edit.document()->blockCount(), int(text.count("\r\n")) + 1);
}

void TestMemo::wrappedLineIsOneLine()
{
    QPlainTextEdit edit;
    edit.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit.resize(120, 200);
    edit.show();
    Memo memo(&edit);
    const QByteArray longLine = QByteArray("word ").repeated(2000); // 10000 bytes, many rows
    memo.Lines.Add("first");
    memo.Lines.Add(longLine);
    memo.Lines.Add("last");
    QVERIFY(edit.document()->findBlockByNumber(1).layout()->lineCount() > 1);
    QCOMPARE(memo.Lines.Count(), 3);
    QCOMPARE(memo.Lines[1], longLine); // neither split at rows nor cut at 4096 bytes
    QCOMPARE(memo.Lines[2], QByteArray("last"));
}

void TestMemo::bytesKeptExactly()
{
    QPlainTextEdit edit;
    Memo memo(&edit);
    const QByteArray invalid("\x81\x9f\xff\x80\x85\x40\x81", 7); // "◆", then bytes no code page maps, a lone lead byte
    memo.Lines.Add(invalid);
    QCOMPARE(memo.Lines[0], invalid);
    QVERIFY(edit.toPlainText().startsWith(QStringLiteral("◆")));
    QVERIFY(edit.toPlainText().contains(QChar::ReplacementCharacter));
}

void TestMemo::zeroByteShownAsAMark()
{
    // One read holding two senders' texts: the zero byte hides neither, at once or batched.
    static const char bytes[] = "<mallory> hi\0<alice> the meeting is at 3\r\n";
    const QByteArray read(bytes, sizeof bytes - 1);
    const QString shown = QStringLiteral("<mallory> hi\u2400<alice> the meeting is at 3");
    for (const bool batched : {false, true}) {
        QPlainTextEdit edit;
        edit.setReadOnly(true);
        Memo memo(&edit);
        memo.setDisplayCap(8192);
        batched ? memo.addBatched(read) : memo.Lines.Add(read);
        memo.showPending();
        QCOMPARE(memo.Lines.Count(), 2);
        QCOMPARE(memo.Lines[0], read.chopped(2));
        QCOMPARE(memo.text(), read + "\r\n");
        QCOMPARE(edit.document()->firstBlock().text(), shown);
    }
    // Past the display cap the note counts the zero byte as one byte.
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    Memo memo(&edit);
    memo.setDisplayCap(3, QStringLiteral("… %1 bytes more"));
    memo.Lines.Add(QByteArray("a\0bcd", 5));
    const QString capped = edit.document()->firstBlock().text();
    QVERIFY2(capped.startsWith(QStringLiteral("a\u2400b")) && !capped.contains(u"cd") && capped.contains(u" 2 "),
             qPrintable(capped));
}

void TestMemo::clearAndCaret()
{
    QPlainTextEdit edit;
    Memo memo(&edit);
    memo.Lines.Add("abc");
    QTextCursor c = edit.textCursor();
    c.setPosition(0);
    c.setPosition(2, QTextCursor::KeepAnchor);
    edit.setTextCursor(c);
    memo.Lines.Add("def");
    QVERIFY(!edit.textCursor().hasSelection());
    QCOMPARE(edit.textCursor().position(), edit.document()->characterCount() - 1);

    memo.Lines.Clear();
    QCOMPARE(memo.Lines.Count(), 0);
    QCOMPARE(memo.text(), QByteArray());
    QVERIFY(edit.toPlainText().isEmpty());
    memo.Lines.Add("x");
    QCOMPARE(memo.text(), QByteArray("x\r\n"));
    // The new line's number is none that a cleared line had.
    QVERIFY(memo.firstLineNumber() >= 2);
}

void TestMemo::userEditsAreRead()
{
    QPlainTextEdit edit;
    Memo memo(&edit);
    edit.setFocus();
    QTest::keyClicks(&edit, QStringLiteral("ab"));
    QTest::keyClick(&edit, Qt::Key_Return);
    edit.textCursor().insertText(QStringLiteral("あ")); // as an input method commits it
    QCOMPARE(memo.text(), QByteArray("ab\r\n\x82\xa0"));
    QCOMPARE(memo.Lines.Count(), 2);
    memo.Lines.Clear();
    QCOMPARE(memo.text(), QByteArray());
}

// What the widget shows, as the lines it holds (the open empty last paragraph left out).
static QList<QString> shownLines(QPlainTextEdit &edit)
{
    QList<QString> lines;
    for (QTextBlock b = edit.document()->firstBlock(); b.isValid(); b = b.next())
        lines << b.text();
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

static QList<QString> modelLines(Memo &memo)
{
    QList<QString> lines;
    for (int i = 0; i < memo.Lines.Count(); ++i)
        lines << QString::fromLatin1(memo.Lines[i]);
    return lines;
}

void TestMemo::boundDropsOldestWholeLines_data()
{
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("lineSize");
    QTest::addColumn<bool>("batched"); // a read-only pane, batched adds
    QTest::addColumn<int>("batch");    // adds between two turns of the event loop
    QTest::newRow("by lines") << 100 << 0 << 10 << false << 1;
    QTest::newRow("by bytes") << 0 << 2000 << 25 << false << 1;
    QTest::newRow("both") << 50 << 1500 << 40 << false << 1;
    QTest::newRow("batched, by lines") << 100 << 0 << 10 << true << 37;
    QTest::newRow("batched, by bytes") << 0 << 2000 << 25 << true << 13;
    // Lines dropped before they were ever shown.
    QTest::newRow("batched past the bound") << 100 << 0 << 10 << true << 250;
}

void TestMemo::boundDropsOldestWholeLines()
{
    QFETCH(int, maxLines);
    QFETCH(int, maxBytes);
    QFETCH(int, lineSize);
    QFETCH(bool, batched);
    QFETCH(int, batch);
    QPlainTextEdit edit;
    edit.setReadOnly(batched);
    Conversation conversation({maxLines, maxBytes, 0});
    Memo memo(&edit, &conversation);
    // Updates as often as the event loop allows: each still made in slices of a few lines.
    memo.setShowInterval(0);
    auto line = [&](int i) { return QByteArray::number(i).rightJustified(lineSize, '0'); };
    for (int i = 0; i < 1000; ++i) {
        if (batched)
            memo.addBatched(line(i));
        else
            memo.Lines.Add(line(i));
        const int count = memo.Lines.Count();
        if (maxLines)
            QVERIFY(count <= maxLines);
        if (maxBytes)
            QVERIFY(memo.byteCount() <= maxBytes);
        // The model has the newest lines, whole and in order, at once.
        QCOMPARE(memo.Lines[count - 1], line(i));
        QCOMPARE(memo.Lines[0], line(i - count + 1));
        // Each line keeps the number it came with: the bound moves the first number on.
        QCOMPARE(memo.firstLineNumber(), quint64(i - count + 1));
        if ((i + 1) % batch)
            continue;
        // Once the event loop has run, the widget shows exactly those.
        QTRY_VERIFY_WITH_TIMEOUT(!memo.hasPending(), 5000);
        QCOMPARE(edit.document()->blockCount(), count + 1);
        QCOMPARE(edit.document()->firstBlock().text(), QString::fromLatin1(line(i - count + 1)));
        QCOMPARE(edit.document()->lastBlock().previous().text(), QString::fromLatin1(line(i)));
    }
    memo.showPending();
    QCOMPARE(shownLines(edit), modelLines(memo));
    QVERIFY(memo.Lines.Count() > (maxLines ? maxLines : maxBytes / lineSize) / 2);
    // One line larger than the whole byte bound is kept alone.
    if (maxBytes) {
        const QByteArray huge(maxBytes * 2, 'h');
        memo.Lines.Add(huge);
        QCOMPARE(memo.Lines.Count(), 1);
        QCOMPARE(memo.Lines[0], huge);
        memo.showPending();
        QCOMPARE(edit.document()->blockCount(), 2);
    }
}

// One text with many times the lines the bound keeps (a socket's buffer of short lines in one
// read): the pane keeps only its newest lines, whole, lone CRs and LFs within them kept, and none
// of the lines it had before.
void TestMemo::oneAddPastTheBound_data()
{
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("lineCost");
    QTest::addColumn<bool>("batched");
    QTest::newRow("by lines") << 50 << 0 << 0 << false;
    QTest::newRow("by lines, batched") << 50 << 0 << 0 << true;
    QTest::newRow("by bytes and line cost") << 0 << 3000 << 40 << false;
    QTest::newRow("by bytes and line cost, batched") << 0 << 3000 << 40 << true;
}

void TestMemo::oneAddPastTheBound()
{
    QFETCH(int, maxLines);
    QFETCH(int, maxBytes);
    QFETCH(int, lineCost);
    QFETCH(bool, batched);
    QPlainTextEdit edit;
    edit.setReadOnly(batched);
    Conversation conversation({maxLines, maxBytes, lineCost});
    Memo memo(&edit, &conversation);
    memo.Lines.Add("old one\r\nold two");
    // Lines of 1 to 3 bytes with a lone CR or LF in some, and empty ones.
    QList<QByteArray> lines;
    for (int i = 0; i < 5000; ++i)
        lines.append(i % 7 == 0   ? QByteArray()
                     : i % 5 == 0 ? QByteArray::number(i % 10) + "\n"
                     : i % 3 == 0 ? "\r" + QByteArray::number(i % 10)
                                  : QByteArray::number(i % 100));
    QByteArray text = lines.join("\r\n");
    if (batched)
        memo.addBatched(text);
    else
        memo.Lines.Add(text);
    const int count = memo.Lines.Count();
    QVERIFY(count > 0);
    if (maxLines)
        QVERIFY(count <= maxLines && count >= maxLines / 2);
    qsizetype cost = 0;
    for (int i = 0; i < count; ++i) {
        QCOMPARE(memo.Lines[i], lines[lines.size() - count + i]);
        cost += memo.Lines[i].size() + lineCost;
    }
    if (maxBytes)
        QVERIFY(cost <= maxBytes && cost >= maxBytes / 2);
    memo.showPending();
    const QList<QString> shown = shownLines(edit);
    QCOMPARE(shown.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(shown[i], Memo::displayText(memo.Lines[i]));
    // What comes next goes on from there.
    memo.Lines.Add("next");
    QCOMPARE(memo.Lines[memo.Lines.Count() - 1], QByteArray("next"));
    QCOMPARE(memo.Lines[memo.Lines.Count() - 2], lines.last());
}

void TestMemo::batchedAddsShowTogether()
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.resize(200, 100);
    edit.show();
    Memo memo(&edit);
    memo.addBatched("first");
    QTRY_COMPARE_WITH_TIMEOUT(shownLines(edit), QList<QString>{QStringLiteral("first")}, 5000);
    // The user selects some text; lines come in quicker than the pane updates.
    QTextCursor c = edit.textCursor();
    c.setPosition(0);
    c.setPosition(3, QTextCursor::KeepAnchor);
    edit.setTextCursor(c);
    memo.addBatched("a\r\nb");
    memo.addBatched(QByteArray("c\0kept", 6));
    memo.addBatched("d\re");
    QCOMPARE(memo.Lines.Count(), 5);
    QCOMPARE(memo.text(), QByteArray("first\r\na\r\nb\r\nc\0kept\r\nd\re\r\n", 26));
    QTRY_VERIFY_WITH_TIMEOUT(!memo.hasPending(), 5000);
    QCOMPARE(shownLines(edit),
             (QList<QString>{QStringLiteral("first"), QStringLiteral("a"), QStringLiteral("b"),
                             QStringLiteral("c\u2400kept"), QStringLiteral("d") + QChar::LineSeparator + u'e'}));
    // The caret is at the end again, the selection gone, the end in view.
    QVERIFY(!edit.textCursor().hasSelection());
    QCOMPARE(edit.textCursor().position(), edit.document()->characterCount() - 1);
    QCOMPARE(edit.verticalScrollBar()->value(), edit.verticalScrollBar()->maximum());

    // An Add shows what waits first, then its own line, at once.
    memo.addBatched("y");
    memo.Lines.Add("z");
    QCOMPARE(shownLines(edit).mid(5), (QList<QString>{QStringLiteral("y"), QStringLiteral("z")}));

    // Clear drops what waits: nothing of it shows later. (The default interval has been seen at
    // work above; a shorter one is enough here.)
    memo.setShowInterval(50);
    memo.addBatched("never shown");
    memo.Lines.Clear();
    memo.addBatched("x");
    QTRY_VERIFY_WITH_TIMEOUT(!memo.hasPending(), 5000);
    QCOMPARE(shownLines(edit), QList<QString>{QStringLiteral("x")});
    QCOMPARE(memo.text(), QByteArray("x\r\n"));
}

void TestMemo::madeEditableShowsPendingFirst()
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    Memo memo(&edit);
    memo.addBatched("a");
    memo.addBatched("b");
    edit.setReadOnly(false);
    QCOMPARE(shownLines(edit), (QList<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    // What the user types now comes after them, and the model reads it back whole.
    edit.setFocus();
    QTest::keyClicks(&edit, QStringLiteral("cd"));
    QCOMPARE(memo.text(), QByteArray("a\r\nb\r\ncd"));
    memo.Lines.Add("e");
    QCOMPARE(memo.text(), QByteArray("a\r\nb\r\ncd\r\ne"));
    QCOMPARE(shownLines(edit).last(), QStringLiteral("e"));
}

// An update of far more lines than a slice is made over several turns of the event loop and
// painted at its end only; a line added meanwhile waits for the next update. All in order.
void TestMemo::largeUpdateIsMadeInSlices()
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.resize(200, 100);
    edit.show();
    Memo memo(&edit);
    memo.setShowInterval(0);
    for (int i = 0; i < 1000; ++i)
        memo.addBatched(QByteArray::number(i));
    int turns = 0;
    while (shownLines(edit).isEmpty() && turns < 1000) {
        QCoreApplication::processEvents();
        ++turns;
    }
    const int partial = int(shownLines(edit).size());
    QVERIFY2(partial > 0 && partial < 1000, qPrintable(QString::number(partial)));
    QVERIFY(!edit.updatesEnabled());
    memo.addBatched("late");
    QTRY_VERIFY_WITH_TIMEOUT(!memo.hasPending(), 5000);
    QVERIFY(edit.updatesEnabled());
    QCOMPARE(shownLines(edit), modelLines(memo));
    QCOMPARE(shownLines(edit).last(), QStringLiteral("late"));
    QCOMPARE(memo.Lines.Count(), 1001);
}

// Batched adds far faster than the pane's updates (a hub flooded with short lines): what waits to
// be shown holds no more lines than the bound, before an update and while one is under way, and
// the pane then shows exactly the newest lines.
void TestMemo::addsFasterThanUpdatesStayWithinTheBound_data()
{
    QTest::addColumn<bool>("duringUpdate");
    QTest::newRow("no update yet") << false;
    QTest::newRow("an update under way") << true;
}

void TestMemo::addsFasterThanUpdatesStayWithinTheBound()
{
    QFETCH(bool, duringUpdate);
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.resize(200, 100);
    edit.show();
    const int maxLines = 1000;
    Conversation conversation({maxLines, 0, 0});
    Memo memo(&edit, &conversation);
    memo.setShowInterval(0);
    auto line = [](int i) { return QByteArray::number(i).rightJustified(20, '0'); };
    const qsizetype lineChars = line(0).size() + 1;
    int next = 0;
    for (; next < 5000; ++next)
        memo.addBatched(line(next));
    if (duringUpdate) {
        for (int turns = 0; shownLines(edit).isEmpty() && turns < 1000; ++turns)
            QCoreApplication::processEvents();
        QVERIFY(!edit.updatesEnabled());
    }
    // No update runs while these come.
    for (; next < 200000; ++next) {
        memo.addBatched(line(next));
        if (next % 1000 == 0)
            QVERIFY2(memo.pendingChars() <= (maxLines + maxLines / 50) * lineChars,
                     qPrintable(QString::number(memo.pendingChars())));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!memo.hasPending(), 10000);
    QCOMPARE(shownLines(edit), modelLines(memo));
    QCOMPARE(memo.Lines[memo.Lines.Count() - 1], line(next - 1));
    QVERIFY(memo.Lines.Count() <= maxLines);
}

void TestMemo::longLineShownInPartKeptWhole()
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    Memo memo(&edit);
    // The note is the caller's text, with the count of bytes not shown.
    memo.setDisplayCap(100, QStringLiteral("… [%1 bytes more]"));
    const QByteArray longLine = QByteArray(300, 'x');
    memo.Lines.Add(longLine + "\r\nshort");
    QCOMPARE(memo.Lines.Count(), 2);
    QCOMPARE(memo.Lines[0], longLine);
    QCOMPARE(memo.Lines[1], QByteArray("short"));
    const QString shown = edit.document()->firstBlock().text();
    QCOMPARE(shown, QString(100, u'x') + QStringLiteral("… [200 bytes more]"));
    QCOMPARE(edit.document()->firstBlock().next().text(), QStringLiteral("short"));
}

// The conversation's observers hear every text added through the pane as it was added, in order,
// including what the bound drops at once and what waits to be shown; Clear is not an add.
void TestMemo::observerSeesEveryAddPastTheBound()
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    Conversation conversation({3, 0, 0});
    Memo m(&edit, &conversation);
    QByteArrayList seen;
    connect(&conversation, &Conversation::added, this, [&](const Conversation::Entry &e) { seen << e.text; });
    m.Lines.Add("one");
    m.addBatched(QByteArray("t\0wo\r\nthree", 12));
    m.Lines.Clear();
    for (int i = 0; i < 5; ++i)
        m.addBatched("x" + QByteArray::number(i));
    QCOMPARE(seen, (QByteArrayList{"one", QByteArray("t\0wo\r\nthree", 12), "x0", "x1", "x2", "x3", "x4"}));
    QCOMPARE(m.Lines.Count(), 3);
}

QTEST_MAIN(TestMemo)
#include "test_memo.moc"
