// The task's loss chosen by task type.
#include "inference/task_loss.hpp"

namespace tavik {

// Passes predictions and labels unchanged to one of three member losses picked by task type; only
// cross-entropy also needs the output width, and every unlisted type uses BCE.
LossResult TaskLoss::forward_backward(const TaskSpec& task, const std::vector<float>& preds,
                                      const std::vector<float>& labels) const {
    switch (task.task_type) {
        case TaskType::MULTICLASS_CLASSIFICATION: return ce.forward_backward(preds, labels, task.output_dim());
        case TaskType::REGRESSION: return mse.forward_backward(preds, labels);
        default: return bce.forward_backward(preds, labels);
    }
}

}  // namespace tavik
