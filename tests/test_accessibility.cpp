// What a screen reader finds in the window, over AT-SPI on a private accessibility bus
// (tests/helpers/on-atspi): the panes and the status line by their names, the log's text, and a
// new line announced as text inserted into the log. Skipped when not run there.
#include "helpers/skip.h"
#include "helpers/tempdir.h"
#include "ui/mainwindow.h"

#include <QProcess>
#include <QTest>

class TestAccessibility : public QObject {
    Q_OBJECT
private slots:
    void treeNamesThePanesAndReportsANewLine();
};

void TestAccessibility::treeNamesThePanesAndReportsANewLine()
{
    if (qEnvironmentVariableIsEmpty("KELMORA_ATSPI"))
        KELMORA_SKIP_MISSING("an accessibility bus (tests/helpers/on-atspi runs this test)");
    TempExe t;
    TfmMain w(t.exe);
    w.start();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.mmOut().Lines.Add("<taro> the first line");

    QProcess probe;
    probe.setProgram(qEnvironmentVariable("KELMORA_ATSPI_PYTHON"));
    probe.setArguments({QStringLiteral(KELMORA_SOURCE_DIR "/tests/helpers/atspi-probe"),
                        QString::number(QCoreApplication::applicationPid()), QStringLiteral("30")});
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start();
    QVERIFY(probe.waitForStarted(5000));
    QByteArray out;
    // The probe asks this process over the bus: the event loop must run meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += probe.readAllStandardOutput()).contains("\nready\n") || probe.state() == QProcess::NotRunning, 30000);
    const QString report = QString::fromUtf8(out);
    QVERIFY2(report.contains(u"\nready\n"), qPrintable(report));
    QVERIFY2(report.contains(QStringLiteral("named 会話 text")), qPrintable(report));
    QVERIFY2(report.contains(QStringLiteral("named 入力 text")), qPrintable(report));
    QVERIFY2(report.contains(QStringLiteral("named 状態 ")), qPrintable(report));
    QVERIFY2(report.contains(u"log <taro> the first line\\n"_qs), qPrintable(report));

    // New lines until the probe hears one (the bridge learns of the probe's listener on its own
    // time); each is announced as inserted text.
    int n = 0;
    QTRY_VERIFY_WITH_TIMEOUT(probe.state() == QProcess::NotRunning ||
                                 (w.mmOut().Lines.Add("<hanako> line " + QByteArray::number(++n)), false),
                             30000);
    out += probe.readAllStandardOutput();
    const QString all = QString::fromUtf8(out);
    QCOMPARE(probe.exitCode(), 0);
    QVERIFY2(all.contains(QStringLiteral("inserted <hanako> line ")), qPrintable(all));
    w.finish();
}

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
