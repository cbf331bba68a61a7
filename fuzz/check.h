// What the fuzz targets share: a failed property prints what the target was working on and aborts,
// so libFuzzer keeps the input as a crash.
#pragma once

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace fuzzcheck {

// Set by a target to print the parts of the current input when a property fails.
inline std::function<void()> context;

inline void dump(const char *what, const QByteArray &bytes)
{
    std::fprintf(stderr, "  %s (%lld bytes): %s\n", what, static_cast<long long>(bytes.size()),
                 bytes.toHex(' ').constData());
}

[[noreturn]] inline void fail(const char *file, int line, const char *condition)
{
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
    if (context)
        context();
    std::abort();
}

} // namespace fuzzcheck

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            fuzzcheck::fail(__FILE__, __LINE__, #condition);                                                           \
    } while (false)
