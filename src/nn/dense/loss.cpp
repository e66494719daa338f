// Loss values and gradients, averaged over the batch, in single precision.
#include "nn/dense/loss.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "nn/dense/class_index.hpp"

namespace tavik {

namespace {

// A short target vector would be read past its end.
void check_targets(size_t targets, size_t n, const char* operation, const char* what) {
    // Surplus targets are accepted and ignored; only a shortage is refused.
    if (targets < n) {
        throw std::invalid_argument(std::string(operation) + ": targets holds " + std::to_string(targets) +
                                    " values, fewer than the " + std::to_string(n) + " " + what);
    }
}

}  // namespace

LossResult BCELoss::forward_backward(const std::vector<float>& logits, const std::vector<float>& targets) const {
    const size_t n = logits.size();
    check_targets(targets.size(), n, "BCELoss::forward_backward", "logits");
    const float count = static_cast<float>(n);
    LossResult result;
    result.grad.resize(n);
    float total = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float z = logits[i];
        const float y = targets[i];
        const float w = y > 0.5f ? pos_weight : 1.0f;
        // This is the sigmoid of z. For z = -100, exp(100) overflows to infinity in single
        // precision and the quotient is 0, the correct limit, so no clamp is needed.
        const float s = 1.0f / (std::exp(-z) + 1.0f);
        // With z = 0, y = 1 and weight 1, s is 0.5 and the gradient is -0.5 / count. Dividing by
        // count here matches the mean taken of the loss.
        result.grad[i] = ((s - y) * w) / count;
        // max(z, 0) + log(1 + e^-|z|) - y z never exponentiates a positive number.
        const float m = std::max(z, 0.0f);
        // z - 2 max(z, 0) equals -|z|: both z = 3 and z = -3 give -3.
        const float a = std::exp(std::fma(-2.0f, m, z));
        // For z = 3 and y = 1 this is 3 - 3 + log(1 + e^-3), about 0.049.
        const float term = m + std::fma(-y, z, std::log(a + 1.0f));
        total = std::fma(w, term, total);
    }
    result.loss = total / count;
    return result;
}

LossResult MSELoss::forward_backward(const std::vector<float>& predictions, const std::vector<float>& targets) const {
    const size_t n = predictions.size();
    check_targets(targets.size(), n, "MSELoss::forward_backward", "predictions");
    const float count = static_cast<float>(n);
    LossResult result;
    result.grad.resize(n);
    float total = 0.0f;
    if (absolute) {
        for (size_t i = 0; i < n; ++i) {
            const float d = predictions[i] - targets[i];
            // A NaN difference keeps a NaN gradient, as the squared loss does.
            result.grad[i] = (d > 0.0f ? 1.0f : d < 0.0f ? -1.0f : d == 0.0f ? 0.0f : d) / count;
            total += std::fabs(d);
        }
        result.loss = total / count;
        return result;
    }
    for (size_t i = 0; i < n; ++i) {
        const float d = predictions[i] - targets[i];
        // The derivative of d * d is 2d: in a batch of 2, a difference of 3 gives a gradient of 3
        // and adds 4.5 to the mean loss.
        result.grad[i] = (2.0f * d) / count;
        total += d * d;
    }
    result.loss = total / count;
    return result;
}

LossResult CrossEntropyLoss::forward_backward(const std::vector<float>& logits, const std::vector<float>& targets,
                                              size_t num_classes) const {
    const char* operation = "CrossEntropyLoss::forward_backward";
    const size_t n = targets.size();
    const size_t k = num_classes;
    // Dividing the logit count by k avoids the product n * k, which could wrap for huge sizes and
    // let a short buffer through.
    if (k != 0 && (logits.size() / k < n)) {
        throw std::invalid_argument(std::string(operation) + ": logits holds " + std::to_string(logits.size()) +
                                    " values, fewer than " + std::to_string(n) + " samples x " + std::to_string(k) +
                                    " classes");
    }
    // A weight vector of any other length, including the default empty one, is ignored without an
    // error and each sample weighs 1.
    const bool weighted = class_weights.size() == k;
    // The mean divides by the number of samples, not by the sum of their class weights, so larger
    // weights raise both loss and gradient.
    const float count = static_cast<float>(n);
    LossResult result;
    result.grad.resize(n * k);
    float total = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // class_index throws for a label that names no class, before y is used to index the row or
        // the weights.
        const size_t y = class_index(targets[i], k, operation, i);
        const float* r = logits.data() + i * k;
        float max_logit = r[0];
        for (size_t j = 1; j < k; ++j) {
            if (r[j] > max_logit) max_logit = r[j];
        }
        float sum = 0.0f;
        // Subtracting the maximum keeps finite logits' exponents at or below 0, so exp cannot
        // overflow and the largest term is 1. Logits 1000 and 1000 give a sum of 2 and a loss of
        // 1000 + log 2 - 1000, about 0.693.
        for (size_t j = 0; j < k; ++j) sum += std::exp(r[j] - max_logit);
        const float log_sum = std::log(sum);
        const float w = weighted ? class_weights[y] : 1.0f;
        total = std::fma(w, (max_logit + log_sum) - r[y], total);
        float* g = result.grad.data() + i * k;
        for (size_t j = 0; j < k; ++j) {
            const float softmax = std::exp(r[j] - max_logit) / sum;
            // Two equal logits with class 0 as the label, weight 1 and one sample give -0.5 and
            // 0.5; apart from rounding, each row's gradient sums to 0.
            g[j] = (w * (softmax - (j == y ? 1.0f : 0.0f))) / count;
        }
    }
    result.loss = total / count;
    return result;
}

}  // namespace tavik
