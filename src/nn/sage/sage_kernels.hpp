// Element-wise and gather/scatter kernels of the SAGE layer, on caller-owned raw arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik::sage_kernels {

// pre = (self_term + neigh_term) + bias[col]; out = max(pre, 0) (NaN gives 0) or pre.
void add_bias_relu(const float* self_term, const float* neigh_term, const float* bias, float* pre, float* out,
                   size_t rows, size_t cols, bool apply_relu);

// grad_pre = grad_out masked by pre > 0 (or copied), then its column sums added to bias_grad.
void relu_backward_with_bias_grad(const float* grad_out, const float* pre, float* grad_pre, float* bias_grad,
                                  size_t rows, size_t cols, bool apply_relu);

// dst[k] += src[k].
void vec_add(const float* src, float* dst, size_t n);

// out[i] = mean of x_src rows over the edges into destination row i (zero without edges);
// deg[i] = number of those edges.
void mean_aggregate(const float* x_src, const int64_t* src, const int64_t* dst, size_t num_edges, float* out,
                    int32_t* deg, size_t num_dst, size_t dim);

// grad_src = scatter of grad_out along the edges, each scaled by 1 / deg of its destination.
void mean_aggregate_backward(const float* grad_out, const int64_t* src, const int64_t* dst, const int32_t* deg,
                             size_t num_edges, float* grad_src, size_t num_src, size_t dim);

// Grouped forms of the two aggregation kernels above, over rows [row_begin, row_end) of a
// grouping (offsets, partner) whose groups list their edges in edge order; each row's
// arithmetic is exactly that of the edge-order kernel, so row ranges may run in parallel.

// out[i] = (sum of x_src rows src_of[p] for p in group i, from +0 in group order) * inv_degree[i]
// (rows without edges stay 0).
void mean_aggregate_grouped(const float* x_src, const uint64_t* dst_offsets, const uint32_t* src_of,
                            const float* inv_degree, float* out, size_t row_begin, size_t row_end, size_t dim);

// For each source row j: acc = +0, then acc = fma(inv_degree[d], grad_agg[d], acc) over its
// edges d in group order; target[j] = (plus_zero ? (0 + target[j]) : target[j]) + acc.
// `acc` is dim floats of scratch.
void scatter_mean_grad_grouped(const float* grad_agg, const uint64_t* src_offsets, const uint32_t* dst_of,
                               const float* inv_degree, float* target, size_t row_begin, size_t row_end, size_t dim,
                               bool plus_zero, float* acc);

// Fused element-wise steps of the layer over a rows x cols block. An output may be the same
// array as an input, but must not overlap one otherwise.
// first: sum = 0 + (sum + bias[col]) (the projection was written into sum);
// otherwise: sum = sum + (proj + bias[col]).
void add_projection(const float* proj, const float* bias, float* sum, size_t rows, size_t cols, bool first);

// The same with a narrow side input of the message (side: rows x width, weight: cols x width):
// t = weight[col][0] * side[0] (+ weight[col][q] * side[q] for q = 1.. in order), m = (proj + bias[col]) + t;
// first: sum = 0 + m (the projection was written into sum); otherwise: sum = sum + m.
void add_projection_with_side(const float* proj, const float* bias, const float* side, const float* weight,
                              size_t width, float* sum, size_t rows, size_t cols, bool first);

// p = ((out + self_bias[col]) + (neigh ? neigh : +0)) + bias[col]; out = max(p, 0) (NaN gives 0) or p.
void finish_output(float* out, const float* self_bias, const float* neigh, const float* bias, size_t rows, size_t cols,
                   bool apply_relu);
// The same keeping the pre-activation: pre holds the self product and becomes p; out = max(p, 0) or p.
void finish_output_keep_pre(float* pre, const float* self_bias, const float* neigh, const float* bias, float* out,
                            size_t rows, size_t cols, bool apply_relu);

// grad = kept > 0 ? grad : 0, written to masked (which may be grad itself).
void relu_mask(const float* grad, const float* kept, float* masked, size_t n);

// v = 0 + v.
void plus_zero(float* v, size_t n);

}  // namespace tavik::sage_kernels
