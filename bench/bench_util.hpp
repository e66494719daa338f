// Timing helper and run size shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavik::bench {

// TAVIK_BENCH_SMOKE=1 (any value but empty or "0") asks for a tiny run that only checks the
// benchmark still works: the programs shrink their sizes and time each case once.
inline bool smoke() {
    const char* value = std::getenv("TAVIK_BENCH_SMOKE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Median wall time of `repeats` runs of f (one run in a smoke run), in seconds.
template <typename F>
double median_seconds(int repeats, F&& f) {
    if (smoke()) repeats = 1;
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace tavik::bench
