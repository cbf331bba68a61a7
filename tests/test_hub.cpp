// The hub's window against raw loopback clients: the window it takes over, the past log from its
// log pane, its shutdown, clients that leave or reset, its error boxes, attention on arrival, and
// hub and client windows talking. The relay itself, without a window, is test_hubunit's.
#include "core/chat/localaddresses.h"
#include "core/chat/texts.h"
#include "core/sessionend.h"
#include "core/text/sjis.h"
#include "desktop/application.h"
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "helpers/barrier.h"
#include "helpers/modal.h"
#include "helpers/peers.h"
#include "helpers/stamped.h"
#include "helpers/tempdir.h"
#include "helpers/timers.h"
#include "ui/mainwindow.h"
#include "ui/memberlist.h"

#include <QDialog>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

const QByteArray kAddresses("192.168.1.10 / 10.0.0.1");

QByteArray sj(const char16_t *text)
{
    return sjis::fromUnicode(QString::fromUtf16(text));
}

using namespace peers;

// What a raw joiner gets first from a hub whose members never named themselves (raw peers here
// send no join notice): the members line of nobody.
QByteArray nobodyHere()
{
    return sj(u"◆参加者 0人") + "\r\n";
}

} // namespace

class TestHub : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void listenTakesOverTheWindow();
    void pastLogFromTheLogPane_data();
    void pastLogFromTheLogPane();
    void replayCutsLinesAtZeroBytes();
    void shutdownNoticeAtStop();
    void clientLeaveIsRelayed();
    void resetClientIsShownThenEnded();
    void bindOnTakenPort();
    void failureBoxesDoNotStack();
    void hubAndClientsTalk();
    void attentionOnArrival_data();
    void attentionOnArrival();

private:
    bool openHub(quint16 port = 0);
    // n raw clients, each past the members line (unless the past log comes first: takeMembersLine
    // false, the caller reads what comes).
    QList<std::shared_ptr<QTcpSocket>> joinClients(int n, bool takeMembersLine = true);

    std::unique_ptr<TempExe> m_exe;
    std::unique_ptr<TfmMain> m_fm;
};

void TestHub::init()
{
    localaddresses::setAddressSource([] { return localaddresses::addressesFromTexts({"192.168.1.10", "10.0.0.1"}); });
    m_exe = std::make_unique<TempExe>();
    m_fm = std::make_unique<TfmMain>(m_exe->exe);
    m_fm->start();
    m_fm->chatState().gUserName = sj(u"はぶ");
}

void TestHub::cleanup()
{
    if (m_fm) {
        m_fm->hub().server().setActive(false);
        m_fm->finish();
    }
    m_fm.reset();
    m_exe.reset();
    localaddresses::setAddressSource(nullptr);
    QCOMPARE(msgbox::openCount(), 0);
}

// Opens the hub the way the Connect command does once its dialog is confirmed.
bool TestHub::openHub(quint16 port)
{
    TfmMain &fm = *m_fm;
    const bool previousMode = fm.chatState().gServerMode;
    const QByteArray previousIp = fm.chatState().gServerIp;
    fm.chatState().gServerMode = true;
    fm.chatState().gPort = port;
    return dispatch::run([&] { fm.ConnectChosenRole(previousMode, previousIp); });
}

QList<std::shared_ptr<QTcpSocket>> TestHub::joinClients(int n, bool takeMembersLine)
{
    QList<std::shared_ptr<QTcpSocket>> clients;
    for (int i = 0; i < n; ++i) {
        clients.append(connectTo(m_fm->hub().server().localPort()));
        if (!clients.last() || !waitUntil([&] { return m_fm->hub().server().ActiveConnections() == i + 1; }))
            return {};
        if (takeMembersLine && readBytes(*clients.last(), nobodyHere().size()) != nobodyHere())
            return {};
    }
    return clients;
}

void TestHub::listenTakesOverTheWindow()
{
    TfmMain &fm = *m_fm;
    fm.setInfoClearInterval(timers::kStatusResetMs);
    fm.mmIn().Lines.Add("draft");
    fm.conversation().add("old");
    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY(openHub());
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(fm.hub().server().Active());
    QCOMPARE(fm.chatState().gMyIp, kAddresses);
    QCOMPARE(fm.chatState().gServerIp, kAddresses);
    QCOMPARE(fm.windowTitle(), QStringLiteral("Server(192.168.1.10 / 10.0.0.1) - Kelmora"));
    QCOMPARE(fm.mmIn().Lines.Count(), 0);
    QCOMPARE(fm.conversation().count(), 2);
    QVERIFY(stampedBetween(fm.conversation().line(0), sj(u"◆はぶさんがサーバになりました。 "), before, after));
    QCOMPARE(fm.conversation().line(1), sj(u"◆サーバIP ") + kAddresses);
    QVERIFY(!fm.findChild<QPlainTextEdit *>(QStringLiteral("mmIn"))->isReadOnly());
    QVERIFY(fm.findChild<QPlainTextEdit *>(QStringLiteral("mmIn"))->placeholderText().isEmpty());
    // The status reset names the number of connections, and the member list the same room.
    QVERIFY(fm.infoClearTimer().isActive());
    QTRY_COMPARE_WITH_TIMEOUT(fm.statusText(), QStringLiteral("Client接続数：0"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(fm.memberList().heading(), QStringLiteral("参加者 0人"), kWait);
    // Each join shows its text, which the reset then replaces by the count.
    fm.setInfoClearInterval(kWait);
    auto clients = joinClients(2);
    QCOMPARE(clients.size(), 2);
    QCOMPARE(fm.statusText(), QStringLiteral("127.0.0.1が接続しました。"));
    fm.setInfoClearInterval(timers::kStatusResetMs);
    QTRY_COMPARE_WITH_TIMEOUT(fm.statusText(), QStringLiteral("Client接続数：2"), kWait);
    // Members that never named themselves, shown by their address.
    QTRY_COMPARE_WITH_TIMEOUT(fm.memberList().heading(), QStringLiteral("参加者 2人"), kWait);
    QCOMPARE(fm.memberList().row(0).mid(0, 2), (QStringList{QStringLiteral("(名乗っていません)"), "127.0.0.1"}));
}

void TestHub::pastLogFromTheLogPane_data()
{
    QTest::addColumn<bool>("oldLog");
    QTest::newRow("off") << false;
    QTest::newRow("on") << true;
}

// The hub replays from the log pane's line model, as the settings say at the join.
void TestHub::pastLogFromTheLogPane()
{
    QFETCH(bool, oldLog);
    TfmMain &fm = *m_fm;
    fm.chatState().gProFile->OldLog = oldLog;
    fm.chatState().gProFile->OldLogNum = 30;
    QVERIFY(openHub());
    // A line far wider than the pane is replayed whole, as one line.
    const QByteArray wide = QByteArray(10000, 'w');
    fm.conversation().add("one\r\ntwo");
    fm.conversation().add(wide);
    QCOMPARE(fm.conversation().count(), 5);
    QByteArray expected;
    if (oldLog) {
        expected = fm.conversation().line(0) + "\r\n" + fm.conversation().line(1) + "\r\none\r\ntwo\r\n" + wide +
                   "\r\n" + sj(u"▲ここまでが過去ログです。") + "\r\n";
        QVERIFY(expected.startsWith(sj(u"◆はぶさんがサーバになりました。 ")));
    }
    // Who is here follows the past log.
    expected += nobodyHere();
    auto clients = joinClients(1, false);
    QCOMPARE(clients.size(), 1);
    clients[0]->write("<a> next");
    expected += "<a> next";
    QCOMPARE(readBytes(*clients[0], expected.size()), expected);
}

// A zero byte is relayed and logged with all that follows it, but the joiner's block holds each
// line only up to its first zero byte: the next lines and the marker still reach a copy that reads
// a text only that far.
void TestHub::replayCutsLinesAtZeroBytes()
{
    TfmMain &fm = *m_fm;
    QVERIFY(openHub());
    auto sender = joinClients(1);
    QCOMPARE(sender.size(), 1);
    fm.chatState().gProFile->OldLog = true;
    fm.chatState().gProFile->OldLogNum = 3;
    static const char bytes[] = "<z> a\0b\r\n<alice> the meeting is at 3";
    const QByteArray read(bytes, sizeof bytes - 1);
    sender[0]->write(read);
    QCOMPARE(readBytes(*sender[0], read.size()), read);
    QCOMPARE(fm.conversation().line(fm.conversation().count() - 2), QByteArray("<z> a\0b", 7));
    auto joiner = connectTo(fm.hub().server().localPort());
    const QByteArray block = fm.conversation().line(fm.conversation().count() - 3) +
                             "\r\n<z> a\r\n<alice> the meeting is at 3\r\n" + sj(u"▲ここまでが過去ログです。") +
                             "\r\n" + nobodyHere();
    QCOMPARE(readBytes(*joiner, block.size()), block);
    // Live texts keep every byte, to every connection.
    sender[0]->write(read);
    QCOMPARE(readBytes(*joiner, read.size()), read);
    QCOMPARE(readBytes(*sender[0], read.size()), read);
}

void TestHub::shutdownNoticeAtStop()
{
    TfmMain &fm = *m_fm;
    fm.setInfoClearInterval(timers::kStatusResetMs);
    QVERIFY(openHub());
    auto clients = joinClients(3);
    QCOMPARE(clients.size(), 3);
    const int logLines = fm.conversation().count();
    QTRY_COMPARE_WITH_TIMEOUT(fm.statusText(), QStringLiteral("Client接続数：3"), kWait);
    const QDateTime before = QDateTime::currentDateTime();
    fm.SendShutdownNotice(fm.chatState().gServerIp);
    fm.hub().server().setActive(false);
    const QDateTime after = QDateTime::currentDateTime();
    const QByteArray prefix = sj(u"◆サーバがシャットダウンしました。(") + kAddresses + ") ";
    for (auto &c : clients) {
        // Each gets the notice and then sees its connection end.
        const QByteArray got = readBytes(*c, prefix.size() + 64, 300);
        QVERIFY2(stampedBetween(got, prefix, before, after), got.constData());
        QVERIFY(seesEnd(*c));
    }
    QCOMPARE(fm.hub().server().ActiveConnections(), 0);
    QCOMPARE(fm.conversation().count(), logLines);
    QVERIFY(barrier::settle());
    QVERIFY(!fm.statusText().contains(QStringLiteral("の接続が終了しました。")));
    // The same port can be listened on again at once.
    QVERIFY(openHub(fm.hub().server().Port()));
}

void TestHub::clientLeaveIsRelayed()
{
    TfmMain &fm = *m_fm;
    QVERIFY(openHub());
    auto clients = joinClients(2);
    QCOMPARE(clients.size(), 2);
    const QByteArray leave = texts::leaveNotice(sj(u"あ"), "192.168.1.20", "12/20/26 9:05:03 am");
    clients[0]->write(leave);
    QVERIFY(clients[0]->waitForBytesWritten(kWait));
    clients[0]->disconnectFromHost();
    QCOMPARE(readBytes(*clients[1], leave.size()), leave);
    QCOMPARE(fm.conversation().line(fm.conversation().count() - 1), leave);
    QTRY_COMPARE_WITH_TIMEOUT(fm.statusText(), QStringLiteral("127.0.0.1の接続が終了しました。"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(fm.hub().server().ActiveConnections(), 1, kWait);
    // The one left still gets everything.
    clients[1]->write("<b> still here");
    QCOMPARE(readBytes(*clients[1], 14), QByteArray("<b> still here"));
}

void TestHub::resetClientIsShownThenEnded()
{
    TfmMain &fm = *m_fm;
    QVERIFY(openHub());
    auto clients = joinClients(2);
    QCOMPARE(clients.size(), 2);
    ModalAnswerer answer(60000);
    int countWhileShown = -1;
    QString statusWhileShown;
    QByteArray relayedWhileShown;
    answer.custom([&](QWidget *box) {
        // The box holds nothing up: the dead connection has left the list, and the other client
        // is still relayed to.
        countWhileShown = fm.hub().server().ActiveConnections();
        statusWhileShown = fm.statusText();
        clients[1]->write("<b> while shown");
        relayedWhileShown = readBytes(*clients[1], 15);
        QTest::keyClick(box->focusWidget(), Qt::Key_Return);
    });
    resetAndClose(*clients[0]);
    QVERIFY(answer.waitDone(kWait));
    QCOMPARE(answer.record(0).caption, dispatch::applicationTitle());
    QCOMPARE(answer.record(0).text, QStringLiteral("非同期ソケットエラー 104."));
    QCOMPARE(countWhileShown, 1);
    QCOMPARE(statusWhileShown, QStringLiteral("127.0.0.1の接続が終了しました。"));
    QCOMPARE(relayedWhileShown, QByteArray("<b> while shown"));

    // A peer that fails again soon after the box was closed shows no box, only the status line.
    ModalAnswerer unexpected(60000);
    unexpected.closeByFrame();
    auto again = joinClients(1);
    QCOMPARE(again.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(fm.hub().server().ActiveConnections(), 2, kWait);
    resetAndClose(*again[0]);
    QTRY_COMPARE_WITH_TIMEOUT(fm.hub().server().ActiveConnections(), 1, kWait);
    // A text relayed after the reset is the barrier: a box would have shown by then.
    clients[1]->write("<b> after");
    QCOMPARE(readBytes(*clients[1], 9), QByteArray("<b> after"));
    QVERIFY(!unexpected.record(0).seen);
}

void TestHub::bindOnTakenPort()
{
    TfmMain &fm = *m_fm;
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::Any, 0));
    fm.conversation().add("kept");
    ModalAnswerer answer;
    answer.answer(QStringLiteral("enter"));
    QVERIFY(!openHub(other.serverPort()));
    QVERIFY(answer.waitDone(kWait));
    QCOMPARE(answer.record(0).caption, dispatch::applicationTitle());
    QVERIFY2(answer.record(0).text.startsWith(
                 QStringLiteral("'bind' API でWindows ソケットエラー: Address already in use (98)\nポート %1 は")
                     .arg(other.serverPort())),
             qPrintable(answer.record(0).text));
    QVERIFY(!fm.hub().server().Active());
    QCOMPARE(fm.windowTitle(), QStringLiteral("Kelmora"));
    QCOMPARE(fm.conversation().count(), 1);
    QCOMPARE(fm.conversation().line(0), QByteArray("kept"));
    QVERIFY(fm.findChild<QPlainTextEdit *>(QStringLiteral("mmIn"))->isReadOnly());
    QVERIFY(!fm.findChild<QPlainTextEdit *>(QStringLiteral("mmIn"))->placeholderText().isEmpty());
}

void TestHub::failureBoxesDoNotStack()
{
    TfmMain &fm = *m_fm;
    QVERIFY(openHub());
    auto clients = joinClients(3);
    QCOMPARE(clients.size(), 3);
    ModalAnswerer answer;
    int openWhileSecond = -1;
    QString statusWhileSecond;
    answer.custom([&](QWidget *box) {
        // A second failure while this box is open: no box on top, its text in the status line.
        fm.ShowStatus("");
        resetAndClose(*clients[1]);
        (void)QTest::qWaitFor([&] { return fm.statusText() == QStringLiteral("非同期ソケットエラー 104."); }, kWait);
        statusWhileSecond = fm.statusText();
        openWhileSecond = msgbox::openCount();
        QTest::keyClick(box->focusWidget(), Qt::Key_Return);
    });
    resetAndClose(*clients[0]);
    QVERIFY(answer.waitDone(kWait));
    QCOMPARE(answer.record(0).text, QStringLiteral("非同期ソケットエラー 104."));
    QCOMPARE(statusWhileSecond, QStringLiteral("非同期ソケットエラー 104."));
    QCOMPARE(openWhileSecond, 1);
    QTRY_COMPARE_WITH_TIMEOUT(fm.hub().server().ActiveConnections(), 1, kWait);
    QCOMPARE(msgbox::openCount(), 0);
}

void TestHub::hubAndClientsTalk()
{
    TfmMain &hub = *m_fm;
    hub.chatState().gProFile->OldLog = true;
    hub.chatState().gProFile->OldLogNum = 3;
    QVERIFY(openHub());
    // Two client windows, opened the way the Connect command opens a client.
    struct Client {
        TempExe exe;
        TfmMain fm{exe.exe};
    };
    std::vector<std::unique_ptr<Client>> clients;
    auto join = [&](const char16_t *name) {
        auto c = std::make_unique<Client>();
        c->fm.start();
        c->fm.chatState().gUserName = sj(name);
        c->fm.chatState().gServerIp = "127.0.0.1";
        c->fm.chatState().gPort = hub.hub().server().localPort();
        const bool opened = dispatch::run([&] {
            c->fm.client().socket().setPort(hub.hub().server().localPort());
            c->fm.client().socket().setAddress(c->fm.chatState().gServerIp);
            c->fm.client().socket().setActive(true);
        });
        c->fm.chatState().gMyIp = GetLocalIpText();
        clients.push_back(std::move(c));
        return opened;
    };
    auto log = [](TfmMain &fm) {
        QByteArrayList lines;
        for (int i = 0; i < fm.conversation().count(); ++i)
            lines << fm.conversation().line(i);
        return lines;
    };
    auto lastLine = [](TfmMain &fm) { return fm.conversation().line(fm.conversation().count() - 1); };
    const QByteArray stampOf = "(" + kAddresses + ") ";

    QVERIFY(join(u"たろう"));
    TfmMain &taro = clients[0]->fm;
    // Its own join notice comes back after the past log (the start lines and the marker) and the
    // members line. They and the notice may come in one read or in two (then the members line's
    // final line break shows as an empty line of its own).
    QTRY_VERIFY_WITH_TIMEOUT(lastLine(taro).startsWith(sj(u"◆たろうさんが接続しました。") + stampOf), kWait);
    // Between them the members line, a line of its own.
    const int joined = taro.conversation().count();
    QVERIFY(joined == 5 || (joined == 6 && taro.conversation().line(4).isEmpty()));
    QVERIFY(taro.conversation().line(0).startsWith(sj(u"◆はぶさんがサーバになりました。 ")));
    QCOMPARE(taro.conversation().line(1), sj(u"◆サーバIP ") + kAddresses);
    QCOMPARE(taro.conversation().line(2), sj(u"▲ここまでが過去ログです。"));
    QCOMPARE(taro.conversation().line(3), nobodyHere().chopped(2));
    QCOMPARE(taro.windowTitle(), QStringLiteral("Client(192.168.1.10 / 10.0.0.1) - 127.0.0.1:") +
                                     QString::number(hub.hub().server().localPort()) + QStringLiteral(" - Kelmora"));

    QVERIFY(join(u"はなこ"));
    TfmMain &hanako = clients[1]->fm;
    QTRY_VERIFY_WITH_TIMEOUT(lastLine(hanako).startsWith(sj(u"◆はなこさんが接続しました。")), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(lastLine(taro).startsWith(sj(u"◆はなこさんが接続しました。")), kWait);

    // A client's line and the hub user's line reach everyone, each once.
    const QByteArray line = texts::chatLine(taro.chatState().gUserName, sj(u"こんにちは"));
    taro.client().socket().SendText(line);
    QTRY_COMPARE_WITH_TIMEOUT(lastLine(hanako), line, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(lastLine(taro), line, kWait);
    QCOMPARE(lastLine(hub), line);
    const QByteArray own = texts::chatLine(hub.chatState().gUserName, sj(u"ようこそ"));
    hub.conversation().add(own);
    hub.BroadcastText(own);
    QTRY_COMPARE_WITH_TIMEOUT(lastLine(taro), own, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(lastLine(hanako), own, kWait);
    QCOMPARE(log(hub).count(own), 1);

    // Hanako leaves: her leave notice reaches the hub and Taro.
    hanako.client().socket().setActive(false);
    const QByteArray leave = sj(u"◆はなこさんの接続が終了しました。") + stampOf;
    QTRY_VERIFY_WITH_TIMEOUT(lastLine(taro).startsWith(leave), kWait);
    QVERIFY(lastLine(hub).startsWith(leave));
    QTRY_COMPARE_WITH_TIMEOUT(hub.hub().server().ActiveConnections(), 1, kWait);

    // The hub shuts down: Taro shows the notice last, and his connection ends.
    hub.SendShutdownNotice(hub.chatState().gServerIp);
    hub.hub().server().setActive(false);
    QTRY_VERIFY_WITH_TIMEOUT(lastLine(taro).startsWith(sj(u"◆サーバがシャットダウンしました。") + stampOf), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(taro.client().socket().state(), sockets::ClientSocket::State::Idle, kWait);
    for (auto &c : clients)
        c->fm.finish();
}

void TestHub::attentionOnArrival_data()
{
    QTest::addColumn<QString>("activeWindow");
    QTest::addColumn<int>("perArrival");
    QTest::newRow("another program's window") << "other" << 1;
    QTest::newRow("the hub's window") << "main" << 0;
    QTest::newRow("a dialog in front of it") << "dialog" << 0;
}

// The first read that adds to the log while the user is elsewhere asks for attention, once: the
// window stays marked, so the reads after it ask nothing; nothing else about the window changes;
// the hub user's own line is no arrival.
void TestHub::attentionOnArrival()
{
    QFETCH(QString, activeWindow);
    QFETCH(int, perArrival);
    TfmMain &fm = *m_fm;
    fm.setInfoClearInterval(timers::kStatusResetMs);
    QList<QWidget *> asked;
    fm.setAttentionRequest([&](QWidget *w) { asked.append(w); });
    QVERIFY(openHub());
    auto clients = joinClients(1);
    QCOMPARE(clients.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(fm.statusText(), QStringLiteral("Client接続数：1"), kWait);

    QWidget other;
    QDialog dialog(&fm);
    QWidget *active = &fm;
    if (activeWindow == "other")
        active = &other;
    else if (activeWindow == "dialog")
        active = &dialog;
    active->show();
    active->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(active));
    const QString title = fm.windowTitle();

    const QByteArrayList texts{sj(u"<花子> 一"), sj(u"<花子> 二"), "<a> three"};
    for (int i = 0; i < texts.size(); ++i) {
        clients[0]->write(texts[i]);
        QCOMPARE(readBytes(*clients[0], texts[i].size()), texts[i]);
        QCOMPARE(fm.conversation().count(), 3 + i);
        QCOMPARE(fm.conversation().line(2 + i), texts[i]);
        QCOMPARE(asked.size(), perArrival);
    }
    for (QWidget *w : asked)
        QCOMPARE(w, &fm);

    auto *in = fm.findChild<QPlainTextEdit *>(QStringLiteral("mmIn"));
    QTest::keyClicks(in, "mine");
    QTest::keyClick(in, Qt::Key_Return);
    const QByteArray own = texts::chatLine(fm.chatState().gUserName, "mine");
    QCOMPARE(readBytes(*clients[0], own.size()), own);
    QCOMPARE(fm.conversation().count(), 6);
    QCOMPARE(asked.size(), perArrival);

    QCOMPARE(fm.windowTitle(), title);
    QCOMPARE(fm.statusText(), QStringLiteral("Client接続数：1"));
    QVERIFY(!fm.infoClearTimer().isActive());
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestHub test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_hub.moc"
