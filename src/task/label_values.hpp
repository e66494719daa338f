// Label history that reads the target column's own value (a delay in minutes) instead of the label
// derived from it (late or not): how far past a threshold an earlier row was says more than whether.
#pragma once

#include <vector>

#include "data/database.hpp"
#include "task/task_spec.hpp"
#include "task/task_split.hpp"

namespace tavik {

// Stores in task.label_transform the mean and population std of the target column's values over the
// training samples (finite values only; none keeps 0 and 1, and a spread below 1e-4 of the values' scale keeps
// a std of 1). A regression's NORMALIZE statistics are these already and are left as they are.
void fit_label_values(TaskSpec& task, const Database& db, const std::vector<TaskSample>& train);

// The value label history reads for one target cell under fit_label_values: (x - mean) / std.
inline float label_value(const LabelTransform& transform, float x) { return (x - transform.mean) / transform.std; }

}  // namespace tavik
