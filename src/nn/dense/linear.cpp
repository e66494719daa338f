// Dense layer: Glorot initialisation from the shared generator, sgemm forward and backward.
#include "nn/dense/linear.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "nn/dense/bias_grad.hpp"
#include "nn/dense/kernel_clones.hpp"

namespace tavik {

namespace {

// BLAS takes 32-bit sizes: refuse what would wrap instead of multiplying garbage.
int blas_size(size_t n, const char* operation, const char* what) {
    // The comparison runs in size_t, before any narrowing: 2147483647 passes and 2147483648
    // throws.
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::runtime_error(std::string(operation) + ": " + what + " " + std::to_string(n) +
                                 " exceeds the matrix size limit of 2147483647");
    }
    return static_cast<int>(n);
}

// Counts are compared before BLAS gets a bare pointer, since BLAS cannot tell that a buffer is too
// short.
void check_size(size_t actual, size_t expected, const char* operation, const char* what) {
    if (actual != expected) {
        throw std::invalid_argument(std::string(operation) + ": " + what + " holds " + std::to_string(actual) +
                                    " floats, expected " + std::to_string(expected));
    }
}

// y[r][o] += b[o]; the bias is a parameter, never the output itself.
TAVIK_KERNEL_CLONES
void add_bias_rows(float* __restrict y, size_t rows, size_t cols, const float* __restrict b) {
    for (size_t r = 0; r < rows; ++r) {
        float* row = y + r * cols;
        for (size_t o = 0; o < cols; ++o) row[o] += b[o];
    }
}

}  // namespace

namespace {

// Null means the shared generator. Being thread-local, an override reaches only layers initialised
// on the thread that set it.
thread_local std::mt19937* scoped_generator = nullptr;

}  // namespace

// The fallback is seeded once and advances with every draw, so the order in which layers are built
// decides their weights.
std::mt19937& init_generator() {
    if (scoped_generator != nullptr) return *scoped_generator;
    static std::mt19937 generator(42);
    return generator;
}

InitGeneratorScope::InitGeneratorScope(std::optional<uint64_t> seed) {
    if (!seed) return;
    // Both halves of the seed count: 4294967301 (2^32 + 5) gives the words 5 and 1.
    std::seed_seq words{static_cast<uint32_t>(*seed), static_cast<uint32_t>(*seed >> 32)};
    generator_.emplace(words);
    previous_ = scoped_generator;
    // The pointer leads into this object, so the scope must stay where it is while in force.
    scoped_generator = &*generator_;
}

// Scopes nest like a stack: they must end in reverse order and on the thread that opened them. One
// without a seed installed nothing and restores nothing.
InitGeneratorScope::~InitGeneratorScope() {
    if (generator_) scoped_generator = previous_;
}

Linear::Linear(size_t in, size_t out) : Linear(in, out, NoDraw{}) { reset_parameters(); }

Linear::Linear(size_t in, size_t out, NoDraw) : in_dim(in), out_dim(out) {
    // Checked before allocating; the later casts of in_dim and out_dim to int rely on it.
    blas_size(in, "Linear", "in_dim");
    blas_size(out, "Linear", "out_dim");
    weight = Parameter(in * out);
    bias = Parameter(out);
}

// Takes no draws, so layers initialised afterwards get the same weights as if this one had not
// been built.
Linear Linear::zeros(size_t in, size_t out) { return Linear(in, out, NoDraw{}); }

void Linear::reset_parameters() {
    std::mt19937& generator = init_generator();
    // With in_dim 4 and out_dim 2 the limit is sqrt(6 / 6) = 1, so weights fall in -1 to 1.
    const float limit = std::sqrt(6.0f / static_cast<float>(in_dim + out_dim));
    const float span = 2.0f * limit;
    for (float& w : weight.data) {
        // One 32-bit draw per weight, scaled by 2^-32: a draw of 2^31 gives u = 0.5 and a weight
        // of 0. The largest draws round up to u = 1, so the upper limit itself can occur.
        const float u = static_cast<float>(generator()) * 0x1p-32f;
        w = std::fma(span, u, -limit);
    }
    std::fill(bias.data.begin(), bias.data.end(), 0.0f);
    zero_grad();
}

void Linear::zero_grad() {
    std::fill(weight.grad.begin(), weight.grad.end(), 0.0f);
    std::fill(bias.grad.begin(), bias.grad.end(), 0.0f);
}

void hold_blas_to_calling_thread() {
#if defined(OPENBLAS_VERSION)
    // The static initialiser makes the call once per process, however many products follow.
    static const bool held = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)held;
#endif
}

// Both paths write the product without the bias. sgemm may round a row differently depending on
// the rows beside it, hence the separate path for row_independent.
void Linear::multiply(const float* x, size_t rows, float* y) const {
    if (!row_independent) {
        multiply_all(x, rows, y);
        return;
    }
    row_exact_product(x, rows, in_dim, weight.data.data(), out_dim, y);
}

void Linear::multiply_all(const float* x, size_t rows, float* y) const {
    const int m = blas_size(rows, "Linear::forward", "rows");
    hold_blas_to_calling_thread();
    if (m > 0 && out_dim > 0 && in_dim > 0) {
        // y = x * transpose(weight), with weight stored as out_dim rows of in_dim: for in_dim 3,
        // output 1 reads input 2 through element 1 * 3 + 2 = 5. The zero beta overwrites y.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, static_cast<int>(out_dim), static_cast<int>(in_dim),
                    1.0f, x, static_cast<int>(in_dim), weight.data.data(), static_cast<int>(in_dim), 0.0f, y,
                    static_cast<int>(out_dim));
    } else if (in_dim == 0) {
        std::fill_n(y, rows * out_dim, 0.0f);  // an empty sum
    }
}

void Linear::compute_output(const float* x, size_t rows, float* y) const {
    multiply(x, rows, y);
    add_bias_rows(y, rows, out_dim, bias.data.data());
}

std::vector<float> Linear::forward(const std::vector<float>& x, size_t rows) {
    std::vector<float> y;
    forward_into(x, rows, y);
    return y;
}

void Linear::forward_into(const std::vector<float>& x, size_t rows, std::vector<float>& y) {
    blas_size(rows, "Linear::forward", "rows");
    check_size(x.size(), rows * in_dim, "Linear::forward", "input");
    // A caller may fill cached_input itself and pass it in, which saves the copy.
    if (&x != &cached_input) cached_input = x;
    input_view = nullptr;
    batch_rows = rows;
    y.assign(rows * out_dim, 0.0f);
    compute_output(cached_input.data(), rows, y.data());
}

std::vector<float> Linear::forward_view(const float* x, size_t rows) {
    std::vector<float> y;
    forward_view_into(x, rows, y);
    return y;
}

// x is kept as a pointer, not copied: it must stay alive and unchanged until backward has read it,
// and must hold rows * in_dim floats, which cannot be checked here.
void Linear::forward_view_into(const float* x, size_t rows, std::vector<float>& y) {
    blas_size(rows, "Linear::forward", "rows");
    cached_input.clear();
    input_view = x;
    batch_rows = rows;
    y.resize(rows * out_dim);  // the product (or the empty sum) writes every element
    compute_output(x, rows, y.data());
}

void Linear::accumulate_grads(const float* dy, const float* x, size_t rows) {
    const int k = blas_size(rows, "Linear::backward", "rows");
    hold_blas_to_calling_thread();
    if (k > 0 && out_dim > 0 && in_dim > 0) {
        // Adds transpose(dy) * x; the beta of 1 keeps what is already in the gradient, so
        // successive backward calls sum until it is cleared.
        cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(out_dim), static_cast<int>(in_dim), k,
                    1.0f, dy, static_cast<int>(out_dim), x, static_cast<int>(in_dim), 1.0f, weight.grad.data(),
                    static_cast<int>(in_dim));
    }
    accumulate_bias_grad(dy, rows, out_dim, bias.grad.data());
}

void Linear::multiply_input_grad(const float* dy, size_t rows, float* dx) const {
    const int m = blas_size(rows, "Linear::backward", "rows");
    hold_blas_to_calling_thread();
    if (m > 0 && out_dim > 0 && in_dim > 0) {
        // dx = dy * weight, overwriting dx. The weights must still be those of the forward pass,
        // so this comes before any optimizer step.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, static_cast<int>(in_dim), static_cast<int>(out_dim),
                    1.0f, dy, static_cast<int>(out_dim), weight.data.data(), static_cast<int>(in_dim), 0.0f, dx,
                    static_cast<int>(in_dim));
    } else if (out_dim == 0) {
        std::fill_n(dx, rows * in_dim, 0.0f);  // an empty sum
    }
}

// Uses the input and row count of the latest forward, so a second forward before backward replaces
// the first one's record.
void Linear::accumulate_param_grads(const std::vector<float>& dy) {
    check_size(dy.size(), batch_rows * out_dim, "Linear::backward", "output gradient");
    accumulate_grads(dy.data(), recorded_input(), batch_rows);
}

// Does not check dy itself: both callers here run accumulate_param_grads first, which does. dx
// needs room for batch_rows * in_dim floats.
void Linear::compute_input_grad(const std::vector<float>& dy, float* dx) const {
    multiply_input_grad(dy.data(), batch_rows, dx);
}

// dx must be another vector than dy, which is still read after dx is resized.
void Linear::backward_into(const std::vector<float>& dy, std::vector<float>& dx) {
    accumulate_param_grads(dy);
    dx.resize(batch_rows * in_dim);  // the product (or the empty sum) writes every element
    compute_input_grad(dy, dx.data());
}

// Without need_input_grad the result is empty and the second product is skipped.
std::vector<float> Linear::backward(const std::vector<float>& dy, bool need_input_grad) {
    accumulate_param_grads(dy);
    std::vector<float> dx;
    if (need_input_grad) {
        dx.assign(batch_rows * in_dim, 0.0f);
        compute_input_grad(dy, dx.data());
    }
    return dx;
}

}  // namespace tavik
