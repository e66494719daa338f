// The range of a regression's training labels, in the scale its predictions are served in.
#pragma once

#include <optional>
#include <vector>

#include "data/database.hpp"
#include "task/label_transform.hpp"
#include "task/task_spec.hpp"
#include "task/task_split.hpp"

namespace tavik {

struct LabelRange {
    float low = 0.0f;
    float high = 0.0f;

    // NaN stays NaN: a prediction that is no number is not made one.
    float clamp(float value) const { return value < low ? low : (high < value ? high : value); }
    // The range in the scale the head is trained in: the standardised labels under NORMALIZE.
    LabelRange transformed(const LabelTransform& transform) const;
};

// Lowest and highest label of the training samples as predictions give them: the column's own values
// under NORMALIZE (read from db, as the split read them), the samples' labels otherwise. NaN labels are
// passed over; no label at all is std::invalid_argument naming the option and the target column.
LabelRange training_label_range(const TaskSpec& task, const Database& db, const std::vector<TaskSample>& train);

// A range given back to load_model: low <= high, neither NaN; std::invalid_argument otherwise.
void check_label_range(const LabelRange& range);

}  // namespace tavik
