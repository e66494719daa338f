// The training labels' range: found at training time, checked when it comes back with a saved model.
#include "task/label_range.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace tavik {

LabelRange LabelRange::transformed(const LabelTransform& transform) const {
    if (transform.kind != LabelTransformKind::NORMALIZE) return *this;
    // apply is monotone, so the bounds stay the lowest and highest of the transformed training labels.
    return {transform.apply(low), transform.apply(high)};
}

LabelRange training_label_range(const TaskSpec& task, const Database& db, const std::vector<TaskSample>& train) {
    const bool raw = task.label_transform.kind == LabelTransformKind::NORMALIZE;
    const Column* target = raw ? &db.get_table(task.target_table).get_column(task.target_column) : nullptr;
    bool found = false;
    LabelRange range;
    for (const TaskSample& sample : train) {
        const float label = raw ? static_cast<float>(target->get_numerical(sample.row)) : sample.label;
        if (std::isnan(label)) continue;
        if (!found || label < range.low) range.low = label;
        if (!found || label > range.high) range.high = label;
        found = true;
    }
    if (!found) {
        throw std::invalid_argument(
            "Trainer: clamp_to_label_range=True needs training labels, but the training part "
            "of target column '" +
            task.target_column + "' holds none");
    }
    return range;
}

void check_label_range(const LabelRange& range) {
    if (range.low <= range.high) return;  // false with a NaN bound as well
    std::ostringstream message;
    message << "load_model: label_range=(" << range.low << ", " << range.high
            << ") must be two numbers, the lowest training label first";
    throw std::invalid_argument(message.str());
}

}  // namespace tavik
