// Evaluation metrics: the record, its printout and the binary, regression and multiclass scorers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavik {

struct EvalMetrics {
    float average_precision = 0.0f;
    float roc_auc = 0.0f;
    float accuracy = 0.0f;
    float f1 = 0.0f;
    float rmse = 0.0f;
    float mae = 0.0f;
    float r2 = 0.0f;
    float loss = 0.0f;

    // Writes the positive metric blocks to standard output and leaves it in
    // fixed notation with 4 decimals.
    void print(const std::string& title) const;
};

// Scores against labels (> 0.5 is positive); F1 and accuracy at `threshold`.
EvalMetrics compute_metrics(const std::vector<float>& preds, const std::vector<float>& labels, float threshold);

EvalMetrics compute_regression_metrics(const std::vector<float>& preds, const std::vector<float>& labels);

// preds: num_classes scores per sample, sample-major; labels: class indices as floats.
EvalMetrics compute_multiclass_metrics(const std::vector<float>& preds, const std::vector<float>& labels,
                                       size_t num_classes);

}  // namespace tavik
