// The program's timers made short for the tests that wait for them, so no test waits seconds.
#pragma once

namespace timers {

// The status line's reset (the program's is three seconds), for tests that wait for it to name
// the number of connections or to clear. A test that checks a text right after the event that
// showed it makes the reset long while it does.
inline constexpr int kStatusResetMs = 50;

} // namespace timers
