// The main window against a temporary settings file: start and end, quit question, keys, status line.
#include "core/chat/texts.h"
#include "core/sessionend.h"
#include "core/text/localeformats.h"
#include "core/text/sjis.h"
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "helpers/barrier.h"
#include "helpers/modal.h"
#include "helpers/peers.h"
#include "helpers/settingsfile.h"
#include "helpers/tempdir.h"
#include "ui/dialogs/about.h"
#include "ui/dialogs/connect.h"
#include "ui/dialogs/option.h"
#include "ui/mainwindow.h"
#include "ui/run.h"

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <functional>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

QAction *action(TfmMain &w, const char *name)
{
    return w.findChild<QAction *>(QString::fromLatin1(name));
}

QPlainTextEdit *pane(TfmMain &w, const char *name)
{
    return w.findChild<QPlainTextEdit *>(QString::fromLatin1(name));
}

LogView *logPane(TfmMain &w)
{
    return w.findChild<LogView *>(QStringLiteral("mmOut"));
}

QWidget *panel(TfmMain &w, const char *name)
{
    return w.findChild<QWidget *>(QString::fromLatin1(name));
}

// A hub whose open failed: gServerMode set, nothing listening; the compose pane made writable, as
// a listen that ran before the failure leaves it. Returns the compose pane.
// A hub listening on a port the system picks, its start lines cleared from the log.
QPlainTextEdit *startAsHub(TfmMain &w)
{
    w.start();
    w.chatState().gServerMode = true;
    w.chatState().gUserName = "taro";
    w.hub().server().setPort(0);
    w.hub().server().setActive(true);
    w.conversation().clear();
    QPlainTextEdit *in = pane(w, "mmIn");
    in->setReadOnly(false);
    return in;
}

bool activate(TfmMain &w)
{
    w.activateWindow();
    return QTest::qWaitForWindowActive(&w);
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void startWithoutSettings();
    void menu();
    void storedSettingsApplied();
    void extremeStoredBounds_data();
    void extremeStoredBounds();
    void endBoundsByWindowState_data();
    void endBoundsByWindowState();
    void quitQuestion_data();
    void quitQuestion();
    void menuShortcutsWinInPanes_data();
    void menuShortcutsWinInPanes();
    void menuOpensDialogs();
    void enterAtStartDoesNothing();
    void enterSends_data();
    void enterSends();
    void enterLeavesOneLineBreak();
    void enterConfirmingACompositionSendsNothing();
    void logPaneKeys_data();
    void logPaneKeys();
    void topMostToggles();
    void help();
    void openerVerdict_data();
    void openerVerdict();
    void helpFound_data();
    void helpFound();
    void statusLine();
    void longStatusIsCut();
    void logShowsLongLinesCutKeepsThemWhole();
    void logBounds();
    void localeChangeRereadsFormats();
    void logPaneSettingsSurviveARestart();
    void badSplitterStillStarts();
    void sessionEndAsksNothingAndSaves();
    void failedSaveIsShown();
    void outsideEndClosesOpenBox_data();
    void outsideEndClosesOpenBox();
    void failedSaveBoxEndsTheRunWhenAnswered();
    void tabInTheComposePane_data();
    void tabInTheComposePane();
    void storedSizeShownAndStored_data();
    void storedSizeShownAndStored();
    void sessionManagerEndAsksNothing(); // last: the Quit event ends the application's loops
};

void TestMainWindow::startWithoutSettings()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    QVERIFY(w.isVisible());
    QCOMPARE(w.windowTitle(), QStringLiteral("Kelmora"));
    QCOMPARE(w.frameGeometry().topLeft(), QPoint(0, 0));
    QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry().size(), QSize(500, 350), 5000);
    QVERIFY(!w.topMost());
    QVERIFY(!action(w, "miFileTopMost")->isChecked());
    QCOMPARE(w.chatState().gUserName, QByteArray());
    QCOMPARE(w.chatState().gPort, 1024);
    QVERIFY(!w.chatState().gServerMode);
    QCOMPARE(panel(w, "pnlIn")->height(), TfmMain::kComposeHeight);
    QCOMPARE(panel(w, "pnlSplitter")->height(), 3);
    QVERIFY(pane(w, "mmIn")->isReadOnly());
    // The log pane takes no typing.
    w.mmOut().Lines.Add("kept");
    QTest::keyClicks(logPane(w), QStringLiteral("typed"));
    QCOMPARE(logPane(w)->toPlainText(), QStringLiteral("kept\n"));
    w.mmOut().Lines.Clear();
    // The compose pane says why it takes nothing, in the grey of a hint, not as text of its own.
    QCOMPARE(pane(w, "mmIn")->placeholderText(), QStringLiteral("接続(Ctrl+S)すると入力できます"));
    QCOMPARE(w.mmIn().Lines.Count(), 0);
    QVERIFY(pane(w, "mmIn")->palette().color(QPalette::PlaceholderText) !=
            pane(w, "mmIn")->palette().color(QPalette::Text));
    QVERIFY(w.statusText().isEmpty());
    QVERIFY(!w.infoClearTimer().isActive());
    // The panes stack from the top: compose pane, gap, log pane, status line.
    QCOMPARE(panel(w, "pnlSplitter")->y(), panel(w, "pnlIn")->geometry().bottom() + 1);
    QCOMPARE(panel(w, "pnlOut")->y(), panel(w, "pnlSplitter")->geometry().bottom() + 1);
    QVERIFY(w.findChild<QStatusBar *>("sbInfo")->y() > panel(w, "pnlOut")->y());
    QVERIFY(!QFile::exists(t.ini()));

    w.finish();
    QVERIFY(!w.isVisible());
    QVERIFY(QFile::exists(t.ini()));
    QCOMPARE(t.readIni(), settingsfile::defaultsFile());
}

void TestMainWindow::menu()
{
    TempExe t;
    TfmMain w(t.exe);
    const QList<QAction *> top = w.menuBar()->actions();
    QCOMPARE(top.size(), 2);
    QCOMPARE(top[0]->text(), QStringLiteral("ファイル(&F)"));
    QCOMPARE(top[1]->text(), QStringLiteral("ヘルプ(&H)"));
    QStringList file;
    for (QAction *a : top[0]->menu()->actions())
        file << (a->isSeparator() ? QStringLiteral("-") : a->text() + u'|' + a->shortcut().toString());
    QCOMPARE(file, (QStringList{"接続(&S)...|Ctrl+S", "-", "常に手前表示(&M)|Ctrl+M", "参加者一覧(&P)|",
                                "オプション(&O)...|Ctrl+O", "ログフォルダを開く(&L)|", "-", "終了(&X)|Ctrl+X"}));
    QStringList help;
    for (QAction *a : top[1]->menu()->actions())
        help << a->text() + u'|' + a->shortcut().toString();
    QCOMPARE(help, (QStringList{"目次(&C)|F1", "バージョン情報(&A)...|"}));
    QVERIFY(action(w, "miFileTopMost")->isCheckable());
    QVERIFY(action(w, "miFileMembers")->isCheckable());
}

void TestMainWindow::storedSettingsApplied()
{
    TempExe t;
    t.writeIni("[kelmora]\r\nLeft=-3000\r\nTop=5000\r\nWidth=640\r\nHeight=480\r\nTopMost=1\r\nSplitterHeight=9\r\n"
               "Name=\x91\xbe\x98\x59\r\nPort=$7D0\r\n");
    TfmMain w(t.exe);
    w.start();
    // Off-screen bounds are applied as they are.
    QCOMPARE(w.frameGeometry().topLeft(), QPoint(-3000, 5000));
    QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry().size(), QSize(640, 480), 5000);
    QVERIFY(w.topMost());
    QVERIFY(action(w, "miFileTopMost")->isChecked());
    QCOMPARE(w.chatState().gUserName, QByteArray("\x91\xbe\x98\x59"));
    QCOMPARE(w.chatState().gPort, 2000);
    QCOMPARE(panel(w, "pnlSplitter")->height(), 9);
    w.chatState().gUserName = "hanako";
    w.finish();
    const QByteArray ini = t.readIni();
    QVERIFY2(ini.startsWith("[kelmora]\r\nLeft=-3000\r\nTop=5000\r\nWidth=640\r\nHeight=480\r\nTopMost=1\r\n"), ini);
    QVERIFY(ini.contains("\r\nName=hanako\r\n"));
    QVERIFY(ini.contains("\r\nPort=2000\r\n"));
}

// Bounds no window can have are clamped to what one can, and the run goes on: edges computed from
// the raw values would overflow.
void TestMainWindow::extremeStoredBounds_data()
{
    QTest::addColumn<QByteArray>("bounds");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("largest") << QByteArray("Left=2147483647\r\nTop=2147483647\r\nWidth=500\r\nHeight=350")
                             << QPoint(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    QTest::newRow("smallest") << QByteArray(
                                     "Left=-2147483648\r\nTop=-2147483648\r\nWidth=-2147483648\r\nHeight=-2147483648")
                              << QPoint(-QWIDGETSIZE_MAX, -QWIDGETSIZE_MAX);
    QTest::newRow("far but possible") << QByteArray("Left=-16000000\r\nTop=16000000\r\nWidth=3000\r\nHeight=2000")
                                      << QPoint(-16000000, 16000000);
}

void TestMainWindow::extremeStoredBounds()
{
    QFETCH(QByteArray, bounds);
    QFETCH(QPoint, expected);
    // Sizes past what a widget can have are clamped too (not shown: such a window's first paint
    // would ask for an image of that size).
    QCOMPARE(TfmMain::storedBounds(0, 0, INT_MAX, INT_MIN), QRect(0, 0, QWIDGETSIZE_MAX, 0));
    TempExe t;
    t.writeIni("[kelmora]\r\n" + bounds + "\r\nName=taro\r\n");
    TfmMain w(t.exe);
    w.start();
    QCOMPARE(w.frameGeometry().topLeft(), expected);
    w.finish();
    const QByteArray ini = t.readIni();
    QVERIFY2(ini.contains(QStringLiteral("Left=%1\r\nTop=%2\r\n").arg(expected.x()).arg(expected.y()).toLatin1()), ini);
    QVERIFY(ini.contains("\r\nName=taro\r\n"));
}

void TestMainWindow::endBoundsByWindowState_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QRect>("stored");
    QTest::newRow("moved and resized") << "normal" << QRect(40, 30, 520, 400);
    QTest::newRow("maximised keeps the loaded bounds") << "maximised" << QRect(10, 20, 450, 300);
    QTest::newRow("minimised stores the normal bounds") << "minimised" << QRect(40, 30, 520, 400);
}

void TestMainWindow::endBoundsByWindowState()
{
    QFETCH(QString, how);
    QFETCH(QRect, stored);
    TempExe t;
    t.writeIni("[kelmora]\r\nLeft=10\r\nTop=20\r\nWidth=450\r\nHeight=300\r\n");
    TfmMain w(t.exe);
    w.start();
    QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry(), QRect(10, 20, 450, 300), 5000);
    const QSize frame = w.frameGeometry().size() - w.geometry().size();
    w.move(40, 30);
    w.resize(QSize(520, 400) - frame);
    QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry(), QRect(40, 30, 520, 400), 5000);
    if (how == "maximised")
        w.showMaximized();
    else if (how == "minimised")
        w.showMinimized();
    QVERIFY(barrier::settle());
    w.finish();
    const QByteArray ini = t.readIni();
    const QByteArray expect = QStringLiteral("Left=%1\r\nTop=%2\r\nWidth=%3\r\nHeight=%4\r\n")
                                  .arg(stored.x())
                                  .arg(stored.y())
                                  .arg(stored.width())
                                  .arg(stored.height())
                                  .toLatin1();
    QVERIFY2(ini.contains(expect), ini);
}

void TestMainWindow::quitQuestion_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("closes");
    QTest::newRow("Esc keeps it open") << "esc" << false;
    QTest::newRow("いいえ keeps it open") << "button:いいえ(&N)" << false;
    QTest::newRow("Enter ends the run") << "enter" << true;
    QTest::newRow("はい ends the run") << "button:はい(&Y)" << true;
    QTest::newRow("closing the box ends the run") << "close" << true;
}

void TestMainWindow::quitQuestion()
{
    QFETCH(QString, how);
    QFETCH(bool, closes);
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    ModalAnswerer answer;
    answer.answer(how);
    action(w, "miFileExit")->trigger();
    // The question is open, and the window with it: the close waits for the answer. Asked again
    // meanwhile, the window keeps its one question.
    QWidget *question = w.quitQuestion();
    QVERIFY(question && question->isVisible());
    QVERIFY(w.isVisible());
    QVERIFY(!w.close());
    QCOMPARE(w.quitQuestion(), question);
    QCOMPARE(msgbox::openCount(), 1);
    QVERIFY(answer.waitDone());
    QCOMPARE(answer.record(0).caption, QStringLiteral("確認"));
    QCOMPARE(answer.record(0).text, QStringLiteral("Kelmoraを終了しますか？"));
    QCOMPARE(w.isVisible(), !closes);
    QVERIFY(!w.quitQuestion() || !w.quitQuestion()->isVisible());
    QVERIFY(!QFile::exists(t.ini())); // the settings are written by the end sequence only
}

void TestMainWindow::menuShortcutsWinInPanes_data()
{
    QTest::addColumn<QString>("paneName");
    QTest::newRow("compose pane") << "mmIn";
    QTest::newRow("log pane") << "mmOut";
}

void TestMainWindow::menuShortcutsWinInPanes()
{
    QFETCH(QString, paneName);
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    QVERIFY(activate(w));
    QWidget *p = nullptr;
    std::function<QString()> shown;
    if (paneName == u"mmIn") {
        QPlainTextEdit *in = pane(w, "mmIn");
        in->setReadOnly(false);
        in->setPlainText(QStringLiteral("selected text"));
        in->selectAll();
        shown = [in] { return in->toPlainText(); };
        p = in;
    } else {
        LogView *out = logPane(w);
        w.mmOut().Lines.Add("selected text");
        out->selectAll();
        shown = [out] { return out->toPlainText().chopped(1); };
        p = out;
    }
    p->setFocus();

    // Ctrl+X asks to quit and never cuts.
    ModalAnswerer answer;
    answer.pressKey(Qt::Key_Escape);
    QTest::keyClick(p, Qt::Key_X, Qt::ControlModifier);
    QVERIFY(answer.waitDone());
    QVERIFY(answer.record(0).seen);
    QCOMPARE(answer.record(0).caption, QStringLiteral("確認"));
    QCOMPARE(shown(), QStringLiteral("selected text"));
    QVERIFY(w.isVisible());

    // Ctrl+M toggles always-on-top from the pane.
    QVERIFY(activate(w));
    p->setFocus();
    QTest::keyClick(p, Qt::Key_M, Qt::ControlModifier);
    QVERIFY(action(w, "miFileTopMost")->isChecked());
    QVERIFY(w.topMost());

    // F1 opens the help page.
    int opened = 0;
    w.setUrlOpener([&](const QUrl &) { return ++opened > 0; });
    QFile help(w.helpFile());
    QVERIFY(help.open(QIODevice::WriteOnly));
    help.close();
    QVERIFY(activate(w));
    p->setFocus();
    QTest::keyClick(p, Qt::Key_F1);
    QCOMPARE(opened, 1);
}

// Ctrl+S and Ctrl+O open their dialogs from either pane; the Help menu opens the About box.
void TestMainWindow::menuOpensDialogs()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    QVERIFY(activate(w));
    pane(w, "mmIn")->setFocus();
    ModalAnswerer answer;
    answer.pressKey(Qt::Key_Escape).pressKey(Qt::Key_Escape).pressKey(Qt::Key_Escape);
    QTest::keyClick(pane(w, "mmIn"), Qt::Key_S, Qt::ControlModifier);
    // Open, window-modal on the window; the command has returned.
    QVERIFY(w.connectDialog() && w.connectDialog()->isVisible());
    QCOMPARE(w.connectDialog()->windowModality(), Qt::WindowModal);
    QTRY_COMPARE_WITH_TIMEOUT(answer.answered(), 1, 5000);
    QVERIFY(activate(w));
    logPane(w)->setFocus();
    QTest::keyClick(logPane(w), Qt::Key_O, Qt::ControlModifier);
    QVERIFY(w.optionDialog() && w.optionDialog()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(answer.answered(), 2, 5000);
    action(w, "miHelpAbout")->trigger();
    QVERIFY(w.aboutDialog() && w.aboutDialog()->isVisible());
    QVERIFY(answer.waitDone());
    QCOMPARE(answer.record(0).caption, QStringLiteral("接続"));
    QCOMPARE(answer.record(1).caption, QStringLiteral("オプション"));
    QCOMPARE(answer.record(2).caption, QStringLiteral("バージョン情報"));
    // Each dialog is released once its run is over; a cancelled Connect changes nothing.
    QTRY_VERIFY_WITH_TIMEOUT(w.findChildren<QDialog *>().isEmpty(), 5000);
    QVERIFY(!w.connectDialog() && !w.optionDialog() && !w.aboutDialog());
    QVERIFY(w.chatState().gCanceled);
    QVERIFY(!w.chatState().gServerMode);
    QCOMPARE(w.windowTitle(), QStringLiteral("Kelmora"));
}

void TestMainWindow::enterAtStartDoesNothing()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    QPlainTextEdit *in = pane(w, "mmIn");
    in->setFocus();
    QTest::keyClicks(in, "abc");
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(in->toPlainText(), QString());
    QCOMPARE(w.conversation().count(), 0);
}

void TestMainWindow::enterSends_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    const int enter = Qt::Key_Return;
    const int none = Qt::NoModifier;
    QTest::newRow("plain") << QByteArray("hello") << QByteArray("hello") << enter << none;
    QTest::newRow("empty") << QByteArray() << QByteArray() << enter << none;
    QTest::newRow("leading line break") << QByteArray("\r\nhello") << QByteArray("hello") << enter << none;
    QTest::newRow("trailing line break") << QByteArray("hello\r\n") << QByteArray("hello") << enter << none;
    QTest::newRow("one removed at each end")
        << QByteArray("\r\n\r\nhi\r\n\r\n") << QByteArray("\r\nhi\r\n") << enter << none;
    QTest::newRow("two line breaks only") << QByteArray("\r\n\r\n") << QByteArray() << enter << none;
    QTest::newRow("one line break only") << QByteArray("\r\n") << QByteArray() << enter << none;
    QTest::newRow("break inside stays") << QByteArray("one\r\ntwo") << QByteArray("one\r\ntwo") << enter << none;
    QTest::newRow("one character") << QByteArray("x") << QByteArray("x") << enter << none;
    QTest::newRow("Japanese") << QByteArray("\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd")
                              << QByteArray("\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd") << enter << none;
    // Enter sends whatever modifier is held, and so does the keypad's Enter.
    QTest::newRow("Shift+Enter") << QByteArray("hi") << QByteArray("hi") << enter << int(Qt::ShiftModifier);
    QTest::newRow("Ctrl+Enter") << QByteArray("hi") << QByteArray("hi") << enter << int(Qt::ControlModifier);
    QTest::newRow("Alt+Enter") << QByteArray("hi") << QByteArray("hi") << enter << int(Qt::AltModifier);
    QTest::newRow("keypad Enter") << QByteArray("hi") << QByteArray("hi") << int(Qt::Key_Enter)
                                  << int(Qt::KeypadModifier);
}

// What the compose pane holds reaches the log as one chat line, at most one line break removed
// at each end. The pane is left with one real line break, whatever the modifiers.
void TestMainWindow::enterSends()
{
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, sent);
    QFETCH(int, key);
    QFETCH(int, mods);
    TempExe t;
    TfmMain w(t.exe);
    QPlainTextEdit *in = startAsHub(w);
    in->setPlainText(sjis::toUnicode(typed).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    in->setFocus();
    QTest::keyClick(in, Qt::Key(key), Qt::KeyboardModifiers(mods));
    const QByteArray line = texts::chatLine("taro", sent);
    QCOMPARE(w.mmOut().text(), line + "\r\n");
    QCOMPARE(w.mmIn().text(), QByteArray("\r\n"));
    QCOMPARE(in->blockCount(), 2);
}

// After a send the pane holds one line break with the caret on the second line, in view (the pane
// is one line high); the next line is typed there and reaches the handler after that break.
void TestMainWindow::enterLeavesOneLineBreak()
{
    TempExe t;
    TfmMain w(t.exe);
    QPlainTextEdit *in = startAsHub(w);
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    in->setFocus();
    QTest::keyClicks(in, "first");
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(in->textCursor().position(), 1);
    QVERIFY2(in->viewport()->rect().contains(in->cursorRect()),
             qPrintable(QStringLiteral("caret at y %1..%2, pane shows 0..%3")
                            .arg(in->cursorRect().top())
                            .arg(in->cursorRect().bottom())
                            .arg(in->viewport()->height() - 1)));
    QTest::keyClicks(in, "second");
    QTest::keyClick(in, Qt::Key_Return);
    // Enter on the leftover line break alone sends an empty line.
    QTest::keyClick(in, Qt::Key_Return);
    // A line typed above the leftover break.
    in->moveCursor(QTextCursor::Start);
    QTest::keyClicks(in, "above");
    QTest::keyClick(in, Qt::Key_Return);
    // A character code page 932 cannot hold becomes "?".
    QTest::keyClicks(in, "x");
    in->insertPlainText(QStringLiteral("\u00e9\U0001F600"));
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(w.conversation().count(), 5);
    QCOMPARE(w.conversation().line(0), texts::chatLine("taro", "first"));
    QCOMPARE(w.conversation().line(1), texts::chatLine("taro", "second"));
    QCOMPARE(w.conversation().line(2), texts::chatLine("taro", ""));
    QCOMPARE(w.conversation().line(3), texts::chatLine("taro", "above"));
    QCOMPARE(w.conversation().line(4), texts::chatLine("taro", "x??"));
}

// Enter that confirms an input method's composition belongs to the input method.
void TestMainWindow::enterConfirmingACompositionSendsNothing()
{
    TempExe t;
    TfmMain w(t.exe);
    QPlainTextEdit *in = startAsHub(w);
    in->setFocus();
    QInputMethodEvent preedit(QStringLiteral("にほんご"), {});
    QCoreApplication::sendEvent(in, &preedit);
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(w.conversation().count(), 0);
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("日本語"));
    QCoreApplication::sendEvent(in, &commit);
    QCOMPARE(in->toPlainText(), QStringLiteral("日本語"));
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(w.conversation().count(), 1);
    QCOMPARE(w.conversation().line(0), texts::chatLine("taro", sjis::fromUnicode(QStringLiteral("日本語"))));
}

void TestMainWindow::logPaneKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<bool>("selectsAll");
    QTest::addColumn<bool>("caretToStart");
    QTest::newRow("Ctrl+A") << int(Qt::Key_A) << int(Qt::ControlModifier) << true << false;
    QTest::newRow("Ctrl+Shift+A") << int(Qt::Key_A) << int(Qt::ControlModifier | Qt::ShiftModifier) << true << false;
    QTest::newRow("A alone") << int(Qt::Key_A) << 0 << false << false;
    QTest::newRow("Esc") << int(Qt::Key_Escape) << 0 << false << true;
    QTest::newRow("Shift+Esc") << int(Qt::Key_Escape) << int(Qt::ShiftModifier) << false << true;
}

void TestMainWindow::logPaneKeys()
{
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(bool, selectsAll);
    QFETCH(bool, caretToStart);
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    for (int i = 0; i < 300; ++i)
        w.conversation().add("line " + QByteArray::number(i));
    LogView *out = logPane(w);
    out->setFocus();
    out->setSelection(out->posAt(20), out->posAt(30));
    QScrollBar *bar = out->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    const int scrolled = bar->value();
    QVERIFY(scrolled > 0);
    const QString text = out->toPlainText();

    QTest::keyClick(out, Qt::Key(key), Qt::KeyboardModifiers(mods));
    if (selectsAll) {
        QCOMPARE(out->offsetOf(out->selectionStart()), 0);
        QCOMPARE(out->offsetOf(out->selectionEnd()), int(text.size()));
    } else if (caretToStart) {
        QVERIFY(!out->hasSelection());
        QCOMPARE(out->offsetOf(out->caret()), 0);
        QCOMPARE(bar->value(), scrolled); // the view stays
    } else {
        QCOMPARE(out->offsetOf(out->selectionStart()), 20);
        QCOMPARE(out->offsetOf(out->selectionEnd()), 30);
    }
    QCOMPARE(out->toPlainText(), text);
}

void TestMainWindow::topMostToggles()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    const QRect before = w.frameGeometry();
    action(w, "miFileTopMost")->trigger();
    QVERIFY(w.topMost());
    QVERIFY(w.isVisible());
    QCOMPARE(w.frameGeometry(), before);
    action(w, "miFileTopMost")->trigger();
    QVERIFY(!w.topMost());
    QVERIFY(w.isVisible());
    action(w, "miFileTopMost")->trigger();
    w.finish();
    QVERIFY(t.readIni().contains("\r\nTopMost=1\r\n"));
}

void TestMainWindow::help()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    QList<QUrl> opened;
    w.setUrlOpener([&](const QUrl &u) {
        opened << u;
        return true;
    });
    QCOMPARE(w.helpFile(), t.dir.path() + QStringLiteral("/kelmora.html"));

    // Missing: the user is told which file.
    ModalAnswerer missing;
    missing.pressKey(Qt::Key_Return);
    action(w, "miHelpContents")->trigger();
    QVERIFY(missing.waitDone());
    QVERIFY(missing.record(0).seen);
    QCOMPARE(missing.record(0).caption, QStringLiteral("情報"));
    QVERIFY(missing.record(0).text.contains(w.helpFile()));
    QVERIFY(opened.isEmpty());

    QFile f(w.helpFile());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    action(w, "miHelpContents")->trigger();
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(w.helpFile())});

    // No browser: told so on the status line, not silently ignored.
    w.setUrlOpener([](const QUrl &) { return false; });
    action(w, "miHelpContents")->trigger();
    QCOMPARE(w.statusText(),
             QStringLiteral("ヘルプファイル %1 を開けませんでした（開けるブラウザがありません）。").arg(w.helpFile()));
}

// The desktop's opener: xdg-open, whose verdict counts, not its mere start (which is all the
// desktop services report, so a desktop with no browser or file manager showed nothing at all).
void TestMainWindow::openerVerdict_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said"); // %1: the path; empty: nothing is said
    const QString noBrowser = QStringLiteral("ヘルプファイル %1 を開けませんでした（開けるブラウザがありません）。");
    const QString noFileManager =
        QStringLiteral("ログフォルダ %1 を開けませんでした（開けるファイルマネージャがありません）。");
    // xdg-open's own codes: 3 no tool to open it with, 4 the action failed.
    QTest::newRow("help, no browser") << "miHelpContents" << 3 << noBrowser;
    QTest::newRow("help, opened") << "miHelpContents" << 0 << QString();
    QTest::newRow("log folder, failed") << "miFileLogFolder" << 4 << noFileManager;
    QTest::newRow("log folder, opened") << "miFileLogFolder" << 0 << QString();
}

void TestMainWindow::openerVerdict()
{
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    // A pretend xdg-open first in PATH: it notes what it was given and ends as the row says.
    QTemporaryDir bin;
    const QString tool = bin.filePath(QStringLiteral("xdg-open"));
    {
        QFile f(tool);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arg\"\nexit " + QByteArray::number(exitCode) + "\n");
    }
    QVERIFY(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

    TempExe t;
    TfmMain w(t.exe);
    w.start();
    w.setInfoClearInterval(60000);
    QString target = w.helpFile();
    if (command == QLatin1String("miFileLogFolder")) {
        target = w.logFolder();
        w.conversation().add("a line makes the folder");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target).isDir(), 5000);
    } else {
        QFile help(target);
        QVERIFY(help.open(QIODevice::WriteOnly));
    }
    w.findChild<QAction *>(command)->trigger();
    // The verdict has come once the opener's process is gone.
    QVERIFY(!w.findChildren<QProcess *>().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(w.findChildren<QProcess *>().isEmpty(), 10000);
    QFile given(tool + QStringLiteral(".arg"));
    QVERIFY(given.open(QIODevice::ReadOnly));
    QCOMPARE(QFile::decodeName(given.readAll()), target);
    QCOMPARE(w.statusText(), said.isEmpty() ? QString() : said.arg(target));
    w.finish();
}

// The help page of a build tree or portable copy lies beside the program; an installed copy finds
// it under the prefix, relative to its own folder, wherever the tree has been put.
void TestMainWindow::helpFound_data()
{
    QTest::addColumn<bool>("beside");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("expected"); // relative to the prefix
    QTest::newRow("build tree") << true << false << "bin/kelmora.html";
    QTest::newRow("installed") << false << true << "share/kelmora/kelmora.html";
    QTest::newRow("portable copy over an install") << true << true << "bin/kelmora.html";
    QTest::newRow("neither: the one beside is named") << false << false << "bin/kelmora.html";
}

void TestMainWindow::helpFound()
{
    QFETCH(bool, beside);
    QFETCH(bool, installed);
    QFETCH(QString, expected);
    QCOMPARE(TfmMain::installedHelpFolder(), QStringLiteral("../share/kelmora"));

    QTemporaryDir prefix;
    const QDir root(prefix.path());
    QVERIFY(root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("share/kelmora")));
    auto touch = [&](const QString &rel) {
        QFile f(root.filePath(rel));
        QVERIFY(f.open(QIODevice::WriteOnly));
    };
    if (beside)
        touch(QStringLiteral("bin/kelmora.html"));
    if (installed)
        touch(QStringLiteral("share/kelmora/kelmora.html"));
    // A folder named like the page is not the page.
    if (!beside)
        QVERIFY(root.mkpath(QStringLiteral("bin/kelmora.html")));

    TfmMain w(root.filePath(QStringLiteral("bin/kelmora")));
    QCOMPARE(w.helpFile(), root.filePath(expected));

    // The whole tree moved elsewhere still finds its page.
    const QString moved = prefix.path() + QStringLiteral("-moved");
    QVERIFY(QDir().rename(prefix.path(), moved));
    const QString movedHelp = TfmMain::helpFileFor(moved + QStringLiteral("/bin/kelmora"));
    QVERIFY(QDir().rename(moved, prefix.path()));
    QCOMPARE(movedHelp, moved + u'/' + expected);
}

void TestMainWindow::statusLine()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    const QTimer &timer = w.infoClearTimer();
    QVERIFY(timer.isSingleShot());
    QCOMPARE(timer.interval(), 3000);
    // Long enough that a second text comes well before the reset, even on a loaded machine.
    const int reset = 200;
    w.setInfoClearInterval(reset);

    w.ShowStatus("127.0.0.1\x82\xaa\x90\xda\x91\xb1\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42");
    QCOMPARE(w.statusText(), QStringLiteral("127.0.0.1が接続しました。"));
    QVERIFY(timer.isActive());
    // Some of the countdown gone, so that a restart would show.
    QTest::qWait(reset / 10);
    const int left = timer.remainingTime();
    // A second text does not restart the countdown.
    w.ShowStatus("second");
    QCOMPARE(w.statusText(), QStringLiteral("second"));
    QVERIFY(timer.remainingTime() <= left);
    QTRY_VERIFY_WITH_TIMEOUT(w.statusText().isEmpty(), 10000);
    QVERIFY(!timer.isActive());

    // Started without a text, the panel keeps its text until the timer fires.
    w.setInfoClearInterval(50);
    w.ShowStatus("x");
    QTRY_VERIFY_WITH_TIMEOUT(w.statusText().isEmpty(), 10000);
    w.findChild<QStatusBar *>("sbInfo")->findChild<QLabel *>()->setText("kept");
    w.startInfoClear();
    QVERIFY(timer.isActive());
    QCOMPARE(w.statusText(), QStringLiteral("kept"));
}

void TestMainWindow::localeChangeRereadsFormats()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    localeformats::Formats odd = localeformats::defaults();
    odd.shortDate = QStringLiteral("yyyy-mm-dd");
    localeformats::setCurrent(odd);
    QCOMPARE(localeformats::current(), odd);
    // The system says its regional settings changed: timestamps follow them from then on.
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(&w, &change);
    QCOMPARE(localeformats::current(), localeformats::fromLocale(QLocale::system()));
}

void TestMainWindow::longStatusIsCut()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    const int width = w.width();
    w.ShowStatus(QByteArray(2000, 'w'));
    QVERIFY(barrier::settle());
    QCOMPARE(w.width(), width);
    QLabel *label = w.findChild<QStatusBar *>("sbInfo")->findChild<QLabel *>();
    QVERIFY(label->width() > 80); // the panel spans the bar, not 80 pixels
    QVERIFY(label->width() <= w.width());
}

// A log line longer than the pane shows is cut there with a note of what is not shown; the log
// keeps it whole, and a client that joins gets it whole in the past log.
void TestMainWindow::logShowsLongLinesCutKeepsThemWhole()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    w.chatState().gUserName = "taro";
    w.chatState().gServerMode = true;
    w.chatState().gPort = 0;
    w.chatState().gProFile->OldLog = true;
    QVERIFY(dispatch::run([&] { w.ConnectChosenRole(false, QByteArray()); }));
    QVERIFY(w.hub().server().Active());
    const int start = w.conversation().count();
    // 9,000 double-byte characters: 18,000 bytes, of which the first 8,192 characters show.
    const QByteArray longLine = sjis::fromUnicode(QString(9000, u'あ'));
    w.conversation().add(longLine);
    w.conversation().add("<b> after it");

    const QStringList shown = logPane(w)->toPlainText().split(u'\n');
    QCOMPARE(shown.value(start), QString(8192, u'あ') + QStringLiteral("…（残り 1616 バイトは表示していません）"));
    QCOMPARE(shown.value(start + 1), QStringLiteral("<b> after it"));
    QCOMPARE(w.conversation().count(), start + 2);
    QCOMPARE(w.conversation().line(start), longLine);

    QByteArrayList log;
    for (int i = 0; i < w.conversation().count(); ++i)
        log << w.conversation().line(i);
    // Then who is here: nobody who named themselves.
    const QByteArray block = texts::pastLogBlock(log) + texts::membersLine({});
    auto client = peers::connectTo(w.hub().server().localPort());
    QVERIFY(client);
    QCOMPARE(peers::readBytes(*client, block.size()), block);
    dispatch::run([&] { w.hub().server().setActive(false); });
}

// The log pane keeps the newest lines within its bounds of lines and bytes, dropping the oldest
// whole lines, in the model and on the screen alike.
void TestMainWindow::logBounds()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    LogView &log = w.mmOut();
    LogView *out = logPane(w);
    // The pane shows the window's conversation, under the bound a headless hub keeps too.
    QCOMPARE(&log.conversation(), &w.conversation());
    QCOMPARE(w.conversation().bound(), Conversation::Bound{});

    // Bytes: lines of 1 MiB, each with its number at the start, two more than the bound holds.
    const int perLine = 1024 * 1024;
    const int added = int(Conversation::kMaxBytes / perLine) + 2;
    auto line = [&](int i) { return QByteArray::number(i).leftJustified(perLine, 'm'); };
    log.Lines.Add("the oldest line");
    for (int i = 0; i < added; ++i)
        log.Lines.Add(line(i));
    const int kept = log.Lines.Count();
    QVERIFY2(kept < added, qPrintable(QString::number(kept)));
    QVERIFY(kept > added / 2);
    QVERIFY(log.byteCount() - perLine <= Conversation::kMaxBytes);
    for (int i = 0; i < kept; ++i)
        QCOMPARE(log.Lines[i], line(added - kept + i));
    QCOMPARE(out->shownCount(), kept);
    QVERIFY(out->shownText(0).startsWith(QString::number(added - kept)));

    // Lines: short ones, past the bound of lines, as reads add them (the pane shows them later).
    log.Lines.Clear();
    for (int i = 0; i <= Conversation::kMaxLines; ++i)
        log.addBatched(QByteArray::number(i));
    const int count = log.Lines.Count();
    QVERIFY(count <= Conversation::kMaxLines);
    QVERIFY(count > Conversation::kMaxLines / 2);
    QCOMPARE(log.Lines[0], QByteArray::number(Conversation::kMaxLines + 1 - count));
    QCOMPARE(log.Lines[count - 1], QByteArray::number(Conversation::kMaxLines));
}

// The log's text size, changed by the keys, and its times column come back after a restart; a
// link in the log opens through the window's opener.
void TestMainWindow::logPaneSettingsSurviveARestart()
{
    TempExe t;
    int size = 0;
    {
        TfmMain w(t.exe);
        w.start();
        QVERIFY(w.mmOut().showsTimes());
        logPane(w)->setFocus();
        QTest::keyClick(logPane(w), Qt::Key_Plus, Qt::ControlModifier);
        QTest::keyClick(logPane(w), Qt::Key_Plus, Qt::ControlModifier);
        size = w.mmOut().textSize();
        QVERIFY(size > 0);
        QList<QUrl> opened;
        w.setUrlOpener([&](const QUrl &url) {
            opened << url;
            return true;
        });
        w.mmOut().Lines.Add("<a> https://example.com/x");
        const QRect r = w.mmOut().cursorRect(LogView::Pos{w.mmOut().firstLineNumber(), 10});
        QTest::mouseClick(w.mmOut().viewport(), Qt::LeftButton, {}, r.center());
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/x"))});
        w.finish();
    }
    QByteArray ini = t.readIni();
    QVERIFY2(ini.contains("\r\nShowTimes=1\r\nLogTextSize=" + QByteArray::number(size) + "\r\n"), ini.constData());
    ini.replace("ShowTimes=1", "ShowTimes=0");
    t.writeIni(ini);
    TfmMain again(t.exe);
    again.start();
    QCOMPARE(again.mmOut().textSize(), size);
    QVERIFY(!again.mmOut().showsTimes());
    again.finish();
}

void TestMainWindow::badSplitterStillStarts()
{
    TempExe t;
    t.writeIni("[kelmora]\r\nWidth=600\r\nSplitter=0,5\r\nName=taro\r\nPort=1500\r\n");
    TfmMain w(t.exe);
    ModalAnswerer answer;
    bool visibleDuringBox = true;
    answer.custom([&](QWidget *box) {
        visibleDuringBox = w.isVisible();
        QTest::keyClick(box->focusWidget(), Qt::Key_Return);
    });
    w.start();
    QVERIFY(answer.waitDone());
    QVERIFY(answer.record(0).seen);
    QCOMPARE(answer.record(0).caption, dispatch::applicationTitle());
    QCOMPARE(answer.record(0).text, QStringLiteral("'0,5' は浮動小数点数ではありません."));
    QVERIFY(!visibleDuringBox); // the box comes before the window
    QVERIFY(w.isVisible());
    QCOMPARE(w.chatState().gUserName, QByteArray("taro"));
    QCOMPARE(w.chatState().gPort, 1500);
    QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry().width(), 600, 5000);
    w.finish();
    const QByteArray ini = t.readIni();
    QVERIFY(ini.contains("\r\nSplitter=0.5\r\n"));
    QVERIFY(ini.contains("\r\nName=taro\r\n"));
    QVERIFY(ini.contains("\r\nPort=1500\r\n"));
}

void TestMainWindow::sessionEndAsksNothingAndSaves()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    QSignalSpy ending(&w, &TfmMain::runEnding);
    w.endSession(QStringLiteral("SIGTERM"));
    QCOMPARE(ending.count(), 1);
    w.endSession(QStringLiteral("SIGTERM"));
    QCOMPARE(ending.count(), 1);
    // Closing now asks nothing (a question would open inside close()).
    ModalAnswerer none(150);
    none.pressKey(Qt::Key_Escape);
    QVERIFY(w.close());
    QVERIFY(none.waitDone(1000));
    QVERIFY(!none.record(0).seen);
    w.finish();
    QVERIFY(QFile::exists(t.ini()));
}

void TestMainWindow::failedSaveIsShown()
{
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    QVERIFY(QDir().mkpath(t.ini()));
    ModalAnswerer answer;
    answer.pressKey(Qt::Key_Return);
    QSignalSpy ended(&w, &TfmMain::ended);
    w.finish();
    // The end waits for the box, and nothing else does.
    QVERIFY(!w.hasEnded());
    QVERIFY(w.endFailed());
    QVERIFY(answer.waitDone());
    QVERIFY(answer.record(0).seen);
    QVERIFY(w.hasEnded());
    QCOMPARE(ended.count(), 1);
    QCOMPARE(answer.record(0).text,
             QStringLiteral("%1 に書き込めません (%2)").arg(t.ini(), QString::fromLocal8Bit(std::strerror(EISDIR))));

    // After an outside end the failure goes to the standard error stream instead: no box waits.
    TempExe t2;
    TfmMain w2(t2.exe);
    w2.start();
    QVERIFY(QDir().mkpath(t2.ini()));
    w2.endSession(QStringLiteral("SIGTERM"));
    const int boxes = dispatch::boxesShown();
    w2.finish();
    QCOMPARE(dispatch::boxesShown(), boxes);
    QVERIFY(w2.hasEnded());
    QVERIFY(w2.endFailed());
}

void TestMainWindow::outsideEndClosesOpenBox_data()
{
    // What is open when the end comes: "quit" the quit question, "connect" the Connect dialog,
    // "failedSave" the box of a failed save at the end (the question answered Yes before it).
    QTest::addColumn<QString>("open");
    QTest::addColumn<bool>("bySignal"); // SIGTERM, else the session manager's Quit event
    QTest::newRow("quit question, SIGTERM") << "quit" << true;
    QTest::newRow("Connect dialog, SIGTERM") << "connect" << true;
    QTest::newRow("failed save, SIGTERM") << "failedSave" << true;
    QTest::newRow("failed save, session end") << "failedSave" << false;
}

// An outside end ends the run at once whatever box or dialog is open, the box of a failed save at
// the end included: it closes by itself, as its close button would (a Connect dialog changes
// nothing), and the failure still decides the exit status.
void TestMainWindow::outsideEndClosesOpenBox()
{
    QFETCH(QString, open);
    QFETCH(bool, bySignal);
    const bool failedSave = open == QLatin1String("failedSave");
    TempExe t;
    if (!failedSave)
        t.writeIni("[kelmora]\r\nName=taro\r\n");
    TfmMain w(t.exe);
    SessionEnd signalSource;
    const auto endFromOutside = [bySignal] {
        if (bySignal) {
            ::raise(SIGTERM);
        } else {
            QEvent quit(QEvent::Quit);
            QCoreApplication::sendEvent(qApp, &quit);
        }
    };
    QString caption;
    QString boxText;
    ModalAnswerer answers;
    if (failedSave)
        answers.answer(QStringLiteral("enter"));
    answers.custom([&](QWidget *modal) {
        caption = modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            boxText = box->text();
        endFromOutside();
    });
    // Should the box stay, it is closed after a while, and the test fails.
    bool stayed = false;
    QTimer::singleShot(5000, this, [&] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            stayed = true;
            box->close();
        }
    });
    const int status = programrun::run(*static_cast<Application *>(qApp), signalSource, w, [&] {
        if (failedSave)
            QDir().mkpath(t.ini());
        QTimer::singleShot(0, &w, [&] {
            if (open == QLatin1String("connect"))
                action(w, "miFileConnect")->trigger();
            else
                w.close();
        });
        return true;
    });

    QVERIFY(answers.done());
    QVERIFY(!stayed);
    QCOMPARE(status, failedSave ? 1 : 0);
    QVERIFY(w.endRequested());
    QVERIFY(w.hasEnded());
    QCOMPARE(w.endFailed(), failedSave);
    if (open == QLatin1String("connect"))
        QCOMPARE(caption, QStringLiteral("接続"));
    else
        QCOMPARE(caption, failedSave ? dispatch::applicationTitle() : QStringLiteral("確認"));
    QCOMPARE(boxText.startsWith(t.ini() + QStringLiteral(" に書き込めません")), failedSave);
    QCOMPARE(boxText == QStringLiteral("Kelmoraを終了しますか？"), open == QLatin1String("quit"));
    if (!failedSave) {
        QVERIFY(t.readIni().startsWith("[kelmora]\r\nName=taro\r\nLeft="));
        QCOMPARE(w.chatState().gUserName, QByteArray("taro"));
        QCOMPARE(w.chatState().gCanceled, open == QLatin1String("connect"));
        QVERIFY(!w.chatState().gServerMode);
    }
    QVERIFY(barrier::settle());
    QCOMPARE(msgbox::openCount(), 0);
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(w.findChildren<QDialog *>().isEmpty());
}

// The box of a failed save at the end of an ordinary run: the run waits for its answer, then ends
// with the failure status.
void TestMainWindow::failedSaveBoxEndsTheRunWhenAnswered()
{
    TempExe t;
    TfmMain w(t.exe);
    SessionEnd signalSource;
    ModalAnswerer answers;
    bool endedBeforeAnswer = true;
    answers.answer(QStringLiteral("enter")).custom([&](QWidget *box) {
        endedBeforeAnswer = w.hasEnded();
        ModalAnswerer::perform(box, QStringLiteral("button:OK"));
    });
    const int status = programrun::run(*static_cast<Application *>(qApp), signalSource, w, [&] {
        QDir().mkpath(t.ini());
        QTimer::singleShot(0, &w, [&] { w.close(); });
        return true;
    });
    QVERIFY(answers.done());
    QCOMPARE(answers.record(1).caption, dispatch::applicationTitle());
    QVERIFY(answers.record(1).text.startsWith(t.ini() + QStringLiteral(" に書き込めません")));
    QVERIFY(!endedBeforeAnswer);
    QCOMPARE(status, 1);
    QVERIFY(!w.endRequested());
    QVERIFY(w.hasEnded());
    QVERIFY(barrier::settle());
    QCOMPARE(msgbox::openCount(), 0);
}

void TestMainWindow::tabInTheComposePane_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<QString>("text"); // the character the key event carries
    QTest::addColumn<bool>("movesFocus");
    QTest::newRow("Tab") << int(Qt::Key_Tab) << int(Qt::NoModifier) << "\t" << true;
    QTest::newRow("Shift+Tab") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << "" << true;
    QTest::newRow("Shift+Tab as Tab") << int(Qt::Key_Tab) << int(Qt::ShiftModifier) << "\t" << true;
    QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << "\t" << false;
    QTest::newRow("Ctrl+Alt+Tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier | Qt::AltModifier) << "\t" << false;
    QTest::newRow("Alt+Tab") << int(Qt::Key_Tab) << int(Qt::AltModifier) << "\t" << false;
    QTest::newRow("a key that gives a TAB character")
        << int(Qt::Key_I) << int(Qt::ControlModifier | Qt::AltModifier) << "\t" << false;
}

// The compose pane takes no TAB: Tab and Shift+Tab move the focus on, any other key that would
// type a TAB types nothing, and the line sent holds what was typed around it.
void TestMainWindow::tabInTheComposePane()
{
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(QString, text);
    QFETCH(bool, movesFocus);
    TempExe t;
    TfmMain w(t.exe);
    QPlainTextEdit *in = startAsHub(w);
    QVERIFY(activate(w));
    in->setFocus();
    QTRY_VERIFY(in->hasFocus());
    QTest::keyClicks(in, "a");
    QTest::sendKeyEvent(QTest::Click, in, Qt::Key(key), text, Qt::KeyboardModifiers(mods));
    QCOMPARE(QApplication::focusWidget(), movesFocus ? static_cast<QWidget *>(logPane(w)) : in);
    QTest::keyClicks(in, "b");
    QCOMPARE(in->toPlainText(), QStringLiteral("ab"));
    // Tab in the log pane brings the focus back.
    if (movesFocus) {
        QTest::keyClick(logPane(w), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), in);
    }
    QTest::keyClick(in, Qt::Key_Return);
    QCOMPARE(w.mmOut().text(), texts::chatLine("taro", "ab") + "\r\n");
}

// A stored size is shown and stored back as it is, however small: the panes shrink, the window
// keeps its size. Below the frame and one pixel of client area no window can be: that is what it
// then gets. A window larger than all screens together is made as large as they are (here the
// offscreen platform's screens).
void TestMainWindow::storedSizeShownAndStored_data()
{
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<QSize>("shown"); // for a side, 0: the frame and one pixel; -1: the screens'
    QTest::newRow("100 x 50") << QSize(100, 50) << QSize(100, 50);
    QTest::newRow("narrow and low") << QSize(30, 10) << QSize(30, 10);
    QTest::newRow("0 x 0") << QSize(0, 0) << QSize(0, 0);
    QTest::newRow("negative") << QSize(-5, -1) << QSize(0, 0);
    QTest::newRow("40000 x 40000") << QSize(40000, 40000) << QSize(-1, -1);
    QTest::newRow("largest a widget can be") << QSize(16777215, 16777215) << QSize(-1, -1);
    QTest::newRow("only too wide") << QSize(40000, 50) << QSize(-1, 50);
    QTest::newRow("only too high") << QSize(100, 2147483647) << QSize(100, -1);
}

void TestMainWindow::storedSizeShownAndStored()
{
    QFETCH(QSize, stored);
    QFETCH(QSize, shown);
    QRect screens;
    for (const QScreen *s : QGuiApplication::screens())
        screens |= s->geometry();
    QVERIFY(!screens.isEmpty());
    TempExe t;
    t.writeIni(QStringLiteral("[kelmora]\r\nLeft=7\r\nTop=9\r\nWidth=%1\r\nHeight=%2\r\n")
                   .arg(stored.width())
                   .arg(stored.height())
                   .toLatin1());
    TfmMain w(t.exe);
    w.start();
    // Looked at before the window is painted: a window of the stored size would need an image
    // of that size.
    QVERIFY2(w.frameGeometry().width() <= screens.width() && w.frameGeometry().height() <= screens.height(),
             qPrintable(QStringLiteral("%1 x %2").arg(w.frameGeometry().width()).arg(w.frameGeometry().height())));
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QSize frame = w.frameGeometry().size() - w.geometry().size();
    const auto side = [](int want, int least, int most) { return want == 0 ? least + 1 : want < 0 ? most : want; };
    shown = QSize(side(shown.width(), frame.width(), screens.width()),
                  side(shown.height(), frame.height(), screens.height()));
    QTRY_COMPARE_WITH_TIMEOUT(w.frameGeometry(), QRect(QPoint(7, 9), shown), 5000);
    w.finish();
    const QByteArray ini = t.readIni();
    const QByteArray expect = QStringLiteral("Left=7\r\nTop=9\r\nWidth=%1\r\nHeight=%2\r\n")
                                  .arg(shown.width())
                                  .arg(shown.height())
                                  .toLatin1();
    QVERIFY2(ini.contains(expect), ini);
}

// The session manager's end arrives as a Quit event for the application: the window ends as on a
// signal, with no quit question.
void TestMainWindow::sessionManagerEndAsksNothing()
{
    TempExe t;
    TfmMain w(t.exe);
    SessionEnd signalSource;
    w.watchRunEnd(*static_cast<Application *>(qApp), signalSource);
    w.start();
    QSignalSpy ending(&w, &TfmMain::runEnding);
    // A question would open while the event is delivered: a short look after it is enough.
    ModalAnswerer none(150);
    none.pressKey(Qt::Key_Escape);
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(qApp, &quit);
    QVERIFY(none.waitDone(2000));
    QVERIFY(!none.record(0).seen);
    QCOMPARE(ending.count(), 1);
    QVERIFY(w.endRequested());
    QVERIFY(!w.isVisible());
    w.finish();
    QVERIFY(t.readIni().startsWith("[kelmora]\r\nLeft=0\r\n"));
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestMainWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_mainwindow.moc"
