// Recent hubs; see recentservers.h.
#include "core/chat/recentservers.h"

#include "core/net/ipv4.h"

namespace recentservers {

namespace {

// Dotted-quad IPv4 text exactly as written (so it can never hold either separator).
bool isIPv4Text(const QByteArray &text)
{
    return ipv4::parse(QString::fromLatin1(text)).has_value();
}

// A port in plain decimal, 1 to 65535, no sign or leading zero; 0 when the text is none.
quint16 readPort(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 5 || text.front() == '0')
        return 0;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? quint16(value) : 0;
}

bool isEntry(const QByteArray &entry)
{
    const qsizetype colon = entry.indexOf(':');
    if (colon < 0)
        return isIPv4Text(entry);
    return isIPv4Text(entry.left(colon)) && readPort(entry.mid(colon + 1)) != 0;
}

} // namespace

QList<QByteArray> parse(const QByteArray &stored)
{
    QList<QByteArray> list;
    for (const QByteArray &item : stored.split(',')) {
        if (list.size() == kMaxRecentServers)
            break;
        if (isEntry(item) && !list.contains(item))
            list.append(item);
    }
    return list;
}

QByteArray format(const QList<QByteArray> &entries)
{
    return entries.join(',');
}

QByteArray addressOf(const QByteArray &entry)
{
    const qsizetype colon = entry.indexOf(':');
    return colon < 0 ? entry : entry.left(colon);
}

quint16 portOf(const QByteArray &entry)
{
    const qsizetype colon = entry.indexOf(':');
    return colon < 0 ? 0 : readPort(entry.mid(colon + 1));
}

QByteArray remember(const QByteArray &stored, const QByteArray &address, qint32 port, qint32 userPort)
{
    QList<QByteArray> list = parse(stored);
    const bool ownPort = port == userPort;
    if (isIPv4Text(address) && (ownPort || (port >= 1 && port <= 65535))) {
        const QByteArray withPort = address + ':' + QByteArray::number(port);
        const QByteArray entry = ownPort ? address : withPort;
        list.removeAll(entry);
        // The same hub kept with its port from when Port was another.
        list.removeAll(withPort);
        list.prepend(entry);
        if (list.size() > kMaxRecentServers)
            list.resize(kMaxRecentServers);
    }
    return format(list);
}

} // namespace recentservers
