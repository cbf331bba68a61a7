// Every test includes this first (tests/CMakeLists.txt passes it with -include): QtTest's QTRY_*
// macros look at their condition again only every 50 ms once the timeout is 350 ms or more, so a
// condition that holds a moment after the first look costs 50 ms, and the suite's few hundred
// QTRY_ waits cost seconds. Here they look every 5 ms; the bound is the timeout given, as before
// (counted in looks, so a loaded machine only stretches it).
#pragma once

#include <QTest>

// The macros this builds on; a Qt whose QTRY_* are made otherwise needs this file looked at again.
#if !defined(QTRY_IMPL) || !defined(QTRY_LOOP_IMPL) || !defined(QTRY_TIMEOUT_DEBUG_IMPL)
#error "QtTest's QTRY_* macros are not built as tests/helpers/qtry.h expects"
#endif

#undef QTRY_IMPL
#define QTRY_IMPL(expr, timeout)                                                                                       \
    const int qt_test_step = (timeout) < 35 ? (timeout) / 7 + 1 : 5;                                                   \
    const int qt_test_timeoutValue = timeout;                                                                          \
    {QTRY_LOOP_IMPL(expr, qt_test_timeoutValue, qt_test_step)} QTRY_TIMEOUT_DEBUG_IMPL(expr, qt_test_timeoutValue,     \
                                                                                       qt_test_step)
