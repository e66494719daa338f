// The loss of a task's head outputs: weighted BCE, MSE or weighted cross-entropy by task type.
#pragma once

#include <cstddef>
#include <vector>

#include "nn/dense/loss.hpp"
#include "task/task_spec.hpp"

namespace tavik {

// Its weights (positive weight, class weights) are set by training and read by evaluation too.
struct TaskLoss {
    BCELoss bce;
    MSELoss mse;
    CrossEntropyLoss ce;

    LossResult forward_backward(const TaskSpec& task, const std::vector<float>& preds,
                                const std::vector<float>& labels) const;
};

}  // namespace tavik
