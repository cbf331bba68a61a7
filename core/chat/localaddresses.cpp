// This machine's address list, read from the network interfaces on every call.
//
// The interfaces are asked rather than the host name looked up: on Debian the host name resolves
// to 127.0.1.1, which no other machine can reach. They are read with getifaddrs, so the program
// needs no network library beyond the C library for it.
#include "core/chat/localaddresses.h"

#include <algorithm>
#include <climits>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

std::function<QList<localaddresses::InterfaceAddress>()> &source()
{
    static std::function<QList<localaddresses::InterfaceAddress>()> current = localaddresses::systemAddresses;
    return current;
}

bool isLoopback(const localaddresses::InterfaceAddress &entry)
{
    return entry.loopbackInterface || (entry.address >> 24) == 127;
}

QByteArray addressText(quint32 address)
{
    QByteArray text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24)
            text.append('.');
        text.append(QByteArray::number((address >> shift) & 0xFF));
    }
    return text;
}

// The index of the interface an address belongs to. An IPv4 address's name can be its label
// ("eth0:1"), which names no interface of its own: the part before the colon does.
unsigned indexOfInterface(const char *name)
{
    if (!name)
        return UINT_MAX;
    QByteArray device(name);
    if (const qsizetype colon = device.indexOf(':'); colon > 0)
        device.truncate(colon);
    const unsigned index = ::if_nametoindex(device.constData());
    return index ? index : UINT_MAX;
}

} // namespace

QByteArray GetLocalIp(int index)
{
    const QList<quint32> list = localaddresses::addressList(source()());
    if (index < 0 || index >= list.size())
        return QByteArray();
    return addressText(list.at(index));
}

QByteArray GetLocalIpText()
{
    QByteArray text;
    for (int index = 0; index < 3; ++index) {
        const QByteArray ip = GetLocalIp(index);
        if (!ip.isEmpty())
            text.append(ip).append(" / ");
    }
    if (!text.isEmpty())
        text.chop(3);
    return text;
}

namespace localaddresses {

InterfaceAddress InterfaceAddress::fromText(const QByteArray &text, unsigned interfaceIndex)
{
    InterfaceAddress entry;
    entry.interfaceIndex = interfaceIndex;
    in_addr parsed{};
    entry.ipv4 = ::inet_pton(AF_INET, text.constData(), &parsed) == 1;
    entry.address = entry.ipv4 ? ntohl(parsed.s_addr) : 0;
    return entry;
}

QList<InterfaceAddress> systemAddresses()
{
    QList<InterfaceAddress> list;
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return list;
    for (const ifaddrs *ifa = all; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr)
            continue;
        InterfaceAddress entry;
        entry.interfaceIndex = indexOfInterface(ifa->ifa_name);
        entry.up = (ifa->ifa_flags & IFF_UP) != 0;
        entry.loopbackInterface = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        entry.ipv4 = ifa->ifa_addr->sa_family == AF_INET;
        if (entry.ipv4)
            entry.address = ntohl(reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr);
        list.append(entry);
    }
    ::freeifaddrs(all);
    return list;
}

QList<quint32> addressList(const QList<InterfaceAddress> &addresses)
{
    QList<InterfaceAddress> usable;
    for (const InterfaceAddress &entry : addresses)
        if (entry.up && entry.ipv4)
            usable.append(entry);
    std::stable_sort(usable.begin(), usable.end(), [](const InterfaceAddress &a, const InterfaceAddress &b) {
        return a.interfaceIndex < b.interfaceIndex;
    });
    const bool onlyLoopback = std::all_of(usable.cbegin(), usable.cend(), isLoopback);
    QList<quint32> list;
    for (const InterfaceAddress &entry : std::as_const(usable))
        if (onlyLoopback || !isLoopback(entry))
            list.append(entry.address);
    return list;
}

void setAddressSource(std::function<QList<InterfaceAddress>()> replacement)
{
    source() = replacement ? std::move(replacement) : std::function<QList<InterfaceAddress>()>(systemAddresses);
}

QList<InterfaceAddress> addressesFromTexts(const QByteArrayList &texts)
{
    QList<InterfaceAddress> list;
    for (const QByteArray &text : texts)
        list.append(InterfaceAddress::fromText(text));
    return list;
}

} // namespace localaddresses
