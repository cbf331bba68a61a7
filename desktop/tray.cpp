// Tray icon; see tray.h.
#include "desktop/tray.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

// Wraps a QSystemTrayIcon and its menu, passing clicks and menu choices on as signals. Each
// setUnread() paints the badge afresh from the unbadged m_icon, so badges never pile up on one
// another. The constructor calls it before show(), so the item already has its icon when it
// appears.
TrayIcon::TrayIcon(QIcon icon, QObject *parent)
    : QObject(parent), m_icon(std::move(icon)), m_tray(new QSystemTrayIcon(this)), m_menu(new QMenu)
{
    m_menu->addAction(QStringLiteral("表示"), this, &TrayIcon::showRequested);
    m_menu->addAction(QStringLiteral("接続..."), this, &TrayIcon::connectRequested);
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("終了"), this, &TrayIcon::exitRequested);
    m_tray->setContextMenu(m_menu);
    // A Context activation is left out, since that click opens the menu.
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
            reason == QSystemTrayIcon::MiddleClick)
            emit showRequested();
    });
    setUnread(0);
    // Without a tray the icon would only be an object nobody sees (and a platform without one
    // warns about it).
    if (available())
        m_tray->show();
}

TrayIcon::~TrayIcon()
{
    // setContextMenu() takes no ownership and the menu has no parent, so it is deleted here;
    // m_tray goes as a child of this object.
    delete m_menu;
}

bool TrayIcon::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QString TrayIcon::toolTip() const
{
    return m_tray->toolTip();
}

QIcon TrayIcon::icon() const
{
    return m_tray->icon();
}

void TrayIcon::setUnread(int count)
{
    m_unread = qMax(0, count);
    m_tray->setIcon(badged(m_icon, m_unread));
    m_tray->setToolTip(m_unread == 0 ? QStringLiteral("Kelmora")
                                     : QStringLiteral("Kelmora - 新しい発言 %1 行").arg(m_unread));
}

QString TrayIcon::badgeText(int count)
{
    return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

QIcon TrayIcon::badged(const QIcon &icon, int count)
{
    if (count <= 0)
        return icon;
    QIcon out;
    const QString text = badgeText(count);
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap p = icon.pixmap(side, side);
        if (p.isNull())
            p = QPixmap(side, side);
        // QIcon::pixmap() may give less than the size asked for; the badge's coordinates need
        // exactly side by side.
        p = p.scaled(side, side);
        QPainter painter(&p);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont f = painter.font();
        f.setBold(true);
        // Three characters get a smaller font: at side 16, "5" gives 96 / 10 - 1 = 8 pixels, "99+"
        // gives 7.
        f.setPixelSize(qMax(7, side * (text.size() > 2 ? 5 : 6) / 10 - 1));
        painter.setFont(f);
        const QFontMetrics fm(f);
        const int h = qMax(fm.height(), side / 2);
        // At least as wide as high, so a single digit sits in a circle, and never wider than the
        // icon.
        const int w = qMin(side, qMax(h, fm.horizontalAdvance(text) + h / 3));
        const QRectF badge(side - w, side - h, w, h);
        QPainterPath path;
        path.addRoundedRect(badge, h / 2.0, h / 2.0);
        painter.fillPath(path, QColor(0xd0, 0x10, 0x10));
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, text);
        // Painting must end before the pixmap is copied into the icon.
        painter.end();
        out.addPixmap(p);
    }
    return out;
}
