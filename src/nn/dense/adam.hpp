// The Adam optimizer with bias correction; the moments live in the parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/dense/parameter.hpp"

namespace tavik {

struct Adam {
    float lr = 0.0f;
    float beta1 = 0.0f;
    float beta2 = 0.0f;
    float eps = 0.0f;
    int32_t t = 0;  // steps taken

    // Throws std::invalid_argument unless lr is finite and above 0.
    Adam(float lr, float beta1, float beta2, float eps);

    // The learning-rate check of the constructor, for callers that must refuse a rate before
    // building anything else.
    static void check_lr(float lr);

    // Updates every listed parameter in order, then clears its gradient.
    void step(const std::vector<Parameter*>& params);
};

}  // namespace tavik
