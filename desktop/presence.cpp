// Desktop presence; see presence.h.
#include "desktop/presence.h"

#include "core/text/crlf.h"
#include "core/text/sjis.h"

namespace {

// The newest line of a text (its last CR LF-separated part that is not empty), cut to the bytes a
// notification body can show: 200 characters are at most 400 bytes of code page 932, and two bytes
// more leave a longer line longer than 200 characters, so the body still says it was cut.
QByteArray newestLine(const QByteArray &text)
{
    constexpr qsizetype kBodyBytes = 402;
    qsizetype end = text.size();
    if (text.endsWith("\r\n"))
        end -= 2;
    qsizetype start = 0;
    for (qsizetype i = end - 1; i > 0; --i) {
        if (text[i] == '\n' && text[i - 1] == '\r') {
            start = i + 1;
            break;
        }
    }
    return text.mid(start, qMin(end - start, kBodyBytes));
}

} // namespace

DesktopPresence::DesktopPresence(const QIcon &icon, const QString &desktopEntry, QObject *parent)
    : QObject(parent), m_icon(icon), m_notifier(desktopEntry)
{
    // A flood of reads while the user is away redraws the badge (and tells the tray over D-Bus) at
    // most a few times a second: the first arrival shows at once, later ones when the timer fires.
    m_trayUpdate.setSingleShot(true);
    m_trayUpdate.setInterval(kTrayUpdateMs);
    connect(&m_trayUpdate, &QTimer::timeout, this, [this] {
        if (tray().unread() != m_unread) {
            tray().setUnread(m_unread);
            m_trayUpdate.start();
        }
    });
}

TrayIcon &DesktopPresence::tray()
{
    if (!m_tray) {
        m_tray = std::make_unique<TrayIcon>(m_icon);
        connect(m_tray.get(), &TrayIcon::showRequested, this, &DesktopPresence::showRequested);
        connect(m_tray.get(), &TrayIcon::connectRequested, this, &DesktopPresence::connectRequested);
        connect(m_tray.get(), &TrayIcon::exitRequested, this, &DesktopPresence::exitRequested);
    }
    return *m_tray;
}

int DesktopPresence::lineCount(const QByteArray &text)
{
    if (text.isEmpty())
        return 0;
    int n = 1 + int(crlf::count(text));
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
    if (!m_trayUpdate.isActive()) {
        tray().setUnread(m_unread);
        m_trayUpdate.start();
    }
    if (notify)
        m_notifier.show(sjis::toUnicode(newestLine(rest)));
}

void DesktopPresence::userIsBack()
{
    m_trayUpdate.stop();
    // A tray not made yet has no count to clear.
    if (m_unread != 0 || (m_tray && m_tray->unread() != 0)) {
        m_unread = 0;
        tray().setUnread(0);
    }
    m_notifier.withdraw();
}
