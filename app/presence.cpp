// Desktop presence; see presence.h.
#include "app/presence.h"

#include "platform/sjis.h"

DesktopPresence::DesktopPresence(const QIcon &icon, const QString &desktopEntry, QObject *parent)
    : QObject(parent), m_tray(icon), m_notifier(desktopEntry)
{
}

int DesktopPresence::lineCount(const QByteArray &text)
{
    if (text.isEmpty())
        return 0;
    int n = int(text.count("\r\n")) + 1;
    if (text.endsWith("\r\n"))
        --n;
    return qMax(1, n);
}

void DesktopPresence::sentOwn(const QByteArray &line)
{
    m_own.append(line);
    while (m_own.size() > kOwnKept)
        m_own.removeFirst();
}

void DesktopPresence::arrived(const QByteArray &text, bool notify)
{
    // The hub relays the user's own line back to this copy, alone or at the start of what one read
    // took: that part is no news.
    QByteArray rest = text;
    for (bool found = true; found && !rest.isEmpty();) {
        found = false;
        for (qsizetype i = 0; i < m_own.size(); ++i) {
            if (!m_own[i].isEmpty() && rest.startsWith(m_own[i])) {
                rest.remove(0, m_own[i].size());
                m_own.remove(i);
                found = true;
                break;
            }
        }
    }
    const int lines = lineCount(rest);
    if (lines == 0)
        return;
    m_unread += lines;
    m_tray.setUnread(m_unread);
    if (notify)
        m_notifier.show(sjis::toUnicode(rest));
}

void DesktopPresence::userIsBack()
{
    if (m_unread != 0) {
        m_unread = 0;
        m_tray.setUnread(0);
    }
    m_notifier.withdraw();
}
