// The hubs this copy connected to last, as the settings value "RecentServers" keeps them: entries
// separated by ",", the most recent first, no entry twice, at most kMaxRecentServers. An entry is
// an IPv4 text (a hub on the user's Port) or an IPv4 text, ":" and a port in decimal (a hub on
// another port, as a hub found on the LAN may be). Reading a stored value keeps the entries of
// those forms, in their order, and drops the rest (empty entries, names, bad ports, duplicates,
// anything past the cap). Copies that know only the first form drop the second as they read it.
#pragma once

#include <QByteArray>
#include <QList>

namespace recentservers {

constexpr int kMaxRecentServers = 10;

QList<QByteArray> parse(const QByteArray &stored);
QByteArray format(const QList<QByteArray> &entries);

// An entry's address, and its port (0 for an entry without one: the user's Port).
QByteArray addressOf(const QByteArray &entry);
quint16 portOf(const QByteArray &entry);

// The stored value with the hub at address:port put first (moved there when it was in the list
// already); it is kept as the address alone when port is userPort, and replaces the same hub kept
// with that port. An address that is not IPv4
// text, or a port outside 1 to 65535 that is not userPort, leaves the value as parse and format
// leave it.
QByteArray remember(const QByteArray &stored, const QByteArray &address, qint32 port, qint32 userPort);

} // namespace recentservers
