#pragma once

#include <QtGlobal>

// One connection's message allowance: a burst of `capacity` messages, then
// `refillPerSecond`. The caller passes a monotonic clock in nanoseconds; a
// reading at or before the last one refills nothing.
struct TokenBucket {
    double capacity = 600;
    double refillPerSecond = 300;
    double tokens = 600;
    quint64 lastNanos = 0;

    static TokenBucket full(quint64 nowNanos)
    {
        TokenBucket b;
        b.lastNanos = nowNanos;
        return b;
    }

    bool allow(quint64 nowNanos)
    {
        if (lastNanos < nowNanos) {
            const double refill = double(nowNanos - lastNanos) / 1e9 * refillPerSecond;
            tokens = qMin(capacity, tokens + refill);
            lastNanos = nowNanos;
        }
        if (tokens >= 1) {
            tokens -= 1;
            return true;
        }
        return false;
    }
};
