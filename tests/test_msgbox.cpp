// Message boxes and the dispatch point: captions, buttons, answers, the error box's text rule, boxes
// that open without waiting, and the one failure box at a time.
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "helpers/barrier.h"
#include "helpers/modal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <memory>

// Checks message boxes and the guarded call that turns a thrown error into one. Boxes open and
// return at once, so a test either sets up the answer with ModalAnswerer beforehand, then waits
// and compares what was recorded, or acts on the open box directly. Slots with a _data partner run
// once for each row it adds. The open-box count, the main window, the reporter and the failure-box
// state are shared by the whole process, so a test closes its boxes and undoes its settings before
// the next one starts.
class TestMsgBox : public QObject {
    Q_OBJECT
private slots:
    void kinds_data();
    void kinds();
    void confirmAnswers_data();
    void confirmAnswers();
    void textIsPlainAndBoxCentred();
    void errorBoxText_data();
    void errorBoxText();
    void applicationTitle_data();
    void applicationTitle();
    void dispatchShowsErrorsAndGoesOn();
    void boxIsModalToTheWindowItCovers_data();
    void boxIsModalToTheWindowItCovers();
    void boxGoesWithItsWindow();
    void failureBoxIsKnownWhileOpen();
};

// The kind number picks the branch of the switch in kinds(), with 3 falling to its default. Button
// captions are listed in order and keep their & shortcut marks, because they are compared exactly.
void TestMsgBox::kinds_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<int>("icon");
    QTest::newRow("information") << 0 << "情報" << QStringList{"OK"} << int(QMessageBox::Information);
    QTest::newRow("confirm") << 1 << "確認" << QStringList{"はい(&Y)", "いいえ(&N)"} << int(QMessageBox::Question);
    QTest::newRow("error") << 2 << "エラー" << QStringList{"OK"} << int(QMessageBox::Critical);
    QTest::newRow("stop") << 3 << "Kelmora" << QStringList{"OK"} << int(QMessageBox::Critical);
}

void TestMsgBox::kinds()
{
    QFETCH(int, kind);
    QFETCH(QString, caption);
    QFETCH(QStringList, buttons);
    QFETCH(int, icon);

    ModalAnswerer answer;
    // Set up before the box exists, because the call that opens it returns without an answer.
    answer.pressKey(Qt::Key_Return);
    const QString text = QStringLiteral("テキスト");
    int closed = 0;
    bool yes = false;
    const auto done = [&] { ++closed; };
    QWidget *box = nullptr;
    switch (kind) {
    case 0: box = msgbox::information(text, done); break;
    case 1:
        box = msgbox::confirm(text, [&](bool y) {
            yes = y;
            ++closed;
        });
        break;
    case 2: box = msgbox::error(text, done); break;
    default: box = msgbox::stop(QStringLiteral("Kelmora"), text, done); break;
    }
    // Open, and nothing waited for the answer.
    QVERIFY(box && box->isVisible());
    QCOMPARE(msgbox::openCount(), 1);
    // The callback must not have run inside the opening call; it comes only once the key is
    // pressed.
    QCOMPARE(closed, 0);
    QVERIFY(answer.waitDone());
    QTRY_COMPARE_WITH_TIMEOUT(closed, 1, 5000);
    // Only the confirm callback writes yes, so the other kinds keep the initial false, while
    // Return on a confirm box gives true.
    QCOMPARE(yes, kind == 1);
    QCOMPARE(msgbox::openCount(), 0);
    const ModalRecord &r = answer.record(0);
    QVERIFY(r.seen);
    QCOMPARE(r.caption, caption);
    QCOMPARE(r.text, text);
    QCOMPARE(r.buttons, buttons);
    QCOMPARE(r.icon, icon);
    // The first button holds the focus, which for confirm is the yes button.
    QCOMPARE(r.focusText, buttons.first());
}

// The how strings are commands for ModalAnswerer: a bare word, or a prefix with a value, as in
// button:はい(&Y) or key:N. Note the last row: closing the box counts as yes, while Esc counts as
// no.
void TestMsgBox::confirmAnswers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("yes");
    QTest::newRow("Enter") << "enter" << true;
    QTest::newRow("Esc") << "esc" << false;
    QTest::newRow("はい") << "button:はい(&Y)" << true;
    QTest::newRow("いいえ") << "button:いいえ(&N)" << false;
    QTest::newRow("letter Y") << "key:Y" << true;
    QTest::newRow("letter N") << "key:N" << false;
    QTest::newRow("close box") << "close" << true;
}

void TestMsgBox::confirmAnswers()
{
    QFETCH(QString, how);
    QFETCH(bool, yes);
    ModalAnswerer answer;
    answer.answer(how);
    // A list rather than a bool, so that a second call of the callback would show as a size of 2.
    QList<bool> answers;
    msgbox::confirm(QStringLiteral("Kelmoraを終了しますか？"), [&](bool y) { answers.append(y); });
    QVERIFY(answer.waitDone());
    QVERIFY(answer.record(0).seen);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 5000);
    QCOMPARE(answers.first(), yes);
    // Answered once, and gone.
    QVERIFY(barrier::settle());
    QCOMPARE(answers.size(), 1);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void TestMsgBox::textIsPlainAndBoxCentred()
{
    QRect boxGeometry;
    Qt::TextFormat format = Qt::AutoText;
    ModalAnswerer answer;
    // Geometry and format are copied while the box is still open, since the click that ends this
    // step closes it. The static_cast is unchecked and relies on the box being a QMessageBox.
    answer.custom([&](QWidget *w) {
        boxGeometry = w->frameGeometry();
        format = static_cast<QMessageBox *>(w)->textFormat();
        static_cast<QMessageBox *>(w)->buttons().first()->click();
    });
    msgbox::information(QStringLiteral("<b>peer</b> &amp; text"));
    QVERIFY(answer.waitDone());
    QVERIFY(answer.record(0).seen);
    QCOMPARE(answer.record(0).text, QStringLiteral("<b>peer</b> &amp; text"));
    // The recorded text alone proves little, because QMessageBox returns the string it was given
    // even when it renders it as rich text. The format is what shows that the tags appear
    // literally.
    QCOMPARE(format, Qt::PlainText);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // One pixel of slack covers integer rounding. An area from 0 to 1919 has its centre at 959,
    // while a box 301 wide placed at 810 ends at 1110 and has its centre at 960.
    QVERIFY2(qAbs(boxGeometry.center().x() - area.center().x()) <= 1, qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                                                                     .arg(boxGeometry.x())
                                                                                     .arg(boxGeometry.y())
                                                                                     .arg(boxGeometry.width())
                                                                                     .arg(boxGeometry.height())
                                                                                     .arg(area.width())
                                                                                     .arg(area.height())));
    QVERIFY(qAbs(boxGeometry.center().y() - area.center().y()) <= 1);
}

// The last character decides: a letter, a digit or Japanese text gets an ASCII dot, a closing
// parenthesis or a dot gets none, and an empty message has nothing to end.
void TestMsgBox::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("japanese gets a dot") << "に書き込めません"
                                         << "に書き込めません.";
    QTest::newRow("digit gets a dot") << "非同期ソケットエラー 10054"
                                      << "非同期ソケットエラー 10054.";
    QTest::newRow("paren gets none") << "Address already in use (98)"
                                     << "Address already in use (98)";
    QTest::newRow("dot gets none") << "done."
                                   << "done.";
    QTest::newRow("letter gets a dot") << "abc"
                                       << "abc.";
    QTest::newRow("empty stays empty") << ""
                                       << "";
}

void TestMsgBox::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(dispatch::errorBoxText(message), shown);
}

// The title is the file name up to its first dot, with everything after the first letter lowered.
// The first letter stays as it is: KELMORA gives Kelmora, but kelmora is not capitalised.
void TestMsgBox::applicationTitle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/kelmora"
                           << "kelmora";
    QTest::newRow("capital kept, rest lower") << "/opt/KELMORA"
                                              << "Kelmora";
    QTest::newRow("up to the first dot") << "/x/Kel.Mora.bin"
                                         << "Kel";
    QTest::newRow("mixed") << "/x/TalkApp"
                           << "Talkapp";
}

void TestMsgBox::applicationTitle()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(dispatch::applicationTitleFor(path), title);
}

void TestMsgBox::dispatchShowsErrorsAndGoesOn()
{
    ModalAnswerer answer;
    // One key press for each of the two failures below that open a box, used in order.
    answer.pressKey(Qt::Key_Return).pressKey(Qt::Key_Return);
    bool after = false;
    // run() catches the exception and returns false; the assignment after the throw is never
    // reached.
    QVERIFY(!dispatch::run([&] {
        throw AppError(QStringLiteral("'abc' は浮動小数点数ではありません"));
        after = true;
    }));
    QVERIFY(!after);
    // The first box has to be gone before the next failure is raised, because a failure that
    // arrives while one is open can go elsewhere instead of getting its own box.
    QTRY_VERIFY_WITH_TIMEOUT(answer.record(0).seen && !dispatch::failureBoxOpen(), 5000);
    // An ordinary standard exception is handled like AppError, and its text gets the dot too.
    QVERIFY(!dispatch::run([] { throw std::runtime_error("plain failure"); }));
    QVERIFY(dispatch::run([&] { after = true; }));
    QVERIFY(after);
    QVERIFY(answer.waitDone());
    QCOMPARE(answer.record(0).caption, dispatch::applicationTitle());
    QCOMPARE(answer.record(0).text, QStringLiteral("'abc' は浮動小数点数ではありません."));
    QCOMPARE(answer.record(0).icon, int(QMessageBox::Critical));
    QCOMPARE(answer.record(1).text, QStringLiteral("plain failure."));

    // Routed elsewhere while a reporter is set: no box.
    QString reported;
    // The reporter receives the finished text, so x arrives as x. with the dot. It holds a
    // reference to a local, so it is cleared before the comparisons, where a failure would leave
    // the function early.
    dispatch::setReporter([&](const QString &t) { reported = t; });
    const int boxes = dispatch::boxesShown();
    dispatch::run([] { throw AppError(QStringLiteral("x")); });
    dispatch::setReporter(nullptr);
    QCOMPARE(reported, QStringLiteral("x."));
    QCOMPARE(dispatch::boxesShown(), boxes);
}

void TestMsgBox::boxIsModalToTheWindowItCovers_data()
{
    QTest::addColumn<QString>("place");
    QTest::newRow("the main window") << "main";
    QTest::newRow("the caller's window before the main window") << "over";
    QTest::newRow("a dialog open on the main window") << "dialog";
    QTest::newRow("no window shown: application-modal") << "none";
}

// A box covers the topmost modal dialog, else the caller's window, else the main window, and that
// window takes no input while the box is open; with none of them shown it is application-modal.
void TestMsgBox::boxIsModalToTheWindowItCovers()
{
    QFETCH(QString, place);
    QWidget main;
    // Owned by main and deleted with it, unlike the dialog below, which is on the stack: being
    // declared after main, it is destroyed first and main does not delete it a second time.
    auto *typed = new QLineEdit(&main);
    QWidget caller;
    QDialog dialog(&main);
    // Registered in every row, even where it stays hidden, so the last row shows that a window
    // must be visible to be covered.
    msgbox::setMainWindow(&main);
    if (place != QLatin1String("none"))
        main.show();
    if (place == QLatin1String("over"))
        caller.show();
    // open() makes the dialog window-modal and returns at once; show() alone would not make it
    // modal.
    if (place == QLatin1String("dialog"))
        dialog.open();
    QWidget *expected = place == QLatin1String("main")     ? &main
                        : place == QLatin1String("over")   ? &caller
                        : place == QLatin1String("dialog") ? static_cast<QWidget *>(&dialog)
                                                           : nullptr;
    bool closed = false;
    // The caller is passed in every row but visible only in the over row, where it wins against a
    // main window that is shown as well.
    QWidget *box = msgbox::information(
        QStringLiteral("x"), [&] { closed = true; }, &caller);
    QVERIFY(box->isVisible());
    QCOMPARE(box->parentWidget(), expected);
    QCOMPARE(box->windowModality(), expected ? Qt::WindowModal : Qt::ApplicationModal);
    QCOMPARE(QApplication::activeModalWidget(), box);
    if (place == QLatin1String("main")) {
        // The window under the box takes no keys, as the window system hands them over.
        QVERIFY(main.windowHandle());
        typed->setFocus();
        // Sent to the QWindow, so the key takes the route on which modality blocks input. The
        // QWidget overload would deliver it straight to the widget.
        QTest::keyClick(main.windowHandle(), Qt::Key_A);
        QCOMPARE(typed->text(), QString());
    }
    QTest::keyClick(box->focusWidget(), Qt::Key_Return);
    // No wait here: the callback has run by the time the key click returns.
    QVERIFY(closed);
    QVERIFY(!box->isVisible());
    if (place == QLatin1String("main")) {
        QTest::keyClick(main.windowHandle(), Qt::Key_A);
        // A single a shows both that input works again and that the earlier key was dropped, not
        // held back; otherwise the text would be aa.
        QCOMPARE(typed->text(), QStringLiteral("a"));
    }
    // main is a local, so its registration has to end before it is destroyed.
    msgbox::setMainWindow(nullptr);
}

// A box belongs to the window it covers: when that goes, the box goes too, and its answer never
// comes.
void TestMsgBox::boxGoesWithItsWindow()
{
    auto main = std::make_unique<QWidget>();
    main->show();
    bool closed = false;
    // QPointer turns null when the box is destroyed, which a raw pointer could not show.
    const QPointer<QWidget> box = msgbox::information(
        QStringLiteral("x"), [&] { closed = true; }, main.get());
    QCOMPARE(msgbox::openCount(), 1);
    main.reset();
    // Checked straight after the reset: the box is deleted together with its parent, not by a
    // later event.
    QVERIFY(!box);
    QCOMPARE(msgbox::openCount(), 0);
    // Gives a late callback the chance to arrive, so that the check for no answer means something.
    QVERIFY(barrier::settle());
    QVERIFY(!closed);
}

// The failure boxes (the application's error box and the client's information box) are known to
// be open until they are answered, so that the next failure can go elsewhere; other boxes are not
// failure boxes. Errors can also be routed by the caller.
void TestMsgBox::failureBoxIsKnownWhileOpen()
{
    QVERIFY(!dispatch::failureBoxOpen());
    QWidget *plain = msgbox::information(QStringLiteral("plain"));
    QVERIFY(!dispatch::failureBoxOpen());
    ModalAnswerer::perform(plain, QStringLiteral("enter"));

    QString routed;
    // A handler passed to run() gets the message as thrown, without the dot that the reporter's
    // text carries, and no box opens.
    QVERIFY(!dispatch::run([] { throw AppError(QStringLiteral("routed")); },
                           [&](const QString &message) { routed = message; }));
    QCOMPARE(routed, QStringLiteral("routed"));
    QVERIFY(!dispatch::failureBoxOpen());

    for (const bool errorBox : {true, false}) {
        int closed = 0;
        QWidget *box = errorBox ? dispatch::showError(QStringLiteral("x"), [&] { ++closed; })
                                : dispatch::showFailureInformation(QStringLiteral("x"), [&] { ++closed; });
        QVERIFY(box);
        QVERIFY(dispatch::failureBoxOpen());
        // Only the error box applies the dot rule; the information box shows its text unchanged.
        QCOMPARE(static_cast<QMessageBox *>(box)->text(), errorBox ? QStringLiteral("x.") : QStringLiteral("x"));
        ModalAnswerer::perform(box, QStringLiteral("close"));
        // perform() acts on the box at once, so the count and the state can be compared without
        // waiting.
        QCOMPARE(closed, 1);
        QVERIFY(!dispatch::failureBoxOpen());
    }
}

// Supplies a main() with the QApplication that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestMsgBox)
#include "test_msgbox.moc"
