// The member list beside the log; see memberlist.h.
#include "ui/memberlist.h"

#include "core/text/readable.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTreeView>
#include <QVBoxLayout>

// The rows of the last refresh: a copy of the members, each formatted only when the view or
// row() asks for it.
class MemberRows : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    void show(QList<Members::Member> members, int utcOffset)
    {
        beginResetModel();
        m_members = std::move(members);
        m_utcOffset = utcOffset;
        endResetModel();
    }

    const QList<Members::Member> &members() const { return m_members; }

    QString text(int row, int column) const
    {
        const Members::Member &m = m_members.at(row);
        switch (column) {
        case 0:
            if (m.named)
                return readable::text(m.name);
            return m.address.isEmpty() ? QStringLiteral("(名前は届いていません)")
                                       : QStringLiteral("(名乗っていません)");
        case 1: return readable::text(m.address);
        default:
            // The local time's offset of the refresh: asking the system for each member's would
            // read the time zone's file each time.
            return m.sinceMs == 0 ? QStringLiteral("以前から")
                                  : QDateTime::fromMSecsSinceEpoch(m.sinceMs, Qt::OffsetFromUTC, m_utcOffset)
                                        .toString(QStringLiteral("H:mm:ss"));
        }
    }

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_members.size()); }
    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : 3; }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole || !checkIndex(index, CheckIndexOption::IndexIsValid))
            return {};
        return text(index.row(), index.column());
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        switch (section) {
        case 0: return QStringLiteral("名前");
        case 1: return QStringLiteral("アドレス");
        case 2: return QStringLiteral("参加");
        }
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid))
            return Qt::NoItemFlags;
        // A member that has said goodbye is shown, greyed, until its connection ends.
        const Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
        return m_members.at(index.row()).leaving ? flags : flags | Qt::ItemIsEnabled;
    }

private:
    QList<Members::Member> m_members;
    int m_utcOffset = 0;
};

MemberList::MemberList(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("lvMembers"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_heading = new QLabel(this);
    m_heading->setTextFormat(Qt::PlainText);
    m_heading->setContentsMargins(3, 1, 3, 1);
    m_rows = new MemberRows(this);
    m_view = new QTreeView(this);
    m_view->setModel(m_rows);
    m_view->setRootIsDecorated(false);
    m_view->setItemsExpandable(false);
    m_view->setUniformRowHeights(true);
    // Tab goes between the compose and log panes only, as before the list was there.
    m_view->setFocusPolicy(Qt::ClickFocus);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    QHeaderView *header = m_view->header();
    header->setStretchLastSection(false);
    header->setSectionsMovable(false);
    // The columns fit the header and the rows in view, not every row: measuring a name lays out
    // its text, and a full room has thousands. Scrolling fits them to the rows then in view.
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setResizeContentsPrecision(0);
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, header,
            [header] { header->resizeSections(QHeaderView::ResizeToContents); });
    layout->addWidget(m_heading);
    layout->addWidget(m_view, 1);
    m_refresh.setSingleShot(true);
    m_refresh.setInterval(kRefreshMs);
    connect(&m_refresh, &QTimer::timeout, this, &MemberList::refresh);
    refresh();
}

void MemberList::showMembers(const Members *members, bool known)
{
    if (m_members != members) {
        if (m_members)
            disconnect(m_members, nullptr, this, nullptr);
        m_members = members;
        if (members)
            connect(members, &Members::changed, this, [this] {
                if (!m_refresh.isActive())
                    m_refresh.start();
            });
    }
    m_known = known;
    if (!m_refresh.isActive())
        m_refresh.start();
}

void MemberList::refresh()
{
    m_refresh.stop();
    QElapsedTimer took;
    took.start();
    // A long list costs its copy each time: the next waits at least 20 times as long as this
    // one took (at most kMostRefreshMs), so a storm of joins never takes the hub's time.
    const auto spaced = qScopeGuard(
        [&] { m_refresh.setInterval(int(qBound(qint64(kRefreshMs), 20 * took.elapsed(), qint64(kMostRefreshMs)))); });
    QList<Members::Member> all;
    if (!m_members) {
        m_heading->setText(QStringLiteral("参加者"));
    } else if (!m_known) {
        m_heading->setText(QStringLiteral("参加者 (サーバが知らせません)"));
    } else {
        all = m_members->list();
        m_heading->setText(QStringLiteral("参加者 %1人").arg(all.size()));
    }

    // The member picked stays picked as the room changes (the view stays where it was scrolled to).
    std::optional<Members::Member> picked;
    const QModelIndexList selected = m_view->selectionModel()->selectedRows();
    if (!selected.isEmpty())
        picked = m_rows->members().at(selected.first().row());

    m_rows->show(std::move(all), QDateTime::currentDateTime().offsetFromUtc());

    if (picked) {
        const QList<Members::Member> &now = m_rows->members();
        for (qsizetype i = 0; i < now.size(); ++i) {
            const Members::Member &m = now.at(i);
            if (m.sinceMs == picked->sinceMs && m.name == picked->name && m.address == picked->address &&
                m.named == picked->named) {
                const QModelIndex at = m_rows->index(int(i), 0);
                m_view->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect |
                                                                  QItemSelectionModel::Rows);
                break;
            }
        }
    }
}

int MemberList::rowCount() const
{
    return m_rows->rowCount();
}

QStringList MemberList::row(int i) const
{
    if (i < 0 || i >= m_rows->rowCount())
        return {};
    return {m_rows->text(i, 0), m_rows->text(i, 1), m_rows->text(i, 2)};
}

QString MemberList::heading() const
{
    return m_heading->text();
}
