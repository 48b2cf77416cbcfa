#pragma once

// Small measuring helpers the benchmarks share.

#include <algorithm>
#include <ctime>
#include <vector>

namespace BenchSupport {

// CPU time of the calling thread, so other work on the machine does not count.
inline double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace BenchSupport
