// Main window, the hub's announcement on the LAN: a DNS-SD service "_kelmora._tcp" on the port it
// listens on, named "<user name>のサーバ", with the TXT strings "enc=cp932" and "name=<user name>"
// (UTF-8), while the hub listens and the Announce setting is on.
#include "core/text/sjis.h"
#include "desktop/dnssd.h"
#include "ui/dialogs/serverlist.h"
#include "ui/mainwindow.h"

QString TfmMain::announcedName(const QByteArray &userName)
{
    return QString::fromUtf8(
        dnssd::cutUtf8(sjis::toUnicode(userName) + QStringLiteral("のサーバ"), dnssd::kMaxLabelBytes));
}

QList<QByteArray> TfmMain::announcedTxt(const QByteArray &userName)
{
    const QByteArray key("name=");
    return {QByteArrayLiteral("enc=cp932"),
            key + dnssd::cutUtf8(sjis::toUnicode(userName), dnssd::kMaxTxtBytes - int(key.size()))};
}

void TfmMain::updateAnnouncement()
{
    const bool wanted = m_hub.server().Active() && m_state.gProFile && m_state.gProFile->Announce;
    if (!wanted) {
        if (m_announcer)
            m_announcer->withdraw();
        return;
    }
    if (!m_announcer)
        m_announcer = new dnssd::Publisher(QDBusConnection::systemBus(), this);
    m_announcer->announce(announcedName(m_state.gUserName), ServerList::kServiceType, m_hub.server().localPort(),
                          announcedTxt(m_state.gUserName));
}
