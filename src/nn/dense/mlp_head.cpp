// MLP head: forward with a restarted xorshift dropout mask, and its backward pass.
#include "nn/dense/mlp_head.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tavik {

namespace {

// Checked before fc1 is built, so a refused head consumes no weight draws. A dropout of 1
// or more has no finite survivor scale.
size_t checked_in_dim(size_t in, float dropout) {
    // The condition is written as a negated range so that NaN, which fails both comparisons, is
    // refused too.
    if (!(dropout >= 0.0f && dropout < 1.0f)) {
        std::ostringstream message;
        message << "MLPHead: dropout must be in [0, 1), got " << dropout;
        throw std::invalid_argument(message.str());
    }
    return in;
}

}  // namespace

MLPHead::MLPHead(size_t in, size_t hidden, float dropout, size_t out)
    : fc1(checked_in_dim(in, dropout), hidden), fc2(hidden, out), dropout(dropout) {}

uint32_t MLPHead::dropout_threshold(float p) {
    // Scales p to the range of 32-bit draws: p = 0.5 gives 2147483648, and draws below the
    // threshold drop the element.
    const double scaled = static_cast<double>(p) * 4294967296.0;
    // NaN and negative values end here as well, because converting them to uint32_t would be
    // undefined; the next line caps the upper end for the same reason.
    if (!(scaled > 0.0)) return 0;
    if (scaled >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(scaled);
}

// Survivors are enlarged to keep the expected activation unchanged: p = 0.2 keeps 80% and scales
// by 1.25.
float MLPHead::dropout_scale(float p) { return 1.0f / (1.0f - p); }

void MLPHead::reset_parameters() {
    // Both layers draw from the shared generator, so resetting fc2 first would change the weights
    // of both.
    fc1.reset_parameters();
    fc2.reset_parameters();
}

void MLPHead::zero_grad() {
    fc1.zero_grad();
    fc2.zero_grad();
}

std::vector<float> MLPHead::forward(const std::vector<float>& x, size_t rows) {
    // fc1 reads rows x in floats straight from x.
    if (x.size() != rows * fc1.in_dim) {
        throw std::invalid_argument("MLPHead::forward: input holds " + std::to_string(x.size()) + " floats, expected " +
                                    std::to_string(rows * fc1.in_dim));
    }
    batch_rows = rows;
    // fc1 keeps a pointer into x instead of a copy, so the caller must leave x alive and unchanged
    // until the backward pass.
    hidden_pre = fc1.forward_view(x.data(), rows);
    const size_t n = rows * fc1.out_dim;
    if (hidden_act.size() != n) hidden_act.resize(n);
    if (mask.size() != n) mask.resize(n);

    if (training && dropout > 0.0f) {
        const uint32_t threshold = dropout_threshold(dropout);
        const float scale = dropout_scale(dropout);
        // Constructed anew on each call, so no draw position carries over from one forward pass to
        // the next.
        DropoutGenerator generator;
        for (size_t k = 0; k < n; ++k) {
            const uint32_t draw = generator.next();  // one draw per element, kept or not
            const bool keep = hidden_pre[k] > 0.0f && draw >= threshold;
            // The mask merges the ReLU and dropout decisions but leaves out the scale, which
            // backward_into applies itself.
            mask[k] = keep ? 1.0f : 0.0f;
            hidden_act[k] = keep ? scale * hidden_pre[k] : 0.0f;
        }
    } else {
        for (size_t k = 0; k < n; ++k) {
            const bool positive = hidden_pre[k] > 0.0f;
            mask[k] = positive ? 1.0f : 0.0f;
            hidden_act[k] = positive ? hidden_pre[k] : 0.0f;
        }
    }
    // fc2 reads hidden_act in place, so that member must stay unchanged until the backward pass
    // has used it.
    return fc2.forward_view(hidden_act.data(), rows);
}

void MLPHead::backward_into(const std::vector<float>& grad_out, std::vector<float>& grad_in) {
    fc2.backward_into(grad_out, grad_act);
    // The scale is derived again from the current settings, so training and dropout must not
    // change between forward and backward, or it would no longer match the recorded mask.
    const float scale = training && dropout > 0.0f ? dropout_scale(dropout) : 1.0f;
    const size_t n = batch_rows * fc1.out_dim;
    if (grad_hidden.size() != n) grad_hidden.resize(n);
    for (size_t k = 0; k < n; ++k) grad_hidden[k] = (grad_act[k] * mask[k]) * scale;
    fc1.backward_into(grad_hidden, grad_in);
}

std::vector<float> MLPHead::backward(const std::vector<float>& grad_out) {
    std::vector<float> grad_in;
    backward_into(grad_out, grad_in);
    return grad_in;
}

}  // namespace tavik
