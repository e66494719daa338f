// The MLP head: two dense layers with ReLU and deterministic dropout between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/dense/linear.hpp"
#include "nn/dense/parameter.hpp"

namespace tavik {

// The dropout mask generator: 32-bit xorshift with shifts 13, 17, 5. Every forward pass
// starts a fresh one, so equal batch sizes see equal dropout patterns.
struct DropoutGenerator {
    static constexpr uint32_t kSeed = 1359504952u;
    uint32_t state = kSeed;

    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

struct MLPHead {
    Linear fc1;  // in -> hidden
    Linear fc2;  // hidden -> out
    float dropout = 0.0f;
    bool training = true;
    size_t batch_rows = 0;
    std::vector<float> hidden_pre;  // fc1 output of the last forward
    std::vector<float> mask;        // 1 where an element passed ReLU and dropout, else 0
    std::vector<float> hidden_act;  // fc2 input of the last forward
    std::vector<float> grad_hidden;
    std::vector<float> grad_act;

    // Draws fc1's weights, then fc2's. Throws std::invalid_argument unless 0 <= dropout < 1.
    MLPHead(size_t in, size_t hidden, float dropout, size_t out);

    // A draw survives dropout when it is at least the threshold, floor(p * 2^32).
    static uint32_t dropout_threshold(float p);
    // Survivors are scaled by 1 / (1 - p), in single precision.
    static float dropout_scale(float p);

    void reset_parameters();
    void zero_grad();
    // Reads x in place: x stays alive and unchanged until the matching backward call.
    std::vector<float> forward(const std::vector<float>& x, size_t rows);
    void backward_into(const std::vector<float>& grad_out, std::vector<float>& grad_in);
    std::vector<float> backward(const std::vector<float>& grad_out);
    // fc1.weight, fc1.bias, fc2.weight, fc2.bias.
    std::vector<Parameter*> parameters() { return parameter_pointers(named_parameters()); }
    // The same, named head.fc1.weight, ..., head.fc2.bias.
    std::vector<NamedParameter> named_parameters() {
        std::vector<NamedParameter> named;
        fc1.name_parameters("head.fc1", named);
        fc2.name_parameters("head.fc2", named);
        return named;
    }
};

}  // namespace tavik
