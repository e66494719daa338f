// The centre of a regression's training labels as its output's starting point.
#include "training/label_center.hpp"

#include <algorithm>

namespace tavik {

// Copies the training labels as doubles, reduces them to one constant and writes it over the
// head's output bias; train_model calls it once the trainer has built the model and before fit.
void start_at_label_center(Model& model, const TrainConfig& config, const std::vector<TaskSample>& train) {
    if (config.task.task_type != TaskType::REGRESSION || train.empty()) return;
    std::vector<double> labels;
    labels.reserve(train.size());
    for (const TaskSample& sample : train) labels.push_back(static_cast<double>(sample.label));
    double center = 0.0;
    if (config.regression_loss && *config.regression_loss == "mae") {
        std::sort(labels.begin(), labels.end());
        const size_t n = labels.size();
        // Sorted labels 1, 2, 4, 10 give (2 + 4) / 2 = 3.
        center = n % 2 == 1 ? labels[n / 2] : (labels[n / 2 - 1] + labels[n / 2]) / 2.0;
    } else {
        for (double label : labels) center += label;
        center /= static_cast<double>(labels.size());
    }
    model.head().fc2.bias.data.at(0) = static_cast<float>(center);
}

}  // namespace tavik
