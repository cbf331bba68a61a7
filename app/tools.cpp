// This machine's address list, read from the network interfaces on every call.
//
// The interfaces are asked rather than the host name looked up: on Debian the host name resolves
// to 127.0.1.1, which no other machine can reach.
#include "app/tools.h"

#include <QNetworkInterface>

namespace {

// Held inside a function so that it is set up on first use; the reference lets setAddressSource
// replace the function in place.
std::function<QList<QHostAddress>()> &source()
{
    static std::function<QList<QHostAddress>()> current = tools::systemAddresses;
    return current;
}

QList<quint32> addressList()
{
    QList<quint32> list;
    for (const QHostAddress &address : source()()) {
        bool ok = false;
        const quint32 value = address.toIPv4Address(&ok);
        // toIPv4Address also succeeds for an IPv4-mapped IPv6 address; the protocol test drops
        // those.
        if (ok && address.protocol() == QAbstractSocket::IPv4Protocol)
            list.append(value);
    }
    return list;
}

QByteArray addressText(quint32 address)
{
    QByteArray text;
    // Highest byte first: 0x0A000005 gives 10, 0, 0 and 5 at shifts 24, 16, 8 and 0.
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24)
            text.append('.');
        text.append(QByteArray::number((address >> shift) & 0xFF));
    }
    return text;
}

} // namespace

QByteArray GetLocalIp(int index)
{
    const QList<quint32> list = addressList();
    if (index < 0 || index >= list.size())
        return QByteArray();
    return addressText(list.at(index));
}

QByteArray GetLocalIpText()
{
    QByteArray text;
    for (int index = 0; index < 3; ++index) {
        // Each call reads the address source again, so one text takes three reads; an index past
        // the end adds nothing.
        const QByteArray ip = GetLocalIp(index);
        if (!ip.isEmpty())
            text.append(ip).append(" / ");
    }
    // Drops the " / " left after the last address.
    if (!text.isEmpty())
        text.chop(3);
    return text;
}

namespace tools {

QList<QHostAddress> systemAddresses()
{
    QList<QHostAddress> addresses;
    QList<QHostAddress> loopback;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &netInterface : interfaces) {
        if (!netInterface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        // Either test below puts an address last: the flag also catches an address on a loopback
        // interface that is not a loopback address itself.
        const bool isLoopbackInterface = netInterface.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry &entry : netInterface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            (isLoopbackInterface || ip.isLoopback() ? loopback : addresses).append(ip);
        }
    }
    return addresses + loopback;
}

void setAddressSource(std::function<QList<QHostAddress>()> replacement)
{
    // An empty std::function would throw when addressList calls it, so systemAddresses takes its
    // place.
    source() = replacement ? std::move(replacement) : std::function<QList<QHostAddress>()>(systemAddresses);
}

} // namespace tools
