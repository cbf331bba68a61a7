// Who is in the room, without a network: the members line's exact bytes and its bound, notices
// read back by their exact forms only, the hub's members by connection, and what a client learns
// from the bytes its hub sends (past-log blocks, imitations, renames, members of one name).
#include "core/chat/memberwatch.h"
#include "core/chat/notices.h"
#include "core/chat/texts.h"

#include <QTest>

using notices::Member;
using notices::Notice;

// The optional travels through QVariant as a column of notice_data() and back out by QFETCH in
// notice(), so it has to be known as a metatype before either uses it.
Q_DECLARE_METATYPE(std::optional<Notice>)

namespace {

// The length comes from the array type, less the closing zero of the literal, so a zero byte
// inside a piece would be kept and not end it early.
template <std::size_t N> QByteArray raw(const char (&s)[N])
{
    return QByteArray(s, N - 1);
}

// The fixed pieces, written out in code page 932 so the test does not lean on the encoder.
const QByteArray kHead = raw("\x81\x9F\x8E\x51\x89\xC1\x8E\xD2\x20"); // "◆参加者 "
const QByteArray kPeople = raw("\x90\x6C");                           // "人"
const QByteArray kOthers = raw("\x82\xD9\x82\xA9\x20");               // "ほか "
const QByteArray kOthersEnd = raw("\x20\x90\x6C");                    // " 人"
// This piece and kLeft end with the opening parenthesis (0x28); join() and leave() add just the
// address, the closing one and the stamp.
const QByteArray kJoined = raw("\x82\xB3\x82\xF1\x82\xAA\x90\xDA\x91\xB1\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\x28");
const QByteArray kLeft =
    raw("\x82\xB3\x82\xF1\x82\xCC\x90\xDA\x91\xB1\x82\xAA\x8F\x49\x97\xB9\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\x28");
const QByteArray kDiamond = raw("\x81\x9F");
// The marker brings its own CR LF, so what a row puts after it starts on a new line.
const QByteArray kMarker =
    raw("\x81\xA3\x82\xB1\x82\xB1\x82\xDC\x82\xC5\x82\xAA\x89\xDF\x8B\x8E\x83\x8D\x83\x4F\x82\xC5\x82\xB7\x81\x42\r\n");
const QByteArray kTaro = raw("\x82\xBD\x82\xEB\x82\xA4");   // たろう
const QByteArray kHanako = raw("\x82\xCD\x82\xC8\x82\xB1"); // はなこ
const QByteArray kStamp("2027/01/04 8:30:18");

// No line break is added: a notice is built bare, and rows that need CR LF after it append their
// own.
QByteArray join(const QByteArray &name, const QByteArray &address, const QByteArray &stamp = kStamp)
{
    return kDiamond + name + kJoined + address + ") " + stamp;
}

QByteArray leave(const QByteArray &name, const QByteArray &address, const QByteArray &stamp = kStamp)
{
    return kDiamond + name + kLeft + address + ") " + stamp;
}

// The count is not checked against the body, which lets a row count more members than it names.
// With n = 0 the body is ignored and the line ends right after kPeople, without the ": ".
QByteArray lineOf(int n, const QByteArray &body)
{
    return kHead + QByteArray::number(n) + kPeople + (n == 0 ? QByteArray() : ": " + body) + "\r\n";
}

// Members come out in list order, one without a name as "?", so a single comparison checks the
// order, the names and how many are still unnamed.
QByteArrayList namesOf(const Members &members)
{
    QByteArrayList out;
    for (const Members::Member &m : members.list())
        out << (m.named ? m.name + '(' + m.address + ')' : QByteArray("?"));
    return out;
}

} // namespace

// Qt Test pairs each slot with the one of the same name plus _data and runs it once per row.
// Renaming one of a pair alone leaves QFETCH without its columns.
class TestMembers : public QObject {
    Q_OBJECT
private slots:
    void membersLine_data();
    void membersLine();
    void notice_data();
    void notice();
    void noticesReadTogether();
    void hubMembers();
    void clientLearns_data();
    void clientLearns();
};

void TestMembers::membersLine_data()
{
    QTest::addColumn<QList<Member>>("members");
    // QFETCH wants exactly the type the column was declared with, so each bound given in a row has
    // to be a qsizetype, as two.size() is.
    QTest::addColumn<qsizetype>("bound");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("shown");

    QTest::newRow("nobody") << QList<Member>{} << texts::kMembersLineMaxBytes << lineOf(0, {}) << 0;
    QTest::newRow("three") << QList<Member>{{kTaro, "192.168.1.5"}, {kHanako, "192.168.1.7 / 10.0.0.2"}, {"x", ""}}
                           << texts::kMembersLineMaxBytes
                           << lineOf(3, kTaro + "(192.168.1.5), " + kHanako + "(192.168.1.7 / 10.0.0.2), x()") << 3;
    // Of these five, the next row shows two and counts 5 - 2 = 3 others.
    const QList<Member> five{{"a", "1.1.1.1"}, {"b", "1.1.1.2"}, {"c", "1.1.1.3"}, {"d", "1.1.1.4"}, {"e", "1.1.1.5"}};
    const QByteArray two = lineOf(5, "a(1.1.1.1), b(1.1.1.2), " + kOthers + "3" + kOthersEnd);
    // The bound is the size of the expected line itself, CR LF and the piece for the others
    // included, so an off-by-one in the limit shows here or in the next row.
    QTest::newRow("two fit the bound") << five << two.size() << two << 2;
    // One byte less no longer holds b's entry, so b moves to the others and their number goes from
    // 3 to 4, while the head still says 5.
    QTest::newRow("one fits one byte less")
        << five << two.size() - 1 << lineOf(5, "a(1.1.1.1), " + kOthers + "4" + kOthersEnd) << 1;
    QTest::newRow("a name longer than the line")
        << QList<Member>{{QByteArray(2000, 'n'), "1.2.3.4"}} << texts::kMembersLineMaxBytes
        << lineOf(1, kOthers + "1" + kOthersEnd) << 0;
    // The text could be split into three entries, p, q and r, but the head counts two. The reader
    // has to come back with two.
    QTest::newRow("a name that looks like a list")
        << QList<Member>{{"p(1.2.3.4), q", "5.6.7.8"}, {"r", "9.9.9.9"}} << texts::kMembersLineMaxBytes
        << lineOf(2, "p(1.2.3.4), q(5.6.7.8), r(9.9.9.9)") << 2;
}

void TestMembers::membersLine()
{
    QFETCH(QList<Member>, members);
    QFETCH(qsizetype, bound);
    QFETCH(QByteArray, bytes);
    QFETCH(int, shown);
    const QByteArray line = texts::membersLine(members, bound);
    QCOMPARE(line, bytes);
    if (shown > 0)
        QVERIFY(line.size() <= bound);
    // Read back, it names the members shown and counts every one.
    const std::optional<notices::MembersLine> back = notices::parseMembersLine(QByteArrayView(line).chopped(2));
    // The parser is given the line without its CR LF. A failed check leaves the test here, before
    // the empty optional is read below.
    QVERIFY(back);
    // The count is that of the whole room, so it is compared with members.size() and not with
    // shown; in the row of five, 5 against 2 shown.
    QCOMPARE(back->count, members.size());
    // The view makes this compare the bytes of the tag; two plain char pointers would compare
    // addresses.
    if (QByteArrayView(QTest::currentDataTag()) != "a name that looks like a list")
        QCOMPARE(back->shown, members.first(shown));
    else
        QCOMPARE(back->shown.size(), 2); // told apart, not necessarily as they were
}

void TestMembers::notice_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<std::optional<Notice>>("expected");
    using K = Notice::Kind;
    QTest::newRow("join") << join(kTaro, "192.168.1.5")
                          << std::optional<Notice>(Notice{K::Join, kTaro, "192.168.1.5", kStamp});
    QTest::newRow("leave") << leave(kTaro, "192.168.1.5")
                           << std::optional<Notice>(Notice{K::Leave, kTaro, "192.168.1.5", kStamp});
    // Empty name and address still make a notice: the fixed pieces and the stamp are enough.
    QTest::newRow("no address, no name") << join("", "") << std::optional<Notice>(Notice{K::Join, "", "", kStamp});
    QTest::newRow("three addresses") << join("a", "10.0.0.1 / 10.0.0.2 / 10.0.0.3")
                                     << std::optional<Notice>(
                                            Notice{K::Join, "a", "10.0.0.1 / 10.0.0.2 / 10.0.0.3", kStamp});
    // A stamp with the date alone is accepted, so the time cannot be required of it.
    QTest::newRow("a midnight stamp") << join("a", "1.2.3.4", "2027/01/04")
                                      << std::optional<Notice>(Notice{K::Join, "a", "1.2.3.4", "2027/01/04"});
    QTest::newRow("a chat line that imitates one") << "<x> " + join(kTaro, "192.168.1.5") << std::optional<Notice>();
    // parse() takes one bare notice, so a caller holding a whole line has to cut the CR LF off
    // first.
    QTest::newRow("followed by a line break") << join(kTaro, "192.168.1.5") + "\r\n" << std::optional<Notice>();
    QTest::newRow("followed by a chat line") << join(kTaro, "192.168.1.5") + "<x> hi" << std::optional<Notice>();
    // One address more than the row of three above, which is accepted.
    QTest::newRow("four addresses") << join("a", "1.1.1.1 / 1.1.1.2 / 1.1.1.3 / 1.1.1.4") << std::optional<Notice>();
    QTest::newRow("not an address") << join("a", "1.2.3") << std::optional<Notice>();
    QTest::newRow("a leading zero") << join("a", "1.2.3.04") << std::optional<Notice>();
    QTest::newRow("no stamp") << join("a", "1.2.3.4", "") << std::optional<Notice>();
    QTest::newRow("a stamp too long") << join("a", "1.2.3.4", QByteArray(65, '1')) << std::optional<Notice>();
    // This text starts with the same mark and ends with an address and a stamp just as a join
    // does. Just the bytes between differ, so checking the two ends would not be enough.
    QTest::newRow("the shutdown notice") << raw("\x81\x9F\x83\x54\x81\x5B\x83\x6F\x82\xAA\x83\x56\x83\x83\x83\x62\x83"
                                                "\x67\x83\x5F\x83\x45\x83\x93\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42"
                                                "\x28") +
                                                "1.2.3.4) " + kStamp
                                         << std::optional<Notice>();
}

void TestMembers::notice()
{
    QFETCH(QByteArray, text);
    QFETCH(std::optional<Notice>, expected);
    QCOMPARE(notices::parse(text), expected);
    // What the builders make reads back as it was built.
    if (expected) {
        // Only accepted rows get this far. Building from the parsed fields has to give the same
        // bytes, so the parser and the builders cannot drift apart.
        const QByteArray built = expected->kind == Notice::Kind::Join
                                     ? texts::joinNotice(expected->name, expected->address, expected->timestamp)
                                     : texts::leaveNotice(expected->name, expected->address, expected->timestamp);
        QCOMPARE(built, text);
    }
}

void TestMembers::noticesReadTogether()
{
    // Texts a hub read close together are relayed as one: each notice is still told.
    const auto run = notices::parseRun(join("a", "1.1.1.1") + leave(kTaro, "") + join(kDiamond + "b", "1.1.1.2"));
    // Nothing stands between the notices: the stamp of one runs straight into the mark of the
    // next. The third has two marks in a row, its own and the first character of its name.
    QVERIFY(run);
    QCOMPARE(run->size(), 3);
    QCOMPARE(run->at(1).name, kTaro);
    QCOMPARE(run->at(2).name, kDiamond + "b"); // a name may hold "◆"
    // Anything else in the line makes it no notice at all.
    QVERIFY(!notices::parseRun(join("a", "1.1.1.1") + "<a> hi"));
    QVERIFY(!notices::parseRun("<a> " + join("a", "1.1.1.1")));
    // An empty text gives no run at all, not a run of zero notices.
    QVERIFY(!notices::parseRun(""));
}

void TestMembers::hubMembers()
{
    Members m;
    int changes = 0;
    connect(&m, &Members::changed, this, [&] { ++changes; });
    // Only the addresses of these ints are used, as keys for three connections; their values play
    // no part.
    int a = 0, b = 0, c = 0;
    m.accepted(&a, "127.0.0.1");
    m.accepted(&b, "127.0.0.2");
    m.accepted(&c, "127.0.0.3");
    QCOMPARE(changes, 3);
    // A joins; B's first text is a chat line, so a later join notice names nobody; C says nothing.
    m.read(&a, join(kTaro, "192.168.1.5"));
    m.read(&b, "<b> hello");
    m.read(&b, join("b", "1.1.1.1"));
    QCOMPARE(namesOf(m), (QByteArrayList{kTaro + "(192.168.1.5)", "?", "?"}));
    QCOMPARE(m.member(&b)->address, QByteArray("127.0.0.2")); // shown by its address
    QCOMPARE(m.announced(), (QList<Member>{{kTaro, "192.168.1.5"}}));
    // The argument leaves that connection out. A is the only one announced so far, so nobody
    // remains.
    QCOMPARE(m.announced(&a), QList<Member>{});
    QCOMPARE(m.announcedCount(), 1);
    // A chat line that quotes a leave notice is no leave; the real one, read with A's last line, is.
    m.read(&a, "<" + kTaro + "> " + leave("x", "1.1.1.1"));
    QVERIFY(!m.member(&a)->leaving);
    // No line break parts the chat text from the notice. The notice carries the name and address A
    // joined with, unlike the one above, which names x.
    m.read(&a, "<" + kTaro + "> bye" + leave(kTaro, "192.168.1.5"));
    QVERIFY(m.member(&a)->leaving);
    // A leaves the announced list as soon as the notice is read, before ended() is called for its
    // connection.
    QCOMPARE(m.announced(), QList<Member>{});
    QCOMPARE(m.announcedCount(), 0);
    const std::optional<Members::Member> gone = m.ended(&a);
    QVERIFY(gone && gone->named && gone->leaving && gone->name == kTaro);
    // The first ended() took the entry out and returned its last state, so a second call for the
    // same connection finds nothing.
    QVERIFY(!m.ended(&a));
    QCOMPARE(m.count(), 2);
    QCOMPARE(m.announcedCount(), 0);
    // Many named: a members line takes the first few and the count; an end takes one off.
    int more[5] = {};
    for (int i = 0; i < 5; ++i) {
        m.accepted(&more[i], "10.0.0.1");
        m.read(&more[i], join("m" + QByteArray::number(i), "10.0.0.1"));
    }
    // B and C are still connected but unnamed, so 5 are announced out of 7 connections.
    QCOMPARE(m.announcedCount(), 5);
    QCOMPARE(m.announced(nullptr, 2), (QList<Member>{{"m0", "10.0.0.1"}, {"m1", "10.0.0.1"}}));
    // The list is already cut to two, so the full count is passed beside it; the line works out 5
    // - 2 = 3 others from that.
    QCOMPARE(texts::membersLine(m.announced(nullptr, 2), m.announcedCount(), texts::kMembersLineMaxBytes),
             lineOf(5, "m0(10.0.0.1), m1(10.0.0.1), " + kOthers + "3" + kOthersEnd));
    // No leave notice came from this one; the end of the connection alone lowers the count.
    m.ended(&more[4]);
    QCOMPARE(m.announcedCount(), 4);
}

void TestMembers::clientLearns_data()
{
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QByteArrayList>("members");

    // This must stay the same notice, stamp included, as the one clientLearns() gives to
    // connectionStarted().
    const QByteArray me = join("me", "10.0.0.9", "2027/01/04 9:00:00");
    const QByteArray taro = join(kTaro, "192.168.1.5");
    const QByteArray line = lineOf(2, kTaro + "(192.168.1.5), " + kHanako + "(192.168.1.7)");
    const QByteArrayList both{kTaro + "(192.168.1.5)", kHanako + "(192.168.1.7)", "me(10.0.0.9)"};

    QTest::newRow("members line, own join") << QByteArrayList{line, me} << true << both;
    QTest::newRow("in one read") << QByteArrayList{line + me} << true << both;
    // The first cut falls after the count: 9 bytes of kHead, 1 digit and 2 of kPeople make 12,
    // which already resembles the start of an empty room's line. The next 9 bytes are ": ", the 6
    // of the name and "(", so the address begins the third piece.
    QTest::newRow("members line in pieces")
        << QByteArrayList{line.first(12), line.mid(12, 9), line.mid(21), me} << true << both;
    // Neither "old" nor the earlier leave of a listed member has an effect, as both stand before
    // the marker.
    QTest::newRow("after a past-log block") << QByteArrayList{taro + "\r\n" + leave(kTaro, "192.168.1.5") + "\r\n" +
                                                              join("old", "1.1.1.1") + "\r\n" + kMarker + line + me}
                                            << true << both;
    QTest::newRow("a block holding a members line")
        << QByteArrayList{lineOf(1, "fake(1.1.1.1)") + join("old", "1.1.1.1") + "\r\n" + kMarker, line, me} << true
        << both;
    // A rename is a leave and a join in one read, so the new name goes to the end, after jiro, and
    // does not take the old place.
    QTest::newRow("join, leave and rename after it")
        << QByteArrayList{line, me, join("jiro", "1.1.1.3"), leave(kHanako, "192.168.1.7"),
                          leave(kTaro, "192.168.1.5") + join("taro2", "192.168.1.5")}
        << true << QByteArrayList{"me(10.0.0.9)", "jiro(1.1.1.3)", "taro2(192.168.1.5)"};
    QTest::newRow("two of one name, told apart by address")
        << QByteArrayList{lineOf(2, "a(1.1.1.1), a(1.1.1.2)"), me, leave("a", "1.1.1.2")} << true
        << QByteArrayList{"a(1.1.1.1)", "me(10.0.0.9)"};
    // The quoted leave removes nobody and the later line counting 0 does not empty the list. The
    // join of y does count, since it fills its line up to the CR LF.
    QTest::newRow("a chat line that imitates notices")
        << QByteArrayList{line, me, "<x> " + leave(kTaro, "192.168.1.5"), join("y", "1.1.1.1") + "\r\n<x> hi",
                          lineOf(0, {})}
        << true << QByteArrayList{both + QByteArrayList{"y(1.1.1.1)"}};
    // The line names a and counts two more, which become two unnamed entries. The leave of b
    // matches no name, so it takes one of them off and a single "?" is left.
    QTest::newRow("members only counted")
        << QByteArrayList{lineOf(3, "a(1.1.1.1), " + kOthers + "2" + kOthersEnd), me, leave("b", "1.1.1.2")} << true
        << QByteArrayList{"a(1.1.1.1)", "?", "me(10.0.0.9)"};
    // Without a members line the list stays empty, even though a join of another member was read.
    QTest::newRow("a hub that does not tell") << QByteArrayList{me, taro} << false << QByteArrayList{};
}

void TestMembers::clientLearns()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(bool, known);
    QFETCH(QByteArrayList, members);
    MemberWatch watch;
    // The watch is told its own join notice up front, before any read, and the list is not known
    // until a members line has come.
    watch.connectionStarted(join("me", "10.0.0.9", "2027/01/04 9:00:00"));
    QVERIFY(!watch.known());
    for (const QByteArray &text : reads)
        watch.take(text);
    QCOMPARE(watch.known(), known);
    QCOMPARE(namesOf(watch.members()), members);
    // Out of the room once the connection ends.
    watch.connectionEnded();
    QCOMPARE(watch.members().count(), 0);
    QVERIFY(!watch.known());
}

// The guiless main makes a QCoreApplication, so these tests run without a display.
QTEST_GUILESS_MAIN(TestMembers)
#include "test_members.moc"
