// Who is in the room, over real loopback connections: a hub unit, raw peers that send exactly what
// a copy following the protocol sends, and client units of this program. The members line a
// joiner gets and the leave notice the hub speaks for a member that left without one, byte for
// byte; each client's list agreeing with the hub's; the options off.
#include "core/chat/chatclient.h"
#include "core/chat/chathub.h"
#include "core/chat/conversation.h"
#include "core/chat/texts.h"
#include "core/text/sjis.h"
#include "helpers/peers.h"
#include "helpers/stamped.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace peers;

QByteArray sj(const char16_t *text)
{
    return sjis::fromUnicode(QString::fromUtf16(text));
}

const QByteArray kStamp("2027/01/04 8:30:18");

QByteArray joinOf(const QByteArray &name, const QByteArray &address)
{
    return texts::joinNotice(name, address, kStamp);
}

// A client unit with its chat state.
struct Client {
    ChatState state;
    std::unique_ptr<ChatClient> unit;
    explicit Client(quint16 port, const QByteArray &name)
    {
        state.gPort = port;
        state.gServerIp = "127.0.0.1";
        state.gUserName = name;
        unit = std::make_unique<ChatClient>(state);
    }
    ChatClient *operator->() { return unit.get(); }
    QList<notices::Member> members() const
    {
        QList<notices::Member> out;
        for (const Members::Member &m : unit->room().members().list())
            out.append({m.name, m.address});
        return out;
    }
};

} // namespace

class TestPresence : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void joinerLearnsWhoIsHere_data();
    void joinerLearnsWhoIsHere();
    void aLeaveIsNeverSilent_data();
    void aLeaveIsNeverSilent();
    void membersLineLongerThanItsBound();
    void stormJoinersGetTheirLineWithTheNextText_data();
    void stormJoinersGetTheirLineWithTheNextText();
    void everyListShowsTheSameMembers();

private:
    quint16 port() const { return m_hub->server().localPort(); }
    // A raw peer, listed by the hub (and, when join is given, named by it).
    std::unique_ptr<QTcpSocket> joinRaw(const QByteArray &join = {});
    // Reads what s gets until it has got `until` at its end; what came before it.
    QByteArray readUntil(QTcpSocket &s, const QByteArray &until);

    std::unique_ptr<Conversation> m_log;
    std::unique_ptr<ChatHub> m_hub;
    ChatHub::Presence m_presence{true, true};
    std::optional<int> m_pastLog;
};

void TestPresence::init()
{
    m_presence = {true, true};
    m_pastLog.reset();
    m_log = std::make_unique<Conversation>(Conversation::Bound::none());
    m_hub = std::make_unique<ChatHub>(*m_log);
    m_hub->setPresence([this] { return m_presence; });
    m_hub->setPastLog([this] { return m_pastLog; });
    QVERIFY(!m_hub->listen(0));
}

void TestPresence::cleanup()
{
    m_hub->stop();
    m_hub.reset();
    m_log.reset();
}

std::unique_ptr<QTcpSocket> TestPresence::joinRaw(const QByteArray &join)
{
    const int before = m_hub->members().count();
    auto s = connectTo(port());
    if (!s || !waitUntil([&] { return m_hub->members().count() == before + 1; }))
        return nullptr;
    if (!join.isEmpty()) {
        s->write(join);
        const int named = int(m_hub->members().announced().size());
        if (!waitUntil([&] { return int(m_hub->members().announced().size()) > named; }))
            return nullptr;
    }
    return s;
}

QByteArray TestPresence::readUntil(QTcpSocket &s, const QByteArray &until)
{
    QByteArray got;
    waitUntil([&] {
        got += s.readAll();
        return got.endsWith(until);
    });
    return got.endsWith(until) ? got.chopped(until.size()) : "(never came) " + got;
}

void TestPresence::joinerLearnsWhoIsHere_data()
{
    QTest::addColumn<bool>("pastLog");
    QTest::addColumn<bool>("membersLine");
    QTest::newRow("members line") << false << true;
    QTest::newRow("after the past log") << true << true;
    QTest::newRow("off") << false << false;
    QTest::newRow("off, with the past log") << true << false;
}

// Named members are listed, oldest first, the joiner not; one that never named itself (or whose
// first text was something else) is not; the members line is the joiner's alone and is not logged.
void TestPresence::joinerLearnsWhoIsHere()
{
    QFETCH(bool, pastLog);
    QFETCH(bool, membersLine);
    m_presence.membersLine = membersLine;
    if (pastLog)
        m_pastLog = 30;
    const QByteArray taro = joinOf(sj(u"たろう"), "192.168.1.5");
    const QByteArray hanako = joinOf(sj(u"はなこ"), "192.168.1.7 / 10.0.0.2");
    auto a = joinRaw(taro);
    auto silent = joinRaw();
    auto chatty = joinRaw();
    chatty->write("<c> hi");
    QVERIFY(waitUntil([&] { return m_log->count() == 2; }));
    chatty->write(joinOf("c", "10.0.0.3")); // not its first text: it names nobody
    auto b = joinRaw(hanako);
    QVERIFY(a && silent && chatty && b);
    QVERIFY(waitUntil([&] { return m_log->count() == 4; }));
    QList<QByteArray> lines;
    for (int i = 0; i < m_log->count(); ++i)
        lines << m_log->line(i);

    auto joiner = connectTo(port());
    QVERIFY(joiner);
    QByteArray expected = pastLog ? texts::pastLogBlock(lines) : QByteArray();
    if (membersLine) {
        expected += sj(u"◆参加者 2人: たろう(192.168.1.5), はなこ(192.168.1.7 / 10.0.0.2)") + "\r\n";
        QCOMPARE(texts::membersLine(m_hub->members().announced()),
                 sj(u"◆参加者 2人: たろう(192.168.1.5), はなこ(192.168.1.7 / 10.0.0.2)") + "\r\n");
    }
    // The barrier: a line said after the join comes right after what the joiner was sent.
    QVERIFY(waitUntil([&] { return m_hub->members().count() == 5; }));
    a->write("<a> barrier");
    QCOMPARE(readUntil(*joiner, "<a> barrier"), expected);
    QCOMPARE(m_log->count(), 5); // the members line is not in the log
    QCOMPARE(m_hub->members().count(), 5);
}

void TestPresence::stormJoinersGetTheirLineWithTheNextText_data()
{
    QTest::addColumn<int>("gapMs");  // a join this soon after the one before is in a storm
    QTest::addColumn<int>("holdMs"); // how long a line is held at most
    QTest::addColumn<QString>("then");
    QTest::addColumn<int>("held"); // lines held once all have joined; -1: not looked at
    QTest::newRow("a text is relayed") << 60000 << 60000 << "text" << 4;
    QTest::newRow("a long text is relayed (in parts)") << 60000 << 60000 << "long text" << 4;
    QTest::newRow("the hold ends") << 60000 << 50 << "wait" << -1;
    QTest::newRow("the hub stops") << 60000 << 60000 << "stop" << 4;
    QTest::newRow("a joiner leaves, another joins") << 60000 << 60000 << "leave" << 4;
    QTest::newRow("no storm") << 0 << 60000 << "text" << 0;
}

// In a storm of joins every joiner but the first has its members line held; whatever comes next,
// each gets its line first and whole, then what it would have got anyway, and a joiner that came
// after one that left is never sent the other's line.
void TestPresence::stormJoinersGetTheirLineWithTheNextText()
{
    QFETCH(int, gapMs);
    QFETCH(int, holdMs);
    QFETCH(QString, then);
    QFETCH(int, held);
    m_hub->setJoinStormGapMs(gapMs);
    m_hub->setMembersLineHoldMs(holdMs);
    const QByteArray line = texts::membersLine({});
    std::vector<std::unique_ptr<QTcpSocket>> joiners;
    for (int i = 0; i < 5; ++i) {
        joiners.push_back(connectTo(port()));
        QVERIFY(joiners.back());
    }
    QVERIFY(waitUntil([&] { return m_hub->members().count() == 5; }));
    if (held >= 0)
        QCOMPARE(m_hub->heldMembersLines(), held);
    QByteArray after;
    if (then == "text" || then == "long text") {
        after = then == "text" ? QByteArray("<c> hi") : "<c> " + QByteArray(1024 * 1024, 'x');
        joiners[2]->write(after);
    } else if (then == "leave") {
        joiners[3].reset(); // closed, unread
        QVERIFY(waitUntil([&] { return m_hub->members().count() == 4; }));
        joiners[3] = connectTo(port()); // its line is held too, and its own
        QVERIFY(waitUntil([&] { return m_hub->members().count() == 5; }));
        joiners[1]->write("<b> hi");
        after = "<b> hi";
    } else if (then == "stop") {
        m_hub->stop();
    }
    for (const auto &j : joiners) {
        if (then == "stop") {
            // The line, then the end.
            QByteArray got;
            waitUntil([&] {
                got += j->readAll();
                return j->state() == QAbstractSocket::UnconnectedState;
            });
            QCOMPARE(got + j->readAll(), line);
        } else {
            QCOMPARE(readUntil(*j, line + after), QByteArray());
        }
    }
    QCOMPARE(m_hub->heldMembersLines(), 0);
}

void TestPresence::aLeaveIsNeverSilent_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("spoken"); // the hub speaks for it
    QTest::newRow("reset") << "reset" << true;
    QTest::newRow("closed without its leave notice") << "close" << true;
    QTest::newRow("its own leave notice") << "leave" << false;
    QTest::newRow("its leave notice read with its last line") << "last line and leave" << false;
    QTest::newRow("a leave under another name") << "renamed leave" << false;
    QTest::newRow("never sent a join notice") << "never joined" << false;
    QTest::newRow("option off") << "reset, option off" << false;
}

void TestPresence::aLeaveIsNeverSilent()
{
    QFETCH(QString, how);
    QFETCH(bool, spoken);
    m_presence.leaveNotices = how != "reset, option off";
    const QByteArray name = sj(u"たろう");
    const QByteArray address = "192.168.1.5 / 10.0.0.9";
    auto watcher = joinRaw(joinOf("w", "10.0.0.1"));
    QVERIFY(watcher);
    auto leaver = joinRaw(how == "never joined" ? QByteArray() : joinOf(name, address));
    QVERIFY(leaver);
    // The watcher has everything up to now (the leaver's join, relayed).
    leaver->write("<t> here");
    QVERIFY(!readUntil(*watcher, "<t> here").startsWith("(never came)"));

    QByteArray sent; // what the leaver itself sends last
    if (how == "leave")
        sent = texts::leaveNotice(name, address, kStamp);
    else if (how == "last line and leave")
        sent = "<t> bye" + texts::leaveNotice(name, address, kStamp);
    else if (how == "renamed leave")
        sent = texts::leaveNotice(sj(u"じろう"), address, kStamp);
    if (!sent.isEmpty()) {
        leaver->write(sent);
        QVERIFY(leaver->waitForBytesWritten(kWait));
        QVERIFY(waitUntil([&] { return m_log->line(m_log->count() - 1) == sent; }));
    }
    const int members = m_hub->members().count();
    const QDateTime before = QDateTime::currentDateTime();
    if (how.startsWith("reset"))
        resetAndClose(*leaver);
    else
        leaver->disconnectFromHost();
    QVERIFY(waitUntil([&] { return m_hub->members().count() == members - 1; }));
    const QDateTime after = QDateTime::currentDateTime();
    watcher->write("<w> barrier");
    const QByteArray got = readUntil(*watcher, "<w> barrier");
    const QByteArray prefix = sj(u"◆たろうさんの接続が終了しました。(192.168.1.5 / 10.0.0.9) ");
    if (spoken) {
        // In the client's own form, with the hub's timestamp; logged as the client's would be.
        QVERIFY2(stampedBetween(got, sent + prefix, before, after), got.constData());
        QCOMPARE(m_log->line(m_log->count() - 2), got.mid(sent.size()));
    } else {
        QCOMPARE(got, sent);
    }
    QCOMPARE(m_log->line(m_log->count() - 1), QByteArray("<w> barrier"));
}

void TestPresence::membersLineLongerThanItsBound()
{
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    QList<notices::Member> all;
    for (int i = 0; i < 40; ++i) {
        const QByteArray name = sj(u"とても長い名前の参加者") + QByteArray::number(i);
        const QByteArray address = "10.0." + QByteArray::number(i) + ".1";
        peers.push_back(joinRaw(joinOf(name, address)));
        QVERIFY(peers.back());
        all.append({name, address});
    }
    auto joiner = connectTo(port());
    QVERIFY(joiner);
    QVERIFY(waitUntil([&] { return m_hub->members().count() == 41; }));
    peers[0]->write("<p> barrier");
    const QByteArray got = readUntil(*joiner, "<p> barrier");
    QCOMPARE(got, texts::membersLine(all));
    QVERIFY(got.size() <= texts::kMembersLineMaxBytes);
    const std::optional<notices::MembersLine> line = notices::parseMembersLine(QByteArrayView(got).chopped(2));
    QVERIFY(line);
    QCOMPARE(line->count, 40);
    QVERIFY(line->shown.size() > 10 && line->shown.size() < 40);
    QCOMPARE(line->shown, all.first(line->shown.size()));
    QVERIFY(got.endsWith(sj(u"ほか ") + QByteArray::number(40 - line->shown.size()) + sj(u" 人") + "\r\n"));
}

// A hub and three clients of this program: every list shows the hub's members; a late joiner's is
// right at once; a member killed without a word, and one renamed, leave every list.
void TestPresence::everyListShowsTheSameMembers()
{
    std::vector<std::unique_ptr<Client>> clients;
    const auto join = [&](const char16_t *name) {
        clients.push_back(std::make_unique<Client>(port(), sj(name)));
        Client &c = *clients.back();
        c->open();
        // Its own join notice has come back: it is in its own list.
        return waitUntil([&] { return c->room().members().count() == int(clients.size()); });
    };
    const auto agree = [&] {
        const QList<notices::Member> hub = m_hub->members().announced();
        for (auto &c : clients) {
            if (!c->unit->room().known() || c->members() != hub)
                return false;
        }
        return true;
    };
    QVERIFY(join(u"たろう"));
    QVERIFY(join(u"はなこ"));
    QVERIFY(waitUntil(agree));
    // The late joiner knows the room as soon as it is in it.
    QVERIFY(join(u"じろう"));
    QCOMPARE(clients.back()->members(), m_hub->members().announced());
    QVERIFY(waitUntil(agree));
    QCOMPARE(m_hub->members().count(), 3);

    // A peer that joins and is then killed (its connection reset) leaves every list.
    auto killed = joinRaw(joinOf("x", "10.9.9.9"));
    QVERIFY(killed);
    QVERIFY(waitUntil([&] { return agree() && clients[0]->members().size() == 4; }));
    resetAndClose(*killed);
    QVERIFY(waitUntil([&] { return agree() && clients[0]->members().size() == 3; }));

    // Renamed: the old name leaves (its own leave notice, under the name it joined with), the new
    // one joins.
    Client &hanako = *clients[1];
    hanako->close();
    hanako.state.gUserName = sj(u"はなこ2");
    hanako->open();
    QVERIFY(waitUntil([&] { return agree() && clients[0]->members().size() == 3; }));
    const QList<notices::Member> now = clients[0]->members();
    QCOMPARE(now.back().name, sj(u"はなこ2"));
    QVERIFY(std::none_of(now.begin(), now.end(), [&](const notices::Member &m) { return m.name == sj(u"はなこ"); }));
    // It said its own leave: the hub spoke for nobody.
    int leaves = 0;
    for (int i = 0; i < m_log->count(); ++i)
        leaves += m_log->line(i).startsWith(sj(u"◆はなこさんの接続が終了しました。"));
    QCOMPARE(leaves, 1);
    for (auto &c : clients)
        c->unit->close();
}

QTEST_GUILESS_MAIN(TestPresence)
#include "test_presence.moc"
