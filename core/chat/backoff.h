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
// A connection counts as made once it has brought bytes or lasted this long: only then do the
// attempts start again from the first delay and the window mark the reconnection. A hub that
// accepts and closes at once is backed off from as one that refuses.
inline constexpr int kSteadyMs = 5000;
// A wake or a network coming up starts a waiting attempt at once at most once in this time; a
// chance sooner than that moves the attempt to the end of it when its own wait is longer.
inline constexpr int kSoonGapMs = 5000;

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
