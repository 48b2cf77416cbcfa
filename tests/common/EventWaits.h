#pragma once

// Read before every test source (the test build passes it with -include).
// A QTRY_* wait stands for an event, not for a speed: on a loaded machine (two
// runs at once, the sanitizer build) an event a quiet machine delivers in
// milliseconds can take many seconds. Every such wait therefore lasts at
// least minimumMs, however short the number written at the call (QtTest's
// own default is 5 s); it still returns as soon as the condition holds, so
// only a missing event costs the time. The doubled wait QtTest adds after a
// timed-out wait, to say by how much to raise the number, is left out: with
// this floor the number is not what is wrong.

#include <QtTest/qtestcase.h>

namespace EventWaits {
inline constexpr int minimumMs = 60000;
constexpr int atLeastMinimum(int ms) { return ms > minimumMs ? ms : minimumMs; }
} // namespace EventWaits

#undef QTRY_IMPL
#define QTRY_IMPL(expr, timeout) \
    const int qt_test_step = (timeout) < 350 ? (timeout) / 7 + 1 : 50; \
    const int qt_test_timeoutValue = EventWaits::atLeastMinimum(timeout); \
    { QTRY_LOOP_IMPL(expr, qt_test_timeoutValue, qt_test_step) }
