// Bias-gradient column sums with a small contiguous scratch row for large matrices.
#include "nn/dense/bias_grad.hpp"

#include <vector>

#include "nn/dense/kernel_clones.hpp"

namespace tavik {

namespace {

// Each column's sum runs down the rows in order; the columns are independent lanes.
TAVIK_KERNEL_CLONES
void add_rows(const float* __restrict grad, size_t rows, size_t cols, float* __restrict sums) {
    for (size_t r = 0; r < rows; ++r) {
        const float* row = grad + r * cols;
        for (size_t c = 0; c < cols; ++c) sums[c] += row[c];
    }
}

}  // namespace

void accumulate_bias_grad(const float* grad, size_t rows, size_t cols, float* bias_grad) {
    if (rows == 0 || cols == 0) return;
    if (rows * cols <= 4095) {
        add_rows(grad, rows, cols, bias_grad);
        return;
    }
    constexpr size_t kStackCols = 512;
    float stack_sums[kStackCols];
    std::vector<float> heap_sums;
    float* sums = stack_sums;
    if (cols > kStackCols) {
        heap_sums.assign(cols, 0.0f);
        sums = heap_sums.data();
    } else {
        for (size_t c = 0; c < cols; ++c) sums[c] = 0.0f;
    }
    add_rows(grad, rows, cols, sums);
    for (size_t c = 0; c < cols; ++c) bias_grad[c] += sums[c];
}

}  // namespace tavik
