// Row-range team: one job at a time, handed out under a mutex, helpers asleep between jobs.
#include "nn/dense/row_workers.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tavik {

namespace {

// Splits a row range into parts and runs one function over them on the calling thread and its
// helpers. for_rows publishes a job under the mutex and raises a generation counter; helpers
// notice the new value, run the part of their own index and count down, and the caller returns
// once the count is zero. The process id stored when the helpers start tells a forked child that
// it does not have them.
size_t default_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hardware == 0 ? 1 : hardware, 1, 8);
}

}  // namespace

RowWorkers::RowWorkers(size_t threads) : threads_(threads == 0 ? default_threads() : threads) {}

RowWorkers::~RowWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    const bool own_process = static_cast<long>(getpid()) == owner_pid_;
    for (std::thread& helper : helpers_) {
        if (own_process) {
            helper.join();
        } else {
            // A child of fork() holds the handles but not the threads: nothing to join, and
            // destroying a joinable handle would end the process.
            new std::thread(std::move(helper));
        }
    }
}

void RowWorkers::start() {
    owner_pid_ = static_cast<long>(getpid());
    helpers_.reserve(threads_ - 1);
    for (size_t i = 1; i < threads_; ++i) helpers_.emplace_back([this, i] { helper_loop(i); });
}

void RowWorkers::helper_loop(size_t index) {
    size_t seen = 0;
    for (;;) {
        const std::function<void(size_t, size_t)>* job = nullptr;
        size_t rows = 0, parts = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing generations means that a helper not yet waiting when notify_all ran still
            // finds the job, and a spurious wake goes back to sleep.
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            job = job_;
            rows = job_rows_;
            parts = job_parts_;
        }
        // With 3 parts, helpers 3 and up skip the job and are not counted in pending_. For 10 rows
        // the ranges are [0, 3), [3, 6) and [6, 10).
        if (index < parts) {
            std::exception_ptr error;
            try {
                (*job)(rows * index / parts, rows * (index + 1) / parts);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            errors_[index] = error;
            if (--pending_ == 0) done_.notify_one();
        }
    }
}

void RowWorkers::for_rows(size_t rows, size_t min_rows, const std::function<void(size_t, size_t)>& fn) {
    // 100 rows with min_rows 30 give at most 3 parts; fewer rows than min_rows give 0, which takes
    // the serial path.
    size_t parts = std::min(threads_, min_rows == 0 ? threads_ : rows / std::max<size_t>(min_rows, 1));
    if (parts <= 1 || (!helpers_.empty() && static_cast<long>(getpid()) != owner_pid_)) {
        if (rows > 0) fn(0, rows);
        return;
    }
    if (helpers_.empty()) start();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &fn;
        job_rows_ = rows;
        job_parts_ = parts;
        pending_ = parts - 1;
        errors_.assign(parts, nullptr);
        ++generation_;
    }
    wake_.notify_all();
    std::exception_ptr own_error;
    try {
        fn(0, rows / parts);
    } catch (...) {
        own_error = std::current_exception();
    }
    // The wait comes before any rethrow, because helpers may still be calling fn through job_.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
    if (own_error) std::rethrow_exception(own_error);
    for (const std::exception_ptr& error : errors_) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace tavik
