// Column sums of a gradient matrix added into a bias gradient, shared by the dense and SAGE layers.
#pragma once

#include <cstddef>

namespace tavik {

// bias_grad[c] += sum over rows of grad[r][c]. Above 4095 elements the sums are
// built in a zeroed scratch row (on the stack up to 512 columns) and added once;
// below, rows are added straight into bias_grad. The two orders may differ in
// the last bits, and both are part of the model's numerics.
void accumulate_bias_grad(const float* grad, size_t rows, size_t cols, float* bias_grad);

}  // namespace tavik
