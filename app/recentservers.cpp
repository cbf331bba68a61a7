// Recent hub addresses; see recentservers.h.
#include "app/recentservers.h"

#include <QHostAddress>

namespace recentservers {

namespace {

// Dotted-quad IPv4 text exactly as written (so it can never hold the separator).
bool isIPv4Text(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 15)
        return false;
    QHostAddress a;
    return a.setAddress(QString::fromLatin1(text)) && a.protocol() == QAbstractSocket::IPv4Protocol &&
           a.toString().toLatin1() == text;
}

} // namespace

QList<QByteArray> parse(const QByteArray &stored)
{
    QList<QByteArray> list;
    for (const QByteArray &item : stored.split(',')) {
        if (list.size() == kMaxRecentServers)
            break;
        if (isIPv4Text(item) && !list.contains(item))
            list.append(item);
    }
    return list;
}

QByteArray format(const QList<QByteArray> &addresses)
{
    return addresses.join(',');
}

QByteArray remember(const QByteArray &stored, const QByteArray &address)
{
    QList<QByteArray> list = parse(stored);
    if (isIPv4Text(address)) {
        list.removeAll(address);
        list.prepend(address);
        if (list.size() > kMaxRecentServers)
            list.resize(kMaxRecentServers);
    }
    return format(list);
}

} // namespace recentservers
