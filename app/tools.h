// This machine's IPv4 addresses as text.
//
// The address list is the IPv4 addresses of the network interfaces that are up, in interface order,
// loopback addresses last (so a machine with a network sees its LAN address first). Nothing is
// cached: every call asks the address source afresh, so a change of addresses shows at the next
// call. An empty list (no interface up, or the interfaces cannot be read) is not a failure: the
// texts are simply empty, and nothing is shown to the user.
//
// Address text: the four bytes of the address, first byte first, in decimal without leading zeros,
// joined by "." ("192.168.0.1", "10.0.0.0"). Address list text: the address texts of entries 0, 1
// and 2 that exist, joined by " / "; entries from 3 on are never shown.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <functional>

// The address text of entry index of the address list, or empty when there is no such entry.
QByteArray GetLocalIp(int index);

// The address list text; empty when the list is empty.
QByteArray GetLocalIpText();

namespace tools {

// The IPv4 addresses of the interfaces that are up, in interface order, loopback addresses last.
QList<QHostAddress> systemAddresses();

// Replaces the address source (tests give fixed lists); nullptr restores systemAddresses. Entries
// that are not IPv4 addresses are left out of the list.
void setAddressSource(std::function<QList<QHostAddress>()> source);

} // namespace tools
