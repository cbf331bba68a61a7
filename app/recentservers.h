// The addresses of the hubs this copy connected to last, as the settings value "RecentServers"
// keeps them: IPv4 texts separated by ",", the most recent first, no address twice, at most
// kMaxRecentServers. Reading a stored value keeps the entries that are IPv4 text, in their
// order, and drops the rest (empty entries, names, duplicates, anything past the cap).
#pragma once

#include <QByteArray>
#include <QList>

namespace recentservers {

constexpr int kMaxRecentServers = 10;

QList<QByteArray> parse(const QByteArray &stored);
QByteArray format(const QList<QByteArray> &addresses);
// The stored value with address put first (moved there when it was in the list already). An
// address that is not IPv4 text leaves the value as parse and format leave it.
QByteArray remember(const QByteArray &stored, const QByteArray &address);

} // namespace recentservers
