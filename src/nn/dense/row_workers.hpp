// A small team of threads that splits work over row ranges; the caller's thread takes part too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik {

// Runs one function over disjoint row ranges on a fixed number of threads and returns when all
// ranges are done. The kernels given to it compute every row on its own, so the results do not
// depend on the split or on timing. Helper threads start on first use, sleep between calls and
// are joined on destruction; a copy starts its own. After a fork the child runs serially.
class RowWorkers {
public:
    // threads: total including the caller's; 0 asks for the machine's hardware threads (at most 8).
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
