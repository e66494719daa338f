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

}  // namespace tavik::sage_kernels
