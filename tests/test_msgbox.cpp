// Message boxes and the dispatch point: captions, buttons, answers, the error box's text rule.
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "helpers/modal.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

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
};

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
    answer.pressKey(Qt::Key_Return);
    const QString text = QStringLiteral("テキスト");
    switch (kind) {
    case 0: msgbox::information(text); break;
    case 1: QVERIFY(msgbox::confirm(text)); break;
    case 2: msgbox::error(text); break;
    default: msgbox::stop(QStringLiteral("Kelmora"), text); break;
    }
    QVERIFY(answer.done());
    const ModalRecord &r = answer.record(0);
    QVERIFY(r.seen);
    QCOMPARE(r.caption, caption);
    QCOMPARE(r.text, text);
    QCOMPARE(r.buttons, buttons);
    QCOMPARE(r.icon, icon);
    QCOMPARE(r.focusText, buttons.first());
}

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
    QCOMPARE(msgbox::confirm(QStringLiteral("Kelmoraを終了しますか？")), yes);
    QVERIFY(answer.record(0).seen);
}

void TestMsgBox::textIsPlainAndBoxCentred()
{
    QRect boxGeometry;
    Qt::TextFormat format = Qt::AutoText;
    ModalAnswerer answer;
    answer.custom([&](QWidget *w) {
        boxGeometry = w->frameGeometry();
        format = static_cast<QMessageBox *>(w)->textFormat();
        static_cast<QMessageBox *>(w)->buttons().first()->click();
    });
    msgbox::information(QStringLiteral("<b>peer</b> &amp; text"));
    QVERIFY(answer.record(0).seen);
    QCOMPARE(answer.record(0).text, QStringLiteral("<b>peer</b> &amp; text"));
    QCOMPARE(format, Qt::PlainText);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(qAbs(boxGeometry.center().x() - area.center().x()) <= 1, qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                                                                     .arg(boxGeometry.x())
                                                                                     .arg(boxGeometry.y())
                                                                                     .arg(boxGeometry.width())
                                                                                     .arg(boxGeometry.height())
                                                                                     .arg(area.width())
                                                                                     .arg(area.height())));
    QVERIFY(qAbs(boxGeometry.center().y() - area.center().y()) <= 1);
}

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
    answer.pressKey(Qt::Key_Return).pressKey(Qt::Key_Return);
    bool after = false;
    QVERIFY(!dispatch::run([&] {
        throw AppError(QStringLiteral("'abc' は浮動小数点数ではありません"));
        after = true;
    }));
    QVERIFY(!after);
    QVERIFY(!dispatch::run([] { throw std::runtime_error("plain failure"); }));
    QVERIFY(dispatch::run([&] { after = true; }));
    QVERIFY(after);
    QCOMPARE(answer.record(0).caption, dispatch::applicationTitle());
    QCOMPARE(answer.record(0).text, QStringLiteral("'abc' は浮動小数点数ではありません."));
    QCOMPARE(answer.record(0).icon, int(QMessageBox::Critical));
    QCOMPARE(answer.record(1).text, QStringLiteral("plain failure."));

    // Routed elsewhere while a reporter is set: no box.
    QString reported;
    dispatch::setReporter([&](const QString &t) { reported = t; });
    const int boxes = dispatch::boxesShown();
    dispatch::run([] { throw AppError(QStringLiteral("x")); });
    dispatch::setReporter(nullptr);
    QCOMPARE(reported, QStringLiteral("x."));
    QCOMPARE(dispatch::boxesShown(), boxes);
}

QTEST_MAIN(TestMsgBox)
#include "test_msgbox.moc"
