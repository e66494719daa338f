// The rows of a database that existed by the end of a temporal split's training period.
#pragma once

#include "data/database.hpp"
#include "encoding/encoder_state.hpp"
#include "task/task_spec.hpp"
#include "task/task_split.hpp"

namespace tavik {

// Of the task table and of every table with a time column, the rows whose time is known and no later
// than the latest time of a training sample: what existed when the training period ended, so that
// statistics fitted on them know nothing of the validation and test periods. Tables without a time
// column have no entry (all their rows existed). Throws std::invalid_argument when the task has no
// time column or no training sample with a time.
VisibleRows rows_of_training_period(const TaskSpec& task, const Database& db, const TaskSplit& split);

}  // namespace tavik
