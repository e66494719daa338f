// Labelled samples of a task, cut into training, validation and test parts.
#pragma once

#include <cstdint>
#include <string>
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

struct TaskSpec;

// Throws std::invalid_argument, with every part's sample and class counts, when the split cannot train and judge a
// model: no labelled sample at all, an empty part, or a classification part whose samples are all of one class.
void check_labelled_parts(const TaskSpec& task, const TaskSplit& split);

}  // namespace tavik
