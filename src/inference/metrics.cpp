// Ranking, threshold, regression and multiclass metrics, and the metrics printout.
#include "inference/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>

#include "nn/dense/class_index.hpp"

namespace tavik {

namespace {

// Different lengths would pair predictions with the wrong samples or read past the end.
void check_lengths(size_t preds, size_t labels, const char* operation) {
    if (preds != labels) {
        throw std::invalid_argument(std::string(operation) + ": preds holds " + std::to_string(preds) +
                                    " values but labels holds " + std::to_string(labels));
    }
}

}  // namespace

// One sort of the scores serves both ranking metrics, which are gathered in a single walk from the
// highest score down. Accuracy and F1 come from a separate count, the only part that depends on
// `threshold`.
EvalMetrics compute_metrics(const std::vector<float>& preds, const std::vector<float>& labels, float threshold) {
    check_lengths(preds.size(), labels.size(), "compute_metrics");
    const size_t n = preds.size();
    EvalMetrics metrics;

    // Highest score first; a NaN score ranks below every number, which keeps the
    // comparison a strict weak ordering (introsort walks off the range otherwise).
    std::vector<size_t> order(n);
    // Indices are sorted rather than scores, so each score keeps its link to its label.
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&preds](size_t a, size_t b) {
        return preds[a] > preds[b] || (!std::isnan(preds[a]) && std::isnan(preds[b]));
    });

    size_t positives = 0;
    for (float label : labels) {
        if (label > 0.5f) ++positives;
    }
    const size_t negatives = labels.size() - positives;

    // Every sample is one step of the curves, tied scores included.
    size_t tp = 0;
    size_t fp = 0;
    float prev_fpr = 0.0f;
    float prev_tpr = 0.0f;
    float area = 0.0f;
    float precision_sum = 0.0f;
    for (size_t rank = 0; rank < n; ++rank) {
        if (labels[order[rank]] > 0.5f) {
            ++tp;
            // Precision is added only at the ranks of positives. With labels 1, 0, 1 in rank order
            // this adds 1/1 and 2/3, and dividing by two positives gives an average precision of
            // about 0.833.
            precision_sum += static_cast<float>(tp) / static_cast<float>(rank + 1);
        } else {
            ++fp;
        }
        // With one class absent its rate stays at 0 instead of dividing by zero, and the area then
        // stays 0 as well.
        const float tpr = positives > 0 ? static_cast<float>(tp) / static_cast<float>(positives) : 0.0f;
        const float fpr = negatives > 0 ? static_cast<float>(fp) / static_cast<float>(negatives) : 0.0f;
        // A trapezoid under the curve, whose width is non-zero only when the step is a negative.
        // For labels 1, 0, 1 the single negative adds 1 * (0.5 + 0.5) * 0.5, an area of 0.5.
        area += (fpr - prev_fpr) * (prev_tpr + tpr) * 0.5f;
        prev_fpr = fpr;
        prev_tpr = tpr;
    }
    metrics.roc_auc = area;
    metrics.average_precision = positives > 0 ? precision_sum / static_cast<float>(positives) : 0.0f;

    float true_pos = 0.0f;
    float false_pos = 0.0f;
    float false_neg = 0.0f;
    float true_neg = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // A score equal to the threshold counts as positive. A NaN score fails the comparison and
        // counts as negative.
        const bool predicted = preds[i] >= threshold;
        const bool actual = labels[i] > 0.5f;
        if (predicted && actual) {
            true_pos += 1.0f;
        } else if (predicted) {
            false_pos += 1.0f;
        } else if (actual) {
            false_neg += 1.0f;
        } else {
            true_neg += 1.0f;
        }
    }
    metrics.accuracy = (true_pos + true_neg) / static_cast<float>(n);
    // Three true positives, one false positive and two false negatives give 6 / 9, about 0.667.
    // The denominator is zero only when nothing is positive, neither predicted nor labelled.
    const float f1_denominator = 2.0f * true_pos + false_pos + false_neg;
    metrics.f1 = f1_denominator > 0.0f ? 2.0f * true_pos / f1_denominator : 0.0f;
    return metrics;
}

EvalMetrics compute_regression_metrics(const std::vector<float>& preds, const std::vector<float>& labels) {
    check_lengths(preds.size(), labels.size(), "compute_regression_metrics");
    const size_t n = preds.size();
    EvalMetrics metrics;
    // An empty set keeps the zero defaults, as the means below would divide by zero.
    if (n == 0) return metrics;

    // The sums are kept in double so that many small terms are not lost when added to a large
    // total.
    double sum_abs = 0.0;
    double sum_sq = 0.0;
    double sum_label = 0.0;
    double sum_label_sq = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double e = static_cast<double>(preds[i] - labels[i]);
        sum_abs += std::fabs(e);
        sum_sq += e * e;
        sum_label += static_cast<double>(labels[i]);
        sum_label_sq += static_cast<double>(labels[i] * labels[i]);
    }
    const double count = static_cast<double>(n);
    metrics.rmse = static_cast<float>(std::sqrt(sum_sq / count));
    metrics.mae = static_cast<float>(sum_abs / count);
    const double mean = sum_label / count;
    // The labels' total squared deviation, as the sum of squares minus count * mean * mean. Labels
    // 1, 2, 3 give 14 - 12 = 2; with predictions 1, 2, 4 the squared error is 1, so r2 is 0.5.
    const double total = std::fma(-(count * mean), mean, sum_label_sq);
    // Labels that are all (nearly) equal leave no variation to explain, and r2 is set to 0 rather
    // than divided by almost nothing.
    metrics.r2 = total > 1e-12 ? static_cast<float>(1.0 - sum_sq / total) : 0.0f;
    return metrics;
}

EvalMetrics compute_multiclass_metrics(const std::vector<float>& preds, const std::vector<float>& labels,
                                       size_t num_classes) {
    const char* operation = "compute_multiclass_metrics";
    const size_t k = num_classes;
    const size_t n = labels.size();
    // Dividing instead of comparing with n * k keeps the test free of overflow, and k == 0 is
    // split off because the remainder by zero is undefined. Twelve values with 3 classes fit
    // exactly 4 samples.
    const bool whole_rows = k == 0 ? preds.empty() : preds.size() % k == 0 && preds.size() / k == n;
    if (!whole_rows) {
        throw std::invalid_argument(std::string(operation) + ": preds holds " + std::to_string(preds.size()) +
                                    " values, not " + std::to_string(n) + " samples x " + std::to_string(k) +
                                    " classes");
    }
    EvalMetrics metrics;
    if (k == 0 || n == 0) return metrics;

    std::vector<float> tp(k, 0.0f);
    std::vector<float> fp(k, 0.0f);
    std::vector<float> fn(k, 0.0f);
    size_t correct = 0;
    for (size_t i = 0; i < n; ++i) {
        const float* scores = preds.data() + i * k;
        size_t predicted = 0;
        for (size_t j = 1; j < k; ++j) {
            // The strict comparison gives ties to the lowest class. A NaN score in a later class
            // never wins, while one in class 0 is never displaced.
            if (scores[j] > scores[predicted]) predicted = j;
        }
        const size_t actual = class_index(labels[i], k, operation, i);
        if (predicted == actual) {
            tp[actual] += 1.0f;
            ++correct;
        } else {
            // One miss is charged twice: as a false positive of the predicted class and as a false
            // negative of the actual one.
            fp[predicted] += 1.0f;
            fn[actual] += 1.0f;
        }
    }
    metrics.accuracy = static_cast<float>(correct) / static_cast<float>(n);
    float f1_sum = 0.0f;
    for (size_t c = 0; c < k; ++c) {
        const float denominator = 2.0f * tp[c] + fp[c] + fn[c];
        // A class neither labelled nor predicted adds 0 but still counts in the average. Three
        // classes with F1 of 1, 0.5 and none at all give 0.5.
        f1_sum += denominator > 0.0f ? 2.0f * tp[c] / denominator : 0.0f;
    }
    metrics.f1 = (1.0f / static_cast<float>(k)) * f1_sum;
    return metrics;
}

void EvalMetrics::print(const std::string& title) const {
    std::ostream& out = std::cout;
    out << title << "\n";
    out << "  loss              : " << std::fixed << std::setprecision(4) << loss << "\n";
    // The record does not say which task it came from, so a block is chosen by whether its metrics
    // are above their zero defaults.
    const bool ranking = average_precision > 0.0f || roc_auc > 0.0f;
    if (ranking) {
        out << "  average_precision : " << average_precision << "\n";
        out << "  roc_auc           : " << roc_auc << "\n";
    }
    if (ranking || accuracy > 0.0f || f1 > 0.0f) {
        out << "  accuracy          : " << accuracy << "\n";
        out << "  f1                : " << f1 << "\n";
    }
    // r2 can be zero or negative for a poor fit, so it has no say in whether this block is shown.
    if (rmse > 0.0f || mae > 0.0f) {
        out << "  rmse              : " << rmse << "\n";
        out << "  mae               : " << mae << "\n";
        out << "  r2                : " << r2 << "\n";
    }
}

}  // namespace tavik
