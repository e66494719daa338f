// Row products in the full pass's shape: padded to its row count below the small-product size, else at least that size.
#include "nn/sage/full_pass_rows.hpp"

#include <algorithm>

namespace tavik {

void multiply_full_pass_rows(const Linear& lin, const float* x, size_t count, const std::vector<uint32_t>& row_ids,
                             size_t full_rows, float* y) {
    const size_t in = lin.in_dim;
    const size_t out = lin.out_dim;
    if (count == 0) return;
    const size_t small_rows = out == 0 ? full_rows : blocked_product_rows(out);
    if (full_rows <= small_rows) {
        // The full pass's own shape, each row at its own index.
        std::vector<float> padded_x(full_rows * in, 0.0f);
        std::vector<float> padded_y(full_rows * out, 0.0f);
        for (size_t r = 0; r < count; ++r) std::copy_n(x + r * in, in, padded_x.data() + row_ids[r] * in);
        lin.multiply(padded_x.data(), full_rows, padded_y.data());
        for (size_t r = 0; r < count; ++r) std::copy_n(padded_y.data() + row_ids[r] * out, out, y + r * out);
        return;
    }
    product_of_at_least(small_rows, x, count, in, out, y,
                        [&lin](const float* xs, size_t n, float* ys) { lin.multiply(xs, n, ys); });
}

std::vector<float> linear_rows(const Linear& lin, const float* x, size_t count, const std::vector<uint32_t>& row_ids,
                               size_t full_rows) {
    std::vector<float> y(count * lin.out_dim);
    multiply_full_pass_rows(lin, x, count, row_ids, full_rows, y.data());
    // As Linear::apply adds it: y = product + bias, element by element.
    for (size_t r = 0; r < count; ++r) {
        float* row = y.data() + r * lin.out_dim;
        for (size_t o = 0; o < lin.out_dim; ++o) row[o] += lin.bias.data[o];
    }
    return y;
}

}  // namespace tavik
