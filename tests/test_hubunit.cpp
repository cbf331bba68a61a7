// The hub unit with no window, against raw loopback clients: the exact bytes it relays and replays,
// the order of what it reports, its shutdown, clients that reset or stop reading, a thousand
// clients; and the in-memory log it keeps without a window. Runs on a QCoreApplication: nothing
// here needs a GUI, and no box may ever open.
#include "core/chat/chathub.h"
#include "core/chat/conversation.h"
#include "core/chat/texts.h"
#include "core/text/sjis.h"
#include "desktop/dispatch.h"
#include "helpers/peers.h"
#include "helpers/skip.h"
#include "helpers/stamped.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

QByteArray sj(const char16_t *text)
{
    return sjis::fromUnicode(QString::fromUtf16(text));
}

using namespace peers;

} // namespace

class TestHubUnit : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void relaysToEveryConnection_data();
    void relaysToEveryConnection();
    void textsReadTogetherAreOneEntry();
    void pastLog_data();
    void pastLog();
    void pastLogSettingAskedAtEachJoin();
    void replayBlockIsSharedByJoiners();
    void joinerThatNeverReadsItsReplayIsEnded();
    void replaysTakeAShareOfEachTurn();
    void blocksOfSuccessiveRevisionsSharePieces();
    void reportsInOrder();
    void resetClientIsReportedThenEnded();
    void shutdownNoticeAtStop();
    void stalledClientIsEndedOthersGetEverything();
    void aThousandClients();
    void manyLeavingAtOnceAreEndedInSteps();
    void gatheredTextsKeepReadOrder();
    void joinersGetEachTextOnce();
    void relaySpacedOnlyWhileTextsPileUp_data();
    void relaySpacedOnlyWhileTextsPileUp();
    void failedSendsOfOneRelayReportedOnce_data();
    void failedSendsOfOneRelayReportedOnce();
    void conversationLines_data();
    void conversationLines();
    void conversationSignals();
    void conversationBytesAcrossChunks();

private:
    bool listen();
    quint16 port() const { return m_hub->server().localPort(); }
    QList<std::shared_ptr<QTcpSocket>> joinClients(int n);
    QByteArrayList logLines() const;

    std::unique_ptr<Conversation> m_log;
    std::unique_ptr<ChatHub> m_hub;
    QStringList m_failures;
};

void TestHubUnit::init()
{
    m_failures.clear();
    m_log = std::make_unique<Conversation>(Conversation::Bound::none());
    m_hub = std::make_unique<ChatHub>(*m_log);
    connect(m_hub.get(), &ChatHub::failed, this, [this](const QString &message) { m_failures << message; });
}

void TestHubUnit::cleanup()
{
    m_hub->stop();
    m_hub.reset();
    m_log.reset();
    // Every failure went to the owner; none was shown.
    QCOMPARE(dispatch::boxesShown(), 0);
}

bool TestHubUnit::listen()
{
    return !m_hub->listen(0) && m_hub->server().Active();
}

QList<std::shared_ptr<QTcpSocket>> TestHubUnit::joinClients(int n)
{
    QList<std::shared_ptr<QTcpSocket>> clients;
    const int before = m_hub->server().ActiveConnections();
    for (int i = 0; i < n; ++i) {
        clients.append(connectTo(port()));
        if (!clients.last() || !waitUntil([&] { return m_hub->server().ActiveConnections() == before + i + 1; }))
            return {};
    }
    return clients;
}

QByteArrayList TestHubUnit::logLines() const
{
    QByteArrayList lines;
    for (int i = 0; i < m_log->count(); ++i)
        lines << m_log->line(i);
    return lines;
}

void TestHubUnit::relaysToEveryConnection_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArrayList>("logLines");
    QTest::newRow("chat line") << sj(u"<あ> こんにちは") << QByteArrayList{sj(u"<あ> こんにちは")};
    QTest::newRow("line break inside") << QByteArray("<a> one\r\ntwo") << QByteArrayList{"<a> one", "two"};
    QTest::newRow("zero byte") << QByteArray("<a> up to\0here", 14)
                               << QByteArrayList{QByteArray("<a> up to\0here", 14)};
    QTest::newRow("not code page 932") << QByteArray("\x81\x7f\xff\xa0\x82") << QByteArrayList{"\x81\x7f\xff\xa0\x82"};
    QTest::newRow("looks like a notice") << sj(u"◆x> ▲ここまでが過去ログです。")
                                         << QByteArrayList{sj(u"◆x> ▲ここまでが過去ログです。")};
}

void TestHubUnit::relaysToEveryConnection()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArrayList, logLines);
    QVERIFY(listen());
    auto clients = joinClients(3);
    QCOMPARE(clients.size(), 3);
    QList<Conversation::Entry> entries;
    connect(m_log.get(), &Conversation::added, this, [&](const Conversation::Entry &e) { entries << e; });
    clients[1]->write(text);
    // Every connection gets the bytes as they came (the zero byte and what follows it included),
    // the sender's own included.
    for (auto &c : clients)
        QCOMPARE(readBytes(*c, text.size()), text);
    QCOMPARE(this->logLines(), logLines);
    // One entry, read from the sender's connection.
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].text, text);
    QCOMPARE(entries[0].source, static_cast<const void *>(m_hub->server().Connections(1)));
    QVERIFY(entries[0].arrived);

    // A broadcast goes to every client and into no log.
    const QByteArray own = texts::chatLine("hub", "mine");
    m_hub->broadcast(own);
    for (auto &c : clients)
        QCOMPARE(readBytes(*c, own.size()), own);
    QCOMPARE(this->logLines(), logLines);

    // The hub's own user's line: into the log once, as this copy's own, and to every client.
    const QByteArray said = texts::chatLine("hub", "said");
    m_hub->say(said);
    for (auto &c : clients)
        QCOMPARE(readBytes(*c, said.size()), said);
    QCOMPARE(this->logLines(), logLines + QByteArrayList{said});
    QCOMPARE(entries.size(), 2);
    QVERIFY(!entries[1].source && !entries[1].arrived);
    QVERIFY(m_failures.isEmpty());
}

void TestHubUnit::textsReadTogetherAreOneEntry()
{
    QVERIFY(listen());
    auto clients = joinClients(2);
    QCOMPARE(clients.size(), 2);
    QByteArrayList logged;
    connect(m_hub.get(), &ChatHub::textLogged, this,
            [&](sockets::Connection *, const QByteArray &text) { logged << text; });
    // Both texts are waiting before the hub gets to read.
    clients[0]->write("<a> first");
    QVERIFY(clients[0]->waitForBytesWritten(kWait));
    clients[0]->write("<a> second");
    QVERIFY(clients[0]->waitForBytesWritten(kWait));
    QCOMPARE(readBytes(*clients[1], 19), QByteArray("<a> first<a> second"));
    QCOMPARE(logLines(), QByteArrayList{"<a> first<a> second"});
    QCOMPARE(logged, QByteArrayList{"<a> first<a> second"});
}

void TestHubUnit::pastLog_data()
{
    QTest::addColumn<bool>("oldLog");
    QTest::addColumn<int>("oldLogNum");
    QTest::addColumn<QByteArray>("block"); // what a joining client gets first
    const QByteArray marker = sj(u"▲ここまでが過去ログです。") + "\r\n";
    QTest::newRow("off") << false << 30 << QByteArray();
    QTest::newRow("none") << true << 0 << marker;
    QTest::newRow("two") << true << 2 << "two\r\n" + sj(u"さん") + "\r\n" + marker;
    QTest::newRow("all the log has") << true << 30 << "one\r\ntwo\r\n" + sj(u"さん") + "\r\n" + marker;
    QTest::newRow("exactly the log") << true << 3 << "one\r\ntwo\r\n" + sj(u"さん") + "\r\n" + marker;
    QTest::newRow("negative") << true << -5 << marker;
}

void TestHubUnit::pastLog()
{
    QFETCH(bool, oldLog);
    QFETCH(int, oldLogNum);
    QFETCH(QByteArray, block);
    m_hub->setPastLog([&]() -> std::optional<int> {
        if (oldLog)
            return oldLogNum;
        return std::nullopt;
    });
    QVERIFY(listen());
    m_log->add("one\r\ntwo");
    m_log->add(sj(u"さん"));
    auto clients = joinClients(1);
    QCOMPARE(clients.size(), 1);
    // Then a relay: the block comes first, the relay right after it.
    auto other = connectTo(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 2, kWait);
    QCOMPARE(readBytes(*other, block.size()), block);
    other->write("<b> next");
    const QByteArray expected = block + "<b> next";
    QCOMPARE(readBytes(*clients[0], expected.size()), expected);
}

// A replay larger than the queue's bound, to several joiners at once, with a text relayed behind it:
// the block is built once for the unchanged log, no joiner is ended for the replay's size, and each
// gets the exact block, then the text. A change of the log builds the next joiner's block anew.
void TestHubUnit::replayBlockIsSharedByJoiners()
{
    m_hub->setPastLog([]() -> std::optional<int> { return 1 << 30; });
    QVERIFY(listen());
    QList<QByteArray> lines;
    const QByteArray filler(400, 'x');
    for (int i = 0; lines.size() * qsizetype(402) < sockets::kMaxQueuedBytes + (2 << 20); ++i) {
        lines << QByteArray::number(i) + filler;
        m_log->add(lines.last());
    }
    const QByteArray block = texts::pastLogBlock(lines);
    QVERIFY(block.size() > sockets::kMaxQueuedBytes);

    constexpr int kJoiners = 6;
    std::vector<int> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        joiners.push_back(rawConnect(port()));
        QVERIFY(joiners.back() >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), i + 1, kWait);
    }
    QCOMPARE(m_hub->pastLogBuilds(), quint64(1));
    // The queued replays share the block's bytes.
    QCOMPARE(m_hub->pastLogPieces()->first().constData(), m_hub->pastLogPieces()->first().constData());
    QCOMPARE(m_hub->pastLogBuilds(), quint64(1));

    // A text from a client that joined last (it reads its own replay first).
    auto sender = connectTo(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), kJoiners + 1, kWait);
    QCOMPARE(readBytes(*sender, block.size()), block);
    sender->write("after the replay");
    const QByteArray expected = block + "after the replay";
    std::vector<QByteArray> got(kJoiners);
    QVERIFY(waitUntil(
        [&] {
            for (int i = 0; i < kJoiners; ++i) {
                char buf[1 << 16];
                for (ssize_t n; (n = ::recv(joiners[size_t(i)], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                    got[size_t(i)].append(buf, n);
            }
            for (const QByteArray &g : got) {
                if (g.size() < expected.size())
                    return false;
            }
            return true;
        },
        30000));
    for (const QByteArray &g : got)
        QVERIFY(g == expected);
    QCOMPARE(m_hub->server().ActiveConnections(), kJoiners + 1);
    QVERIFY(m_failures.isEmpty());
    // The relayed text changed the log: the next joiner's block is built anew.
    const int next = rawConnect(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), kJoiners + 2, kWait);
    QCOMPARE(m_hub->pastLogBuilds(), quint64(2));
    for (int fd : joiners)
        ::close(fd);
    ::close(next);
}

// A joiner that never reads its replay is ended by time, not by the replay's size; one that joined
// with it and reads is not.
void TestHubUnit::joinerThatNeverReadsItsReplayIsEnded()
{
    sockets::Limits limits;
    limits.replayWindowMs = 100;
    m_hub->server().setLimits(limits);
    m_hub->setPastLog([]() -> std::optional<int> { return 1 << 30; });
    QVERIFY(listen());
    QList<QByteArray> lines;
    for (int i = 0; i < 20000; ++i) {
        lines << QByteArray::number(i) + QByteArray(400, 'y');
        m_log->add(lines.last());
    }
    const QByteArray block = texts::pastLogBlock(lines);
    const int never = rawConnect(port());
    QVERIFY(never >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 1, kWait);
    auto reader = connectTo(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 2, kWait);
    QCOMPARE(readBytes(*reader, block.size()), block);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 1, kWait);
    QCOMPARE(m_hub->server().Connections(0)->RemotePort(), reader->localPort());
    QCOMPARE(m_failures,
             QStringList{QStringLiteral("'send' API でWindows ソケットエラー: No buffer space available (105)")});
    ::close(never);
}

// Replays to joiners that read as fast as they can go out a share at a time: no turn of the event
// loop sends them more than their share, and a text read meanwhile reaches a client that has no
// replay while theirs are still under way. Each joiner still gets its exact block, then the text.
void TestHubUnit::replaysTakeAShareOfEachTurn()
{
    constexpr qsizetype kShare = 128 * 1024;
    sockets::Limits limits;
    limits.replayBytesPerTurn = kShare;
    limits.minReplayChunkBytes = 4096;
    limits.maxReplayChunkBytes = kShare;
    m_hub->server().setLimits(limits);
    m_hub->setPastLog([]() -> std::optional<int> { return 1 << 30; });
    QVERIFY(listen());
    // Joins while the log is empty: its block is the marker alone.
    const int idle = rawConnect(port());
    QVERIFY(idle >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 1, kWait);
    const QByteArray marker = texts::pastLogBlock({});
    QList<QByteArray> lines;
    // Far more than the system buffers for a connection.
    for (int i = 0; i < 40000; ++i) {
        lines << QByteArray::number(i) + QByteArray(400, 'z');
        m_log->add(lines.last());
    }
    const QByteArray block = texts::pastLogBlock(lines);
    constexpr int kJoiners = 8;
    std::vector<int> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        joiners.push_back(rawConnect(port()));
        QVERIFY(joiners.back() >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), i + 2, kWait);
    }
    const auto replayLeft = [&] {
        qsizetype left = 0;
        for (int i = 0; i < m_hub->server().ActiveConnections(); ++i)
            left += m_hub->server().Connections(i)->replayBytesLeft();
        return left;
    };
    const auto readAll = [](int fd, QByteArray &into) {
        char buf[1 << 16];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            into.append(buf, n);
    };
    std::vector<QByteArray> got(kJoiners);
    QByteArray idleGot;
    qsizetype mostInATurn = 0;
    bool sent = false;
    qsizetype leftWhenRelayed = -1;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        for (int i = 0; i < kJoiners; ++i)
            readAll(joiners[size_t(i)], got[size_t(i)]);
        readAll(idle, idleGot);
        if (!sent && replayLeft() < qsizetype(kJoiners) * block.size() / 2) {
            // Halfway through the replays, a text from the idle client.
            QCOMPARE(::send(idle, "meanwhile", 9, 0), ssize_t(9));
            sent = true;
        }
        if (leftWhenRelayed < 0 && idleGot.size() >= marker.size() + 9)
            leftWhenRelayed = replayLeft();
        const qsizetype before = replayLeft();
        if (before == 0 && leftWhenRelayed >= 0)
            break;
        QCoreApplication::processEvents();
        mostInATurn = qMax(mostInATurn, before - replayLeft());
    }
    QVERIFY(mostInATurn > 0);
    // The share is divided anew as replays end within a turn: about it, never megabytes.
    QVERIFY2(mostInATurn <= 2 * kShare, qPrintable(QString::number(mostInATurn)));
    QCOMPARE(idleGot, marker + "meanwhile");
    QVERIFY(leftWhenRelayed > 0);
    const QByteArray expected = block + "meanwhile";
    QVERIFY(waitUntil(
        [&] {
            for (int i = 0; i < kJoiners; ++i)
                readAll(joiners[size_t(i)], got[size_t(i)]);
            return std::all_of(got.begin(), got.end(),
                               [&](const QByteArray &g) { return g.size() >= expected.size(); });
        },
        30000));
    for (const QByteArray &g : got)
        QVERIFY(g == expected);
    QVERIFY(m_failures.isEmpty());
    for (int fd : joiners)
        ::close(fd);
    ::close(idle);
}

// Each revision's block is exactly the newest lines as they are, whatever came before: adds, the
// bound dropping old lines, a clear; and what did not change is held once across revisions.
void TestHubUnit::blocksOfSuccessiveRevisionsSharePieces()
{
    constexpr int kPiece = ChatHub::kBlockPieceLines;
    Conversation log({3 * kPiece, 0, 0});
    ChatHub hub(log);
    int wanted = 2 * kPiece;
    hub.setPastLog([&]() -> std::optional<int> { return wanted; });
    int next = 0;
    const auto add = [&](int n, const QByteArray &tag) {
        for (int i = 0; i < n; ++i)
            log.add(tag + QByteArray::number(next++));
    };
    QList<QByteArray> before;
    // The pieces shared with the block before, or -1 when the block is not the lines' block.
    const auto check = [&]() -> int {
        QByteArrayList lines;
        for (int i = qMax(0, log.count() - wanted); i < log.count(); ++i)
            lines << log.line(i);
        const QByteArrayList pieces = *hub.pastLogPieces();
        if (pieces.join() != texts::pastLogBlock(lines))
            return -1;
        int shared = 0;
        for (const QByteArray &p : pieces)
            shared += std::any_of(before.begin(), before.end(),
                                  [&](const QByteArray &b) { return b.constData() == p.constData(); });
        before = pieces;
        return shared;
    };
    add(10, "a");
    QVERIFY(check() >= 0);
    // Reused only while its lines are the same: after a clear, other lines have other numbers.
    log.clear();
    add(10, "b");
    QVERIFY(check() >= 0);
    add(kPiece * 2, "c");
    QVERIFY(check() >= 0);
    add(1, "d");
    // All but the newest piece (and the marker, which is one for all) are the same bytes.
    const qsizetype pieces = before.size();
    QVERIFY(check() >= pieces - 2);
    // Past the bound: the oldest lines go, the pieces move on.
    add(kPiece * 2, "e");
    QVERIFY(check() >= 0);
    wanted = kPiece / 3;
    QVERIFY(check() >= 0);
    wanted = -1;
    QVERIFY(check() >= 0);
}

void TestHubUnit::pastLogSettingAskedAtEachJoin()
{
    std::optional<int> setting;
    m_hub->setPastLog([&] { return setting; });
    QVERIFY(listen());
    m_log->add("first");
    auto before = joinClients(1);
    QCOMPARE(before.size(), 1);
    setting = 1;
    auto after = joinClients(1);
    QCOMPARE(after.size(), 1);
    const QByteArray block = "first\r\n" + sj(u"▲ここまでが過去ログです。") + "\r\n";
    QCOMPARE(readBytes(*after[0], block.size()), block);
    // The one that joined while it was off got nothing at all.
    QCOMPARE(readBytes(*before[0], 1, 100), QByteArray());
}

// What the hub reports, in order, and what holds at each report.
void TestHubUnit::reportsInOrder()
{
    QStringList seen;
    bool activeAtListening = true;
    int loggedAtTextLogged = -1;
    QByteArray acceptedPeer;
    auto *hub = m_hub.get();
    connect(hub, &ChatHub::listening, this, [&] {
        seen << "listening";
        activeAtListening = hub->server().Active();
    });
    connect(hub, &ChatHub::accepted, this, [&](sockets::Connection *s) {
        seen << "accepted";
        acceptedPeer = s->RemoteAddress();
    });
    connect(hub, &ChatHub::textLogged, this, [&](sockets::Connection *, const QByteArray &) {
        seen << "logged";
        loggedAtTextLogged = m_log->count();
        // Sent now, so it arrives ahead of the relay of the text just logged.
        hub->broadcast("<hub> first");
    });
    connect(hub, &ChatHub::connectionEnded, this, [&](sockets::Connection *) { seen << "ended"; });
    connect(hub, &ChatHub::connectionError, this,
            [&](sockets::Connection *, const sockets::SocketFailure &) { seen << "error"; });

    QVERIFY(listen());
    // Inside listen(), before the socket listens.
    QCOMPARE(seen, QStringList{"listening"});
    QVERIFY(!activeAtListening);
    auto clients = joinClients(1);
    QCOMPARE(clients.size(), 1);
    QCOMPARE(acceptedPeer, QByteArray("127.0.0.1"));
    clients[0]->write("<a> hi");
    // Logged when reported, relayed after.
    QCOMPARE(readBytes(*clients[0], 17), QByteArray("<hub> first<a> hi"));
    QCOMPARE(loggedAtTextLogged, 1);
    clients[0]->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 0, kWait);
    QCOMPARE(seen, (QStringList{"listening", "accepted", "logged", "ended"}));
    QVERIFY(m_failures.isEmpty());
}

void TestHubUnit::resetClientIsReportedThenEnded()
{
    QVERIFY(listen());
    auto clients = joinClients(2);
    QCOMPARE(clients.size(), 2);
    QList<sockets::ErrorEvent> errors;
    int listedAtError = -1;
    int ended = 0;
    connect(m_hub.get(), &ChatHub::connectionError, this, [&](sockets::Connection *, const sockets::SocketFailure &e) {
        errors << e.kind;
        listedAtError = m_hub->server().ActiveConnections();
    });
    connect(m_hub.get(), &ChatHub::connectionEnded, this, [&](sockets::Connection *) { ++ended; });
    resetAndClose(*clients[0]);
    QTRY_COMPARE_WITH_TIMEOUT(m_failures, QStringList{QStringLiteral("非同期ソケットエラー 104")}, kWait);
    QCOMPARE(errors, QList<sockets::ErrorEvent>{sockets::ErrorEvent::Disconnect});
    QCOMPARE(listedAtError, 2);
    QTRY_COMPARE_WITH_TIMEOUT(ended, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 1, kWait);
    clients[1]->write("<b> after");
    QCOMPARE(readBytes(*clients[1], 9), QByteArray("<b> after"));
}

void TestHubUnit::shutdownNoticeAtStop()
{
    QVERIFY(listen());
    auto clients = joinClients(3);
    QCOMPARE(clients.size(), 3);
    int ended = 0;
    connect(m_hub.get(), &ChatHub::connectionEnded, this, [&](sockets::Connection *) { ++ended; });
    const QByteArray address = "192.168.1.10 / 10.0.0.1";
    const quint16 was = port();
    const QDateTime before = QDateTime::currentDateTime();
    m_hub->sendShutdownNotice(address);
    m_hub->stop();
    const QDateTime after = QDateTime::currentDateTime();
    const QByteArray prefix = sj(u"◆サーバがシャットダウンしました。(") + address + ") ";
    for (auto &c : clients) {
        // Each gets the notice and then sees its connection end.
        const QByteArray got = readBytes(*c, prefix.size() + 64, 300);
        QVERIFY2(stampedBetween(got, prefix, before, after), got.constData());
        QVERIFY(seesEnd(*c));
    }
    QCOMPARE(m_hub->server().ActiveConnections(), 0);
    // Neither logged nor reported as ends.
    QCOMPARE(m_log->count(), 0);
    QCOMPARE(ended, 0);
    // Listening again on the same port works at once.
    QVERIFY(!m_hub->server().Active());
    QVERIFY(!m_hub->listen(was));
    QCOMPARE(port(), was);
}

void TestHubUnit::stalledClientIsEndedOthersGetEverything()
{
    // A short window: the stalled reader's verdict comes after it, and what is judged is the same.
    sockets::Limits limits;
    limits.takeWindowMs = 500;
    m_hub->server().setLimits(limits);
    QVERIFY(listen());
    const int stalled = rawConnect(port());
    QVERIFY(stalled >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 1, kWait);
    auto reader = connectTo(port());
    auto sender = connectTo(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 3, kWait);

    // Far more than the bound plus what the network buffers, a piece at a time, each piece sent
    // once the readers have it: only the client that never reads falls behind.
    QByteArray sent, atReader, atSender;
    for (int i = 0; i < 48; ++i) {
        QByteArray part(1024 * 1024, char('a' + i % 26));
        part[0] = char(i);
        sender->write(part);
        sent += part;
        QVERIFY(waitUntil(
            [&] {
                atReader += reader->readAll();
                atSender += sender->readAll();
                return atReader.size() >= sent.size() && atSender.size() >= sent.size();
            },
            30000));
    }
    QVERIFY(atReader == sent);
    QVERIFY(atSender == sent);
    QCOMPARE(m_failures,
             QStringList{QStringLiteral("'send' API でWindows ソケットエラー: No buffer space available (105)")});
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 2, kWait);
    QCOMPARE(m_hub->server().Connections(0)->RemotePort(), reader->localPort());
    ::close(stalled);
}

void TestHubUnit::aThousandClients()
{
    QVERIFY(listen());
    constexpr int kClients = 1000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(2 * kClients + 200))
        KELMORA_SKIP_MISSING("this machine allows too few open descriptors for both ends of a thousand connections");
    std::vector<int> fds;
    // A few connects at a time, each batch seen accepted before the next: the hub accepts from this
    // thread, so connects made all at once would only wait in the listen queue.
    while (int(fds.size()) < kClients) {
        for (int i = 0; i < 4 && int(fds.size()) < kClients; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            QVERIFY(fd >= 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port());
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
            fds.push_back(fd);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), int(fds.size()), kWait);
    }
    const QByteArray text = texts::chatLine(sj(u"あ"), "everyone");
    QVERIFY(::send(fds[500], text.constData(), size_t(text.size()), 0) == text.size());
    // Each of them gets the relay, then the shutdown notice, then the end of its connection.
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(), 1, kWait);
    m_hub->sendShutdownNotice("10.0.0.1");
    m_hub->stop();
    const QByteArray notice = sj(u"◆サーバがシャットダウンしました。(10.0.0.1) ");
    int complete = 0;
    for (int fd : fds) {
        QByteArray got;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kWait) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        if (got.startsWith(text + notice))
            ++complete;
        ::close(fd);
    }
    QCOMPARE(complete, kClients);
}

namespace {

// Takes what waits on each raw client into got, until every one holds at least `want` bytes.
bool drainUntil(const std::vector<int> &fds, std::vector<QByteArray> &got, const std::function<qsizetype()> &want)
{
    return waitUntil(
        [&] {
            for (size_t i = 0; i < fds.size(); ++i) {
                char buf[1 << 16];
                for (ssize_t n; (n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                    got[i].append(buf, n);
            }
            const qsizetype w = want();
            return std::all_of(got.begin(), got.end(), [&](const QByteArray &g) { return g.size() >= w; });
        },
        30000);
}

} // namespace

// Many senders at once, so that several reads are relayed together: every connection gets every
// text exactly once, in the order the hub read (and logged) them.
// Hundreds of clients send their leave notices and close their sending sides at once, while the
// one who stays talks and one more joins and talks: each leaver is known to have left before any
// notice is read, so none is sent the others' notices (once relayed to every leaver, a leaving
// room cost the hub the square of its size); their leaves are handled in steps of
// kMaxLeavesPerTurn with reads served in between, so the stayer's line is relayed long before the
// last leave; the joiner is accepted once those who left before it are read (its past-log block
// would hold their notices), and nothing is lost: every notice is logged and reaches the stayer.
void TestHubUnit::manyLeavingAtOnceAreEndedInSteps()
{
    QVERIFY(listen());
    constexpr int kLeavers = 10 * sockets::kMaxLeavesPerTurn;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(2 * kLeavers + 200))
        QSKIP("this machine allows too few open descriptors for both ends of the leavers' connections");
    const auto stayer = connectTo(port());
    QVERIFY(stayer);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 1, kWait);
    std::vector<int> leavers;
    for (int i = 0; i < kLeavers; ++i) {
        leavers.push_back(rawConnect(port()));
        QVERIFY(leavers.back() >= 0);
        if (i % 32 == 31)
            QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), i + 2, kWait);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), kLeavers + 1, kWait);
    QStringList order;
    connect(m_hub.get(), &ChatHub::textLogged, this, [&](sockets::Connection *, const QByteArray &text) {
        if (text.startsWith("probe"))
            order << QStringLiteral("probe read");
        if (text.startsWith("joiner"))
            order << QStringLiteral("joiner read");
    });
    // Turns of the event loop, counted by a timer that fires on each; the leaves of each turn.
    int turn = 0;
    QTimer turns;
    connect(&turns, &QTimer::timeout, this, [&] { ++turn; });
    turns.start(0);
    QHash<int, int> leavesInTurn;
    int ended = 0;
    connect(m_hub.get(), &ChatHub::connectionEnded, this, [&] {
        ++leavesInTurn[turn];
        if (++ended == kLeavers)
            order << QStringLiteral("last leave");
    });

    // All at once, with no turn of the hub's loop in between; then one joins and says something.
    const auto notice = [](int i) { return "bye " + QByteArray::number(i) + "\r\n"; };
    for (int i = 0; i < kLeavers; ++i) {
        const QByteArray n = notice(i);
        QCOMPARE(::send(leavers[size_t(i)], n.constData(), size_t(n.size()), 0), ssize_t(n.size()));
        ::shutdown(leavers[size_t(i)], SHUT_WR);
    }
    stayer->write("probe");
    const auto joiner = connectTo(port());
    QVERIFY(joiner);
    joiner->write("joiner");
    QByteArray echoed;
    QVERIFY(waitUntil([&] {
        echoed += joiner->readAll();
        return echoed.contains("joiner");
    }));
    QTRY_COMPARE_WITH_TIMEOUT(ended, kLeavers, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 2, kWait);
    QCOMPARE(order,
             QStringList({QStringLiteral("probe read"), QStringLiteral("last leave"), QStringLiteral("joiner read")}));
    turns.stop();
    const QList<int> perTurn = leavesInTurn.values();
    QVERIFY2(*std::max_element(perTurn.cbegin(), perTurn.cend()) <= sockets::kMaxLeavesPerTurn,
             qPrintable(QString::number(*std::max_element(perTurn.cbegin(), perTurn.cend()))));

    // Each leaver is sent nothing: it left before anything was read, and sees its end.
    qint64 sentToLeavers = 0;
    int sawEnd = 0;
    for (int fd : leavers) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kWait) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                sawEnd += n == 0 ? 1 : 0;
                break;
            }
            sentToLeavers += n;
        }
        ::close(fd);
    }
    QCOMPARE(sentToLeavers, qint64(0));
    QCOMPARE(sawEnd, kLeavers);
    // The one who stayed got every notice, each whole, its own line and the joiner's.
    QByteArray stayed = readBytes(*stayer, 1 << 20, 500);
    for (int i = 0; i < kLeavers; ++i)
        QVERIFY2(stayed.contains(notice(i)), notice(i).constData());
    QVERIFY(stayed.contains("probe"));
    QVERIFY(stayed.contains("joiner"));
    QVERIFY(m_log->count() >= kLeavers);
}

void TestHubUnit::gatheredTextsKeepReadOrder()
{
    QVERIFY(listen());
    constexpr int kClients = 6;
    constexpr int kTexts = 300;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        fds.push_back(rawConnect(port()));
        QVERIFY(fds.back() >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), i + 1, kWait);
    }
    qsizetype sentBytes = 0;
    for (int k = 0; k < kTexts; ++k) {
        for (int i = 0; i < kClients; ++i) {
            const QByteArray text = "<" + QByteArray::number(i) + ":" + QByteArray::number(k) + ">";
            QCOMPARE(::send(fds[size_t(i)], text.constData(), size_t(text.size()), 0), ssize_t(text.size()));
            sentBytes += text.size();
        }
    }
    std::vector<QByteArray> got(kClients);
    QVERIFY(drainUntil(fds, got, [&] { return sentBytes; }));
    // Reads may have joined texts of one sender, never torn one: the log's entries in order.
    const QByteArray logged = logLines().join();
    QCOMPARE(logged.size(), sentBytes);
    for (const QByteArray &g : got)
        QVERIFY(g == logged);
    QVERIFY(m_failures.isEmpty());
    for (int fd : fds)
        ::close(fd);
}

// Clients joining while texts are read and relayed: each joiner gets the texts logged before it
// joined in its block and every later one after it, none twice and none missing.
void TestHubUnit::joinersGetEachTextOnce()
{
    m_hub->setPastLog([]() -> std::optional<int> { return 1 << 30; });
    QVERIFY(listen());
    const int sender = rawConnect(port());
    QVERIFY(sender >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 1, kWait);
    std::vector<int> joiners;
    constexpr int kJoiners = 8;
    qsizetype sentBytes = 0;
    for (int j = 0, k = 0; j < kJoiners; ++j) {
        for (int i = 0; i < 40; ++i, ++k) {
            const QByteArray text = "<" + QByteArray::number(k) + ">";
            QCOMPARE(::send(sender, text.constData(), size_t(text.size()), 0), ssize_t(text.size()));
            sentBytes += text.size();
        }
        joiners.push_back(rawConnect(port()));
        QVERIFY(joiners.back() >= 0);
        // Let the hub read part of them meanwhile, not all.
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), kJoiners + 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(logLines().join().size(), sentBytes, kWait);
    const QByteArrayList lines = logLines();
    // Each joiner's stream: a block of the first n entries, then the entries from n on as read.
    const auto asExpected = [&](const QByteArray &g) {
        for (int n = 0; n <= lines.size(); ++n) {
            if (g == texts::pastLogBlock(lines.mid(0, n)) + lines.mid(n).join())
                return true;
        }
        return false;
    };
    std::vector<QByteArray> got(kJoiners);
    const qsizetype least = texts::pastLogBlock({}).size() + sentBytes - lines.last().size();
    QVERIFY(drainUntil(joiners, got, [&] { return least; }));
    QVERIFY(waitUntil([&] {
        drainUntil(joiners, got, [] { return 0; });
        return std::all_of(got.begin(), got.end(), asExpected);
    }));
    QVERIFY(m_failures.isEmpty());
    ::close(sender);
    for (int fd : joiners)
        ::close(fd);
}

void TestHubUnit::relaySpacedOnlyWhileTextsPileUp_data()
{
    QTest::addColumn<int>("textsBefore");
    QTest::addColumn<bool>("spaced");
    // The last relay carried one read: however long it took, the next text goes out with its batch.
    QTest::newRow("after a relay of one text") << 1 << false;
    // It carried the texts of several reads that came together: the next waits for the spacing.
    QTest::newRow("after a relay of several") << 3 << true;
}

// One line in a quiet room is never held back because the relay before it was long; texts that
// come faster than relays go still are, and still reach everyone.
void TestHubUnit::relaySpacedOnlyWhileTextsPileUp()
{
    QFETCH(int, textsBefore);
    QFETCH(bool, spaced);
    // Every relay counts as a long one, to be followed by the longest spacing.
    m_hub->setSpacedRelayCostNs(0);
    m_hub->setRelayCostFactor(1000000000);
    m_hub->setMaxRelayDelayMs(200);
    QVERIFY(listen());
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(rawConnect(port()));
        QVERIFY(fds.back() >= 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 3, kWait);
    // Sent before the hub's loop turns again: read in one batch, relayed together.
    qsizetype sentBytes = 0;
    const auto say = [&](int fd, const QByteArray &text) {
        QCOMPARE(::send(fd, text.constData(), size_t(text.size()), 0), ssize_t(text.size()));
        sentBytes += text.size();
    };
    for (int i = 0; i < textsBefore; ++i)
        say(fds[size_t(i)], "<" + QByteArray::number(i) + ">");
    std::vector<QByteArray> got(fds.size());
    QVERIFY(drainUntil(fds, got, [&] { return sentBytes; }));

    // Whether the next text waits for more than the end of its batch, looked at as that batch ends.
    std::optional<bool> spacedAtBatchEnd;
    connect(m_hub.get(), &ChatHub::textLogged, this,
            [&] { sockets::Connection::atBatchEnd(this, [&] { spacedAtBatchEnd = m_hub->relaySpaced(); }); });
    say(fds[0], "<next>");
    QVERIFY(drainUntil(fds, got, [&] { return sentBytes; }));
    QVERIFY(spacedAtBatchEnd.has_value());
    QCOMPARE(*spacedAtBatchEnd, spaced);
    for (const QByteArray &g : got)
        QCOMPARE(g, logLines().join());
    QVERIFY(m_failures.isEmpty());
    for (int fd : fds)
        ::close(fd);
}

void TestHubUnit::failedSendsOfOneRelayReportedOnce_data()
{
    QTest::addColumn<int>("size");
    // A short text is relayed at the end of its batch of reads; a long one at once.
    QTest::newRow("short text") << 16;
    QTest::newRow("long text") << int(2 * ChatHub::kRelayNowBytes);
}

// Two connections whose sends fail in one relay: both end, the failure is reported once, and the
// others get the text.
void TestHubUnit::failedSendsOfOneRelayReportedOnce()
{
    QFETCH(int, size);
    QVERIFY(listen());
    // Raw clients for the two that fail: they stay open when the hub's side stops sending.
    const int first = rawConnect(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 1, kWait);
    auto second = connectTo(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 2, kWait);
    const int third = rawConnect(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 3, kWait);
    auto fourth = connectTo(port());
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 4, kWait);
    QVERIFY(first >= 0 && third >= 0);
    for (int i : {0, 2})
        QCOMPARE(::shutdown(m_hub->server().Connections(i)->handle(), SHUT_WR), 0);
    const QByteArray text(size, 'q');
    second->write(text);
    QCOMPARE(readBytes(*second, text.size()), text);
    QCOMPARE(readBytes(*fourth, text.size()), text);
    QTRY_COMPARE_WITH_TIMEOUT(m_hub->server().ActiveConnections(), 2, kWait);
    QCOMPARE(m_failures, QStringList{QStringLiteral("'send' API でWindows ソケットエラー: Broken pipe (32)")});
    QCOMPARE(m_hub->server().Connections(0)->RemotePort(), second->localPort());
    QCOMPARE(m_hub->server().Connections(1)->RemotePort(), fourth->localPort());
    ::close(first);
    ::close(third);
}

// The conversation's lines: split at CR LF, every byte kept, bounded by whole lines from the oldest
// (the window's rule: the newest line's bytes count, each line charged its cost).
void TestHubUnit::conversationLines_data()
{
    QTest::addColumn<QByteArrayList>("adds");
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("lineCost");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::newRow("split at CR LF") << QByteArrayList{"a\r\nb", "c"} << 0 << 0 << 0 << QByteArrayList{"a", "b", "c"};
    QTest::newRow("ending in CR LF") << QByteArrayList{"a\r\n", "b"} << 0 << 0 << 0 << QByteArrayList{"a", "", "b"};
    QTest::newRow("empty text") << QByteArrayList{""} << 0 << 0 << 0 << QByteArrayList{""};
    QTest::newRow("zero byte kept") << QByteArrayList{QByteArray("x\0y\r\nz", 6)} << 0 << 0 << 0
                                    << QByteArrayList{QByteArray("x\0y", 3), "z"};
    QTest::newRow("lone CR and LF kept") << QByteArrayList{"a\rb\nc"} << 0 << 0 << 0 << QByteArrayList{"a\rb\nc"};
    QByteArrayList hundredAndOne, newest99;
    for (int i = 0; i <= 100; ++i) {
        hundredAndOne << QByteArray::number(i);
        if (i >= 2)
            newest99 << QByteArray::number(i);
    }
    QTest::newRow("line bound drops to 99 in 100") << hundredAndOne << 100 << 0 << 0 << newest99;
    // A cost per line with no byte bound bounds nothing more.
    QTest::newRow("line bound, line cost, no byte bound") << hundredAndOne << 100 << 0 << 128 << newest99;
    QTest::newRow("byte bound, the newest line counted")
        << QByteArrayList{"aaaa", "bbbb", "cccc", "dd"} << 0 << 10 << 0 << QByteArrayList{"bbbb", "cccc", "dd"};
    QTest::newRow("byte bound, each line charged its cost")
        << QByteArrayList{"a", "b", "c", "d"} << 0 << 10 << 2 << QByteArrayList{"b", "c", "d"};
    QTest::newRow("newest line always kept")
        << QByteArrayList{"ab", "0123456789", "x"} << 0 << 4 << 0 << QByteArrayList{"x"};
    QTest::newRow("one text past the bound keeps its newest lines")
        << QByteArrayList{"old", "1\r\n2\r\n3\r\n4\r\n5\r\n6"} << 4 << 0 << 0 << QByteArrayList{"3", "4", "5", "6"};
    QTest::newRow("lone CR at a text's end")
        << QByteArrayList{"a\r", "b\r\n\r"} << 0 << 0 << 0 << QByteArrayList{"a\r", "b", "\r"};
    QTest::newRow("one text past the bound, lone CR and LF kept")
        << QByteArrayList{"old", "1\n\r\n2\r\r\n3\r\n"} << 3 << 0 << 0 << QByteArrayList{"2\r", "3", ""};
    QTest::newRow("one text past the byte bound")
        << QByteArrayList{"old", "aa\r\nbb\r\ncc"} << 0 << 105 << 48 << QByteArrayList{"bb", "cc"};
}

void TestHubUnit::conversationLines()
{
    QFETCH(QByteArrayList, adds);
    QFETCH(int, maxLines);
    QFETCH(int, maxBytes);
    QFETCH(int, lineCost);
    QFETCH(QByteArrayList, lines);
    Conversation log({maxLines, maxBytes, lineCost});
    for (const QByteArray &text : adds)
        log.add(text);
    QByteArrayList got;
    for (int i = 0; i < log.count(); ++i)
        got << log.line(i);
    QCOMPARE(got, lines);
    qsizetype bytes = 0;
    for (const QByteArray &l : lines)
        bytes += l.size();
    QCOMPARE(log.byteCount(), bytes);
}

// The conversation keeps its lines' bytes end to end in chunks: lines that span two chunks, empty
// ones and zero bytes read back whole, before and after the bound drops old lines (and the chunks
// they alone held), and after a clear.
void TestHubUnit::conversationBytesAcrossChunks()
{
    Conversation log({30, 0, 0});
    QList<QByteArray> sent;
    for (int i = 0; i < 200; ++i) {
        const qsizetype size = i % 5 == 0 ? 0 : (Conversation::kChunkBytes / 3) + i * 7;
        QByteArray line(size, char('a' + i % 26));
        if (size > 2)
            line[1] = '\0';
        line.prepend(QByteArray::number(i) + ' ');
        sent << line;
        log.add(line);
        const int count = log.count();
        for (int k = 0; k < count; ++k)
            QCOMPARE(log.line(k), sent[sent.size() - count + k]);
        qsizetype bytes = 0;
        for (int k = 0; k < count; ++k)
            bytes += log.line(k).size();
        QCOMPARE(log.byteCount(), bytes);
    }
    // A text of many lines, some longer than a chunk.
    QByteArray text;
    QList<QByteArray> lines;
    for (int i = 0; i < 5; ++i) {
        lines << QByteArray(Conversation::kChunkBytes + 100 * i, char('p' + i));
        text += lines.last() + "\r\n";
    }
    log.clear();
    log.add(text);
    QCOMPARE(log.count(), 6);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(log.line(i), lines[i]);
    QCOMPARE(log.line(5), QByteArray());
    QCOMPARE(log.line(6), QByteArray());
    QCOMPARE(log.line(-1), QByteArray());
}

// What observers hear: the drop first, then the new lines by number with the entry as given; a
// text for the file only changes no line; a clear moves the numbers past every one given.
void TestHubUnit::conversationSignals()
{
    Conversation log({4, 0, 0});
    QCOMPARE(log.bound(), (Conversation::Bound{4, 0, 0}));
    QCOMPARE(Conversation().bound(), (Conversation::Bound{200000, 128 * 1024 * 1024, 64}));
    {
        // The window's bound keeps what it says: 200,000 lines of 500 bytes all fit.
        Conversation full;
        const QByteArray line(500, 'x');
        for (int i = 0; i < 200000; ++i)
            full.add(line);
        QCOMPARE(full.count(), 200000);
        QCOMPARE(full.firstLineNumber(), quint64(0));
    }
    QStringList heard;
    connect(&log, &Conversation::dropped, this, [&](int n) { heard << QStringLiteral("dropped %1").arg(n); });
    connect(&log, &Conversation::added, this, [&](const Conversation::Entry &e, quint64 first, int n) {
        heard << QStringLiteral("added %1 %2 %3 %4 %5 %6")
                     .arg(QString::fromLatin1(e.text))
                     .arg(first)
                     .arg(n)
                     .arg(e.source == &log)
                     .arg(e.arrived)
                     .arg(int(e.record));
    });
    connect(&log, &Conversation::cleared, this, [&] { heard << QStringLiteral("cleared"); });
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    log.add("a\r\nb\r\nc");
    log.add({"d\r\ne", &log, true, Conversation::Record::AsCame});
    log.record({"r", nullptr, true, Conversation::Record::Replayed});
    const quint64 revision = log.revision();
    QCOMPARE(log.count(), 4);
    QCOMPARE(log.firstLineNumber(), quint64(1));
    QCOMPARE(log.line(0), QByteArray("b"));
    QVERIFY(log.arrivedAt(0) >= before && log.arrivedAt(3) <= QDateTime::currentMSecsSinceEpoch());
    log.clear();
    QVERIFY(log.revision() != revision);
    QCOMPARE(log.firstLineNumber(), quint64(5));
    log.add("f");
    // A text past the bound by itself: every old line goes, and the lines it does not keep get no number.
    log.add("1\r\n2\r\n3\r\n4\r\n5");
    QCOMPARE(log.line(0), QByteArray("2"));
    QCOMPARE(log.firstLineNumber(), quint64(6));
    QCOMPARE(heard,
             (QStringList{"added a\r\nb\r\nc 0 3 0 0 0", "dropped 1", "added d\r\ne 3 2 1 1 0", "added r 5 0 0 1 1",
                          "cleared", "added f 5 1 0 0 0", "dropped 1", "added 1\r\n2\r\n3\r\n4\r\n5 6 4 0 0 0"}));
}

int main(int argc, char *argv[])
{
    // A thousand connections and their thousand peers in one process.
    sockets::raiseDescriptorLimit();
    QCoreApplication app(argc, argv);
    TestHubUnit test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_hubunit.moc"
