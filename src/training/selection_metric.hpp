// The validation metric that picks the epoch kept and drives early stopping.
#pragma once

#include <optional>
#include <string>

#include "inference/metrics.hpp"
#include "task/task_spec.hpp"

namespace tavik {

enum class SelectionMetric {
    AVERAGE_PRECISION,
    ROC_AUC,
    ACCURACY,
    RMSE,
    MAE,
    LOSS,
};

// The metric the selection_metric option names, or the task type's own when it names none (average
// precision, accuracy, RMSE). A name the task type does not report is std::invalid_argument naming the
// option, the value and the names it accepts.
SelectionMetric resolve_selection_metric(const std::optional<std::string>& name, TaskType type);

const char* selection_metric_name(SelectionMetric metric);

// Whether an epoch's validation metrics beat the best so far (`kept`: an epoch has been kept). Ties keep the
// earlier epoch. ROC AUC, MAE and the loss: the first finite value is kept, then only a strictly better one.
// The task types' own metrics keep their rules: average precision and accuracy must beat the best, which
// starts at 0 (a validation part without a positive keeps the initial weights); RMSE must be finite and
// replaces a best of 0 whatever it is.
bool improves(SelectionMetric metric, const EvalMetrics& val, const EvalMetrics& best, bool kept);

}  // namespace tavik
