// Labelled samples of a task, cut into training, validation and test parts.
#pragma once

#include <cstdint>
#include <vector>

namespace tavik {

struct TaskSample {
    uint64_t row = 0;    // row of the target table
    float label = 0.0f;  // after the label transform
};

// Each part keeps the order in which its samples were cut; nothing re-sorts by row.
struct TaskSplit {
    std::vector<TaskSample> train;
    std::vector<TaskSample> val;
    std::vector<TaskSample> test;
};

}  // namespace tavik
