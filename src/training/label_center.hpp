// Where a regression's output starts: at the centre of its training labels.
#pragma once

#include <vector>

#include "inference/model.hpp"
#include "task/task_split.hpp"
#include "training/train_config.hpp"

namespace tavik {

// Sets the head's output bias of a regression to the training labels' median (regression_loss "mae", whose
// best constant it is) or mean (the squared error's), so that the first epoch starts from the best constant
// prediction. Other task types and an empty training part are left as they are.
void start_at_label_center(Model& model, const TrainConfig& config, const std::vector<TaskSample>& train);

}  // namespace tavik
