// Products of a few rows of a batch, bit for bit what the same rows give inside the product over the whole batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/dense/linear.hpp"

namespace tavik {

// x W^T (no bias) for `count` input rows (count x in_dim, packed) into y (count x out_dim), bit for
// bit what the same rows give inside the full pass's product over `full_rows` rows. The BLAS may
// pick another kernel for a small product, so the call keeps the full pass's kind: below the size
// where that can happen, the full pass's own shape with each row at its own index (`row_ids`);
// above it, at least that size.
void multiply_full_pass_rows(const Linear& lin, const float* x, size_t count, const std::vector<uint32_t>& row_ids,
                             size_t full_rows, float* y);

// The same plus the bias: the output rows of `lin`.
std::vector<float> linear_rows(const Linear& lin, const float* x, size_t count, const std::vector<uint32_t>& row_ids,
                               size_t full_rows);

}  // namespace tavik
