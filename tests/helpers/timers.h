// The program's timers made short for the tests that wait for them, so no test waits seconds.
#pragma once

namespace timers {

// The status line's reset (the program's is three seconds). Long enough that a text a test checks
// right after the event that showed it is still there on a loaded machine.
inline constexpr int kStatusResetMs = 250;

} // namespace timers
