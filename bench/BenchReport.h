#pragma once
// What every benchmark program prints last, for scripts/bench to collect.
#include <cstdio>
#include <sys/resource.h>

namespace tavi {

// "peak_rss_kib <n>": the largest resident set of this process so far.
inline void reportPeakRss()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
}

} // namespace tavi
