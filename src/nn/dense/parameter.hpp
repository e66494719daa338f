// A trainable tensor: values, accumulated gradient and the optimizer's two moments.
#pragma once

#include <cstddef>
#include <string>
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

// A parameter as the readers of a weights file know it: its name says which part of the model holds it
// ("head.fc1.weight"), its shape how its floats are laid out, row-major.
struct NamedParameter {
    std::string name;
    std::vector<size_t> shape;  // {rows, cols} of a matrix (a layer's weight is out x in), {n} of a vector
    Parameter* param = nullptr;
};

// The parameters of a list of named ones, in its order.
inline std::vector<Parameter*> parameter_pointers(const std::vector<NamedParameter>& named) {
    std::vector<Parameter*> params;
    params.reserve(named.size());
    for (const NamedParameter& entry : named) params.push_back(entry.param);
    return params;
}

}  // namespace tavik
