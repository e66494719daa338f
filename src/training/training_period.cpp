// Which rows existed by the end of the training period.
#include "training/training_period.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/temporal_inputs.hpp"
#include "nn/temporal/temporal_graph.hpp"

namespace tavik {

namespace {

// One flag per row. With end 5, the times 3, unknown and 9 give 1, 0, 0: a row without a time is
// left out.
std::vector<uint8_t> rows_until(const std::vector<int64_t>& times, int64_t end) {
    std::vector<uint8_t> keep(times.size(), 0);
    for (size_t r = 0; r < times.size(); ++r) keep[r] = times[r] != kNoTime && times[r] <= end;
    return keep;
}

}  // namespace

VisibleRows rows_of_training_period(const TaskSpec& task, const Database& db, const TaskSplit& split) {
    const std::string column = task_time_column(task, db);
    if (column.empty()) {
        throw std::invalid_argument("Trainer: stats_from_training_period needs a time column for the task table '" +
                                    task.target_table + "'");
    }
    const std::vector<int64_t> task_times = read_times(db.get_table(task.target_table), column);
    int64_t end = kNoTime;
    // Only training samples move the end, so validation and test times cannot extend the period.
    for (const TaskSample& sample : split.train) {
        const int64_t t = task_times.at(sample.row);
        // kNoTime also means that no time was found yet, so the first known time is taken as it is
        // and later ones by maximum.
        if (t != kNoTime) end = end == kNoTime ? t : std::max(end, t);
    }
    if (end == kNoTime) {
        throw std::invalid_argument("Trainer: stats_from_training_period needs training samples with a time");
    }
    VisibleRows visible;
    for (const auto& [name, table] : db.tables) {
        if (name == task.target_table) {
            // The task table reuses the times that set the end, whatever its own time_col says.
            visible.emplace(name, rows_until(task_times, end));
        } else if (table.time_col && table.has_column(*table.time_col)) {
            // A time_col naming a column the table lacks is treated like no time column: no entry.
            visible.emplace(name, rows_until(read_times(table, *table.time_col), end));
        }
    }
    return visible;
}

}  // namespace tavik
