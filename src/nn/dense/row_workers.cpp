// Row-range team: one job at a time, handed out under a mutex, helpers asleep between jobs.
#include "nn/dense/row_workers.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tavik {

// Splits a function over row ranges between the calling thread and a team of helper threads, and
// sizes that team from the CPU affinity mask and the cgroup CPU quota. The first for_rows that
// splits starts the helpers. It publishes the job under mutex_ and bumps generation_; each helper
// works out its range from its index, and the last to finish signals done_. The job is a borrowed
// pointer, so for_rows waits for pending_ to reach zero before it returns. Calls on one team must
// not overlap, as they share the job fields.
void check_thread_count(size_t threads) {
    if (threads > kMaxRowThreads) {
        throw std::invalid_argument("num_threads=" + std::to_string(threads) + ": expected 0 (the CPUs the process " +
                                    "may use) to " + std::to_string(kMaxRowThreads));
    }
}

// Division rounds down: "150000 100000" gives 1, and "50000 100000" gives 0, raised to 1.
std::optional<size_t> cpus_of_quota(const std::string& cpu_max) {
    std::istringstream in(cpu_max);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || period <= 0 || quota == "max") return std::nullopt;
    size_t used = 0;
    long long microseconds = 0;
    try {
        microseconds = std::stoll(quota, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A numeric prefix such as "15x" leaves used short of the length; the -1 that v1 writes for no
    // quota fails the sign test.
    if (used != quota.size() || microseconds <= 0) return std::nullopt;
    // Whole CPUs: a team of more threads than the quota covers waits at every step for the ones held back.
    return std::max<long long>(1, microseconds / period);
}

namespace {

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The quota of a v1 group: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us, as cpu.max would say it.
std::optional<size_t> v1_quota(const std::string& dir) {
    const std::optional<std::string> quota = read_text(dir + "/cpu.cfs_quota_us");
    const std::optional<std::string> period = read_text(dir + "/cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    return cpus_of_quota(*quota + " " + *period);
}

// The smallest quota of the group at `path` under `root` and of every group above it.
template <typename Quota>
std::optional<size_t> smallest_quota(const std::string& root, std::string path, Quota quota_of) {
    // For "/a/b" the walk reads root/a/b, root/a and root itself, because a limit on a parent
    // group also binds its children.
    std::optional<size_t> smallest;
    for (;;) {
        const std::optional<size_t> quota = quota_of(root + path);
        if (quota && (!smallest || *quota < *smallest)) smallest = quota;
        // Tested after the quota is read, so the root is included before the walk ends.
        if (path.empty() || path == "/") return smallest;
        const size_t slash = path.find_last_of('/');
        path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
}

std::optional<size_t> cgroup_quota() {
    const std::optional<std::string> groups = read_text("/proc/self/cgroup");
    if (!groups) return std::nullopt;
    std::optional<size_t> smallest;
    std::istringstream lines(*groups);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-id:controllers:path; v2 is "0::path", v1 lists its controllers ("cpu,cpuacct").
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // Everything after the second colon, so a path that contains colons stays whole.
        const std::string path = line.substr(second + 1);
        std::optional<size_t> quota;
        if (controllers.empty()) {
            quota = smallest_quota("/sys/fs/cgroup", path, [](const std::string& dir) -> std::optional<size_t> {
                const std::optional<std::string> text = read_text(dir + "/cpu.max");
                return text ? cpus_of_quota(*text) : std::nullopt;
            });
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            // The added commas make the match exact: "cpu,cpuacct" matches, "cpuset" does not.
            quota = smallest_quota("/sys/fs/cgroup/cpu", path, v1_quota);
        }
        if (quota && (!smallest || *quota < *smallest)) smallest = quota;
    }
    return smallest;
}

}  // namespace

size_t usable_cpus() {
    size_t cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
    // Reached when the affinity call fails; hardware_concurrency may itself return 0, hence the
    // floor of 1.
    if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
    const std::optional<size_t> quota = cgroup_quota();
    return quota ? std::min(cpus, *quota) : cpus;
}

size_t default_row_threads() { return std::clamp<size_t>(usable_cpus(), 1, kDefaultRowThreadsCap); }

RowWorkers::RowWorkers(size_t threads) : threads_(threads == 0 ? default_row_threads() : threads) {
    // No helper has started yet, so throwing here leaves no thread to join.
    check_thread_count(threads);
}

RowWorkers::~RowWorkers() {
    {
        // Setting the flag under the mutex keeps a helper from missing the wake-up between its
        // check and its sleep.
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
    // Indices start at 1 because range 0 belongs to the caller.
    for (size_t i = 1; i < threads_; ++i) helpers_.emplace_back([this, i] { helper_loop(i); });
}

void RowWorkers::helper_loop(size_t index) {
    size_t seen = 0;
    for (;;) {
        const std::function<void(size_t, size_t)>* job = nullptr;
        size_t rows = 0, parts = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing generations makes spurious wake-ups harmless, and a helper that first gets
            // here after the job was published still sees 1 against 0.
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            job = job_;
            rows = job_rows_;
            parts = job_parts_;
        }
        // Helpers beyond parts sit the job out and are not counted in pending_. With 10 rows in 3
        // parts the ranges are [0, 3), [3, 6) and [6, 10), the first being the caller's.
        if (index < parts) {
            std::exception_ptr error;
            try {
                (*job)(rows * index / parts, rows * (index + 1) / parts);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Stored before the decrement under the same lock, so the caller sees the error once
            // pending_ is 0.
            errors_[index] = error;
            if (--pending_ == 0) done_.notify_one();
        }
    }
}

void RowWorkers::for_rows(size_t rows, size_t min_rows, const std::function<void(size_t, size_t)>& fn) {
    // 1000 rows at min_rows 300 give at most 3 parts. With min_rows 0 the team is used in full, so
    // fn must accept empty ranges when rows is below threads_.
    size_t parts = std::min(threads_, min_rows == 0 ? threads_ : rows / std::max<size_t>(min_rows, 1));
    // In a child forked after the helpers started, waiting for them would never end, so the range
    // runs here.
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
        // Sized before the helpers wake, as each writes its own slot.
        errors_.assign(parts, nullptr);
        ++generation_;
    }
    wake_.notify_all();
    std::exception_ptr own_error;
    try {
        fn(0, rows / parts);
    } catch (...) {
        // Held back because helpers may still be using fn.
        own_error = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
    // The caller's error comes first, then the lowest helper index, whichever was thrown earlier
    // in time.
    if (own_error) std::rethrow_exception(own_error);
    for (const std::exception_ptr& error : errors_) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace tavik
