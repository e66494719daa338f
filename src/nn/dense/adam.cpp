// Adam update: moments by fused multiply-adds, bias corrections from double-precision powers.
#include "nn/dense/adam.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nn/dense/kernel_clones.hpp"

namespace tavik {

namespace {

// One parameter's moments and values; the buffers are distinct, so the loop runs in vector lanes.
TAVIK_KERNEL_CLONES
void adam_update(float* __restrict data, const float* __restrict grad, float* __restrict m, float* __restrict v,
                 size_t n, float lr, float beta1, float beta2, float keep1, float keep2, float c1, float c2,
                 float eps) {
    for (size_t j = 0; j < n; ++j) {
        const float g = grad[j];
        m[j] = std::fma(beta1, m[j], g * keep1);
        v[j] = std::fma(beta2, v[j], g * (g * keep2));
        data[j] = data[j] - (lr * (m[j] / c1)) / (std::sqrt(v[j] / c2) + eps);
    }
}

}  // namespace

Adam::Adam(float lr_, float beta1_, float beta2_, float eps_) : lr(lr_), beta1(beta1_), beta2(beta2_), eps(eps_) {
    check_lr(lr);
}

// A NaN, infinite, zero or negative rate would make every weight, hence every prediction, NaN
// or leave the model untrained.
void Adam::check_lr(float lr) {
    if (!(std::isfinite(lr) && lr > 0.0f)) {
        std::ostringstream message;
        message << "Adam: lr must be a finite number above 0, got " << lr;
        throw std::invalid_argument(message.str());
    }
}

void Adam::step(const std::vector<Parameter*>& params) {
    // The four buffers are created equal; a resized one would be read past its end.
    // Checked before anything moves, so a refused step changes nothing.
    for (size_t p = 0; p < params.size(); ++p) {
        const Parameter& param = *params[p];
        const size_t n = param.data.size();
        if (param.grad.size() != n || param.m.size() != n || param.v.size() != n) {
            throw std::invalid_argument("Adam::step: parameter " + std::to_string(p) + " holds " + std::to_string(n) +
                                        " values but " + std::to_string(param.grad.size()) + " gradients, " +
                                        std::to_string(param.m.size()) + " and " + std::to_string(param.v.size()) +
                                        " moments");
        }
    }
    t += 1;
    const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), static_cast<double>(t)));
    const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), static_cast<double>(t)));
    const float keep1 = 1.0f - beta1;
    const float keep2 = 1.0f - beta2;
    for (size_t p = 0; p < params.size(); ++p) {
        Parameter& param = *params[p];
        adam_update(param.data.data(), param.grad.data(), param.m.data(), param.v.data(), param.data.size(), lr, beta1,
                    beta2, keep1, keep2, c1, c2, eps);
        std::fill(param.grad.begin(), param.grad.end(), 0.0f);
    }
}

}  // namespace tavik
