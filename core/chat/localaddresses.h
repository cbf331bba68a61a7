// This machine's IPv4 addresses as text.
//
// The address list is built from the machine's interface addresses (getifaddrs): the IPv4
// addresses of the interfaces that are up, in interface order (by interface index, each interface's
// addresses in the order the system gives them). Loopback addresses (those of a loopback interface,
// and any address in 127.0.0.0/8) are left out whenever any other IPv4 address is up: other machines
// cannot reach them, so a machine on a network names only its network addresses. With no other
// address up, the list is the loopback addresses. Nothing is cached: every call asks the address
// source afresh, so a change of addresses shows at the next call. An empty list (no interface up, or
// the interfaces cannot be read) is not a failure: the texts are simply empty, and nothing is shown
// to the user.
//
// Address text: the four bytes of the address, first byte first, in decimal without leading zeros,
// joined by "." ("192.168.1.10", "10.0.0.0"). Address list text: the address texts of entries 0, 1
// and 2 that exist, joined by " / "; entries from 3 on are never shown.
#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

// The address text of entry index of the address list, or empty when there is no such entry.
QByteArray GetLocalIp(int index);

// The address list text; empty when the list is empty.
QByteArray GetLocalIpText();

namespace localaddresses {

// One address of one interface, as the system reports it.
struct InterfaceAddress {
    unsigned interfaceIndex = 0;
    bool up = true;
    bool loopbackInterface = false;
    bool ipv4 = true;
    quint32 address = 0; // the IPv4 address, first byte in the highest bits; 0 when not IPv4

    // An address of an interface that is up; loopback when it lies in 127.0.0.0/8. The text is
    // four decimal numbers joined by "."; anything else gives an entry that is not IPv4 (tests).
    static InterfaceAddress fromText(const QByteArray &text, unsigned interfaceIndex = 1);
};

// The machine's interface addresses, every family and state, as getifaddrs gives them.
QList<InterfaceAddress> systemAddresses();

// The address list made from interface addresses by the rules above.
QList<quint32> addressList(const QList<InterfaceAddress> &addresses);

// Replaces the address source (tests give fixed lists); nullptr restores systemAddresses.
void setAddressSource(std::function<QList<InterfaceAddress>()> source);

// Interface addresses of up, non-loopback interfaces from address texts, in the order given (tests).
QList<InterfaceAddress> addressesFromTexts(const QByteArrayList &texts);

} // namespace localaddresses
