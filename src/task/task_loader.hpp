// Splits read from a comma-separated task file of entity keys, labels and part names.
#pragma once

#include <string>

#include "data/database.hpp"
#include "task/task_split.hpp"

namespace tavik {

// Keys refer to the primary key of table_name, which must be a NUMERICAL column.
// Labels are kept as read; each part keeps file order.
TaskSplit load_task(const std::string& path, const Database& db, const std::string& table_name);

}  // namespace tavik
