// The find bar under the log pane, driven by its keys in a real main window: what matches (ASCII
// letters in either case, everything else only itself), the count, next and previous round the
// ends, and opening and closing.
#include "core/text/sjis.h"
#include "desktop/findbar.h"
#include "helpers/tempdir.h"
#include "helpers/widgets.h"
#include "ui/mainwindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

using widgets::child;

class TestFindBar : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void search_data();
    void search();
    void opensFromEitherPaneAndEscCloses();
    void findsLinesThatWaitToBeShown();
    void goesOnFromTheMatchWhenLinesCome();

private:
    std::unique_ptr<TempExe> m_exe;
    std::unique_ptr<TfmMain> m_w;
    LogView *m_log = nullptr;
    QPlainTextEdit *m_in = nullptr;
};

void TestFindBar::initTestCase()
{
    m_exe = std::make_unique<TempExe>();
    m_w = std::make_unique<TfmMain>(m_exe->exe);
    m_w->start();
    m_w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_w.get()));
    m_log = child<LogView>(m_w.get(), "mmOut");
    m_in = child<QPlainTextEdit>(m_w.get(), "mmIn");
    for (const char16_t *line : {u"<taro> Hello world", u"<hanako> hello again", u"◆ＡＢＣ full width", u"<jiro> HELLO",
                                 u"こんにちは、ｈｅｌｌｏ", u"a line with aaaa"})
        m_w->mmOut().Lines.Add(sjis::fromUnicode(QString::fromUtf16(line)));
}

void TestFindBar::cleanupTestCase()
{
    m_w->finish();
    m_w.reset();
}

void TestFindBar::search_data()
{
    QTest::addColumn<QString>("needle");
    QTest::addColumn<QString>("keys");     // n: F3, p: Shift+F3, e: Enter, s: Shift+Enter in the field
    QTest::addColumn<QList<int>>("lines"); // the selected match's line: after typing, after each key
    QTest::addColumn<QString>("count");    // at the end

    QTest::newRow("ASCII either case, round the end") << "hello"
                                                      << "nnn" << QList<int>{0, 1, 3, 0} << "1 / 3 件";
    QTest::newRow("mixed case needle") << "HeLLo"
                                       << "" << QList<int>{0} << "1 / 3 件";
    QTest::newRow("previous round the start") << "hello"
                                              << "p" << QList<int>{0, 3} << "3 / 3 件";
    QTest::newRow("Enter and Shift+Enter") << "hello"
                                           << "ees" << QList<int>{0, 1, 3, 1} << "2 / 3 件";
    QTest::newRow("full-width letters only as they are") << "ｈｅｌｌｏ"
                                                         << "n" << QList<int>{4, 4} << "1 / 1 件";
    QTest::newRow("full-width other case") << "ＨＥＬＬＯ"
                                           << "n" << QList<int>{-1, -1} << "見つかりません";
    QTest::newRow("full-width capitals") << "ＡＢＣ"
                                         << "" << QList<int>{2} << "1 / 1 件";
    QTest::newRow("Japanese") << "こんにちは"
                              << "" << QList<int>{4} << "1 / 1 件";
    QTest::newRow("matches do not overlap") << "aa"
                                            << "n" << QList<int>{5, 5} << "2 / 2 件";
    QTest::newRow("none") << "goodbye"
                          << "" << QList<int>{-1} << "見つかりません";
    QTest::newRow("symbols") << "<"
                             << "nnnn" << QList<int>{0, 1, 3, 0, 1} << "2 / 3 件";
}

void TestFindBar::search()
{
    QFETCH(QString, needle);
    QFETCH(QString, keys);
    QFETCH(QList<int>, lines);
    QFETCH(QString, count);
    // The caret where the pane leaves it, at the end, no match found before; Ctrl+F in the
    // compose pane opens the bar.
    m_w->findBar().closeBar();
    m_log->moveCaretToEnd();
    m_in->setFocus();
    QTest::keyClick(m_in, Qt::Key_F, Qt::ControlModifier);
    FindBar &bar = m_w->findBar();
    QVERIFY(bar.isVisible());
    QLineEdit *field = bar.field();
    QVERIFY(field->hasFocus());
    widgets::typeInto(field, needle);
    const auto selectedLine = [&] { return m_log->hasSelection() ? m_log->caretLine() : -1; };
    QList<int> got{selectedLine()};
    for (QChar k : keys) {
        if (k == u'n')
            QTest::keyClick(field, Qt::Key_F3);
        else if (k == u'p')
            QTest::keyClick(field, Qt::Key_F3, Qt::ShiftModifier);
        else
            QTest::keyClick(field, Qt::Key_Return, k == u's' ? Qt::ShiftModifier : Qt::NoModifier);
        got << selectedLine();
    }
    QCOMPARE(got, lines);
    QCOMPARE(bar.countText(), count);
    if (lines.last() >= 0)
        QCOMPARE(m_log->selectedText().size(), needle.size());
}

void TestFindBar::opensFromEitherPaneAndEscCloses()
{
    FindBar &bar = m_w->findBar();
    bar.closeBar();
    QVERIFY(!bar.isVisible());
    m_log->setFocus();
    QTest::keyClick(m_log, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(bar.isVisible());
    QVERIFY(bar.field()->hasFocus());
    // The bar lies under the log pane.
    QVERIFY(bar.mapTo(m_w.get(), QPoint(0, 0)).y() >= m_log->mapTo(m_w.get(), QPoint(0, m_log->height())).y());
    QTest::keyClick(bar.field(), Qt::Key_Escape);
    QVERIFY(!bar.isVisible());
    QVERIFY(m_log->hasFocus());
    // F3 with the bar closed opens it again, searching for what the field holds.
    widgets::typeInto(bar.field(), QStringLiteral("jiro"));
    bar.closeBar();
    m_log->moveCaretToStart();
    QTest::keyClick(m_log, Qt::Key_F3);
    QVERIFY(bar.isVisible());
    QCOMPARE(m_log->selectedText(), QStringLiteral("jiro"));
    QCOMPARE(bar.countText(), QStringLiteral("1 / 1 件"));
}

// Lines read but not yet shown (the pane shows them a few times a second) are found too.
void TestFindBar::findsLinesThatWaitToBeShown()
{
    m_w->mmOut().addBatched("<saburo> just arrived");
    QVERIFY(m_w->mmOut().hasPending());
    FindBar &bar = m_w->findBar();
    bar.open();
    widgets::typeInto(bar.field(), QStringLiteral("just arrived"));
    QCOMPARE(bar.countText(), QStringLiteral("1 / 1 件"));
    QCOMPARE(m_log->caretLine(), 6);
}

// New lines move the pane's caret to its end; F3 still goes on from the match found last.
void TestFindBar::goesOnFromTheMatchWhenLinesCome()
{
    FindBar &bar = m_w->findBar();
    m_log->moveCaretToEnd();
    bar.open();
    widgets::typeInto(bar.field(), QStringLiteral("hello"));
    QCOMPARE(bar.countText(), QStringLiteral("1 / 3 件"));
    m_w->mmOut().Lines.Add("<shiro> a new line");
    QVERIFY(!m_log->hasSelection());
    QTest::keyClick(bar.field(), Qt::Key_F3);
    QCOMPARE(bar.countText(), QStringLiteral("2 / 3 件"));
    QCOMPARE(m_log->caretLine(), 1);
    bar.closeBar();
}

QTEST_MAIN(TestFindBar)
#include "test_findbar.moc"
