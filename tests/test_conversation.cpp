// A hub and its clients as separate main windows in one process, talking over loopback, driven only
// the way their users drive them: the Connect and Options dialogs, typed keys, pasted text and the
// end of the program.
#include "core/chat/localaddresses.h"
#include "core/chat/texts.h"
#include "core/sessionend.h"
#include "core/text/sjis.h"
#include "desktop/application.h"
#include "desktop/msgbox.h"
#include "helpers/modal.h"
#include "helpers/peers.h"
#include "helpers/tempdir.h"
#include "helpers/timers.h"
#include "helpers/widgets.h"
#include "ui/mainwindow.h"
#include "ui/memberlist.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QHostAddress>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include <sys/socket.h>

using peers::kWait;
using widgets::child;
using widgets::typeInto;

namespace {

QByteArray sj(const char16_t *s)
{
    return sjis::fromUnicode(QString::fromUtf16(s));
}

const QByteArray kAddress = "127.0.0.1";

struct Copy {
    TempExe exe;
    std::unique_ptr<TfmMain> fm;

    explicit Copy(quint16 port)
    {
        exe.writeIni("[kelmora]\r\nPort=" + QByteArray::number(port) + "\r\n");
        fm = std::make_unique<TfmMain>(exe.exe);
        fm->start();
    }
    TfmMain &w() { return *fm; }
    QPlainTextEdit *in() { return fm->findChild<QPlainTextEdit *>(QStringLiteral("mmIn")); }
    QByteArrayList log() const
    {
        QByteArrayList lines;
        for (int i = 0; i < fm->conversation().count(); ++i)
            lines << fm->conversation().line(i);
        return lines;
    }
    // Texts that arrive together show as one entry, so a notice may stand inside an entry.
    int countContaining(const QByteArray &text) const
    {
        int n = 0;
        for (const QByteArray &l : log())
            n += l.contains(text) ? 1 : 0;
        return n;
    }
    // The pane's lines as the log file has them (decoded), and the log files' lines without their
    // time stamps, oldest file first.
    QStringList shown() const
    {
        QStringList lines;
        for (const QByteArray &l : log())
            lines << sjis::toUnicode(l);
        return lines;
    }
    QStringList kept() const
    {
        QStringList lines;
        const QDir folder(exe.dir.path() + QStringLiteral("/kelmora-log"));
        for (const QString &name : folder.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            QFile f(folder.filePath(name));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &l : f.readAll().split('\n')) {
                if (l.isEmpty())
                    continue;
                if (l.size() >= 9 && l[8] == '\t')
                    lines << QString::fromUtf8(l.mid(9));
                else if (l.mid(8, 4) == "\xE2\x96\xB2\t") // from a past-log replay
                    lines << QStringLiteral("[replayed] ") + QString::fromUtf8(l.mid(12));
                else
                    lines << QStringLiteral("<bad>");
            }
        }
        return lines;
    }
    int countStartingWith(const QByteArray &prefix) const
    {
        int n = 0;
        for (const QByteArray &l : log())
            n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
};

// Runs the Connect command through its dialog: the name, the hub box, the address, then 接続 or
// キャンセル. Boxes that follow (a failed open) are answered by Enter, as many as given; their
// records go to boxes.
bool connectVia(Copy &c, const QString &name, bool hub, const QString &address, bool confirm = true, int boxesAfter = 0,
                QList<ModalRecord> *boxes = nullptr)
{
    ModalAnswerer a(kWait);
    a.custom([&](QWidget *d) {
        typeInto(child<QLineEdit>(d, "edName"), name);
        typeInto(child<QLineEdit>(d, "edIp"), address);
        if (hub)
            QTest::mouseClick(child<QCheckBox>(d, "cbServer"), Qt::LeftButton);
        child<QPushButton>(d, confirm ? "btOk" : "btCancel")->click();
    });
    for (int i = 0; i < boxesAfter; ++i)
        a.answer("enter");
    c.w().findChild<QAction *>(QStringLiteral("miFileConnect"))->trigger();
    const bool ok = a.waitDone(kWait) && a.record(0).seen && a.record(0).caption == QStringLiteral("接続");
    if (boxes)
        *boxes = a.records().mid(1);
    return ok;
}

// Types a line into the compose pane (Japanese comes in as an input method commits it) and
// presses Enter.
void say(Copy &c, const QString &text)
{
    QPlainTextEdit *in = c.in();
    in->setFocus();
    widgets::commitText(in, text);
    QTest::keyClick(in, Qt::Key_Return);
}

} // namespace

class TestConversation : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void joinAndTalk();
    void pastedLineBreakShowsAsTwoLines();
    void replayOnJoinSetInOptions();
    void nameChangeLeavesUnderTheOldName();
    void cancelledConnectChangesNothing();
    void confirmedChangesSavedAtOnce();
    void chatGoesOnWhileADialogIsOpen();
    void hubSwitchesToClient();
    void hubAgainAsHub();
    void programEndOnAClientThenOnTheHub();
    void everyCopysFileHoldsWhatItsPaneTook();
    void rejoinShowsAndStoresEachLineOnce();
    void memberListInEveryWindow();

private:
    // A client window joined through the Connect dialog, its own join notice back from the hub;
    // null (with the step that failed in the test's log) otherwise.
    Copy *addClient(const char16_t *name);

    std::unique_ptr<Copy> m_hub;
    std::vector<std::unique_ptr<Copy>> m_clients;
};

void TestConversation::init()
{
    localaddresses::setAddressSource([] { return localaddresses::addressesFromTexts({kAddress}); });
    // The hub's settings give port 0: the system picks one, and the clients' settings name it.
    m_hub = std::make_unique<Copy>(0);
    QVERIFY(connectVia(*m_hub, QStringLiteral("はぶ"), true, QString()));
    QVERIFY(m_hub->w().hub().server().Active());
    QCOMPARE(m_hub->w().windowTitle(), QStringLiteral("Server(127.0.0.1) - Kelmora"));
    QCOMPARE(m_hub->log().size(), 2);
    QVERIFY(!m_hub->in()->isReadOnly());

    QVERIFY(addClient(u"たろう"));
    QVERIFY(addClient(u"はなこ"));
    const QByteArray joinTaro = sj(u"◆たろうさんが接続しました。(127.0.0.1) ");
    const QByteArray joinHanako = sj(u"◆はなこさんが接続しました。(127.0.0.1) ");
    QTRY_COMPARE_WITH_TIMEOUT(m_clients[0]->countStartingWith(joinHanako), 1, kWait);
    QCOMPARE(m_hub->countStartingWith(joinTaro), 1);
    QCOMPARE(m_hub->countStartingWith(joinHanako), 1);
    QCOMPARE(m_clients[0]->countStartingWith(joinTaro), 1);
    QCOMPARE(m_clients[1]->countStartingWith(joinHanako), 1);
    QCOMPARE(m_clients[1]->countStartingWith(joinTaro), 0); // she joined after it
}

void TestConversation::cleanup()
{
    for (auto &c : m_clients)
        c->w().finish();
    m_clients.clear();
    if (m_hub)
        m_hub->w().finish();
    m_hub.reset();
    sockets::finishPendingCloses(1000);
    localaddresses::setAddressSource(nullptr);
    QCOMPARE(msgbox::openCount(), 0);
}

Copy *TestConversation::addClient(const char16_t *name)
{
    auto c = std::make_unique<Copy>(m_hub->w().hub().server().localPort());
    Copy &ref = *c;
    m_clients.push_back(std::move(c));
    if (!connectVia(ref, QString::fromUtf16(name), false, QStringLiteral("127.0.0.1"))) {
        qWarning("the Connect dialog did not come");
        return nullptr;
    }
    // Its own join notice shows once the hub sends it back.
    const QByteArray join = sj(u"◆") + sjis::fromUnicode(QString::fromUtf16(name)) + sj(u"さんが接続しました。");
    if (!peers::waitUntil([&] { return ref.countStartingWith(join) == 1; })) {
        qWarning("no join notice came back");
        return nullptr;
    }
    return &ref;
}

void TestConversation::joinAndTalk()
{
    Copy &taro = *m_clients[0];
    Copy &hanako = *m_clients[1];
    QCOMPARE(taro.w().windowTitle(),
             QStringLiteral("Client(127.0.0.1) - 127.0.0.1:%1 - Kelmora").arg(m_hub->w().hub().server().localPort()));
    QVERIFY(!taro.in()->isReadOnly());

    const QByteArray fromTaro = texts::chatLine(sj(u"たろう"), sj(u"こんにちは"));
    say(taro, QStringLiteral("こんにちは"));
    QTRY_COMPARE_WITH_TIMEOUT(hanako.log().count(fromTaro), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(taro.log().count(fromTaro), 1, kWait);
    QCOMPARE(m_hub->log().count(fromTaro), 1);

    // The hub user's own line: once in its own log, once in every client's.
    const QByteArray fromHub = texts::chatLine(sj(u"はぶ"), sj(u"ようこそ"));
    say(*m_hub, QStringLiteral("ようこそ"));
    QCOMPARE(m_hub->log().count(fromHub), 1);
    QTRY_COMPARE_WITH_TIMEOUT(taro.log().count(fromHub), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(hanako.log().count(fromHub), 1, kWait);

    // An empty line right after a send is a chat line with nothing after the name.
    QTest::keyClick(hanako.in(), Qt::Key_Return);
    const QByteArray empty = texts::chatLine(sj(u"はなこ"), QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(taro.log().count(empty), 1, kWait);
    // A last line from each client is the barrier: a text relayed or logged twice would be in the
    // hub's log before it.
    say(taro, QStringLiteral("区切り"));
    say(hanako, QStringLiteral("区切り"));
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->countContaining(sj(u"区切り")), 2, kWait);
    QCOMPARE(m_hub->log().count(fromTaro), 1);
    QCOMPARE(m_hub->log().count(fromHub), 1);
    QCOMPARE(m_hub->log().count(empty), 1);
}

void TestConversation::pastedLineBreakShowsAsTwoLines()
{
    Copy &hanako = *m_clients[1];
    QGuiApplication::clipboard()->setText(QStringLiteral("一行目\r\n二行目"));
    hanako.in()->setFocus();
    QTest::keyClick(hanako.in(), Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(hanako.in(), Qt::Key_Return);
    const QByteArray first = texts::chatLine(sj(u"はなこ"), sj(u"一行目"));
    const QByteArray second = sj(u"二行目");
    for (Copy *c : {m_hub.get(), m_clients[0].get(), &hanako}) {
        QTRY_COMPARE_WITH_TIMEOUT(c->log().count(first), 1, kWait);
        const QByteArrayList log = c->log();
        const qsizetype at = log.indexOf(first);
        QVERIFY(at + 1 < log.size());
        QCOMPARE(log[at + 1], second);
    }
}

void TestConversation::replayOnJoinSetInOptions()
{
    say(*m_clients[0], QStringLiteral("いち"));
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->log().size(), 5, kWait);
    const QByteArrayList before = m_hub->log();

    ModalAnswerer a;
    a.custom([](QWidget *d) {
        QTest::mouseClick(child<QCheckBox>(d, "cbOldLog"), Qt::LeftButton);
        typeInto(child<QLineEdit>(d, "edOldLogNum"), QStringLiteral("3"));
        child<QPushButton>(d, "btOk")->click();
    });
    m_hub->w().findChild<QAction *>(QStringLiteral("miFileOption"))->trigger();
    QVERIFY(a.waitDone());
    QCOMPARE(a.record(0).caption, QStringLiteral("オプション"));

    Copy *jiro = addClient(u"じろう");
    QVERIFY(jiro);
    const QByteArrayList log = jiro->log();
    QVERIFY(log.size() >= 5);
    QCOMPARE(log.mid(0, 3), before.mid(before.size() - 3));
    QCOMPARE(log[3], sj(u"▲ここまでが過去ログです。"));
    // Then who is here, and the relay of the joiner's own notice, in one read or in two (then the
    // members line's final line break shows as an empty line of its own).
    QVERIFY(log[4].startsWith(sj(u"◆参加者 2人: ")));
    const qsizetype notice = log.size() > 5 && log[5].isEmpty() ? 6 : 5;
    QVERIFY(log.size() > notice);
    QVERIFY(log[notice].startsWith(sj(u"◆じろうさんが接続しました。")));
    // Replay is off by default: the clients that joined before got none.
    QVERIFY(!m_clients[0]->log().contains(sj(u"▲ここまでが過去ログです。")));
}

void TestConversation::nameChangeLeavesUnderTheOldName()
{
    Copy &taro = *m_clients[0];
    Copy &hanako = *m_clients[1];
    QVERIFY(connectVia(taro, QStringLiteral("じろう"), false, QStringLiteral("127.0.0.1")));
    // The old connection leaves under the name it joined with; the new connection joins in the
    // new name.
    const QByteArray leave = sj(u"◆たろうさんの接続が終了しました。(127.0.0.1) ");
    const QByteArray join = sj(u"◆じろうさんが接続しました。(127.0.0.1) ");
    QTRY_COMPARE_WITH_TIMEOUT(hanako.countStartingWith(join), 1, kWait);
    QCOMPARE(hanako.countStartingWith(leave), 1);
    QCOMPARE(m_hub->countStartingWith(leave), 1);
    QCOMPARE(m_hub->countStartingWith(sj(u"◆じろうさんの接続が終了しました。")), 0);
    // The reconnected window starts a fresh log with its own join notice.
    QTRY_COMPARE_WITH_TIMEOUT(taro.countContaining(join), 1, kWait);
    QCOMPARE(taro.w().chatState().gUserName, sj(u"じろう"));
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->w().hub().server().ActiveConnections(), 2, kWait);
}

void TestConversation::cancelledConnectChangesNothing()
{
    Copy &taro = *m_clients[0];
    const int hubLines = m_hub->log().size();
    const QByteArrayList taroLog = taro.log();
    QVERIFY(connectVia(taro, QStringLiteral("別名"), true, QStringLiteral("10.9.9.9"), false));
    QVERIFY(taro.w().chatState().gCanceled);
    QCOMPARE(taro.w().chatState().gUserName, sj(u"たろう"));
    QCOMPARE(taro.w().chatState().gServerIp, kAddress);
    QVERIFY(!taro.w().chatState().gServerMode);
    QVERIFY(taro.w().client().socket().Active());
    // Still talking, and the line is the barrier: nothing else reached the hub or came back to
    // Taro before it.
    const QByteArray still = texts::chatLine(sj(u"たろう"), sj(u"まだいます"));
    say(taro, QStringLiteral("まだいます"));
    QTRY_COMPARE_WITH_TIMEOUT(m_clients[1]->log().count(still), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(taro.log().count(still), 1, kWait);
    QCOMPARE(m_hub->log().size(), hubLines + 1);
    QCOMPARE(taro.log(), taroLog + QByteArrayList{still});
    QCOMPARE(m_hub->w().hub().server().ActiveConnections(), 2);
}

// A dialog's modal loop keeps the sockets served: the hub relays and logs, a client shows what comes.
// A change confirmed in a dialog is in the settings file at once, not only at the end of the run
// (which a crash or a power cut never reaches); a dialog that changes nothing writes nothing.
void TestConversation::confirmedChangesSavedAtOnce()
{
    Copy &taro = *m_clients[0];
    // Joining with a name was a confirmed change already.
    const QByteArray joined = taro.exe.readIni();
    QVERIFY2(joined.contains("\r\nName=" + sj(u"たろう") + "\r\n"), joined.constData());

    QVERIFY(connectVia(taro, QStringLiteral("別名"), true, QStringLiteral("10.9.9.9"), false));
    ModalAnswerer same;
    same.custom([](QWidget *d) { child<QPushButton>(d, "btOk")->click(); });
    taro.w().findChild<QAction *>(QStringLiteral("miFileOption"))->trigger();
    QVERIFY(same.waitDone());
    QCOMPARE(taro.exe.readIni(), joined);

    ModalAnswerer replay;
    replay.custom([](QWidget *d) {
        QTest::mouseClick(child<QCheckBox>(d, "cbOldLog"), Qt::LeftButton);
        child<QPushButton>(d, "btOk")->click();
    });
    taro.w().findChild<QAction *>(QStringLiteral("miFileOption"))->trigger();
    QVERIFY(replay.waitDone());
    QVERIFY(taro.exe.readIni().contains("\r\nOldLog=1\r\n"));

    QVERIFY(connectVia(taro, QStringLiteral("じろう"), false, QStringLiteral("127.0.0.1")));
    const QByteArray renamed = taro.exe.readIni();
    QVERIFY2(renamed.contains("\r\nName=" + sj(u"じろう") + "\r\n"), renamed.constData());
    QVERIFY(renamed.contains("\r\nOldLog=1\r\n"));

    // A save that fails is said in the status line, and the chat goes on.
    const QString ini = taro.exe.ini();
    QVERIFY(QFile::remove(ini) && QDir().mkdir(ini));
    const auto restore = qScopeGuard([&] { QDir().rmdir(ini); });
    ModalAnswerer again;
    again.custom([](QWidget *d) {
        QTest::mouseClick(child<QCheckBox>(d, "cbOldLog"), Qt::LeftButton);
        child<QPushButton>(d, "btOk")->click();
    });
    taro.w().findChild<QAction *>(QStringLiteral("miFileOption"))->trigger();
    QVERIFY(again.waitDone());
    QVERIFY2(taro.w().statusText().startsWith(ini + QStringLiteral(" に書き込めません")),
             qPrintable(taro.w().statusText()));
    QCOMPARE(msgbox::openCount(), 0);
}

void TestConversation::chatGoesOnWhileADialogIsOpen()
{
    Copy &taro = *m_clients[0];
    Copy &hanako = *m_clients[1];
    const QByteArray line = texts::chatLine(sj(u"たろう"), sj(u"聞こえますか"));
    bool hubLogged = false, hanakoShown = false;
    ModalAnswerer options(kWait);
    options.custom([&](QWidget *d) {
        // Taro types while the hub's dialog waits for its user.
        say(taro, QStringLiteral("聞こえますか"));
        hubLogged = QTest::qWaitFor([&] { return m_hub->log().contains(line); }, kWait);
        hanakoShown = QTest::qWaitFor([&] { return hanako.log().contains(line); }, kWait);
        child<QPushButton>(d, "btCancel")->click();
    });
    m_hub->w().findChild<QAction *>(QStringLiteral("miFileOption"))->trigger();
    QVERIFY(options.waitDone(kWait));
    QCOMPARE(options.record(0).caption, QStringLiteral("オプション"));
    QVERIFY(hubLogged);
    QVERIFY(hanakoShown);
    QTRY_COMPARE_WITH_TIMEOUT(taro.log().count(line), 1, kWait);
}

// The dialog opens with the hub box unticked: confirming it as it is makes the hub a client of
// its own address, where nobody listens any more.
void TestConversation::hubSwitchesToClient()
{
    const QByteArray shutdown = sj(u"◆サーバがシャットダウンしました。(127.0.0.1) ");
    QList<ModalRecord> boxes;
    QVERIFY(connectVia(*m_hub, QStringLiteral("はぶ"), false, QStringLiteral("127.0.0.1"), true, 1, &boxes));
    QVERIFY(!m_hub->w().chatState().gServerMode);
    QVERIFY(!m_hub->w().hub().server().Active());
    for (auto &c : m_clients) {
        QTRY_COMPARE_WITH_TIMEOUT(c->w().client().socket().state(), sockets::ClientSocket::State::Idle, kWait);
        QVERIFY2(c->log().constLast().startsWith(shutdown), c->log().constLast().constData());
        QCOMPARE(c->countStartingWith(shutdown), 1);
    }
    // The attempt fails (the port of its settings has no hub): one box with the reason, and the
    // window, which holds no role now, says so; the hub's log stays.
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].seen);
    QVERIFY2(boxes[0].text.startsWith(QStringLiteral("サーバへの接続に失敗しました。\n127.0.0.1:")),
             qPrintable(boxes[0].text));
    QVERIFY2(boxes[0].text.endsWith(QStringLiteral("：接続を拒否されました")), qPrintable(boxes[0].text));
    QCOMPARE(m_hub->w().windowTitle(), QStringLiteral("Kelmora"));
    QVERIFY(!m_hub->w().statusText().startsWith(QStringLiteral("Client接続数")));
    QCOMPARE(m_hub->countStartingWith(shutdown), 0); // the notice never enters the hub's own log
}

void TestConversation::hubAgainAsHub()
{
    // As if the settings had named the port the system picked: the hub opens again on the port
    // it just closed, with its old connections still closing.
    const quint16 port = m_hub->w().hub().server().localPort();
    m_hub->w().chatState().gPort = port;
    say(*m_hub, QStringLiteral("前の話"));
    QVERIFY(connectVia(*m_hub, QStringLiteral("はぶ2"), true, QString()));
    const QByteArray shutdown = sj(u"◆サーバがシャットダウンしました。(127.0.0.1) ");
    for (auto &c : m_clients) {
        QTRY_COMPARE_WITH_TIMEOUT(c->w().client().socket().state(), sockets::ClientSocket::State::Idle, kWait);
        QVERIFY(c->log().constLast().startsWith(shutdown));
    }
    // Listening again, with fresh start lines and no old conversation.
    QVERIFY(m_hub->w().hub().server().Active());
    QCOMPARE(m_hub->log().size(), 2);
    QVERIFY(m_hub->log()[0].startsWith(sj(u"◆はぶ2さんがサーバになりました。")));
    QCOMPARE(m_hub->w().hub().server().ActiveConnections(), 0);
    QCOMPARE(m_hub->w().hub().server().localPort(), port);
    Copy *again = addClient(u"さぶろう");
    QVERIFY(again);
    QCOMPARE(again->w().client().socket().state(), sockets::ClientSocket::State::Established);
}

void TestConversation::programEndOnAClientThenOnTheHub()
{
    Copy &taro = *m_clients[0];
    // A client's end sends its leave notice.
    m_clients[1]->w().finish();
    const QByteArray leave = sj(u"◆はなこさんの接続が終了しました。(127.0.0.1) ");
    QTRY_COMPARE_WITH_TIMEOUT(taro.countStartingWith(leave), 1, kWait);
    QCOMPARE(m_hub->countStartingWith(leave), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->w().hub().server().ActiveConnections(), 1, kWait);
    QVERIFY(m_clients[1]->exe.readIni().contains(sj(u"Name=はなこ")));

    // The hub's end, as by SIGTERM: its clients get the shutdown notice, then their connection ends.
    m_hub->w().endSession(QStringLiteral("test"));
    m_hub->w().finish();
    const QByteArray shutdown = sj(u"◆サーバがシャットダウンしました。(127.0.0.1) ");
    QTRY_COMPARE_WITH_TIMEOUT(taro.w().client().socket().state(), sockets::ClientSocket::State::Idle, kWait);
    QVERIFY(taro.log().constLast().startsWith(shutdown));
    QVERIFY(m_hub->exe.readIni().contains(sj(u"Name=はぶ")));
}

// Every copy keeps what entered its pane, in order, across what clears the pane: a join, lines, a
// replay, a name change (a new connection) and a switch to the hub role.
void TestConversation::everyCopysFileHoldsWhatItsPaneTook()
{
    Copy &taro = *m_clients[0];
    Copy &hanako = *m_clients[1];
    say(taro, QStringLiteral("いち"));
    say(*m_hub, QStringLiteral("hub: two"));
    QTRY_COMPARE_WITH_TIMEOUT(hanako.countContaining("hub: two"), 1, kWait);

    ModalAnswerer a;
    a.custom([](QWidget *d) {
        QTest::mouseClick(child<QCheckBox>(d, "cbOldLog"), Qt::LeftButton);
        typeInto(child<QLineEdit>(d, "edOldLogNum"), QStringLiteral("3"));
        child<QPushButton>(d, "btOk")->click();
    });
    m_hub->w().findChild<QAction *>(QStringLiteral("miFileOption"))->trigger();
    QVERIFY(a.waitDone());
    Copy *jiroCopy = addClient(u"じろう");
    QVERIFY(jiroCopy);
    Copy &jiro = *jiroCopy;
    QVERIFY(jiro.countContaining(sj(u"▲ここまでが過去ログです。")) == 1);

    QTRY_COMPARE_WITH_TIMEOUT(taro.countContaining(sj(u"◆じろうさんが接続しました。")), 1, kWait);
    const QStringList taroBefore = taro.shown();
    QVERIFY(connectVia(taro, QStringLiteral("さぶろう"), false, QStringLiteral("127.0.0.1")));
    QTRY_COMPARE_WITH_TIMEOUT(taro.countContaining(sj(u"◆さぶろうさんが接続しました。")), 1, kWait);
    say(taro, QStringLiteral("again"));
    QTRY_COMPARE_WITH_TIMEOUT(hanako.countContaining("again"), 1, kWait);

    // Hanako takes the hub role (as the Connect command does once confirmed) on a port of her own.
    const QStringList hanakoBefore = hanako.shown();
    hanako.w().chatState().gServerMode = true;
    hanako.w().chatState().gPort = 0;
    hanako.w().ConnectChosenRole(false, hanako.w().chatState().gServerIp);
    QVERIFY(hanako.w().hub().server().Active());
    QTRY_COMPARE_WITH_TIMEOUT(jiro.countContaining(sj(u"◆はなこさんの接続が終了しました。")), 1, kWait);

    // What a file holds for a pane whose lines [from, to) came from a past-log block (its marker
    // last) that the file lacked: those marked as replayed, and not the empty line that the
    // block's last CR LF leaves on screen.
    const auto keptFor = [](const QStringList &shown, qsizetype from, qsizetype to) {
        QStringList kept = shown.mid(0, from);
        for (qsizetype i = from; i < to; ++i)
            kept << QStringLiteral("[replayed] ") + shown[i];
        QStringList rest = shown.mid(to);
        if (!rest.isEmpty() && rest.first().isEmpty())
            rest.removeFirst();
        return kept + rest;
    };
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->kept(), m_hub->shown(), kWait);
    // Taro's renamed join: of the three lines replayed, the two he had are shown (his pane was
    // cleared) but not stored again; his own leave notice, which he never got, and the marker are.
    const QStringList taroAfter = taro.shown();
    QVERIFY(taroBefore.contains(taroAfter[0]) && taroBefore.contains(taroAfter[1]));
    QVERIFY(taroAfter[2].startsWith(QStringLiteral("◆")) &&
            taroAfter[2].contains(QStringLiteral("の接続が終了しました。")));
    QTRY_COMPARE_WITH_TIMEOUT(taro.kept(), taroBefore + keptFor(taroAfter.mid(2), 0, 2), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(hanako.kept(), hanakoBefore + hanako.shown(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(jiro.kept(), keptFor(jiro.shown(), 0, 4), kWait);
    QCOMPARE(hanako.shown().size(), 2); // her start lines, after the role switch
}

// A client that reconnects by itself to a replaying hub: what it shows already is neither shown
// nor stored again; what was said while it was away, and what it never saw, is shown once and
// stored marked as replayed.
void TestConversation::rejoinShowsAndStoresEachLineOnce()
{
    TfmMain &hub = m_hub->w();
    hub.chatState().gProFile->OldLog = true;
    hub.chatState().gProFile->OldLogNum = 30;
    Copy &taro = *m_clients[0];
    Copy &hanako = *m_clients[1];
    taro.w().client().setReconnectDelays(60000, 60000);
    const QByteArray one = sj(u"<たろう> いち"), two = sj(u"<はなこ> に"), away = sj(u"<はなこ> さん"),
                     back = sj(u"<たろう> よん");
    say(taro, QStringLiteral("いち"));
    say(hanako, QStringLiteral("に"));
    QTRY_COMPARE_WITH_TIMEOUT(taro.countContaining(two), 1, kWait);
    // Taro's connection breaks under him: he waits to come back.
    ::shutdown(taro.w().client().socket().Socket()->handle(), SHUT_RDWR);
    QTRY_VERIFY_WITH_TIMEOUT(taro.w().client().reconnectTimer().isActive(), kWait);
    say(hanako, QStringLiteral("さん"));
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->countContaining(away), 1, kWait);
    taro.w().client().reconnectSoon();
    QTRY_COMPARE_WITH_TIMEOUT(taro.countContaining(away), 1, kWait);
    say(taro, QStringLiteral("よん"));
    QTRY_COMPARE_WITH_TIMEOUT(taro.countContaining(back), 1, kWait);

    // Once each in the pane: the start lines he never saw came with the replay.
    for (const QByteArray &text : {one, two, away, sj(u"◆はぶさんがサーバになりました。"), sj(u"◆再接続しました。"),
                                   sj(u"▲ここまでが過去ログです。")})
        QVERIFY2(taro.countContaining(text) == 1, qPrintable(sjis::toUnicode(text)));
    QTRY_VERIFY_WITH_TIMEOUT(taro.kept().contains(sjis::toUnicode(back)), kWait);
    const QStringList kept = taro.kept();
    const QString replayed = QStringLiteral("[replayed] ");
    // (Texts that came together stand on one line.)
    QCOMPARE(kept.filter(sjis::toUnicode(one)).size(), 1);
    QCOMPARE(kept.filter(sjis::toUnicode(two)).size(), 1);
    QCOMPARE(kept.filter(replayed + sjis::toUnicode(one)).size(), 0);
    QCOMPARE(kept.filter(sjis::toUnicode(away)).size(), 1);
    QCOMPARE(kept.count(replayed + sjis::toUnicode(away)), 1);
    QCOMPARE(kept.filter(replayed + QStringLiteral("◆はぶさんがサーバになりました。")).size(), 1);
}

// A hub and three clients, the third joining by address and port on a copy whose Port is another:
// every window's list shows the same members, its count the hub's status line's; a rename leaves
// under the old name; the list can be hidden, and stays so in the next run.
void TestConversation::memberListInEveryWindow()
{
    const quint16 hubPort = m_hub->w().hub().server().localPort();
    auto c = std::make_unique<Copy>(quint16(1));
    Copy &jiro = *c;
    m_clients.push_back(std::move(c));
    QVERIFY(connectVia(jiro, QStringLiteral("じろう"), false, QStringLiteral("127.0.0.1:%1").arg(hubPort)));
    QTRY_COMPARE_WITH_TIMEOUT(jiro.countStartingWith(sj(u"◆じろうさんが接続しました。")), 1, kWait);
    QCOMPARE(jiro.w().windowTitle(), QStringLiteral("Client(127.0.0.1) - 127.0.0.1:%1 - Kelmora").arg(hubPort));
    QCOMPARE(jiro.w().chatState().gPort, 1);

    const auto rows = [](Copy &copy) {
        MemberList &list = copy.w().memberList();
        list.refresh();
        QStringList out;
        for (int i = 0; i < list.rowCount(); ++i)
            out << list.row(i).mid(0, 2).join(u'|');
        return out;
    };
    const QStringList everyone{QStringLiteral("たろう|127.0.0.1"), QStringLiteral("はなこ|127.0.0.1"),
                               QStringLiteral("じろう|127.0.0.1")};
    QTRY_COMPARE_WITH_TIMEOUT(rows(*m_hub), everyone, kWait);
    for (auto &copy : m_clients) {
        QTRY_COMPARE_WITH_TIMEOUT(rows(*copy), everyone, kWait);
        QVERIFY(copy->w().memberList().isVisible());
        QCOMPARE(copy->w().memberList().heading(), QStringLiteral("参加者 3人"));
    }
    // Those who were there before are so marked; those who came later, by the time they came.
    QCOMPARE(jiro.w().memberList().row(0).value(2), QStringLiteral("以前から"));
    QVERIFY(m_clients[0]->w().memberList().row(2).value(2).contains(u':'));
    m_hub->w().setInfoClearInterval(timers::kStatusResetMs);
    m_hub->w().ShowStatus("x");
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->w().statusText(), QStringLiteral("Client接続数：3"), kWait);

    // Renamed, はなこ leaves under her old name and comes back under the new one.
    QVERIFY(connectVia(*m_clients[1], QStringLiteral("花子"), false, QStringLiteral("127.0.0.1")));
    const QStringList renamed{QStringLiteral("たろう|127.0.0.1"), QStringLiteral("じろう|127.0.0.1"),
                              QStringLiteral("花子|127.0.0.1")};
    QTRY_COMPARE_WITH_TIMEOUT(rows(*m_hub), renamed, kWait);
    for (auto &copy : m_clients)
        QTRY_COMPARE_WITH_TIMEOUT(rows(*copy), renamed, kWait);
    QCOMPARE(m_hub->countStartingWith(sj(u"◆はなこさんの接続が終了しました。")), 1);

    // Hidden from the menu, and so in the next run.
    QAction *toggle = jiro.w().findChild<QAction *>(QStringLiteral("miFileMembers"));
    QVERIFY(toggle->isChecked());
    toggle->trigger();
    QVERIFY(!jiro.w().memberList().isVisible());
    jiro.w().finish();
    QVERIFY(jiro.exe.readIni().contains("\r\nMemberList=0\r\n"));
    TfmMain again(jiro.exe.exe);
    again.start();
    QVERIFY(!again.findChild<QAction *>(QStringLiteral("miFileMembers"))->isChecked());
    QVERIFY(!again.memberList().isVisible());
    again.finish();
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestConversation test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_conversation.moc"
