// The member list beside the log; see memberlist.h.
#include "ui/memberlist.h"

#include "core/text/readable.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QScopeGuard>
#include <QTreeWidget>
#include <QVBoxLayout>

MemberList::MemberList(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("lvMembers"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_heading = new QLabel(this);
    m_heading->setTextFormat(Qt::PlainText);
    m_heading->setContentsMargins(3, 1, 3, 1);
    m_tree = new QTreeWidget(this);
    m_tree->setColumnCount(3);
    m_tree->setHeaderLabels({QStringLiteral("名前"), QStringLiteral("アドレス"), QStringLiteral("参加")});
    m_tree->setRootIsDecorated(false);
    m_tree->setUniformRowHeights(true);
    // Tab goes between the compose and log panes only, as before the list was there.
    m_tree->setFocusPolicy(Qt::ClickFocus);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->header()->setStretchLastSection(false);
    m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(m_heading);
    layout->addWidget(m_tree, 1);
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
    // A long list costs its rebuild each time: the next waits at least 20 times as long as this
    // one took (at most kMostRefreshMs), so a storm of joins never takes the hub's time.
    const auto spaced = qScopeGuard(
        [&] { m_refresh.setInterval(int(qBound(qint64(kRefreshMs), 20 * took.elapsed(), qint64(kMostRefreshMs)))); });
    m_tree->clear();
    if (!m_members) {
        m_heading->setText(QStringLiteral("参加者"));
        return;
    }
    if (!m_known) {
        m_heading->setText(QStringLiteral("参加者 (サーバが知らせません)"));
        return;
    }
    const QList<Members::Member> all = m_members->list();
    m_heading->setText(QStringLiteral("参加者 %1人").arg(all.size()));
    QList<QTreeWidgetItem *> items;
    items.reserve(all.size());
    // The local time's offset once for the whole list: asking the system for each member's
    // would read the time zone's file each time.
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    for (const Members::Member &m : all) {
        QString name = readable::text(m.name);
        if (!m.named)
            name =
                m.address.isEmpty() ? QStringLiteral("(名前は届いていません)") : QStringLiteral("(名乗っていません)");
        const QString since = m.sinceMs == 0 ? QStringLiteral("以前から")
                                             : QDateTime::fromMSecsSinceEpoch(m.sinceMs, Qt::OffsetFromUTC, offset)
                                                   .toString(QStringLiteral("H:mm:ss"));
        auto *item = new QTreeWidgetItem(QStringList{name, readable::text(m.address), since});
        if (m.leaving)
            item->setDisabled(true);
        items.append(item);
    }
    m_tree->addTopLevelItems(items);
}

int MemberList::rowCount() const
{
    return m_tree->topLevelItemCount();
}

QStringList MemberList::row(int i) const
{
    const QTreeWidgetItem *item = m_tree->topLevelItem(i);
    if (!item)
        return {};
    return {item->text(0), item->text(1), item->text(2)};
}

QString MemberList::heading() const
{
    return m_heading->text();
}
