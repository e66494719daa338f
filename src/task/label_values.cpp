// The statistics that standardise the target's values for label history.
#include "task/label_values.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavik {

void fit_label_values(TaskSpec& task, const Database& db, const std::vector<TaskSample>& train) {
    LabelTransform& transform = task.label_transform;
    if (transform.kind == LabelTransformKind::NORMALIZE) return;
    const Column& target = db.get_table(task.target_table).get_column(task.target_column);
    std::vector<double> values;
    values.reserve(train.size());
    for (const TaskSample& sample : train) {
        if (target.is_null(sample.row)) continue;
        const double x = target.get_numerical(sample.row);
        if (std::isfinite(x)) values.push_back(x);
    }
    transform.mean = 0.0f;
    transform.std = 1.0f;
    if (values.empty()) return;
    double sum = 0.0;
    for (double x : values) sum += x;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0.0;
    for (double x : values) squares += (x - mean) * (x - mean);
    const auto std = static_cast<float>(std::sqrt(squares / static_cast<double>(values.size())));
    transform.mean = static_cast<float>(mean);
    // A constant target reads as 0 for every row rather than as a division by almost nothing.
    if (std > 1e-4f * std::max(1.0f, std::fabs(transform.mean))) transform.std = std;
}

}  // namespace tavik
