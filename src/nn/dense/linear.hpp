// The dense affine layer y = x W^T + b over row-major batches, through cblas_sgemm.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nn/dense/parameter.hpp"

namespace tavik {

// Below this many output floats (out_dim x rows) the BLAS may take its small-matrix kernel, which sums
// in another order than the blocked kernel of large products.
inline constexpr size_t kSmallProductFloats = 1200;

// The fewest rows of a product with out_dim outputs that the BLAS always gives to its blocked kernel.
inline size_t blocked_product_rows(size_t out_dim) { return out_dim == 0 ? 0 : kSmallProductFloats / out_dim + 1; }

// The BLAS computes a product's rows in groups of a few (4 to 32 by CPU); the rows of a group cut short at the
// end of a product sum in another order than those of a whole one. Every such group size divides this count.
inline constexpr size_t kRowGroup = 96;

inline size_t whole_row_groups(size_t rows) { return (rows + kRowGroup - 1) / kRowGroup * kRowGroup; }

// y (rows x out) = x (rows x in) times w^T (w: out x in), each output summed over k = 0, 1, ... in order from +0
// with separately rounded products: a row's bits depend on its own values only, not on how many rows are
// multiplied with it nor where among them it stands, on any CPU. The BLAS promises neither (its row kernels
// treat the rows of a group differently, and a group cut short otherwise again).
void row_exact_product(const float* x, size_t rows, size_t in, const float* w, size_t out, float* y);
// The vector widths (floats) this CPU runs row_exact_product at, widest first; it takes the widest.
std::vector<size_t> row_exact_product_widths();
// row_exact_product at one of those widths; std::invalid_argument for any other.
void row_exact_product_at_width(size_t width, const float* x, size_t rows, size_t in, const float* w, size_t out,
                                float* y);

// The BLAS runs on the calling thread only: its own threads would make a row's bits depend on how the rows were
// shared out among them, and they spin between the small products of a training step. Called before each product.
void hold_blas_to_calling_thread();

// The weight-initialisation generator: the one an InitGeneratorScope installed on this thread, else the
// process-wide one, MT19937 seeded with 42 on first use, whose draws go on from one model to the next.
std::mt19937& init_generator();

// While alive, and given a seed, init_generator() on this thread is a generator of its own: MT19937 seeded by
// std::seed_seq{low 32 bits, high 32 bits} of the seed. The process-wide generator draws nothing meanwhile, so a
// seeded model neither depends on the models built before it nor changes those built after it. Without a seed
// it changes nothing. Scopes nest; each restores the generator it found.
class InitGeneratorScope {
public:
    explicit InitGeneratorScope(std::optional<uint64_t> seed);
    ~InitGeneratorScope();
    InitGeneratorScope(const InitGeneratorScope&) = delete;
    InitGeneratorScope& operator=(const InitGeneratorScope&) = delete;

private:
    std::optional<std::mt19937> generator_;
    std::mt19937* previous_ = nullptr;
};

struct Linear {
    size_t in_dim = 0;
    size_t out_dim = 0;
    Parameter weight;  // out_dim x in_dim, row o holds the input weights of output o
    Parameter bias;    // out_dim
    std::vector<float> cached_input;
    const float* input_view = nullptr;
    size_t batch_rows = 0;
    // Forward products by row_exact_product, so that each row's bits do not depend on how many rows are
    // multiplied with it: one row scored alone gives what it gives inside the whole table's pass.
    bool row_independent = false;

    Linear(size_t in, size_t out);
    // All zeros, drawing nothing from the shared generator: a layer added beside trained ones starts by
    // changing nothing, and the draws of every other layer stay where they were.
    static Linear zeros(size_t in, size_t out);

    void reset_parameters();
    void zero_grad();
    std::vector<Parameter*> parameters() { return {&weight, &bias}; }
    // prefix.weight (out_dim x in_dim) and prefix.bias (out_dim), appended to out.
    void name_parameters(const std::string& prefix, std::vector<NamedParameter>& out) {
        out.push_back({prefix + ".weight", {out_dim, in_dim}, &weight});
        out.push_back({prefix + ".bias", {out_dim}, &bias});
    }

    std::vector<float> forward(const std::vector<float>& x, size_t rows);
    void forward_into(const std::vector<float>& x, size_t rows, std::vector<float>& y);
    // Reads x in place; the caller keeps it alive and unchanged until the backward call.
    std::vector<float> forward_view(const float* x, size_t rows);
    // The same into y, whose storage is reused: every element is overwritten, none zeroed first.
    void forward_view_into(const float* x, size_t rows, std::vector<float>& y);

    // y = x W^T + b for rows rows of x, recording nothing for a backward pass.
    void apply(const float* x, size_t rows, float* y) const { compute_output(x, rows, y); }

    // The three products on caller-held rows, recording nothing: y = x W^T (no bias);
    // weight.grad += dy^T x and bias.grad += column sums of dy; dx = dy W.
    void multiply(const float* x, size_t rows, float* y) const;
    void accumulate_grads(const float* dy, const float* x, size_t rows);
    void multiply_input_grad(const float* dy, size_t rows, float* dx) const;

    void backward_into(const std::vector<float>& dy, std::vector<float>& dx);
    std::vector<float> backward(const std::vector<float>& dy, bool need_input_grad);

private:
    struct NoDraw {};
    Linear(size_t in, size_t out, NoDraw);
    // x W^T through one product of exactly `rows` rows.
    void multiply_all(const float* x, size_t rows, float* y) const;
    const float* recorded_input() const { return input_view != nullptr ? input_view : cached_input.data(); }
    void compute_output(const float* x, size_t rows, float* y) const;
    void accumulate_param_grads(const std::vector<float>& dy);
    void compute_input_grad(const std::vector<float>& dy, float* dx) const;
};

}  // namespace tavik
