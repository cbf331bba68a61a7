// The drop-down of hubs; see serverlist.h.
#include "ui/dialogs/serverlist.h"

#include "core/chat/recentservers.h"
#include "desktop/dnssd.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QStandardItemModel>
#include <QStyle>

namespace {

constexpr int kAddressRole = Qt::UserRole;
constexpr int kPortRole = Qt::UserRole + 1;

// A tool tip that shows text as it is, whatever it holds.
QString plainTip(const QString &text)
{
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

} // namespace

void ServerBox::showPopup()
{
    emit aboutToOpen();
    QComboBox::showPopup();
    // With nothing chosen, no line is current: Down goes to the first one that can be chosen, as
    // in a combo box without a selection (Qt would make it current unmarked, and Down skip it).
    if (currentIndex() < 0)
        view()->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
}

ServerList::ServerList(QComboBox *box, dnssd::Browser *browser, QList<QByteArray> recent, QObject *parent)
    : QObject(parent), m_box(box), m_browser(browser), m_recent(std::move(recent))
{
    m_box->setEditable(false);
    m_box->setMaxVisibleItems(12);
    connect(m_browser, &dnssd::Browser::changed, this, &ServerList::rebuild);
    connect(m_box, &QComboBox::activated, this, &ServerList::activated);
    if (auto *box = qobject_cast<ServerBox *>(m_box))
        connect(box, &ServerBox::aboutToOpen, this, [this] {
            if (!m_reopening)
                rebuild();
        });
    rebuild();
}

QString ServerList::searchingText()
{
    return QStringLiteral("LAN上のサーバを探しています…");
}

QString ServerList::summary() const
{
    if (!m_browser->problem().isEmpty())
        return QStringLiteral("自動検索なし");
    const qsizetype found = m_browser->services().size();
    if (found > 0)
        return QStringLiteral("%1件見つかりました").arg(found);
    return QStringLiteral("検索中…");
}

void ServerList::rebuild()
{
    const QList<dnssd::Service> hubs = m_browser->services();
    // An open list keeps the size it opened with: one that changes is opened again to fit.
    const bool open = m_box->view()->isVisible();
    m_box->blockSignals(true);
    m_box->clear();
    auto *model = qobject_cast<QStandardItemModel *>(m_box->model());
    const auto addInfo = [&](const QString &text) {
        auto *item = new QStandardItem(text);
        item->setFlags(Qt::NoItemFlags);
        model->appendRow(item);
    };
    if (!m_browser->problem().isEmpty())
        addInfo(m_browser->problem());
    else if (hubs.isEmpty())
        addInfo(searchingText());
    for (const dnssd::Service &hub : hubs) {
        const QString endpoint = QStringLiteral("%1:%2").arg(hub.address).arg(hub.port);
        m_box->addItem(QStringLiteral("%1  %2").arg(hub.name, endpoint));
        m_box->setItemData(m_box->count() - 1, hub.address, kAddressRole);
        m_box->setItemData(m_box->count() - 1, int(hub.port), kPortRole);
        // A tool tip takes text that looks like markup as markup: the peer's name goes in escaped.
        m_box->setItemData(m_box->count() - 1, plainTip(hub.userName.isEmpty() ? hub.name : hub.userName),
                           Qt::ToolTipRole);
    }
    if (!m_recent.isEmpty()) {
        m_box->insertSeparator(m_box->count());
        for (const QByteArray &entry : m_recent) {
            m_box->addItem(QStringLiteral("%1（最近の接続先）").arg(QString::fromLatin1(entry)));
            m_box->setItemData(m_box->count() - 1, QString::fromLatin1(recentservers::addressOf(entry)), kAddressRole);
            m_box->setItemData(m_box->count() - 1, int(recentservers::portOf(entry)), kPortRole);
        }
    }
    m_box->setPlaceholderText(summary());
    m_box->setToolTip(m_browser->problem().isEmpty() ? QString() : plainTip(m_browser->problem()));
    m_box->setCurrentIndex(-1);
    // Open, the list shows its lines whole (as far as the screen allows).
    QAbstractItemView *view = m_box->view();
    const int widest = view->sizeHintForColumn(0) + 2 * view->frameWidth() +
                       m_box->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_box);
    view->setMinimumWidth(qMax(m_box->width(), widest));
    m_box->blockSignals(false);
    if (open) {
        m_reopening = true;
        m_box->hidePopup();
        m_box->showPopup();
        m_reopening = false;
    }
}

void ServerList::open()
{
    m_box->showPopup();
}

void ServerList::activated(int index)
{
    const QString address = m_box->itemData(index, kAddressRole).toString();
    const quint16 port = quint16(m_box->itemData(index, kPortRole).toInt());
    m_box->setCurrentIndex(-1);
    if (!address.isEmpty())
        emit chosen(address, port);
}
