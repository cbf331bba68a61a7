// Recent hub addresses; see recentservers.h.
#include "app/recentservers.h"

#include "platform/dnssd.h"

namespace recentservers {

namespace {

// Dotted-quad IPv4 text exactly as written (so it can never hold the separator).
bool isIPv4Text(const QByteArray &text)
{
    return dnssd::parseIPv4(QString::fromLatin1(text)).has_value();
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
