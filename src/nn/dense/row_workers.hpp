// A small team of threads that splits work over row ranges; the caller's thread takes part too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavik {

// The most threads a team takes: a bound on what a caller may ask for, far above where more stop helping.
inline constexpr size_t kMaxRowThreads = 256;
// Where the default team stops growing: the team splits the aggregation and the element-wise passes, the products
// stay on the calling thread, and on a 1M-row, 5M-edge graph the network's passes gained nothing beyond 8 threads
// (bench_nn; bench/bench_threads.py times whole trainings).
inline constexpr size_t kDefaultRowThreadsCap = 8;

// Refuses (std::invalid_argument) a thread count above kMaxRowThreads, naming the option num_threads.
void check_thread_count(size_t threads);

// The whole CPUs of a CPU quota in the format of cgroup v2's cpu.max ("max 100000" or "150000 100000": quota and
// period in microseconds), at least 1; nullopt for no quota or text of another form.
std::optional<size_t> cpus_of_quota(const std::string& cpu_max);

// The CPUs this process may use: those of its affinity mask, no more than its cgroup's CPU quota allows (cgroup v2
// cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us, on its own group and the groups above it).
size_t usable_cpus();

// A team's default size: usable_cpus(), at most kDefaultRowThreadsCap.
size_t default_row_threads();

// Runs one function over disjoint row ranges on a fixed number of threads and returns when all
// ranges are done. The kernels given to it compute every row on its own, so the results do not
// depend on the split or on timing. Helper threads start on first use, sleep between calls and
// are joined on destruction; a copy starts its own. After a fork the child runs serially.
class RowWorkers {
public:
    // threads: total including the caller's; 0 asks for default_row_threads(). Refuses more than kMaxRowThreads.
    explicit RowWorkers(size_t threads = 0);
    RowWorkers(const RowWorkers& other) : RowWorkers(other.threads_) {}
    RowWorkers& operator=(const RowWorkers&) { return *this; }
    ~RowWorkers();

    size_t threads() const { return threads_; }

    // fn(begin, end) over a split of [0, rows) into at most threads() ranges of at least
    // min_rows rows each (one range, on the caller's thread, when rows is small). The first
    // exception thrown by any range is rethrown here after all ranges have finished.
    void for_rows(size_t rows, size_t min_rows, const std::function<void(size_t, size_t)>& fn);

private:
    void start();
    void helper_loop(size_t index);

    size_t threads_;
    std::vector<std::thread> helpers_;
    long owner_pid_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(size_t, size_t)>* job_ = nullptr;
    size_t job_rows_ = 0;
    size_t job_parts_ = 0;
    size_t generation_ = 0;
    size_t pending_ = 0;
    bool stopping_ = false;
    std::vector<std::exception_ptr> errors_;
};

}  // namespace tavik
