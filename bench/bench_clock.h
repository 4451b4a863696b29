// Host CPU time for benchmarks that run the simulated device and report their own counters.
#pragma once

#include <ctime>

inline double host_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
