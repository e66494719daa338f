// A linear layer's input held as a dense matrix plus one-hot blocks given by their hot positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/dense/linear.hpp"

namespace tavik {

// Input columns [offset, offset + width) hold a one-hot block: per row, the hot position
// within the block, or -1 for an all-zero row.
struct OneHotBlock {
    size_t offset = 0;
    size_t width = 0;
    std::vector<int32_t> hot;
};

// Input columns [input_offset, input_offset + length) are dense columns
// [dense_offset, dense_offset + length) of the dense matrix.
struct DenseRun {
    size_t input_offset = 0;
    size_t dense_offset = 0;
    size_t length = 0;
};

// Stands for the rows x in_dim matrix whose dense runs come from `dense` and whose blocks
// are one-hot; it costs rows x dense_width floats plus one index per row and block.
struct OneHotInput {
    const float* dense = nullptr;  // rows x dense_width, row-major
    size_t rows = 0;
    size_t dense_width = 0;
    const std::vector<DenseRun>* runs = nullptr;
    const std::vector<OneHotBlock>* blocks = nullptr;
};

// y = x W^T + b for the matrix x that `input` stands for: the dense runs through one sgemm, then
// each block's hot weight column added row by row, then the bias. Records the dense matrix as
// the layer's input view; the caller keeps `input` alive until one_hot_backward. The additions
// come in another order than one sgemm over x, so results agree with it within float rounding.
std::vector<float> one_hot_forward(Linear& layer, const OneHotInput& input);
// The same into y, whose storage is reused.
void one_hot_forward_into(Linear& layer, const OneHotInput& input, std::vector<float>& y);

// Accumulates weight.grad and bias.grad as Linear::backward(dy, false) does for that x: an sgemm
// per dense run, per block the rows' gradients summed into their hot column, the bias as usual.
void one_hot_backward(Linear& layer, const OneHotInput& input, const std::vector<float>& dy);

}  // namespace tavik
