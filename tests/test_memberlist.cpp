// The member list by itself: what each row and the heading say, what a screen reader reads of
// them, and that a full room costs only the rows in view: no other row is measured or formatted,
// the columns still fit what is shown, and the member picked and the place scrolled to stay.
#include "core/chat/members.h"
#include "core/text/sjis.h"
#include "ui/memberlist.h"

#include <QAccessible>
#include <QDateTime>
#include <QHeaderView>
#include <QScrollBar>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTreeView>

#include <algorithm>

namespace {

QByteArray sj(const QString &text)
{
    return sjis::fromUnicode(text);
}

Members::Member member(const QByteArray &name, const QByteArray &address, qint64 sinceMs = 0)
{
    Members::Member m;
    m.name = name;
    m.address = address;
    m.named = !name.isEmpty();
    m.sinceMs = sinceMs;
    return m;
}

// Notes each row the view asks to measure or to paint.
class RowsAsked : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSet<int> rows;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const_cast<RowsAsked *>(this)->rows.insert(index.row());
        QStyledItemDelegate::paint(painter, option, index);
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const_cast<RowsAsked *>(this)->rows.insert(index.row());
        return QStyledItemDelegate::sizeHint(option, index);
    }
};

// The first and last rows the view shows.
QPair<int, int> rowsInView(QTreeView &view)
{
    const int first = view.indexAt(QPoint(1, 1)).row();
    int last = view.indexAt(QPoint(1, view.viewport()->height() - 2)).row();
    if (last < 0)
        last = view.model()->rowCount() - 1;
    return {first, last};
}

// The rows asked for outside those shown, but the first: every row is as high as the first.
QString outside(const QSet<int> &rows, QPair<int, int> shown)
{
    QList<int> out;
    for (int r : rows)
        if (r != 0 && (r < shown.first || r > shown.second))
            out << r;
    if (out.isEmpty())
        return {};
    std::sort(out.begin(), out.end());
    return QStringLiteral("%1 rows outside %2-%3, from %4 to %5")
        .arg(out.size())
        .arg(shown.first)
        .arg(shown.second)
        .arg(out.first())
        .arg(out.last());
}

} // namespace

class TestMemberList : public QObject {
    Q_OBJECT
private slots:
    void rowsAsShown_data();
    void rowsAsShown();
    void headings();
    void fullRoomCostsOnlyTheRowsInView();
    void pickAndPlaceStayAsTheRoomChanges();
};

void TestMemberList::rowsAsShown_data()
{
    QTest::addColumn<Members::Member>("m");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<bool>("enabled");
    const QDateTime at(QDate::currentDate(), QTime(9, 5, 7));
    Members::Member leaving = member(sj(u"はなこ"_qs), "10.0.0.2", at.toMSecsSinceEpoch());
    leaving.leaving = true;
    QTest::newRow("named, since a time") << member(sj(u"たろう"_qs), "10.0.0.1", at.toMSecsSinceEpoch())
                                         << QStringList{u"たろう"_qs, "10.0.0.1", "9:05:07"} << true;
    QTest::newRow("here before") << member(sj(u"たろう"_qs), "10.0.0.1")
                                 << QStringList{u"たろう"_qs, "10.0.0.1", u"以前から"_qs} << true;
    QTest::newRow("markup is text") << member("<b>x</b>&amp;", "<i>a</i>")
                                    << QStringList{"<b>x</b>&amp;", "<i>a</i>", u"以前から"_qs} << true;
    QTest::newRow("unnamed, by its address")
        << member({}, "127.0.0.1") << QStringList{u"(名乗っていません)"_qs, "127.0.0.1", u"以前から"_qs} << true;
    QTest::newRow("only counted") << member({}, {}) << QStringList{u"(名前は届いていません)"_qs, "", u"以前から"_qs}
                                  << true;
    QTest::newRow("leaving: greyed") << leaving << QStringList{u"はなこ"_qs, "10.0.0.2", "9:05:07"} << false;
}

void TestMemberList::rowsAsShown()
{
    QFETCH(Members::Member, m);
    QFETCH(QStringList, shown);
    QFETCH(bool, enabled);
    Members members;
    members.reset({member("first", "10.0.0.9"), m});
    MemberList list;
    list.showMembers(&members);
    list.refresh();
    QCOMPARE(list.rowCount(), 2);
    QCOMPARE(list.row(1), shown);
    QCOMPARE(list.row(2), QStringList());
    auto *view = list.findChild<QTreeView *>();
    QVERIFY(view);
    const QModelIndex index = view->model()->index(1, 0);
    QCOMPARE(bool(view->model()->flags(index) & Qt::ItemIsEnabled), enabled);
    QCOMPARE(view->model()->headerData(0, Qt::Horizontal).toString(), u"名前"_qs);
    QCOMPARE(view->model()->headerData(1, Qt::Horizontal).toString(), u"アドレス"_qs);
    QCOMPARE(view->model()->headerData(2, Qt::Horizontal).toString(), u"参加"_qs);
    QCOMPARE(view->focusPolicy(), Qt::ClickFocus);

    // A screen reader reads the same cells.
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(view);
    QVERIFY(table && table->tableInterface());
    QCOMPARE(table->tableInterface()->rowCount(), 2);
    for (int c = 0; c < 3; ++c) {
        QAccessibleInterface *cell = table->tableInterface()->cellAt(1, c);
        QVERIFY(cell);
        QCOMPARE(cell->text(QAccessible::Name), shown.at(c));
    }
}

void TestMemberList::headings()
{
    MemberList list;
    QCOMPARE(list.heading(), u"参加者"_qs);
    QCOMPARE(list.rowCount(), 0);
    Members members;
    members.reset({member("a", "1"), member("b", "2")});
    list.showMembers(&members, false);
    list.refresh();
    QCOMPARE(list.heading(), u"参加者 (サーバが知らせません)"_qs);
    QCOMPARE(list.rowCount(), 0);
    list.showMembers(&members);
    list.refresh();
    QCOMPARE(list.heading(), u"参加者 2人"_qs);
    QCOMPARE(list.rowCount(), 2);
    // Changes are drawn at the next refresh, not at once.
    members.add(member("c", "3"));
    QCOMPARE(list.rowCount(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(list.heading(), u"参加者 3人"_qs, 5000);
    QCOMPARE(list.row(2).value(0), u"c"_qs);
    list.showMembers(nullptr);
    list.refresh();
    QCOMPARE(list.heading(), u"参加者"_qs);
    QCOMPARE(list.rowCount(), 0);
}

// 10,000 members, two of them with long names: one in view, one far down.
void TestMemberList::fullRoomCostsOnlyTheRowsInView()
{
    const QByteArray longInView = QByteArray(60, 'W');
    const QByteArray longFarDown = QByteArray(90, 'M');
    QList<Members::Member> all;
    for (int i = 0; i < 10000; ++i)
        all.append(member(i == 3 ? longInView : i == 9000 ? longFarDown : "m" + QByteArray::number(i), "10.0.0.1"));
    Members members;
    members.reset(all);
    MemberList list;
    list.resize(200, 300);
    auto *view = list.findChild<QTreeView *>();
    auto &asked = *new RowsAsked(view);
    view->setItemDelegate(&asked);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    list.showMembers(&members);
    list.refresh();
    list.repaint();
    QCOMPARE(list.rowCount(), 10000);
    const QPair<int, int> top = rowsInView(*view);
    QVERIFY2(top.first == 0 && top.second > 3 && top.second < 100, qPrintable(QString::number(top.second)));
    QVERIFY(!asked.rows.isEmpty());
    QVERIFY2(outside(asked.rows, top).isEmpty(), qPrintable(outside(asked.rows, top)));
    // Its columns fit the rows in view: the long name is not cut.
    const QFontMetrics metrics(view->font());
    QVERIFY(view->header()->sectionSize(0) >= metrics.horizontalAdvance(QString::fromLatin1(longInView)));
    QVERIFY(view->header()->sectionSize(0) < metrics.horizontalAdvance(QString::fromLatin1(longFarDown)));

    // Scrolled down, the rows then in view are the ones measured, and the columns fit them.
    asked.rows.clear();
    view->scrollTo(view->model()->index(9000, 0), QAbstractItemView::PositionAtCenter);
    list.repaint();
    const QPair<int, int> down = rowsInView(*view);
    QVERIFY(down.first <= 9000 && down.second >= 9000);
    QVERIFY2(outside(asked.rows, down).isEmpty(), qPrintable(outside(asked.rows, down)));
    QVERIFY(view->header()->sectionSize(0) >= metrics.horizontalAdvance(QString::fromLatin1(longFarDown)));

    // A refresh of the whole room again measures and formats only the rows in view.
    asked.rows.clear();
    members.add(member("late", "10.0.0.2"));
    list.refresh();
    list.repaint();
    QCOMPARE(list.rowCount(), 10001);
    const QPair<int, int> after = rowsInView(*view);
    QCOMPARE(after.first, down.first);
    QVERIFY2(outside(asked.rows, after).isEmpty(), qPrintable(outside(asked.rows, after)));
}

void TestMemberList::pickAndPlaceStayAsTheRoomChanges()
{
    Members members;
    QList<Members::Member> all;
    for (int i = 0; i < 500; ++i)
        all.append(member("m" + QByteArray::number(i), "10.0.0.1", 1000 + i));
    members.reset(all);
    MemberList list;
    list.resize(200, 300);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    list.showMembers(&members);
    list.refresh();
    auto *view = list.findChild<QTreeView *>();
    view->scrollTo(view->model()->index(300, 0), QAbstractItemView::PositionAtTop);
    view->setCurrentIndex(view->model()->index(305, 1));
    const int scrolled = view->verticalScrollBar()->value();
    QVERIFY(scrolled > 0);

    // One before it leaves, one joins at the end.
    QVERIFY(members.remove("m10", "10.0.0.1"));
    members.add(member("new", "10.0.0.3", 5000));
    list.refresh();
    QCoreApplication::processEvents();
    QCOMPARE(list.rowCount(), 500);
    const QModelIndexList picked = view->selectionModel()->selectedRows();
    QCOMPARE(picked.size(), 1);
    QCOMPARE(list.row(picked.first().row()).value(0), u"m305"_qs);
    QCOMPARE(view->verticalScrollBar()->value(), scrolled);

    // The picked member gone, nothing is picked, and the list stays where it was.
    QVERIFY(members.remove("m305", "10.0.0.1"));
    list.refresh();
    QCoreApplication::processEvents();
    QVERIFY(view->selectionModel()->selectedRows().isEmpty());
    QCOMPARE(view->verticalScrollBar()->value(), scrolled);
}

QTEST_MAIN(TestMemberList)
#include "test_memberlist.moc"
