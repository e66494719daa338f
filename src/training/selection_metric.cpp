// Names of the selection metrics by task type, and the improvement test of each.
#include "training/selection_metric.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavik {

namespace {

using Named = std::pair<const char*, SelectionMetric>;

// The task type's own metric first.
std::vector<Named> metrics_of(TaskType type) {
    switch (type) {
        case TaskType::REGRESSION:
            return {{"rmse", SelectionMetric::RMSE}, {"mae", SelectionMetric::MAE}, {"loss", SelectionMetric::LOSS}};
        case TaskType::MULTICLASS_CLASSIFICATION:
            return {{"accuracy", SelectionMetric::ACCURACY}, {"loss", SelectionMetric::LOSS}};
        // Binary classification lands here, as does any task type without a case of its own.
        default:
            return {{"average_precision", SelectionMetric::AVERAGE_PRECISION},
                    {"roc_auc", SelectionMetric::ROC_AUC},
                    {"loss", SelectionMetric::LOSS}};
    }
}

const char* task_type_word(TaskType type) {
    switch (type) {
        case TaskType::REGRESSION: return "regression";
        case TaskType::MULTICLASS_CLASSIFICATION: return "multiclass classification";
        default: return "binary classification";
    }
}

// Until an epoch is kept, any finite value passes, whatever best holds. With best still 0, a first
// loss of 0.8 would fail value < best, so kept has to decide. Afterwards an equal value fails and
// the earlier epoch stays.
bool lower_improves(float value, float best, bool kept) { return std::isfinite(value) && (!kept || value < best); }

// The mirror of lower_improves: a first value of 0 is accepted although it does not exceed a best
// of 0, and NaN or infinity is refused.
bool higher_improves(float value, float best, bool kept) { return std::isfinite(value) && (!kept || value > best); }

}  // namespace

// Without a name the first entry of metrics_of wins, so the order of those lists sets the default.
// The loop collects the accepted names as it goes, and the list is complete exactly when nothing
// matched: for regression it reads 'rmse', 'mae', 'loss'.
SelectionMetric resolve_selection_metric(const std::optional<std::string>& name, TaskType type) {
    const std::vector<Named> accepted = metrics_of(type);
    if (!name) return accepted.front().second;
    std::string names;
    for (const Named& metric : accepted) {
        if (*name == metric.first) return metric.second;
        names += std::string(names.empty() ? "" : ", ") + "'" + metric.first + "'";
    }
    throw std::invalid_argument("Trainer: selection_metric='" + *name + "' is not a validation metric of " +
                                task_type_word(type) + "; accepted: " + names);
}

// These spellings have to stay equal to the ones in metrics_of, so that a printed name can be
// given back as the option.
const char* selection_metric_name(SelectionMetric metric) {
    switch (metric) {
        case SelectionMetric::AVERAGE_PRECISION: return "average_precision";
        case SelectionMetric::ROC_AUC: return "roc_auc";
        case SelectionMetric::ACCURACY: return "accuracy";
        case SelectionMetric::RMSE: return "rmse";
        case SelectionMetric::MAE: return "mae";
        case SelectionMetric::LOSS: return "loss";
    }
    // Reached only by a value outside the enumerators, since each of them has a case.
    return "";
}

// Only ROC AUC, MAE and the loss consult kept; the other three decide from the two records alone.
bool improves(SelectionMetric metric, const EvalMetrics& val, const EvalMetrics& best, bool kept) {
    switch (metric) {
        // The task types' own metrics keep their rule: a score must beat 0, the all-zero record's.
        case SelectionMetric::AVERAGE_PRECISION: return val.average_precision > best.average_precision;
        // A NaN score compares false here, so it cannot replace the best.
        case SelectionMetric::ACCURACY: return val.accuracy > best.accuracy;
        case SelectionMetric::ROC_AUC: return higher_improves(val.roc_auc, best.roc_auc, kept);
        // An overflowing model must not become the best just because it came first.
        case SelectionMetric::RMSE: return std::isfinite(val.rmse) && (best.rmse == 0.0f || val.rmse < best.rmse);
        case SelectionMetric::MAE: return lower_improves(val.mae, best.mae, kept);
        case SelectionMetric::LOSS: return lower_improves(val.loss, best.loss, kept);
    }
    return false;
}

}  // namespace tavik
