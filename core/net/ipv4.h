// IPv4 addresses as text, written once for the recent hubs, the found hubs and the dialogs.
#pragma once

#include <QStringView>
#include <QtGlobal>
#include <optional>

namespace ipv4 {

// Dotted-quad text as the wire writes it (four decimal numbers 0..255 without leading zeros): its
// value, or nothing for any other text.
std::optional<quint32> parse(QStringView text);

} // namespace ipv4
