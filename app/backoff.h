// The delays between a client's automatic reconnection attempts: 1 s, 2 s, 4 s … doubling up to
// at most 30 s, each moved by up to 20 % either way at random, so that the clients of a restarted
// hub do not all come back at the same moment.
#pragma once

#include <QtGlobal>
#include <algorithm>
#include <cmath>

namespace backoff {

inline constexpr int kFirstMs = 1000;
inline constexpr int kMostMs = 30000;
inline constexpr double kJitter = 0.2;

// The delay before attempt number attempt (1 for the first), in milliseconds. unit is the random
// part, in [-1, 1]: -1 is 20 % shorter, 1 is 20 % longer. No delay is longer than mostMs.
inline int delayMs(int attempt, double unit, int firstMs = kFirstMs, int mostMs = kMostMs)
{
    double nominal = firstMs;
    for (int i = 1; i < attempt && nominal < mostMs; ++i)
        nominal *= 2;
    nominal = std::min<double>(nominal, mostMs);
    const double moved = nominal * (1.0 + kJitter * std::clamp(unit, -1.0, 1.0));
    return int(std::lround(std::clamp<double>(moved, 0, mostMs)));
}

} // namespace backoff
