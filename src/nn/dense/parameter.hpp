// A trainable tensor: values, accumulated gradient and the optimizer's two moments.
#pragma once

#include <cstddef>
#include <vector>

namespace tavik {

struct Parameter {
    std::vector<float> data;
    std::vector<float> grad;
    std::vector<float> m;
    std::vector<float> v;

    Parameter() = default;
    explicit Parameter(size_t n) : data(n, 0.0f), grad(n, 0.0f), m(n, 0.0f), v(n, 0.0f) {}
    Parameter(size_t n, float fill) : data(n, fill), grad(n, 0.0f), m(n, 0.0f), v(n, 0.0f) {}

    size_t size() const { return data.size(); }
};

}  // namespace tavik
