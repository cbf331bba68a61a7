// What a client shows and stores of a hub's past-log replay (ReplayFilter), without sockets: which
// of a block's lines were heard before, and the pieces that reach the pane and the day file for
// the texts of one connection after another.
#include "core/chat/replayfilter.h"
#include "core/chat/texts.h"
#include "core/text/sjis.h"

#include <QSignalSpy>
#include <QTest>

namespace {

QByteArray sj(const char16_t *text)
{
    return sjis::fromUnicode(QString::fromUtf16(text));
}

const QByteArray kJoin = sj(u"◆たろうさんが接続しました。(10.0.0.1) 2027/01/04 5:00:00");

// The pieces released, each as one line: "pane|replay|live", a missing entry as "-".
struct Recorder {
    QStringList pieces;
    void operator()(const ReplayFilter::Piece &p)
    {
        const auto part = [](const std::optional<QByteArray> &b) {
            return b ? sjis::toUnicode(*b).replace(QStringLiteral("\r\n"), QStringLiteral("/")) : QStringLiteral("-");
        };
        pieces << part(p.pane) + u'|' + part(p.replay) + u'|' + part(p.live);
    }
};

} // namespace

class TestReplay : public QObject {
    Q_OBJECT
private slots:
    void heardLines_data();
    void heardLines();
    void pieces_data();
    void pieces();
    void quietHubEndsTheHold();
};

void TestReplay::heardLines_data()
{
    QTest::addColumn<QByteArray>("heard");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<int>("count");
    using L = QList<QByteArray>;
    QTest::newRow("nothing heard") << QByteArray() << L{"a", "b"} << 0;
    QTest::newRow("all heard") << QByteArray("xab") << L{"a", "b"} << 2;
    QTest::newRow("said while away") << QByteArray("xab") << L{"a", "b", "c"} << 2;
    QTest::newRow("nothing in common") << QByteArray("xyz") << L{"a", "b"} << 0;
    // The hub logged two texts that reached this client together, as one.
    QTest::newRow("heard joined") << QByteArray("<a> one<b> two") << L{"<a> one", "<b> two", "new"} << 2;
    // The block reaches back before what was heard (a longer replay than the last one).
    QTest::newRow("block reaches further back") << QByteArray("bc") << L{"a", "b", "c", "d"} << 3;
    QTest::newRow("the same line said again while away") << QByteArray("x<a> ok") << L{"<a> ok", "<a> ok"} << 1;
    QTest::newRow("empty lines after the run") << QByteArray("ab") << L{"a", "b", "", "", "c"} << 4;
    QTest::newRow("empty lines alone") << QByteArray("ab") << L{"", ""} << 0;
}

void TestReplay::heardLines()
{
    QFETCH(QByteArray, heard);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(int, count);
    QCOMPARE(ReplayFilter::heardLines(heard, lines), count);
}

void TestReplay::pieces_data()
{
    // Connections one after another to the same hub: each list is the texts read on one
    // connection; "*" before a connection clears the pane first (a join by hand).
    QTest::addColumn<QList<QByteArrayList>>("connections");
    QTest::addColumn<QStringList>("pieces");
    const QByteArray block = texts::pastLogBlock({"<a> one", "<b> two"});
    const QString m = QStringLiteral("▲ここまでが過去ログです。");
    const QString join = sjis::toUnicode(kJoin);
    using C = QList<QByteArrayList>;

    QTest::newRow("first join: all shown, stored as replayed")
        << C{{block, kJoin}}
        << QStringList{"<a> one/<b> two/" + m + "/|<a> one/<b> two/" + m + "|-", join + "|-|" + join};
    QTest::newRow("block and join notice in one read")
        << C{{block + kJoin}}
        << QStringList{"<a> one/<b> two/" + m + "/" + join + "|<a> one/<b> two/" + m + "|" + join};
    QTest::newRow("block in pieces") << C{{block.first(5), block.mid(5, 30), block.mid(35)}}
                                     << QStringList{"<a> one/<b> two/" + m + "/|<a> one/<b> two/" + m + "|-"};
    QTest::newRow("no block: held until the join notice comes back")
        << C{{"<c> hi", kJoin, "<c> more"}}
        << QStringList{"<c> hi|-|<c> hi", join + "|-|" + join, "<c> more|-|<c> more"};
    // Reconnected by itself: what the pane shows is not shown again, what was said meanwhile is.
    QTest::newRow("rejoin, pane kept") << C{{block, "<a> three"},
                                            {texts::pastLogBlock({"<b> two", "<a> three", "<c> away"}), "<d> now"}}
                                       << QStringList{"<a> one/<b> two/" + m + "/|<a> one/<b> two/" + m + "|-",
                                                      "<a> three|-|<a> three",
                                                      "<c> away/" + m + "/|<c> away/" + m + "|-", "<d> now|-|<d> now"};
    QTest::newRow("rejoin, nothing new: nothing shown or stored")
        << C{{block, "<a> three"}, {texts::pastLogBlock({"<b> two", "<a> three"}) + "<d> now"}}
        << QStringList{"<a> one/<b> two/" + m + "/|<a> one/<b> two/" + m + "|-", "<a> three|-|<a> three",
                       "<d> now|-|<d> now"};
    // Joined by hand: the pane was cleared, so the lines show again, but the file has them.
    QTest::newRow("rejoin, pane cleared")
        << C{{"<a> one"}, {"*", texts::pastLogBlock({"<a> one", "<c> away"})}}
        << QStringList{"<a> one|-|<a> one", "<a> one/<c> away/" + m + "/|<c> away/" + m + "|-"};
    // The block holds lines up to a zero byte, as a hub's log does; what was heard was whole.
    QTest::newRow("zero byte") << C{{QByteArray("<z> a\0b", 7)}, {texts::pastLogBlock({QByteArray("<z> a\0b", 7)})}}
                               << QStringList{QStringLiteral("<z> a\u0000b|-|<z> a\u0000b"), m + "/|" + m + "|-"};
    QTest::newRow("marker alone, twice") << C{{texts::pastLogBlock({})}, {texts::pastLogBlock({})}}
                                         << QStringList{m + "/|" + m + "|-"};
    // The marker not at a line's start is a text like any other.
    QTest::newRow("marker inside a line") << C{{"<e> " + sj(u"▲ここまでが過去ログです。") + "\r\n", kJoin}}
                                          << QStringList{"<e> " + m + "/|-|<e> " + m + "/", join + "|-|" + join};
    // Joined again within the same second: the block holds the very join notice sent now.
    QTest::newRow("own join notice inside the block")
        << C{{kJoin, "<a> one"}, {texts::pastLogBlock({kJoin, "<a> one", "<c> away"}), kJoin}}
        << QStringList{join + "|-|" + join, "<a> one|-|<a> one", "<c> away/" + m + "/|<c> away/" + m + "|-",
                       join + "|-|" + join};
    QTest::newRow("connection ends while held") << C{{"<c> hi"}} << QStringList{"<c> hi|-|<c> hi"};
}

void TestReplay::pieces()
{
    QFETCH(QList<QByteArrayList>, connections);
    QFETCH(QStringList, pieces);
    ReplayFilter filter;
    Recorder record;
    filter.setSink([&](const ReplayFilter::Piece &p) { record(p); });
    for (QByteArrayList texts : connections) {
        if (!texts.isEmpty() && texts.first() == "*") {
            texts.removeFirst();
            filter.paneCleared();
        }
        filter.connectionStarted("127.0.0.1:1024", kJoin);
        for (const QByteArray &t : texts)
            filter.take(t);
        filter.connectionEnded();
    }
    QCOMPARE(record.pieces, pieces);
}

// A hub that never sends the join notice back: what it sent is shown after the quiet time.
void TestReplay::quietHubEndsTheHold()
{
    QCOMPARE(ReplayFilter::kHoldQuietMs, 1000);
    ReplayFilter filter;
    filter.setHoldQuietTime(20);
    Recorder record;
    filter.setSink([&](const ReplayFilter::Piece &p) { record(p); });
    filter.connectionStarted("127.0.0.1:1024", kJoin);
    filter.take("<c> hi");
    QVERIFY(filter.holding());
    QVERIFY(record.pieces.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!filter.holding(), 5000);
    QCOMPARE(record.pieces, QStringList{"<c> hi|-|<c> hi"});
    filter.take("<c> two");
    QCOMPARE(record.pieces.size(), 2);

    // The join notice alone on its line may be a line of a block: held a moment, not the quiet time.
    QCOMPARE(ReplayFilter::kUndecidedMs, 100);
    filter.setHoldQuietTime(60000);
    filter.connectionStarted("127.0.0.1:1024", kJoin);
    filter.take(kJoin);
    QVERIFY(filter.holding());
    QTRY_VERIFY_WITH_TIMEOUT(!filter.holding(), 5000);
    QCOMPARE(record.pieces.last(), sjis::toUnicode(kJoin) + "|-|" + sjis::toUnicode(kJoin));
}

QTEST_GUILESS_MAIN(TestReplay)
#include "test_replay.moc"
