// SAGE kernels: plain scalar formulas, vectorised in blocks of consecutive floats with a scalar tail.
#include "nn/sage/sage_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nn/dense/bias_grad.hpp"
#include "nn/dense/kernel_clones.hpp"

// Each block applies the same IEEE operation to independent elements (add, multiply,
// compare-select, fused multiply-add), so the vector and scalar paths agree bit for bit.
// A block reads all its inputs before writing, so overlapping buffers take the scalar path.
// GCC vector extensions; other compilers get the scalar loops, which they may vectorise themselves.
#if defined(__GNUC__) && !defined(__clang__)
#define TAVIK_VECTOR_BLOCKS 1
#endif

namespace tavik::sage_kernels {

namespace {

#ifdef TAVIK_VECTOR_BLOCKS
// Eight floats at float alignment, so a block may start at any row offset.
typedef float Vec8 __attribute__((vector_size(32), aligned(4), may_alias));

// The type's 4-byte alignment and may_alias attribute are what allow this cast from any float
// address. The caller must make sure that eight floats are available from p.
inline const Vec8* vec_at(const float* p) { return reinterpret_cast<const Vec8*>(p); }
inline Vec8* vec_at(float* p) { return reinterpret_cast<Vec8*>(p); }
#endif

// Compares half-open byte ranges as integers, since ordering pointers into different arrays has no
// portable meaning. Four floats at address 256 end at 272, so an array starting at 272 does not
// overlap them. An empty range overlaps nothing.
bool overlap(const void* a, size_t a_floats, const void* b, size_t b_floats) {
    const auto a0 = reinterpret_cast<uintptr_t>(a);
    const auto b0 = reinterpret_cast<uintptr_t>(b);
    return a_floats != 0 && b_floats != 0 && a0 < b0 + b_floats * sizeof(float) && b0 < a0 + a_floats * sizeof(float);
}

// dst[k] += src[k] over n floats.
[[gnu::always_inline]] inline void add_block_row(const float* src, float* dst, size_t n) {
    size_t k = 0;
#ifdef TAVIK_VECTOR_BLOCKS
    if (!overlap(src, n, dst, n)) {
        // Two blocks of eight per step: n = 20 handles 16 floats here and leaves 4 to the scalar
        // tail. If the arrays overlap, k stays 0 and the tail does all the work in element order.
        for (; k + 16 <= n; k += 16) {
            *vec_at(dst + k) = *vec_at(dst + k) + *vec_at(src + k);
            *vec_at(dst + k + 8) = *vec_at(dst + k + 8) + *vec_at(src + k + 8);
        }
    }
#endif
    for (; k < n; ++k) dst[k] += src[k];
}

// row[k] *= r over n floats.
[[gnu::always_inline]] inline void scale_row(float* row, float r, size_t n) {
    size_t k = 0;
#ifdef TAVIK_VECTOR_BLOCKS
    // No overlap test is needed, since each element is read and written at the same place.
    for (; k + 16 <= n; k += 16) {
        *vec_at(row + k) = *vec_at(row + k) * r;
        *vec_at(row + k + 8) = *vec_at(row + k + 8) * r;
    }
#endif
    for (; k < n; ++k) row[k] *= r;
}

// acc[k] = fma(r, grad[k], acc[k]) over n floats.
[[gnu::always_inline]] inline void fma_row(float r, const float* grad, float* acc, size_t n) {
    size_t k = 0;
#ifdef TAVIK_VECTOR_BLOCKS
    if (!overlap(grad, n, acc, n)) {
        for (; k + 16 <= n; k += 16) {
            for (size_t h = 0; h < 16; h += 8) {
                const Vec8 g = *vec_at(grad + k + h);
                const Vec8 a = *vec_at(acc + k + h);
                Vec8 result;
                // Vector extensions have no fused multiply-add operator, so the lanes are written
                // out. Each std::fma rounds once, as in the scalar tail; a separate multiply and
                // add could round twice and give other bits.
                for (int lane = 0; lane < 8; ++lane) result[lane] = std::fma(r, g[lane], a[lane]);
                *vec_at(acc + k + h) = result;
            }
        }
    }
#endif
    for (; k < n; ++k) acc[k] = std::fma(r, grad[k], acc[k]);
}

// row[k] = 0 + row[k] over n floats (turns -0 into +0).
[[gnu::always_inline]] inline void plus_zero_row(float* row, size_t n) {
    size_t k = 0;
#ifdef TAVIK_VECTOR_BLOCKS
    const Vec8 zero = {};
    for (; k + 8 <= n; k += 8) *vec_at(row + k) = zero + *vec_at(row + k);
#endif
    // In the default rounding mode +0 + -0 is +0, while nonzero values pass through unchanged, so
    // this is not a no-op that can be removed.
    for (; k < n; ++k) row[k] = 0.0f + row[k];
}

}  // namespace

TAVIK_KERNEL_CLONES
void add_bias_relu(const float* self_term, const float* neigh_term, const float* bias, float* pre, float* out,
                   size_t rows, size_t cols, bool apply_relu) {
    const size_t n = rows * cols;
    if (n == 0) return;
    // The arrays are checked once in full rather than per block, because a write in one row could
    // otherwise change an input of a later row. The bias spans just cols floats. Even an output
    // that is exactly an input array takes the scalar path here.
    const bool vector_ok = !overlap(pre, n, self_term, n) && !overlap(pre, n, neigh_term, n) &&
                           !overlap(pre, n, bias, cols) && !overlap(out, n, self_term, n) &&
                           !overlap(out, n, neigh_term, n) && !overlap(out, n, bias, cols) && !overlap(pre, n, out, n);
    for (size_t i = 0; i < rows; ++i) {
        const size_t base = i * cols;
        size_t j = 0;
#ifdef TAVIK_VECTOR_BLOCKS
        if (vector_ok) {
            const Vec8 zero = {};
            for (; j + 8 <= cols; j += 8) {
                const Vec8 p = (*vec_at(self_term + base + j) + *vec_at(neigh_term + base + j)) + *vec_at(bias + j);
                *vec_at(pre + base + j) = p;
                *vec_at(out + base + j) = apply_relu ? (p > zero ? p : zero) : p;
            }
        }
#else
        (void)vector_ok;
#endif
        for (; j < cols; ++j) {
            // The grouping of the additions must match the vector block, since float addition is
            // not associative and the columns past the last full block come through here.
            const float p = (self_term[base + j] + neigh_term[base + j]) + bias[j];
            pre[base + j] = p;
            out[base + j] = apply_relu ? (p > 0.0f ? p : 0.0f) : p;
        }
    }
}

TAVIK_KERNEL_CLONES
void relu_backward_with_bias_grad(const float* grad_out, const float* pre, float* grad_pre, float* bias_grad,
                                  size_t rows, size_t cols, bool apply_relu) {
    const size_t n = rows * cols;
    if (n == 0) return;
    size_t k = 0;
#ifdef TAVIK_VECTOR_BLOCKS
    // No operand depends on the column, so the rows are treated as one flat array and blocks may
    // cross row ends: 2 rows of 12 give one step of 16 and a tail of 8.
    if (!overlap(grad_pre, n, grad_out, n) && !overlap(grad_pre, n, pre, n)) {
        const Vec8 zero = {};
        for (; k + 16 <= n; k += 16) {
            for (size_t h = 0; h < 16; h += 8) {
                const Vec8 g = *vec_at(grad_out + k + h);
                *vec_at(grad_pre + k + h) = apply_relu ? (*vec_at(pre + k + h) > zero ? g : zero) : g;
            }
        }
    }
#endif
    for (; k < n; ++k) grad_pre[k] = apply_relu ? (pre[k] > 0.0f ? grad_out[k] : 0.0f) : grad_out[k];
    // Runs after the whole mask is written, because the bias gradient is the column sum of the
    // masked values, not of grad_out.
    accumulate_bias_grad(grad_pre, rows, cols, bias_grad);
}

TAVIK_KERNEL_CLONES
void vec_add(const float* src, float* dst, size_t n) { add_block_row(src, dst, n); }

TAVIK_KERNEL_CLONES
void mean_aggregate(const float* x_src, const int64_t* src, const int64_t* dst, size_t num_edges, float* out,
                    int32_t* deg, size_t num_dst, size_t dim) {
    std::fill_n(out, num_dst * dim, 0.0f);
    std::fill_n(deg, num_dst, 0);
    // Rows are summed in edge order, which fixes the rounding that the grouped form reproduces.
    // The indices are not checked: each dst must be below num_dst, and each src must name a row of
    // x_src.
    for (size_t e = 0; e < num_edges; ++e) {
        const auto d = static_cast<size_t>(dst[e]);
        deg[d] += 1;
        add_block_row(x_src + static_cast<size_t>(src[e]) * dim, out + d * dim, dim);
    }
    // The return comes after the edge loop so that deg is filled even when the rows have no
    // columns.
    if (dim == 0) return;
    for (size_t i = 0; i < num_dst; ++i) {
        // Multiplying by the reciprocal, as the backward pass does, rather than dividing.
        if (deg[i] != 0) scale_row(out + i * dim, 1.0f / static_cast<float>(deg[i]), dim);
    }
}

TAVIK_KERNEL_CLONES
void mean_aggregate_backward(const float* grad_out, const int64_t* src, const int64_t* dst, const int32_t* deg,
                             size_t num_edges, float* grad_src, size_t num_src, size_t dim) {
    std::fill_n(grad_src, num_src * dim, 0.0f);
    if (dim == 0) return;
    for (size_t e = 0; e < num_edges; ++e) {
        const auto d = static_cast<size_t>(dst[e]);
        // Skips the edge when deg holds zero for its destination, which would make the factor
        // infinite.
        if (deg[d] == 0) continue;
        // The factor belongs to the destination. A source with edges into rows of degree 2 and 4
        // receives 0.5 times the first row's gradient plus 0.25 times the second's.
        const float r = 1.0f / static_cast<float>(deg[d]);
        fma_row(r, grad_out + d * dim, grad_src + static_cast<size_t>(src[e]) * dim, dim);
    }
}

TAVIK_KERNEL_CLONES
void mean_aggregate_grouped(const float* x_src, const uint64_t* dst_offsets, const uint32_t* src_of,
                            const float* inv_degree, float* out, size_t row_begin, size_t row_end, size_t dim) {
    if (dim == 0) return;
    // Writes just the rows of its own range, so disjoint ranges can share out. dst_offsets needs
    // an entry at row_end as well: with offsets 0, 2, 2, row 0 averages edges 0 and 1, and row 1
    // is empty, stays zero and never reads its inv_degree.
    for (size_t i = row_begin; i < row_end; ++i) {
        float* row = out + i * dim;
        std::fill_n(row, dim, 0.0f);
        const uint64_t end = dst_offsets[i + 1];
        for (uint64_t p = dst_offsets[i]; p < end; ++p)
            add_block_row(x_src + static_cast<size_t>(src_of[p]) * dim, row, dim);
        if (end != dst_offsets[i]) scale_row(row, inv_degree[i], dim);
    }
}

TAVIK_KERNEL_CLONES
void scatter_mean_grad_grouped(const float* grad_agg, const uint64_t* src_offsets, const uint32_t* dst_of,
                               const float* inv_degree, float* target, size_t row_begin, size_t row_end, size_t dim,
                               bool plus_zero, float* acc) {
    if (dim == 0) return;
    for (size_t j = row_begin; j < row_end; ++j) {
        // The edges are summed in acc and reach target in a single addition. Adding them one by
        // one to a target that already holds a gradient would round differently. Ranges running in
        // parallel need an acc each.
        std::fill_n(acc, dim, 0.0f);
        const uint64_t end = src_offsets[j + 1];
        for (uint64_t p = src_offsets[j]; p < end; ++p) {
            // inv_degree is indexed by the edge's destination, not by the source row j, because
            // the forward mean was taken per destination.
            const size_t d = dst_of[p];
            fma_row(inv_degree[d], grad_agg + d * dim, acc, dim);
        }
        float* row = target + j * dim;
        // Must come before the addition, so that the row's old content is normalised and not the
        // finished sum.
        if (plus_zero) plus_zero_row(row, dim);
        add_block_row(acc, row, dim);
    }
}

// The fused steps below read a whole block of every input before writing its outputs, so an
// output may be the very array of an input (element k reads and writes only element k).

TAVIK_KERNEL_CLONES
void add_projection(const float* proj, const float* bias, float* sum, size_t rows, size_t cols, bool first) {
    for (size_t i = 0; i < rows; ++i) {
        float* s = sum + i * cols;
        const float* p = proj + i * cols;
        size_t j = 0;
#ifdef TAVIK_VECTOR_BLOCKS
        const Vec8 zero = {};
        // Blocks restart at each row because the bias does: cols = 20 gives two blocks and a tail
        // of 4.
        for (; j + 8 <= cols; j += 8) {
            const Vec8 b = *vec_at(bias + j);
            *vec_at(s + j) = first ? zero + (*vec_at(s + j) + b) : *vec_at(s + j) + (*vec_at(p + j) + b);
        }
#endif
        // For the first message s already holds the product and p is not read. The leading zero
        // gives the sum the same bits as if it had started from +0, so a lone -0 becomes +0.
        for (; j < cols; ++j) s[j] = first ? 0.0f + (s[j] + bias[j]) : s[j] + (p[j] + bias[j]);
    }
}

TAVIK_KERNEL_CLONES
void add_projection_with_side(const float* proj, const float* bias, const float* side, const float* weight,
                              size_t width, float* sum, size_t rows, size_t cols, bool first) {
    // The code below reads v[0] unconditionally, so an empty side input has to leave here.
    if (width == 0) {
        add_projection(proj, bias, sum, rows, cols, first);
        return;
    }
    // The weights column by column (width x cols), so that a block of channels reads them side by side.
    std::vector<float> by_column(width * cols);
    for (size_t j = 0; j < cols; ++j) {
        // With width 2 and cols 3, the weight of channel 1 for side value 0 moves from index 2 to
        // index 1. The table is built once per call, hence once per row range when the caller
        // splits the rows.
        for (size_t q = 0; q < width; ++q) by_column[q * cols + j] = weight[j * width + q];
    }
    const float* w = by_column.data();
    for (size_t i = 0; i < rows; ++i) {
        float* s = sum + i * cols;
        // For the first message the projection sits in the sum buffer, so p and s are the same row
        // and proj is ignored.
        const float* p = first ? s : proj + i * cols;
        const float* v = side + i * width;
        size_t j = 0;
#ifdef TAVIK_VECTOR_BLOCKS
        const Vec8 zero = {};
        for (; j + 8 <= cols; j += 8) {
            // The sum starts from the first product and adds the rest in order of q. The scalar
            // tail follows the same order, so a channel's result does not depend on which path
            // handles it.
            Vec8 t = *vec_at(w + j) * v[0];
            for (size_t q = 1; q < width; ++q) t = t + *vec_at(w + q * cols + j) * v[q];
            // m is complete before the store below, which matters when p is s and the store
            // replaces the projection.
            const Vec8 m = (*vec_at(p + j) + *vec_at(bias + j)) + t;
            *vec_at(s + j) = first ? zero + m : *vec_at(s + j) + m;
        }
#endif
        for (; j < cols; ++j) {
            float t = w[j] * v[0];
            for (size_t q = 1; q < width; ++q) t = t + w[q * cols + j] * v[q];
            const float m = (p[j] + bias[j]) + t;
            s[j] = first ? 0.0f + m : s[j] + m;
        }
    }
}

namespace {

// p = ((acc + self_bias) + neigh) + bias, kept in acc when keep_pre; out = relu(p) or p. out may be acc.
template <bool keep_pre>
[[gnu::always_inline]] inline void finish_rows(float* acc, const float* self_bias, const float* neigh,
                                               const float* bias, float* out, size_t rows, size_t cols,
                                               bool apply_relu) {
    for (size_t i = 0; i < rows; ++i) {
        float* a = acc + i * cols;
        float* o = out + i * cols;
        // A null neigh must stay null for every row; adding an offset to it would defeat the tests
        // below.
        const float* n = neigh != nullptr ? neigh + i * cols : nullptr;
        size_t j = 0;
#ifdef TAVIK_VECTOR_BLOCKS
        const Vec8 zero = {};
        for (; j + 8 <= cols; j += 8) {
            // Zero is added rather than the term being skipped, so a -0 from the self part turns
            // into +0 just as it would with a sum of +0.
            const Vec8 m = n != nullptr ? *vec_at(n + j) : zero;
            const Vec8 p = ((*vec_at(a + j) + *vec_at(self_bias + j)) + m) + *vec_at(bias + j);
            // p has already taken all it needs from this block, so overwriting acc is harmless.
            // When p is kept, out must be a separate array, or the activated value would replace
            // it.
            if constexpr (keep_pre) *vec_at(a + j) = p;
            *vec_at(o + j) = apply_relu ? (p > zero ? p : zero) : p;
        }
#endif
        for (; j < cols; ++j) {
            // With a = -3, self_bias = 1, n = 0.5 and bias = 1, p is -0.5: a kept pre-activation
            // holds -0.5 and the ReLU output is 0.
            const float p = ((a[j] + self_bias[j]) + (n != nullptr ? n[j] : 0.0f)) + bias[j];
            if constexpr (keep_pre) a[j] = p;
            o[j] = apply_relu ? (p > 0.0f ? p : 0.0f) : p;
        }
    }
}

}  // namespace

TAVIK_KERNEL_CLONES
void finish_output(float* out, const float* self_bias, const float* neigh, const float* bias, size_t rows, size_t cols,
                   bool apply_relu) {
    // The same array serves as accumulator and output, which works because each element is read
    // before it is written.
    finish_rows<false>(out, self_bias, neigh, bias, out, rows, cols, apply_relu);
}

TAVIK_KERNEL_CLONES
void finish_output_keep_pre(float* pre, const float* self_bias, const float* neigh, const float* bias, float* out,
                            size_t rows, size_t cols, bool apply_relu) {
    finish_rows<true>(pre, self_bias, neigh, bias, out, rows, cols, apply_relu);
}

TAVIK_KERNEL_CLONES
void relu_mask(const float* grad, const float* kept, float* masked, size_t n) {
    size_t k = 0;
#ifdef TAVIK_VECTOR_BLOCKS
    const Vec8 zero = {};
    for (; k + 8 <= n; k += 8) {
        const Vec8 g = *vec_at(grad + k);
        *vec_at(masked + k) = *vec_at(kept + k) > zero ? g : zero;
    }
#endif
    // ReLU output is positive exactly where its input is, so kept may hold values from before or
    // after the activation. A NaN in kept fails the comparison and gives a zero gradient.
    for (; k < n; ++k) masked[k] = kept[k] > 0.0f ? grad[k] : 0.0f;
}

TAVIK_KERNEL_CLONES
void plus_zero(float* v, size_t n) { plus_zero_row(v, n); }

}  // namespace tavik::sage_kernels
