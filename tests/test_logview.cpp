// The log view, driven as a user drives it: what it shows of each line, the line model, updates a
// few times a second, keys, mouse, clipboard and context menu, only what is visible laid out, and
// reading back while new lines come (the view stays, the bar counts what is below).
#include "desktop/logview.h"

#include "core/text/sjis.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

class TestLogView : public QObject {
    Q_OBJECT
private slots:
    void shownAsTheLineModelGivesIt_data();
    void shownAsTheLineModelGivesIt();
    void longLineShownInPartKeptWhole();
    void batchedAddsShowTogether();
    void ownLineShowsWhatWaitsFirst();
    void onlyWhatIsVisibleIsLaidOut();
    void wrappedLineIsOneLine();
    void keys_data();
    void keys();
    void mouseSelects();
    void copyAndContextMenu();
    void readingBackWhileTheRoomTalks();
    void barAndCtrlEndFollowAgain();
    void selectingAtTheEndHoldsTheUpdate();
    void boundDropsUnderAScrolledView();
    void timesColumn();
    void unreadMarker();
    void links_data();
    void links();
    void linkOpensOnClickAndCopies();
    void ownNameHighlighted_data();
    void ownNameHighlighted();
    void textSize();
};

namespace {

using Adds = QList<QByteArray>;

// A shown view of its own conversation, a few lines high.
struct Shown {
    Conversation conversation{Conversation::Bound::none()};
    LogView view;
    explicit Shown(int width = 300, int height = 120)
    {
        view.setConversation(&conversation);
        view.resize(width, height);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
    }
    void fill(int lines, const QByteArray &prefix = "line ")
    {
        for (int i = 0; i < lines; ++i)
            view.Lines.Add(prefix + QByteArray::number(i));
    }
    QPoint at(int line, int column = 0) const
    {
        const QRect r = view.cursorRect(LogView::Pos{view.firstLineNumber() + quint64(line), column});
        return r.isEmpty() ? QPoint(-1, -1) : QPoint(r.x(), r.center().y());
    }
};

} // namespace

void TestLogView::shownAsTheLineModelGivesIt_data()
{
    QTest::addColumn<Adds>("adds");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("empty") << Adds{} << QByteArray() << QStringList{};
    QTest::newRow("two words") << Adds{"one", "two"} << QByteArray("one\r\ntwo\r\n") << QStringList{"one", "two"};
    QTest::newRow("crlf inside adds two lines") << Adds{"a\r\nb"} << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
    QTest::newRow("crlf at the end leaves an empty line")
        << Adds{"a\r\n", "b"} << QByteArray("a\r\n\r\nb\r\n") << QStringList{"a", "", "b"};
    QTest::newRow("lone lf and cr break inside their line")
        << Adds{"a\nb", "c\rd"} << QByteArray("a\nb\r\nc\rd\r\n") << QStringList{u"a\u2028b"_qs, u"c\u2028d"_qs};
    QTest::newRow("zero byte as a mark, what follows shown")
        << Adds{QByteArray("<m> hi\0<a> at 3", 15)} << QByteArray("<m> hi\0<a> at 3\r\n", 17)
        << QStringList{u"<m> hi\u2400<a> at 3"_qs};
    QTest::newRow("invalid bytes as U+FFFD, kept")
        << Adds{QByteArray("\x81\x9f\xff", 3)} << QByteArray("\x81\x9f\xff\r\n", 5) << QStringList{u"◆\ufffd"_qs};
}

void TestLogView::shownAsTheLineModelGivesIt()
{
    QFETCH(Adds, adds);
    QFETCH(QByteArray, text);
    QFETCH(QStringList, shown);
    Shown s;
    for (const QByteArray &a : adds)
        s.view.Lines.Add(a);
    QCOMPARE(s.view.text(), text);
    QCOMPARE(s.view.Lines.Count(), shown.size());
    QCOMPARE(s.view.shownCount(), shown.size());
    QStringList got;
    for (int i = 0; i < s.view.shownCount(); ++i)
        got << s.view.shownText(i);
    QCOMPARE(got, shown);
    // Every byte kept by the model.
    QCOMPARE(s.view.Lines.Count() ? s.view.Lines[0] + "\r\n" : QByteArray(), text.left(text.indexOf("\r\n") + 2));
    // Copied, a line separator is a line break.
    s.view.selectAll();
    QString plain = shown.join(u'\n');
    plain.replace(QChar::LineSeparator, u'\n');
    QCOMPARE(s.view.selectedText(), shown.isEmpty() ? QString() : plain + u'\n');
}

void TestLogView::longLineShownInPartKeptWhole()
{
    Shown s;
    s.view.setDisplayCap(100, QStringLiteral("… [%1 bytes more]"));
    const QByteArray longLine(300, 'x');
    s.view.Lines.Add(longLine + "\r\nshort");
    QCOMPARE(s.view.Lines[0], longLine);
    QCOMPARE(s.view.shownText(0), QString(100, u'x') + QStringLiteral("… [200 bytes more]"));
    QCOMPARE(s.view.shownText(1), QStringLiteral("short"));
    // A zero byte counts as one byte in the note.
    s.view.setDisplayCap(3, QStringLiteral("… %1 bytes more"));
    s.view.Lines.Clear();
    s.view.Lines.Add(QByteArray("a\0bcd", 5));
    QCOMPARE(s.view.shownText(0), QStringLiteral("a\u2400b… 2 bytes more"));
}

// Texts read from the network show with the next update, all together and in order, and never
// sooner than the interval after the last one.
void TestLogView::batchedAddsShowTogether()
{
    Shown s;
    s.view.addBatched("first");
    QVERIFY(s.view.hasPending());
    QCOMPARE(s.view.shownCount(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QElapsedTimer sinceUpdate;
    sinceUpdate.start();
    s.view.addBatched("a\r\nb");
    s.view.addBatched(QByteArray("c\0kept", 6));
    QCOMPARE(s.view.Lines.Count(), 4); // the model holds them at once
    QCOMPARE(s.view.shownCount(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QVERIFY2(sinceUpdate.elapsed() >= LogView::kShowIntervalMs - 20,
             qPrintable(QString::number(sinceUpdate.elapsed())));
    QCOMPARE(s.view.toPlainText(), u"first\na\nb\nc\u2400kept\n"_qs);
    // Clear drops what waits.
    s.view.setShowInterval(20);
    s.view.addBatched("never shown");
    s.view.Lines.Clear();
    s.view.addBatched("x");
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QCOMPARE(s.view.toPlainText(), QStringLiteral("x\n"));
}

void TestLogView::ownLineShowsWhatWaitsFirst()
{
    Shown s;
    s.view.addBatched("read");
    s.view.Lines.Add("own");
    QVERIFY(!s.view.hasPending());
    QCOMPARE(s.view.toPlainText(), QStringLiteral("read\nown\n"));
    // The caret at the end, the end in view.
    QCOMPARE(s.view.caret(), s.view.endPos());
    QCOMPARE(s.view.verticalScrollBar()->value(), s.view.verticalScrollBar()->maximum());
}

// 200,000 lines held: what is laid out stays near the screen however the view moves, and the
// lines read back whole.
void TestLogView::onlyWhatIsVisibleIsLaidOut()
{
    Shown s;
    const int count = 200000;
    for (int i = 0; i < count; ++i)
        s.conversation.add(QByteArray::number(i).rightJustified(40, '-'));
    QCOMPARE(s.view.shownCount(), count);
    const int visible = s.view.viewport()->height() / s.view.fontMetrics().lineSpacing() + 2;
    const int bound = 4 * 48 + 2 * visible;
    QVERIFY2(s.view.laidOutLines() <= bound, qPrintable(QString::number(s.view.laidOutLines())));
    QScrollBar *bar = s.view.verticalScrollBar();
    QVERIFY(bar->maximum() > count - visible);
    bar->setValue(count / 2);
    QCOMPARE(s.view.topLine(), count / 2);
    s.view.repaint();
    s.view.resize(200, 150);
    s.view.repaint();
    const LogView::Pos top{s.view.firstLineNumber() + quint64(s.view.topLine()), 0};
    s.view.setSelection(top, top);
    QTest::keyClick(&s.view, Qt::Key_PageDown);
    s.view.repaint();
    QVERIFY2(s.view.laidOutLines() <= bound, qPrintable(QString::number(s.view.laidOutLines())));
    QVERIFY(!s.view.followsEnd());
    QCOMPARE(s.view.Lines[count / 2], QByteArray::number(count / 2).rightJustified(40, '-'));
}

void TestLogView::wrappedLineIsOneLine()
{
    Shown s(120, 300);
    const QByteArray longLine = QByteArray("word ").repeated(40);
    s.view.Lines.Add("first");
    s.view.Lines.Add(longLine);
    s.view.Lines.Add("last");
    // The second line takes several rows: a click three rows below its first row is still in it.
    const QPoint start = s.at(1);
    const int row = s.view.fontMetrics().lineSpacing();
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, start + QPoint(1, 3 * row));
    QCOMPARE(s.view.caretLine(), 1);
    QVERIFY(s.view.caret().column > 10);
    QVERIFY(s.at(2).y() > start.y() + 3 * row);
    QCOMPARE(s.view.Lines.Count(), 3);
    QCOMPARE(s.view.Lines[1], longLine);
}

// Keys from the caret at the start of line 1 of "line 0" .. "line 29": where the caret ends and
// what is selected (as offsets into the text).
void TestLogView::keys_data()
{
    QTest::addColumn<QList<QKeyCombination>>("keys");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    const int line = 7; // "line 0\n"
    QTest::newRow("right") << QList{QKeyCombination(Qt::Key_Right)} << line + 1 << line + 1;
    QTest::newRow("shift+right twice") << QList{QKeyCombination(Qt::ShiftModifier, Qt::Key_Right),
                                                QKeyCombination(Qt::ShiftModifier, Qt::Key_Right)}
                                       << line << line + 2;
    QTest::newRow("left crosses the line break") << QList{QKeyCombination(Qt::Key_Left)} << line - 1 << line - 1;
    QTest::newRow("down") << QList{QKeyCombination(Qt::Key_Down)} << 2 * line << 2 * line;
    QTest::newRow("shift+up") << QList{QKeyCombination(Qt::ShiftModifier, Qt::Key_Up)} << line << 0;
    QTest::newRow("end, shift+home") << QList{QKeyCombination(Qt::Key_End),
                                              QKeyCombination(Qt::ShiftModifier, Qt::Key_Home)}
                                     << line + 6 << line;
    QTest::newRow("ctrl+home") << QList{QKeyCombination(Qt::ControlModifier, Qt::Key_Home)} << 0 << 0;
    QTest::newRow("ctrl+shift+end selects to the end")
        << QList{QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_End)} << line << -1;
    QTest::newRow("ctrl+a") << QList{QKeyCombination(Qt::ControlModifier, Qt::Key_A)} << 0 << -1;
}

void TestLogView::keys()
{
    QFETCH(QList<QKeyCombination>, keys);
    QFETCH(int, anchor);
    QFETCH(int, caret);
    Shown s;
    s.fill(30);
    s.view.setFocus();
    const LogView::Pos start{s.view.firstLineNumber() + 1, 0};
    s.view.setSelection(start, start);
    for (const QKeyCombination k : keys)
        QTest::keyClick(&s.view, k.key(), k.keyboardModifiers());
    const int end = int(s.view.toPlainText().size());
    QCOMPARE(s.view.offsetOf(s.view.anchor()), anchor);
    QCOMPARE(s.view.offsetOf(s.view.caret()), caret < 0 ? end : caret);
    // Nothing typed changes the text.
    QTest::keyClicks(&s.view, QStringLiteral("x "));
    QCOMPARE(s.view.Lines.Count(), 30);

    // Page Down moves a screenful, the caret kept in view.
    s.view.setSelection(s.view.startPos(), s.view.startPos());
    s.view.verticalScrollBar()->setValue(0);
    QTest::keyClick(&s.view, Qt::Key_PageDown);
    QVERIFY(s.view.caretLine() >= 3);
    QVERIFY(!s.view.cursorRect(s.view.caret()).isEmpty());
    QTest::keyClick(&s.view, Qt::Key_PageUp);
    QCOMPARE(s.view.caretLine(), 0);
}

void TestLogView::mouseSelects()
{
    Shown s;
    s.view.Lines.Add("alpha beta gamma");
    s.view.Lines.Add("second line");
    QWidget *vp = s.view.viewport();
    // A drag from inside the first line into the second.
    QTest::mousePress(vp, Qt::LeftButton, {}, s.at(0, 6));
    QTest::mouseMove(vp, s.at(1, 6));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, s.at(1, 6));
    QCOMPARE(s.view.selectedText(), QStringLiteral("beta gamma\nsecond"));
    // A double click selects the word under it.
    QTest::mouseDClick(vp, Qt::LeftButton, {}, s.at(0, 8));
    QCOMPARE(s.view.selectedText(), QStringLiteral("beta"));
    // A third click right after selects the line.
    QTest::mousePress(vp, Qt::LeftButton, {}, s.at(0, 8));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, s.at(0, 8));
    QCOMPARE(s.view.selectedText(), QStringLiteral("alpha beta gamma"));
    // Shift+click extends from the anchor.
    s.view.setSelection(LogView::Pos{s.view.firstLineNumber(), 0}, LogView::Pos{s.view.firstLineNumber(), 0});
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, s.at(0, 5));
    QCOMPARE(s.view.selectedText(), QStringLiteral("alpha"));
}

void TestLogView::copyAndContextMenu()
{
    Shown s;
    s.view.Lines.Add("copy me");
    s.view.setFocus();
    QApplication::clipboard()->clear();
    s.view.setSelection(LogView::Pos{s.view.firstLineNumber(), 0}, LogView::Pos{s.view.firstLineNumber(), 4});
    QTest::keyClick(&s.view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("copy"));

    // The menu has what a read-only text pane's has, in Qt's own Japanese.
    const auto texts = [](QMenu *menu) {
        QStringList list;
        for (const QAction *a : menu->actions())
            if (!a->isSeparator())
                list << a->text();
        return list;
    };
    QTranslator japanese;
    QVERIFY(japanese.load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    QCoreApplication::installTranslator(&japanese);
    const auto remove = qScopeGuard([&] { QCoreApplication::removeTranslator(&japanese); });
    QPlainTextEdit plain;
    plain.setReadOnly(true);
    const std::unique_ptr<QMenu> reference(plain.createStandardContextMenu());
    const std::unique_ptr<QMenu> ours(s.view.createContextMenu());
    QCOMPARE(texts(ours.get()), texts(reference.get()));
    QCOMPARE(texts(ours.get()).first(), u"コピー(&C)\tCtrl+C"_qs);
    // Opened by the user: a popup, not a loop of its own; Select All, then Copy.
    QContextMenuEvent event(QContextMenuEvent::Mouse, s.at(0, 1), s.view.viewport()->mapToGlobal(s.at(0, 1)));
    QApplication::sendEvent(s.view.viewport(), &event);
    QMenu *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QVERIFY(popup);
    popup->actions().last()->trigger();
    popup->close();
    QCOMPARE(s.view.selectedText(), QStringLiteral("copy me\n"));
    std::unique_ptr<QMenu>(s.view.createContextMenu())->actions().first()->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("copy me\n"));
}

// A user who scrolled up keeps their place and their selection while lines come; the bar says
// how many new lines lie below. (Before, every update moved the caret to the end.)
void TestLogView::readingBackWhileTheRoomTalks()
{
    Shown s;
    s.view.setShowInterval(0);
    s.fill(100);
    QVERIFY(s.view.followsEnd());
    QScrollBar *bar = s.view.verticalScrollBar();
    bar->setValue(20);
    QVERIFY(!s.view.followsEnd());
    const LogView::Pos from{s.view.firstLineNumber() + 21, 0};
    const LogView::Pos to{s.view.firstLineNumber() + 21, 7};
    s.view.setSelection(from, to);
    for (int i = 0; i < 5; ++i)
        s.view.addBatched("new " + QByteArray::number(i));
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QCOMPARE(s.view.topLine(), 20);
    QCOMPARE(bar->value(), 20);
    QCOMPARE(s.view.selectedText(), QStringLiteral("line 21"));
    QCOMPARE(s.view.newLinesBelow(), 5);
    QVERIFY(s.view.newLinesBar()->isVisible());
    QCOMPARE(s.view.newLinesBar()->text(), QStringLiteral("新しい発言 5 行 ↓"));
    // Copying the selected line while more arrive.
    s.view.setFocus();
    s.view.addBatched("new 5");
    QTest::keyClick(&s.view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line 21"));
    QTRY_COMPARE_WITH_TIMEOUT(s.view.newLinesBelow(), 6, 5000);
    QCOMPARE(s.view.newLinesBar()->text(), QStringLiteral("新しい発言 6 行 ↓"));
    // A click on the bar goes to the end, and the view follows again.
    QTest::mouseClick(s.view.newLinesBar(), Qt::LeftButton);
    QVERIFY(s.view.followsEnd());
    QVERIFY(!s.view.newLinesBar()->isVisible());
    QCOMPARE(bar->value(), bar->maximum());
    s.view.addBatched("new 6");
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(s.view.caret(), s.view.endPos());
    QVERIFY(!s.view.newLinesBar()->isVisible());
}

void TestLogView::barAndCtrlEndFollowAgain()
{
    Shown s;
    s.view.setShowInterval(0);
    s.fill(60);
    s.view.setFocus();
    // At the end a selection goes with the next update, as it always did.
    s.view.setSelection(LogView::Pos{s.view.firstLineNumber() + 59, 0}, LogView::Pos{s.view.firstLineNumber() + 59, 4});
    s.view.addBatched("next");
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QVERIFY(!s.view.hasSelection());
    // Scrolled up by the wheel, then back by Ctrl+End.
    QWheelEvent up(QPointF(10, 10), s.view.viewport()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 360),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(s.view.viewport(), &up);
    QVERIFY(!s.view.followsEnd());
    s.view.addBatched("below");
    QTRY_COMPARE_WITH_TIMEOUT(s.view.newLinesBelow(), 1, 5000);
    QTest::keyClick(&s.view, Qt::Key_End, Qt::ControlModifier);
    QVERIFY(s.view.followsEnd());
    QCOMPARE(s.view.newLinesBelow(), 0);
    // Scrolling down to the end by the bar follows too.
    s.view.verticalScrollBar()->setValue(0);
    QVERIFY(!s.view.followsEnd());
    s.view.verticalScrollBar()->setValue(s.view.verticalScrollBar()->maximum());
    QVERIFY(s.view.followsEnd());
}

// A user dragging a selection at the end is not interrupted: the update waits for the release,
// and the selection stays.
void TestLogView::selectingAtTheEndHoldsTheUpdate()
{
    Shown s;
    s.view.setShowInterval(0);
    s.fill(3);
    QWidget *vp = s.view.viewport();
    QTest::mousePress(vp, Qt::LeftButton, {}, s.at(1, 0));
    QTest::mouseMove(vp, s.at(1, 4));
    s.view.addBatched("during the drag");
    QTest::qWait(30); // the update's timer has run (interval 0)
    QCOMPARE(s.view.selectedText(), QStringLiteral("line"));
    QVERIFY(s.view.hasPending());
    QTest::mouseRelease(vp, Qt::LeftButton, {}, s.at(1, 4));
    QVERIFY(!s.view.hasPending());
    QCOMPARE(s.view.selectedText(), QStringLiteral("line"));
    QCOMPARE(s.view.shownText(3), QStringLiteral("during the drag"));
}

// Lines the bound drops under a view the user scrolled up: caret, selection and top stay on
// their lines while those are held, and go to the start with them.
void TestLogView::boundDropsUnderAScrolledView()
{
    Conversation conversation({100, 0, 0});
    LogView view;
    view.setConversation(&conversation);
    view.resize(300, 120);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setShowInterval(0);
    for (int i = 0; i < 100; ++i)
        view.Lines.Add("line " + QByteArray::number(i));
    view.verticalScrollBar()->setValue(60);
    const quint64 number = view.firstLineNumber() + 61;
    view.setSelection(LogView::Pos{number, 0}, LogView::Pos{number, 7});
    for (int i = 0; i < 10; ++i)
        view.addBatched("more " + QByteArray::number(i));
    QTRY_VERIFY_WITH_TIMEOUT(!view.hasPending(), 5000);
    QVERIFY(view.firstLineNumber() > 0);
    QCOMPARE(view.selectedText(), QStringLiteral("line 61"));
    QCOMPARE(view.shownText(view.topLine()), QStringLiteral("line 60"));
    for (int i = 0; i < 200; ++i)
        view.addBatched("flood " + QByteArray::number(i));
    QTRY_VERIFY_WITH_TIMEOUT(!view.hasPending(), 5000);
    QCOMPARE(view.selectionStart(), view.startPos());
    QCOMPARE(view.topLine(), 0);
    QVERIFY(view.newLinesBelow() > 0);
    QCOMPARE(view.shownCount(), view.Lines.Count());
}

// Each line's arrival time in a column before the text, HH:MM, the full time as its tip; the text
// moves right by the column and back when it is switched off; the time is never copied.
void TestLogView::timesColumn()
{
    Shown s;
    const QDateTime before = QDateTime::currentDateTime();
    s.view.Lines.Add("timed");
    QVERIFY(s.view.showsTimes()); // on by default
    const QString hhmm = s.view.timeText(0);
    QVERIFY2(hhmm == before.toString(u"HH:mm"_qs) || hhmm == before.addSecs(60).toString(u"HH:mm"_qs),
             qPrintable(hhmm));
    QVERIFY(s.view.timeTip(0).startsWith(before.toString(u"yyyy/MM/dd "_qs)));
    QVERIFY(s.view.timeTip(0).contains(hhmm));
    const int withTimes = s.at(0).x();
    s.view.setShowTimes(false);
    QVERIFY(s.at(0).x() < withTimes - s.view.fontMetrics().horizontalAdvance(u"00:0"_qs));
    s.view.setShowTimes(true);
    QCOMPARE(s.at(0).x(), withTimes);
    // A click in the column lands on the line's start.
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, QPoint(2, s.at(0).y()));
    QCOMPARE(s.view.caret(), (LogView::Pos{s.view.firstLineNumber(), 0}));
    s.view.selectAll();
    QCOMPARE(s.view.selectedText(), QStringLiteral("timed\n"));
}

// Lines that come while the window is elsewhere: the mark stands above the first of them, and goes
// once the window has been active a while, or with Esc.
void TestLogView::unreadMarker()
{
    Shown s;
    s.view.setShowInterval(0);
    s.view.setUnreadClearMs(50);
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!s.view.isActiveWindow());
    s.view.Lines.Add("own line, read");
    s.view.addBatched("first unread");
    s.view.addBatched("second unread");
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QCOMPARE(s.view.unreadLine(), 1);
    // The mark takes a row above its line.
    const int gap = s.at(1).y() - s.at(0).y();
    QVERIFY(gap >= 2 * s.view.fontMetrics().lineSpacing() - 2);
    // Back at the window: the mark stays a while, then goes.
    s.view.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s.view));
    QCOMPARE(s.view.unreadLine(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(s.view.unreadLine(), -1, 5000);
    QVERIFY(s.at(1).y() - s.at(0).y() < gap);
    // Lines while active are not marked; Esc takes a mark at once.
    s.view.addBatched("seen");
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QCOMPARE(s.view.unreadLine(), -1);
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    s.view.addBatched("away again");
    QTRY_VERIFY_WITH_TIMEOUT(!s.view.hasPending(), 5000);
    QCOMPARE(s.view.unreadLine(), 4);
    QTest::keyClick(&s.view, Qt::Key_Escape);
    QCOMPARE(s.view.unreadLine(), -1);
}

void TestLogView::links_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("links");
    QTest::newRow("http") << QByteArray("<a> see http://example.com/x?y=1 now")
                          << QStringList{"http://example.com/x?y=1"};
    QTest::newRow("https, two") << QByteArray("https://a.example/ and HTTPS://b.example/p")
                                << QStringList{"https://a.example/", "HTTPS://b.example/p"};
    QTest::newRow("sentence punctuation left out") << QByteArray("(http://example.com/a), http://example.com/b.")
                                                   << QStringList{"http://example.com/a", "http://example.com/b"};
    QTest::newRow("brackets of the address kept")
        << QByteArray("http://example.com/wiki/A_(b)") << QStringList{"http://example.com/wiki/A_(b)"};
    QTest::newRow("no other scheme") << QByteArray("ftp://example.com file:///etc/passwd javascript:alert(1)")
                                     << QStringList{};
    QTest::newRow("no markup") << QByteArray("<a href=\"http://x.example/\">y</a>") << QStringList{"http://x.example/"};
    QTest::newRow("no host") << QByteArray("http:// and https:///path") << QStringList{};
    QTest::newRow("ends at Japanese text")
        << sjis::fromUnicode(u"見て http://example.com/日本"_qs) << QStringList{"http://example.com/"};
}

void TestLogView::links()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, links);
    Shown s;
    s.view.Lines.Add(line);
    QStringList got;
    for (const auto &l : s.view.linksOf(0))
        got << s.view.shownText(0).mid(l.first, l.second);
    QCOMPARE(got, links);
    // Shown as it came, nothing of it interpreted.
    QCOMPARE(s.view.shownText(0), LogView::displayText(line));
}

void TestLogView::linkOpensOnClickAndCopies()
{
    Shown s;
    QList<QUrl> opened;
    s.view.setLinkOpener([&](const QUrl &url) { opened << url; });
    s.view.Lines.Add("go to https://example.com/page please");
    const QPoint onLink = s.at(0, 10);
    QCOMPARE(s.view.linkAt(onLink), QUrl(u"https://example.com/page"_qs));
    QVERIFY(s.view.linkAt(s.at(0, 2)).isEmpty());
    // A click opens it; a drag from it selects and opens nothing; a click beside it opens nothing.
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, onLink);
    QCOMPARE(opened, QList<QUrl>{QUrl(u"https://example.com/page"_qs)});
    QTest::mousePress(s.view.viewport(), Qt::LeftButton, {}, onLink);
    QTest::mouseMove(s.view.viewport(), s.at(0, 20));
    QTest::mouseRelease(s.view.viewport(), Qt::LeftButton, {}, s.at(0, 20));
    QVERIFY(s.view.hasSelection());
    QTest::mouseClick(s.view.viewport(), Qt::LeftButton, {}, s.at(0, 2));
    QCOMPARE(opened.size(), 1);
    // The context menu over it copies it.
    QContextMenuEvent event(QContextMenuEvent::Mouse, onLink, s.view.viewport()->mapToGlobal(onLink));
    QApplication::sendEvent(s.view.viewport(), &event);
    auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QVERIFY(popup);
    QAction *copyLink = popup->actions().first();
    QCOMPARE(copyLink->text(), QStringLiteral("リンクをコピー"));
    copyLink->trigger();
    popup->close();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("https://example.com/page"));
}

void TestLogView::ownNameHighlighted_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("highlighted");
    QTest::newRow("someone names me") << QByteArray("<hanako> taro, lunch?") << true;
    QTest::newRow("my own line") << QByteArray("<taro> I said taro") << false;
    QTest::newRow("no name") << QByteArray("<hanako> hello") << false;
    QTest::newRow("my own notice") << sjis::fromUnicode(u"◆taroさんが接続しました。"_qs) << false;
    QTest::newRow("a notice naming me") << sjis::fromUnicode(u"◆hanakoさんがtaroを呼んでいます"_qs) << true;
    QTest::newRow("a longer name's notice") << sjis::fromUnicode(u"◆taroukiさんが接続しました。"_qs) << true;
    // A trail byte and the next lead byte never make a name.
    QTest::newRow("bytes across characters") << sjis::fromUnicode(u"<jiro> ア"_qs) << false;
}

void TestLogView::ownNameHighlighted()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, highlighted);
    Shown s;
    QByteArray name = "taro";
    if (QByteArray(QTest::currentDataTag()) == "bytes across characters")
        name = sjis::fromUnicode(u"ア"_qs).right(1); // the trail byte alone
    s.view.setOwnName([&] { return name; });
    s.view.Lines.Add(line);
    QCOMPARE(s.view.isHighlighted(0), highlighted);
    // Drawn: the line's background differs from the pane's where it is highlighted.
    const QImage shot = s.view.viewport()->grab().toImage();
    const QColor back = shot.pixelColor(s.view.viewport()->width() - 3, s.at(0).y());
    QCOMPARE(back != s.view.palette().color(QPalette::Base), highlighted);
}

// Ctrl + wheel, Ctrl++, Ctrl+- and Ctrl+0 change the text's points, within their bounds; each
// change is told.
void TestLogView::textSize()
{
    Shown s;
    s.fill(3);
    QSignalSpy told(&s.view, &LogView::textSizeChanged);
    const int base = QFontInfo(s.view.font()).pointSize();
    const int rowBefore = s.at(1).y() - s.at(0).y();
    QTest::keyClick(&s.view, Qt::Key_Plus, Qt::ControlModifier);
    QCOMPARE(s.view.textSize(), base + 1);
    QTest::keyClick(&s.view, Qt::Key_Equal, Qt::ControlModifier);
    QCOMPARE(s.view.textSize(), base + 2);
    QWheelEvent wheel(QPointF(10, 10), s.view.viewport()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 240),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(s.view.viewport(), &wheel);
    QCOMPARE(s.view.textSize(), base + 4);
    QVERIFY(s.at(1).y() - s.at(0).y() > rowBefore);
    QTest::keyClick(&s.view, Qt::Key_Minus, Qt::ControlModifier);
    QCOMPARE(s.view.textSize(), base + 3);
    QTest::keyClick(&s.view, Qt::Key_0, Qt::ControlModifier);
    QCOMPARE(s.view.textSize(), 0);
    QCOMPARE(s.at(1).y() - s.at(0).y(), rowBefore);
    QCOMPARE(told.size(), 5);
    QCOMPARE(told.last().first().toInt(), 0);
    s.view.setTextSize(1000);
    QCOMPARE(s.view.textSize(), LogView::kMaxTextSize);
    for (int i = 0; i < 60; ++i)
        QTest::keyClick(&s.view, Qt::Key_Minus, Qt::ControlModifier);
    QCOMPARE(s.view.textSize(), LogView::kMinTextSize);
}

QTEST_MAIN(TestLogView)
#include "test_logview.moc"
