// The client role of the main window against a raw loopback hub: taking over the window when the
// connection is established, the join and leave notices byte for byte, what the hub sends showing
// in the log, the ends of a connection (the hub's, the client's own, a reset) and the one box for a
// failed connection.
#include "core/chat/localaddresses.h"
#include "core/chat/texts.h"
#include "core/text/localeformats.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "desktop/msgbox.h"
#include "helpers/barrier.h"
#include "helpers/modal.h"
#include "helpers/peers.h"
#include "helpers/stamped.h"
#include "helpers/tempdir.h"
#include "helpers/timers.h"
#include "ui/mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

#include <sys/socket.h>

using sockets::ClientSocket;

namespace {

using peers::kWait;

QByteArray cp932(const QString &s)
{
    return sjis::fromUnicode(s);
}

const QByteArray kMyIp = "192.168.1.10 / 10.0.0.1";

QList<localaddresses::InterfaceAddress> twoAddresses()
{
    return localaddresses::addressesFromTexts({"192.168.1.10", "10.0.0.1"});
}

QByteArray joinPrefix(const QByteArray &name, const QByteArray &myIp)
{
    return cp932(QStringLiteral("◆")) + name + cp932(QStringLiteral("さんが接続しました。(")) + myIp + ") ";
}

QByteArray leavePrefix(const QByteArray &name, const QByteArray &myIp)
{
    return cp932(QStringLiteral("◆")) + name + cp932(QStringLiteral("さんの接続が終了しました。(")) + myIp + ") ";
}

QString shown(const QByteArray &bytes)
{
    return sjis::toUnicode(bytes) + QStringLiteral(" [") + QString::fromLatin1(bytes.toHex(' ')) + u']';
}

QPlainTextEdit *pane(TfmMain &fm, const char *name)
{
    return fm.findChild<QPlainTextEdit *>(QString::fromLatin1(name));
}

QList<QByteArray> logLines(TfmMain &fm)
{
    QList<QByteArray> lines;
    for (int i = 0; i < fm.conversation().count(); ++i)
        lines << fm.conversation().line(i);
    return lines;
}

// Opens the client role the way the Connect command does.
void openClient(TfmMain &fm, quint16 port, const QByteArray &address = "127.0.0.1")
{
    const bool previousMode = fm.chatState().gServerMode;
    const QByteArray previousIp = fm.chatState().gServerIp;
    fm.chatState().gServerIp = address;
    fm.chatState().gServerMode = false;
    fm.chatState().gPort = port;
    dispatch::run([&] { fm.ConnectChosenRole(previousMode, previousIp); });
}

// How often the client's events have happened, each counted once its handler has run (the real
// handlers still run): observed through the component's signals, for as long as the counts live.
struct HandlerCounts {
    int connect = 0;
    int disconnect = 0;
    int error = 0;
    QObject scope;
};

void countHandlers(TfmMain &fm, HandlerCounts &n)
{
    ClientSocket &c = fm.client().socket();
    QObject::connect(&c, &ClientSocket::connected, &n.scope, [&n] { ++n.connect; });
    QObject::connect(&c, &ClientSocket::disconnected, &n.scope, [&n] { ++n.disconnect; });
    QObject::connect(&c, &ClientSocket::errorOccurred, &n.scope, [&n] { ++n.error; });
}

// The hub's side: a listener on loopback and the connections it accepts, each recording every
// byte the client writes and what it held when the client's side ended.
class FakeHub {
public:
    struct Conn {
        QPointer<QTcpSocket> socket;
        QByteArray received;
        QByteArray receivedAtEnd;
        bool ended = false;
    };

    FakeHub()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                auto c = std::make_unique<Conn>();
                Conn *raw = c.get();
                raw->socket = s;
                QObject::connect(s, &QTcpSocket::readyRead, s, [raw] { raw->received += raw->socket->readAll(); });
                QObject::connect(s, &QTcpSocket::readChannelFinished, s, [raw] {
                    if (raw->socket->isOpen())
                        raw->received += raw->socket->readAll();
                    raw->receivedAtEnd = raw->received;
                    raw->ended = true;
                });
                m_conns.push_back(std::move(c));
            }
        });
    }

    ~FakeHub()
    {
        // A socket deleted with the server still signals the end of its stream.
        for (auto &c : m_conns) {
            if (c->socket)
                QObject::disconnect(c->socket, nullptr, c->socket, nullptr);
        }
    }

    bool listening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    int count() const { return int(m_conns.size()); }
    Conn &conn(int i) { return *m_conns.at(size_t(i)); }
    Conn &last() { return *m_conns.back(); }

    // Each text in one send of its own, all before the client can run.
    void send(const QList<QByteArray> &texts)
    {
        for (const QByteArray &t : texts)
            ::send(int(last().socket->socketDescriptor()), t.constData(), size_t(t.size()), MSG_NOSIGNAL);
    }
    // Ends the hub's sending side only, so what the client sends after that can still be read.
    void halfClose() { ::shutdown(int(last().socket->socketDescriptor()), SHUT_WR); }
    void closeFully() { last().socket->disconnectFromHost(); }
    void reset()
    {
        const linger hard{1, 0};
        ::setsockopt(int(last().socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        last().socket->abort();
    }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<Conn>> m_conns;
};

} // namespace

class TestClient : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void connectTakesOverTheWindow_data();
    void connectTakesOverTheWindow();
    void closeDoesNothingUntilEstablished();
    void connectDuringAnAttemptAbandonsIt_data();
    void connectDuringAnAttemptAbandonsIt();
    void received_data();
    void received();
    void hubCloses_data();
    void hubCloses();
    void clientClosesWithLeaveNotice();
    void failedAttemptShowsOneBox();
    void resetShowsOneBoxAndEndsOnce();
    void refusedAtOnce_data();
    void refusedAtOnce();
    void portAndAddressLockedWhileConnected();
    void failureBoxesNeverStack();
    void attentionOnArrival_data();
    void attentionOnArrival();

private:
    TfmMain &window();
    // A client of the fake hub, established, its join notice read by the hub; null on failure.
    TfmMain *connected(const QByteArray &name = "taro");

    std::unique_ptr<TempExe> m_exe;
    std::unique_ptr<TfmMain> m_fm;
    std::unique_ptr<FakeHub> m_hub;
};

void TestClient::init()
{
    localaddresses::setAddressSource(twoAddresses);
    m_hub = std::make_unique<FakeHub>();
    QVERIFY(m_hub->listening());
}

void TestClient::cleanup()
{
    if (m_fm) {
        dispatch::run([&] { m_fm->client().socket().setActive(false); });
        m_fm->finish();
        m_fm.reset();
    }
    m_exe.reset();
    m_hub.reset();
    localaddresses::setAddressSource(nullptr);
    QCOMPARE(msgbox::openCount(), 0);
}

TfmMain &TestClient::window()
{
    m_exe = std::make_unique<TempExe>();
    m_fm = std::make_unique<TfmMain>(m_exe->exe);
    m_fm->start();
    // The fake hub sends no join notice back, so what it sends first waits this long to show.
    m_fm->client().setReplayHoldTime(20);
    return *m_fm;
}

TfmMain *TestClient::connected(const QByteArray &name)
{
    TfmMain &fm = window();
    fm.chatState().gUserName = name;
    const QDateTime before = QDateTime::currentDateTime();
    openClient(fm, m_hub->port());
    const bool ok = peers::waitUntil(
        [&] {
            return fm.client().socket().Active() && m_hub->count() == 1 &&
                   peers::stampedBetween(m_hub->last().received, joinPrefix(name, kMyIp), before,
                                         QDateTime::currentDateTime());
        },
        kWait);
    if (!ok)
        return nullptr;
    m_hub->last().received.clear();
    return &fm;
}

void TestClient::connectTakesOverTheWindow_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("addresses");
    QTest::addColumn<QByteArray>("myIp");
    QTest::newRow("named, two addresses") << cp932(QStringLiteral("太郎")) << true << kMyIp;
    // Nothing between "◆" and the sentence, nothing between "(" and ") ".
    QTest::newRow("no name, no address") << QByteArray() << false << QByteArray();
    // The name's bytes go out as they are, even where they are not valid code page 932.
    QTest::newRow("raw name bytes") << QByteArray("a\x81> \xff", 5) << true << kMyIp;
}

void TestClient::connectTakesOverTheWindow()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, addresses);
    QFETCH(QByteArray, myIp);
    if (!addresses)
        localaddresses::setAddressSource([] { return QList<localaddresses::InterfaceAddress>(); });

    TfmMain &fm = window();
    fm.conversation().add("an old log line");
    fm.mmIn().Lines.Add("a half typed line");
    QVERIFY(pane(fm, "mmIn")->isReadOnly());
    HandlerCounts n;
    countHandlers(fm, n);
    fm.chatState().gUserName = name;

    const QDateTime before = QDateTime::currentDateTime();
    openClient(fm, m_hub->port());
    // The connect event never runs inside the open: gMyIp is set only after it.
    QCOMPARE(fm.windowTitle(), QStringLiteral("Kelmora"));
    QCOMPARE(n.connect, 0);
    QCOMPARE(fm.client().socket().state(), ClientSocket::State::Connecting);
    QVERIFY(!fm.client().socket().Active());

    // The caption names this copy's addresses, then the hub as it is reached.
    const QString hubText = QStringLiteral("127.0.0.1:%1").arg(m_hub->port());
    const QString caption = QStringLiteral("Client(") + QString::fromLatin1(myIp) + QStringLiteral(") - ") + hubText +
                            QStringLiteral(" - Kelmora");
    QTRY_COMPARE_WITH_TIMEOUT(fm.windowTitle(), caption, kWait);
    const QDateTime after = QDateTime::currentDateTime();
    QCOMPARE(n.connect, 1);
    QVERIFY(fm.client().socket().Active());
    QCOMPARE(fm.statusText(), QStringLiteral("サーバへ接続しました。(%1)").arg(hubText));
    QCOMPARE(fm.mmIn().Lines.Count(), 0);
    QCOMPARE(fm.conversation().count(), 0);
    QVERIFY(!pane(fm, "mmIn")->isReadOnly());
    QVERIFY(pane(fm, "mmIn")->placeholderText().isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(m_hub->count(), 1, kWait);
    FakeHub::Conn &hub = m_hub->last();
    QTRY_VERIFY2_WITH_TIMEOUT(peers::stampedBetween(hub.received, joinPrefix(name, myIp), before, after),
                              qPrintable(shown(hub.received)), kWait);

    // The client's own join notice never shows unless the hub sends it back: the hub's first
    // text is the first line.
    m_hub->send({"<hub> first"});
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 1, kWait);
    QCOMPARE(logLines(fm), QList<QByteArray>{"<hub> first"});
    QCOMPARE(n.disconnect, 0);
    QCOMPARE(n.error, 0);
}

void TestClient::closeDoesNothingUntilEstablished()
{
    TfmMain &fm = window();
    HandlerCounts n;
    countHandlers(fm, n);
    fm.chatState().gUserName = "taro";
    const QDateTime before = QDateTime::currentDateTime();
    openClient(fm, m_hub->port());
    // The attempt is under way: closing now neither ends it nor runs the disconnect handling.
    dispatch::run([&] { fm.client().socket().setActive(false); });
    QCOMPARE(fm.client().socket().state(), ClientSocket::State::Connecting);
    QCOMPARE(n.disconnect, 0);

    QTRY_COMPARE_WITH_TIMEOUT(n.connect, 1, kWait);
    const QDateTime after = QDateTime::currentDateTime();
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->count(), 1, kWait);
    QTRY_VERIFY2_WITH_TIMEOUT(peers::stampedBetween(m_hub->last().received, joinPrefix("taro", kMyIp), before, after),
                              qPrintable(shown(m_hub->last().received)), kWait);
    QVERIFY(!m_hub->last().ended);
    QCOMPARE(n.disconnect, 0);
}

void TestClient::connectDuringAnAttemptAbandonsIt_data()
{
    QTest::addColumn<bool>("asHub");
    QTest::newRow("a new attempt") << false;
    QTest::newRow("the hub role") << true;
}

// The first attempt's outcome never arrives: it neither takes over the window nor sends a join
// notice, whatever role the second Connect chose.
void TestClient::connectDuringAnAttemptAbandonsIt()
{
    QFETCH(bool, asHub);
    TfmMain &fm = window();
    HandlerCounts n;
    countHandlers(fm, n);
    fm.chatState().gUserName = "taro";
    openClient(fm, m_hub->port());
    QCOMPARE(fm.client().socket().state(), ClientSocket::State::Connecting);
    fm.chatState().gServerMode = asHub;
    fm.chatState().gPort = asHub ? 0 : m_hub->port();
    QVERIFY(dispatch::run([&] { fm.ConnectChosenRole(false, fm.chatState().gServerIp); }));

    // The kernel completed the first connection before anyone looked: the fake hub sees it end
    // with nothing sent on it.
    QTRY_VERIFY_WITH_TIMEOUT(m_hub->count() >= 1 && m_hub->conn(0).ended, kWait);
    QCOMPARE(m_hub->conn(0).received, QByteArray());
    if (asHub) {
        QVERIFY(barrier::settle());
        QCOMPARE(n.connect, 0);
        QVERIFY(fm.hub().server().Active());
        QVERIFY(fm.windowTitle().startsWith(QStringLiteral("Server(")));
        QCOMPARE(fm.client().socket().state(), ClientSocket::State::Idle);
        QCOMPARE(fm.conversation().count(), 2); // the hub's start lines only
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(n.connect, 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_hub->count(), 2, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_hub->conn(1).received.startsWith(joinPrefix("taro", kMyIp)), kWait);
        QCOMPARE(fm.client().socket().Socket()->RemotePort(), m_hub->port());
    }
    QCOMPARE(n.error, 0);
    dispatch::run([&] { fm.hub().server().setActive(false); });
}

void TestClient::received_data()
{
    QTest::addColumn<QList<QByteArray>>("texts");
    QTest::addColumn<bool>("oneByOne");
    QTest::addColumn<QList<QByteArray>>("lines");
    const QByteArray notice = cp932(QStringLiteral("◆花子さんが接続しました。(10.0.0.2) 1/2/24 3:04:05 pm"));
    const QByteArray chat = cp932(QStringLiteral("<花子> こんにちは"));
    QTest::newRow("one text") << QList<QByteArray>{chat} << false << QList<QByteArray>{chat};
    QTest::newRow("two texts together stand on one line")
        << QList<QByteArray>{notice, chat} << false << QList<QByteArray>{notice + chat};
    QTest::newRow("two texts one by one") << QList<QByteArray>{notice, chat} << true << QList<QByteArray>{notice, chat};
    QTest::newRow("CR LF inside") << QList<QByteArray>{"<a> one\r\ntwo"} << false
                                  << QList<QByteArray>{"<a> one", "two"};
    // One read joining two senders' texts: the first one's zero byte hides nothing of the second.
    QTest::newRow("zero byte hides nothing")
        << QList<QByteArray>{QByteArray("<mallory> hi\0", 13), "<alice> the meeting is at 3\r\n"} << false
        << QList<QByteArray>{QByteArray("<mallory> hi\0<alice> the meeting is at 3", 40), ""};
    QTest::newRow("bytes kept as they came")
        << QList<QByteArray>{QByteArray("\x81\xff\x82\xa0\x81")} << false << QList<QByteArray>{"\x81\xff\x82\xa0\x81"};
    QTest::newRow("past-log block then a text")
        << QList<QByteArray>{texts::pastLogBlock({"old one", "old two"}), chat} << false
        << QList<QByteArray>{"old one", "old two", cp932(QStringLiteral("▲ここまでが過去ログです。")), chat};
}

void TestClient::received()
{
    QFETCH(QList<QByteArray>, texts);
    QFETCH(bool, oneByOne);
    QFETCH(QList<QByteArray>, lines);
    TfmMain *connectedWindow = connected();
    QVERIFY(connectedWindow);
    TfmMain &fm = *connectedWindow;
    if (oneByOne) {
        for (int i = 0; i < texts.size(); ++i) {
            m_hub->send({texts[i]});
            QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), i + 1, kWait);
        }
    } else {
        m_hub->send(texts);
    }
    QTRY_COMPARE_WITH_TIMEOUT(logLines(fm), lines, kWait);
    // On screen as well: a zero byte shows as a mark, and what follows it shows.
    if (QByteArray(QTest::currentDataTag()) == "zero byte hides nothing")
        QTRY_COMPARE_WITH_TIMEOUT(fm.findChild<LogView *>(QStringLiteral("mmOut"))->toPlainText(),
                                  QStringLiteral("<mallory> hi\u2400<alice> the meeting is at 3\n\n"), kWait);
    // Nothing more comes of those texts: a last one from the hub is the next line.
    m_hub->send({"<hub> last"});
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), int(lines.size()) + 1, kWait);
    QCOMPARE(logLines(fm), lines + QList<QByteArray>{"<hub> last"});
    // Nothing is sent back.
    QCOMPARE(m_hub->last().received, QByteArray());
}

void TestClient::hubCloses_data()
{
    QTest::addColumn<bool>("halfClose");
    QTest::newRow("hub stops sending, still reads") << true;
    QTest::newRow("hub closes its socket") << false;
}

void TestClient::hubCloses()
{
    QFETCH(bool, halfClose);
    TfmMain *connectedWindow = connected();
    QVERIFY(connectedWindow);
    TfmMain &fm = *connectedWindow;
    HandlerCounts n;
    countHandlers(fm, n);
    m_hub->send({"<hub> last words"});
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 1, kWait);
    QTest::keyClicks(pane(fm, "mmIn"), QStringLiteral("draft"));
    ModalAnswerer unexpected(60000);
    unexpected.closeByFrame();
    const int errorBoxes = dispatch::boxesShown();

    // The leave notice carries the name the connection joined with, not one set since.
    fm.chatState().gUserName = cp932(QStringLiteral("花子"));
    const QDateTime before = QDateTime::currentDateTime();
    halfClose ? m_hub->halfClose() : m_hub->closeFully();
    QTRY_COMPARE_WITH_TIMEOUT(fm.client().socket().state(), ClientSocket::State::Idle, kWait);
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(!fm.client().socket().Active());
    QCOMPARE(n.disconnect, 1);
    QCOMPARE(n.error, 0);

    if (halfClose) {
        FakeHub::Conn &hub = m_hub->last();
        QTRY_VERIFY_WITH_TIMEOUT(hub.ended, kWait);
        QVERIFY2(peers::stampedBetween(hub.receivedAtEnd, leavePrefix("taro", kMyIp), before, after),
                 qPrintable(shown(hub.receivedAtEnd)));
    }

    // No box: the caption says no role is open, the status line names the lost connection, and
    // the log and the draft stay.
    QCOMPARE(fm.windowTitle(), QStringLiteral("Kelmora"));
    QVERIFY2(
        fm.statusText().startsWith(QStringLiteral("サーバとの接続が切れました。(127.0.0.1:%1)").arg(m_hub->port())),
        qPrintable(fm.statusText()));
    QCOMPARE(logLines(fm), QList<QByteArray>{"<hub> last words"});
    QCOMPARE(fm.mmIn().Lines.Count(), 1);
    QCOMPARE(fm.mmIn().Lines[0], QByteArray("draft"));
    QVERIFY(!pane(fm, "mmIn")->isReadOnly());
    QVERIFY(barrier::settle());
    QVERIFY(!unexpected.record(0).seen);
    QCOMPARE(dispatch::boxesShown(), errorBoxes);
    QCOMPARE(n.disconnect, 1);
}

void TestClient::clientClosesWithLeaveNotice()
{
    TfmMain *connectedWindow = connected();
    QVERIFY(connectedWindow);
    TfmMain &fm = *connectedWindow;
    HandlerCounts n;
    countHandlers(fm, n);
    FakeHub::Conn &hub = m_hub->last();

    // Renamed in the Connect dialog: the connection still leaves under the name it joined with.
    fm.chatState().gUserName = "jiro";
    const QDateTime before = QDateTime::currentDateTime();
    // As the Connect command and the end of the run close it.
    QVERIFY(dispatch::run([&] { fm.CloseConnections(false, {}); }));
    const QDateTime after = QDateTime::currentDateTime();
    QCOMPARE(n.disconnect, 1);
    QCOMPARE(fm.client().socket().state(), ClientSocket::State::Idle);
    QVERIFY(!fm.client().socket().Active());

    // The hub reads the whole notice before it sees the end.
    QTRY_VERIFY_WITH_TIMEOUT(hub.ended, kWait);
    QVERIFY2(peers::stampedBetween(hub.receivedAtEnd, leavePrefix("taro", kMyIp), before, after),
             qPrintable(shown(hub.receivedAtEnd)));
    QCOMPARE(fm.windowTitle(), QStringLiteral("Kelmora"));
    QVERIFY(!pane(fm, "mmIn")->isReadOnly());
    // The user's own close is no lost connection: nothing is tried again.
    QVERIFY(!fm.client().reconnectTimer().isActive());
    QVERIFY(!fm.statusText().startsWith(QStringLiteral("サーバとの接続が切れました")));

    // A second close does nothing; the next open is a fresh connection with its own join notice,
    // in the new name.
    dispatch::run([&] { fm.client().socket().setActive(false); });
    QCOMPARE(n.disconnect, 1);
    const QDateTime again = QDateTime::currentDateTime();
    openClient(fm, m_hub->port());
    QTRY_COMPARE_WITH_TIMEOUT(n.connect, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->count(), 2, kWait);
    QTRY_VERIFY2_WITH_TIMEOUT(
        peers::stampedBetween(m_hub->last().received, joinPrefix("jiro", kMyIp), again, QDateTime::currentDateTime()),
        qPrintable(shown(m_hub->last().received)), kWait);
}

void TestClient::failedAttemptShowsOneBox()
{
    const quint16 port = peers::deadPort();
    QVERIFY(port != 0);
    TfmMain &fm = window();
    fm.conversation().add("before the attempt");
    HandlerCounts n;
    countHandlers(fm, n);
    ModalAnswerer boxes(60000);
    boxes.clickButton(QStringLiteral("OK")).closeByFrame();

    openClient(fm, port);
    QTRY_COMPARE_WITH_TIMEOUT(n.error, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.answered(), 1, kWait);
    QVERIFY(boxes.record(0).seen);
    QCOMPARE(boxes.record(0).caption, QStringLiteral("情報"));
    QCOMPARE(boxes.record(0).text,
             QStringLiteral("サーバへの接続に失敗しました。\n127.0.0.1:%1：接続を拒否されました").arg(port));
    QCOMPARE(boxes.record(0).buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(fm.client().socket().state(), ClientSocket::State::Idle);
    QVERIFY(!fm.client().socket().Active());

    // No connect and no disconnect handling, then or later; the window shows what it showed.
    QVERIFY(barrier::settle());
    QCOMPARE(n.connect, 0);
    QCOMPARE(n.disconnect, 0);
    QCOMPARE(n.error, 1);
    QVERIFY(!boxes.record(1).seen);
    QCOMPARE(fm.windowTitle(), QStringLiteral("Kelmora"));
    QCOMPARE(logLines(fm), QList<QByteArray>{"before the attempt"});
    QVERIFY(pane(fm, "mmIn")->isReadOnly());
    QCOMPARE(fm.statusText(), QString());

    // Closing after a failed attempt does nothing.
    dispatch::run([&] { fm.client().socket().setActive(false); });
    QCOMPARE(n.disconnect, 0);
}

void TestClient::resetShowsOneBoxAndEndsOnce()
{
    TfmMain *connectedWindow = connected();
    QVERIFY(connectedWindow);
    TfmMain &fm = *connectedWindow;
    HandlerCounts n;
    countHandlers(fm, n);
    // With the reconnection on, the status line alone tells of the end (see reconnect tests).
    fm.chatState().gProFile->AutoReconnect = false;
    ModalAnswerer boxes(60000);
    boxes.clickButton(QStringLiteral("OK")).closeByFrame();
    const int errorBoxes = dispatch::boxesShown();

    m_hub->reset();
    // Idle only once the disconnect handling has run, so a second box would have shown by then.
    QTRY_COMPARE_WITH_TIMEOUT(fm.client().socket().state(), ClientSocket::State::Idle, kWait);
    QVERIFY(!fm.client().socket().Active());
    QTRY_COMPARE_WITH_TIMEOUT(boxes.answered(), 1, kWait);
    QVERIFY(boxes.record(0).seen);
    QCOMPARE(boxes.record(0).caption, QStringLiteral("情報"));
    QCOMPARE(boxes.record(0).text, QStringLiteral("サーバへの接続に失敗しました。"));
    QCOMPARE(n.error, 1);
    QCOMPARE(n.disconnect, 1);
    QVERIFY(barrier::settle());
    QVERIFY(!boxes.record(1).seen);
    QCOMPARE(n.error, 1);
    QCOMPARE(n.disconnect, 1);
    QCOMPARE(dispatch::boxesShown(), errorBoxes);
    QCOMPARE(fm.windowTitle(), QStringLiteral("Kelmora"));
    QVERIFY(!pane(fm, "mmIn")->isReadOnly());
    QVERIFY(!fm.client().reconnectTimer().isActive());
}

void TestClient::refusedAtOnce_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not an address") << QByteArray("not-an-address");
    // A host name is never looked up.
    QTest::newRow("host name") << QByteArray("localhost");
}

void TestClient::refusedAtOnce()
{
    QFETCH(QByteArray, address);
    TfmMain &fm = window();
    fm.conversation().add("before the attempt");
    HandlerCounts n;
    countHandlers(fm, n);
    fm.client().socket().setPort(m_hub->port());
    fm.client().socket().setAddress(address);
    const int errorBoxes = dispatch::boxesShown();
    const std::optional<sockets::SocketFailure> refused = fm.client().socket().setActive(true);
    QVERIFY(refused);
    QCOMPARE(fm.client().socket().state(), ClientSocket::State::Idle);
    // The disconnect handling runs inside the refused open; its send does nothing.
    QCOMPARE(n.disconnect, 1);

    // The failure is the caller's, with the component's text: no box opens for it by itself.
    QCOMPARE(refused->kind, sockets::ErrorEvent::Connect);
    const QRegularExpression text(QStringLiteral("^'connect' API でWindows ソケットエラー: \\S.* \\(\\d+\\)$"));
    QVERIFY2(text.match(refused->text).hasMatch(), qPrintable(refused->text));
    QVERIFY(refused->text.endsWith(QStringLiteral("(%1)").arg(refused->errorNumber)));
    QVERIFY(fm.client().socket().setActive(true));
    QCOMPARE(n.disconnect, 2);

    QVERIFY(barrier::settle());
    QCOMPARE(dispatch::boxesShown(), errorBoxes);
    QCOMPARE(fm.client().socket().state(), ClientSocket::State::Idle);
    QCOMPARE(n.connect, 0);
    QCOMPARE(n.error, 0);
    QCOMPARE(m_hub->count(), 0);
    QCOMPARE(fm.windowTitle(), QStringLiteral("Kelmora"));
    QCOMPARE(logLines(fm), QList<QByteArray>{"before the attempt"});
    QVERIFY(pane(fm, "mmIn")->isReadOnly());
    QCOMPARE(fm.statusText(), QString());
}

void TestClient::portAndAddressLockedWhileConnected()
{
    TfmMain *connectedWindow = connected();
    QVERIFY(connectedWindow);
    TfmMain &fm = *connectedWindow;
    const qint32 port = fm.client().socket().Port();
    const QString busy = QStringLiteral("使用中のソケットは値を変更できません");
    QCOMPARE(fm.client().socket().setPort(port + 1).value_or(sockets::SocketFailure{}).text, busy);
    QCOMPARE(fm.client().socket().setAddress("127.0.0.2").value_or(sockets::SocketFailure{}).text, busy);
    QCOMPARE(fm.client().socket().Port(), port);
    QCOMPARE(fm.client().socket().Address(), QByteArray("127.0.0.1"));
    QVERIFY(fm.client().socket().Active());
    QVERIFY(!m_hub->last().ended);

    // Once closed, both take new values again.
    dispatch::run([&] { fm.client().socket().setActive(false); });
    fm.client().socket().setPort(port + 1);
    fm.client().socket().setAddress("127.0.0.2");
    QCOMPARE(fm.client().socket().Port(), port + 1);
    QCOMPARE(fm.client().socket().Address(), QByteArray("127.0.0.2"));
}

// While one window's failure box is open, a second window's failure goes to its status line: the
// failure boxes do not pile up.
void TestClient::failureBoxesNeverStack()
{
    const quint16 port = peers::deadPort();
    QVERIFY(port != 0);
    TfmMain &a = window();
    TempExe exeB;
    TfmMain b(exeB.exe);
    b.start();
    HandlerCounts na, nb;
    countHandlers(a, na);
    countHandlers(b, nb);

    const QString refused =
        QStringLiteral("サーバへの接続に失敗しました。\n127.0.0.1:%1：接続を拒否されました").arg(port);
    int openWhileB = -1;
    bool bShownInStatus = false;
    bool secondBox = false;
    ModalAnswerer boxes(kWait);
    boxes.custom([&](QWidget *boxA) {
        // Anything modal other than A's box is a box that stacked: record it and close it.
        QTimer guard;
        guard.setInterval(10);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            QWidget *m = QApplication::activeModalWidget();
            if (m && m != boxA) {
                secondBox = true;
                m->close();
            }
        });
        guard.start();
        openClient(b, port);
        bShownInStatus = QTest::qWaitFor([&] { return nb.error == 1 && b.statusText() == refused; }, kWait);
        openWhileB = msgbox::openCount();
        guard.stop();
        for (QAbstractButton *btn : boxA->findChildren<QAbstractButton *>()) {
            if (btn->text() == QStringLiteral("OK"))
                btn->click();
        }
    });

    openClient(a, port);
    QTRY_COMPARE_WITH_TIMEOUT(na.error, 1, kWait);
    QVERIFY(boxes.waitDone(kWait));
    QVERIFY(boxes.record(0).seen);
    QCOMPARE(boxes.record(0).text, refused);
    QVERIFY(bShownInStatus);
    QCOMPARE(nb.error, 1);
    QCOMPARE(openWhileB, 1);
    QVERIFY(!secondBox);
    QCOMPARE(msgbox::openCount(), 0);
    QCOMPARE(a.client().socket().state(), ClientSocket::State::Idle);
    QCOMPARE(b.client().socket().state(), ClientSocket::State::Idle);
    QCOMPARE(b.windowTitle(), QStringLiteral("Kelmora"));
    QCOMPARE(a.statusText(), QString());
    QCOMPARE(na.connect + nb.connect + na.disconnect + nb.disconnect, 0);
    b.finish();
}

void TestClient::attentionOnArrival_data()
{
    QTest::addColumn<bool>("elsewhere");
    QTest::newRow("another window active") << true;
    QTest::newRow("the client's window active") << false;
}

// While the user is elsewhere, the first read that adds to the log asks for attention and the
// reads after it do not (the window stays marked) until the window has been activated again;
// none while the window is active; the window shows nothing else of it.
void TestClient::attentionOnArrival()
{
    QFETCH(bool, elsewhere);
    TfmMain *connectedWindow = connected();
    QVERIFY(connectedWindow);
    TfmMain &fm = *connectedWindow;
    fm.setInfoClearInterval(timers::kStatusResetMs);
    QList<QWidget *> asked;
    fm.setAttentionRequest([&](QWidget *w) { asked.append(w); });
    QWidget other;
    QWidget *active = elsewhere ? &other : static_cast<QWidget *>(&fm);
    active->show();
    active->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(active));
    QTRY_COMPARE_WITH_TIMEOUT(fm.statusText(), QString(), kWait);
    const QString title = fm.windowTitle();

    m_hub->send({"<a> one"});
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 1, kWait);
    m_hub->send({"<a> two"});
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 2, kWait);
    m_hub->send({"<b> three", "<b> four"});
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 3, kWait);
    QVERIFY(barrier::settle());
    QCOMPARE(logLines(fm), (QList<QByteArray>{"<a> one", "<a> two", "<b> three<b> four"}));
    QCOMPARE(asked.size(), elsewhere ? 1 : 0);
    // The user comes to the window and leaves again: the next arrival asks again.
    fm.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fm));
    active->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(active));
    m_hub->send({"<a> five"});
    QTRY_COMPARE_WITH_TIMEOUT(fm.conversation().count(), 4, kWait);
    QCOMPARE(asked.size(), elsewhere ? 2 : 0);
    for (QWidget *w : asked)
        QCOMPARE(w, &fm);
    QCOMPARE(fm.windowTitle(), title);
    QCOMPARE(fm.statusText(), QString());
    QCOMPARE(m_hub->last().received, QByteArray());
}

QTEST_MAIN(TestClient)
#include "test_client.moc"
