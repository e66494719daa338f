// Row products with the bits the full pass gives them: each row in the place of the product it had there.
#include "nn/sage/full_pass_rows.hpp"

#include <algorithm>

namespace tavik {

void multiply_full_pass_rows(const Linear& lin, const float* x, size_t count, const std::vector<uint32_t>& row_ids,
                             size_t full_rows, float* y) {
    const size_t in = lin.in_dim;
    const size_t out = lin.out_dim;
    if (count == 0) return;
    const size_t small_rows = out == 0 ? full_rows : blocked_product_rows(out);
    // The BLAS's row kernels treat the places of a row group differently, and a group cut short at the end of a
    // product otherwise again. Rows of the full pass's last stretch (from a whole group on, and no shorter than a
    // small product) run in a product that ends as the full pass ends, each at its own place; the rows before it
    // run in whole groups, each at its place within a group.
    size_t start = full_rows / kRowGroup * kRowGroup;
    while (start > 0 && full_rows - start < small_rows) start -= std::min(start, kRowGroup);
    std::vector<size_t> head;
    std::vector<size_t> tail;
    for (size_t r = 0; r < count; ++r) (row_ids[r] < start ? head : tail).push_back(r);
    if (!head.empty()) {
        // Row i goes to group `taken[place]` at its place, so rows of one place take groups one after another.
        std::vector<size_t> taken(kRowGroup, 0);
        std::vector<size_t> at(head.size());
        size_t groups = 0;
        for (size_t i = 0; i < head.size(); ++i) {
            const size_t place = row_ids[head[i]] % kRowGroup;
            at[i] = taken[place]++ * kRowGroup + place;
            groups = std::max(groups, taken[place]);
        }
        const size_t rows = std::max(groups * kRowGroup, whole_row_groups(small_rows));
        std::vector<float> padded_x(rows * in, 0.0f);
        std::vector<float> padded_y(rows * out);
        for (size_t i = 0; i < head.size(); ++i) std::copy_n(x + head[i] * in, in, padded_x.data() + at[i] * in);
        lin.multiply(padded_x.data(), rows, padded_y.data());
        for (size_t i = 0; i < head.size(); ++i) std::copy_n(padded_y.data() + at[i] * out, out, y + head[i] * out);
    }
    if (!tail.empty()) {
        const size_t rows = full_rows - start;
        std::vector<float> padded_x(rows * in, 0.0f);
        std::vector<float> padded_y(rows * out, 0.0f);
        for (size_t r : tail) std::copy_n(x + r * in, in, padded_x.data() + (row_ids[r] - start) * in);
        lin.multiply(padded_x.data(), rows, padded_y.data());
        for (size_t r : tail) std::copy_n(padded_y.data() + (row_ids[r] - start) * out, out, y + r * out);
    }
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
