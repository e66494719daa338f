// The three training losses: value and gradient with respect to the raw outputs in one call.
#pragma once

#include <cstddef>
#include <vector>

namespace tavik {

struct LossResult {
    float loss = 0.0f;        // mean weighted loss of the batch
    std::vector<float> grad;  // d loss / d prediction, laid out like the predictions
};

// Logistic loss on logits; targets above 0.5 are positives and weigh pos_weight.
struct BCELoss {
    float pos_weight = 1.0f;

    // targets must hold at least logits.size() values.
    LossResult forward_backward(const std::vector<float>& logits, const std::vector<float>& targets) const;
};

// Mean squared error; with absolute, the mean absolute error, whose gradient is sign(d) / n (0 at d = 0).
struct MSELoss {
    bool absolute = false;

    // targets must hold at least predictions.size() values.
    LossResult forward_backward(const std::vector<float>& predictions, const std::vector<float>& targets) const;
};

// Softmax cross-entropy over num_classes logits per sample, with optional per-class weights.
struct CrossEntropyLoss {
    std::vector<float> class_weights;  // used only when it holds exactly num_classes entries

    // logits: targets.size() x num_classes row-major; targets: class indices as floats.
    LossResult forward_backward(const std::vector<float>& logits, const std::vector<float>& targets,
                                size_t num_classes) const;
};

}  // namespace tavik
