// Desktop notifications; see notifications.h.
#include "desktop/notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QTextBoundaryFinder>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage call(const QString &method)
{
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

} // namespace

DesktopNotifier::DesktopNotifier(QString desktopEntry, QObject *parent)
    : QObject(parent), m_desktopEntry(std::move(desktopEntry))
{
    m_next.setSingleShot(true);
    connect(&m_next, &QTimer::timeout, this, &DesktopNotifier::schedule);
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::setConnection(const QDBusConnection &bus)
{
    m_bus = bus;
    m_connected = false;
    forgetServer();
}

bool DesktopNotifier::ensureConnection()
{
    if (m_connected)
        return true;
    if (!m_bus)
        m_bus = QDBusConnection::sessionBus();
    if (!m_bus->isConnected())
        return false;
    m_connected = true;
    m_bus->connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                   SLOT(onActionInvoked(uint, QString)));
    m_bus->connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                   SLOT(onNotificationClosed(uint, uint)));
    m_bus->connect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), this,
                   SLOT(onActivationToken(uint, QString)));
    // A server that starts, ends or is replaced may offer other capabilities and knows nothing of
    // the notification shown by the one before.
    auto *watcher = new QDBusServiceWatcher(kService, *m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { forgetServer(); });
    return true;
}

void DesktopNotifier::forgetServer()
{
    m_capabilities.reset();
    m_id = 0;
    m_ours.clear();
}

void DesktopNotifier::show(const QString &text)
{
    if (!ensureConnection())
        return;
    m_pending = text;
    if (!m_capabilities) {
        askCapabilities();
        return;
    }
    schedule();
}

void DesktopNotifier::withdraw()
{
    m_pending.reset();
    m_next.stop();
    if (m_inFlight) {
        // The id is not known yet: the notification is closed once it is.
        m_withdrawWhenSent = true;
        return;
    }
    if (m_id != 0 && m_connected) {
        QDBusMessage m = call(QStringLiteral("CloseNotification"));
        m << m_id;
        m_bus->asyncCall(m);
    }
    m_id = 0;
}

void DesktopNotifier::askCapabilities()
{
    if (m_asking)
        return;
    m_asking = true;
    auto *w = new QDBusPendingCallWatcher(m_bus->asyncCall(call(QStringLiteral("GetCapabilities"))), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        m_asking = false;
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError()) {
            // No server: the text is dropped, nothing waits for one to come.
            m_pending.reset();
            return;
        }
        m_capabilities = reply.value();
        schedule();
    });
}

void DesktopNotifier::schedule()
{
    if (!m_pending || m_inFlight || m_next.isActive() || !m_capabilities)
        return;
    if (m_sinceSent.isValid() && m_sinceSent.elapsed() < m_intervalMs) {
        m_next.start(int(m_intervalMs - m_sinceSent.elapsed()));
        return;
    }
    send();
}

void DesktopNotifier::send()
{
    const bool markup = m_capabilities->contains(QStringLiteral("body-markup"));
    const QStringList actions = m_capabilities->contains(QStringLiteral("actions"))
                                    ? QStringList{QStringLiteral("default"), QStringLiteral("表示")}
                                    : QStringList{};
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    hints.insert(QStringLiteral("desktop-entry"), m_desktopEntry);

    QDBusMessage m = call(QStringLiteral("Notify"));
    m << QStringLiteral("Kelmora") << m_id << m_desktopEntry << QStringLiteral("Kelmora") << bodyFor(*m_pending, markup)
      << actions << hints << qint32(-1);
    m_pending.reset();
    m_inFlight = true;
    m_sinceSent.start();
    auto *w = new QDBusPendingCallWatcher(m_bus->asyncCall(m), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        m_inFlight = false;
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            // The server went away or refused: ask again with the next text.
            forgetServer();
            m_withdrawWhenSent = false;
            return;
        }
        m_id = reply.value();
        m_ours.insert(m_id);
        if (m_withdrawWhenSent) {
            m_withdrawWhenSent = false;
            withdraw();
            return;
        }
        schedule();
    });
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action)
{
    if (!m_ours.contains(id) || action != QLatin1String("default"))
        return;
    const QString token = std::exchange(m_token, QString());
    emit activated(token);
}

void DesktopNotifier::onActivationToken(uint id, const QString &token)
{
    // Sent just before ActionInvoked, for the same id.
    if (m_ours.contains(id))
        m_token = token;
}

void DesktopNotifier::onNotificationClosed(uint id, uint)
{
    m_ours.remove(id);
    if (id == m_id)
        m_id = 0;
}

QString DesktopNotifier::bodyFor(const QString &text, bool markup)
{
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (plain.endsWith(u'\n'))
        plain.chop(1);
    for (QChar &c : plain) {
        if ((c.unicode() < 0x20 && c != u'\n') || c.unicode() == 0x7f)
            c = u' ';
    }

    // Characters are counted as code points; the cut falls on a grapheme boundary, so neither a
    // surrogate pair nor a base character and its combining marks are split.
    auto codePoints = [](QStringView s) { return s.toUcs4().size(); };
    if (codePoints(plain) > kBodyChars) {
        QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, plain);
        qsizetype cut = 0;
        int count = 0;
        for (qsizetype next = f.toNextBoundary(); next != -1; next = f.toNextBoundary()) {
            const int more = int(codePoints(QStringView(plain).sliced(cut, next - cut)));
            if (count + more > kBodyChars - 1)
                break;
            count += more;
            cut = next;
        }
        plain = plain.left(cut) + u'…';
    }
    if (!markup)
        return plain;
    // The server reads markup: the text's own < > & must show as themselves.
    return plain.toHtmlEscaped().replace(QStringLiteral("&quot;"), QStringLiteral("\""));
}
