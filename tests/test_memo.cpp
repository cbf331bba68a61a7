// The panes' line model: logical lines between CR LF, bytes kept, wrapping display only.
#include "platform/memo.h"

#include <QPlainTextEdit>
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
    void clearAndCaret();
    void userEditsAreRead();
    void boundDropsOldestWholeLines_data();
    void boundDropsOldestWholeLines();
    void longLineShownInPartKeptWhole();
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
    QTest::newRow("crlf inside adds two lines") << Adds{"a\r\nb"} << QByteArray("a\r\nb\r\n") << 2
                                                << QList<QByteArray>{"a", "b"};
    QTest::newRow("crlf at end adds an empty line") << Adds{"a\r\n"} << QByteArray("a\r\n\r\n") << 2
                                                    << QList<QByteArray>{"a", ""};
    QTest::newRow("next add goes below the empty line")
        << Adds{"a\r\n", "b"} << QByteArray("a\r\n\r\nb\r\n") << 3 << QList<QByteArray>{"a", "", "b"};
    QTest::newRow("zero byte cuts the text") << Adds{QByteArray("ab\0cd", 5), "e"} << QByteArray("ab\r\ne\r\n") << 2
                                             << QList<QByteArray>{"ab", "e"};
    QTest::newRow("empty text is an empty line") << Adds{"", "x"} << QByteArray("\r\nx\r\n") << 2
                                                 << QList<QByteArray>{"", "x"};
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

void TestMemo::boundDropsOldestWholeLines_data()
{
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("lineSize");
    QTest::newRow("by lines") << 100 << 0 << 10;
    QTest::newRow("by bytes") << 0 << 2000 << 25;
    QTest::newRow("both") << 50 << 1500 << 40;
}

void TestMemo::boundDropsOldestWholeLines()
{
    QFETCH(int, maxLines);
    QFETCH(int, maxBytes);
    QFETCH(int, lineSize);
    QPlainTextEdit edit;
    Memo memo(&edit);
    memo.setLimit(maxLines, maxBytes);
    auto line = [&](int i) { return QByteArray::number(i).rightJustified(lineSize, '0'); };
    for (int i = 0; i < 1000; ++i) {
        memo.Lines.Add(line(i));
        const int count = memo.Lines.Count();
        if (maxLines)
            QVERIFY(count <= maxLines);
        if (maxBytes)
            QVERIFY(memo.byteCount() <= maxBytes);
        // The newest lines, whole and in order, and the widget shows exactly those.
        QCOMPARE(memo.Lines[count - 1], line(i));
        QCOMPARE(memo.Lines[0], line(i - count + 1));
        QCOMPARE(edit.document()->blockCount(), count + 1);
        QCOMPARE(edit.document()->firstBlock().text(), QString::fromLatin1(line(i - count + 1)));
    }
    QVERIFY(memo.Lines.Count() > (maxLines ? maxLines : maxBytes / lineSize) / 2);
    // One line larger than the whole byte bound is kept alone.
    if (maxBytes) {
        const QByteArray huge(maxBytes * 2, 'h');
        memo.Lines.Add(huge);
        QCOMPARE(memo.Lines.Count(), 1);
        QCOMPARE(memo.Lines[0], huge);
    }
}

void TestMemo::longLineShownInPartKeptWhole()
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    Memo memo(&edit);
    memo.setDisplayCap(100);
    const QByteArray longLine = QByteArray(300, 'x');
    memo.Lines.Add(longLine + "\r\nshort");
    QCOMPARE(memo.Lines.Count(), 2);
    QCOMPARE(memo.Lines[0], longLine);
    QCOMPARE(memo.Lines[1], QByteArray("short"));
    const QString shown = edit.document()->firstBlock().text();
    QVERIFY(shown.startsWith(QString(100, u'x') + QStringLiteral("…")));
    QVERIFY(shown.contains(QStringLiteral("残り 200 バイト")));
    QCOMPARE(edit.document()->firstBlock().next().text(), QStringLiteral("short"));
}

QTEST_MAIN(TestMemo)
#include "test_memo.moc"
