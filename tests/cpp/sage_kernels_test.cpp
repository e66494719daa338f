// SAGE kernels: bit-identity with the scalar formulas on every block/tail/scratch path, worked values, gradients.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "grad_check.hpp"
#include "nn/sage/edge_layout.hpp"
#include "nn/sage/sage_kernels.hpp"

namespace tavik {
namespace {

using test::random_floats;
namespace k = sage_kernels;

// ---- scalar references, written from the formulas ---------------------------------

void ref_add_bias_relu(const float* self_term, const float* neigh_term, const float* bias, float* pre, float* out,
                       size_t rows, size_t cols, bool apply_relu) {
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < cols; ++j) {
            // Float addition is not associative, so the grouping is part of the formula: self plus
            // neighbour first, the bias last.
            const float p = (self_term[i * cols + j] + neigh_term[i * cols + j]) + bias[j];
            // pre is stored before out and before the next column is read. The overlap test
            // depends on this order when the buffers share memory.
            pre[i * cols + j] = p;
            // The strict comparison is false for NaN and for both zeros, so each of them comes out
            // as +0.0 under ReLU. Without ReLU, p passes through unchanged.
            out[i * cols + j] = apply_relu ? (p > 0.0f ? p : 0.0f) : p;
        }
    }
}

void ref_relu_backward(const float* grad_out, const float* pre, float* grad_pre, float* bias_grad, size_t rows,
                       size_t cols, bool apply_relu) {
    // The whole of grad_pre is written before any bias sum starts, and the sums below read it
    // back, so the bias gradient is built from the masked values.
    for (size_t k = 0; k < rows * cols; ++k)
        grad_pre[k] = apply_relu ? (pre[k] > 0.0f ? grad_out[k] : 0.0f) : grad_out[k];
    if (rows == 0 || cols == 0) return;
    // The two branches round differently: above 4095 elements the columns are summed from zero and
    // added to bias_grad once, otherwise each row is added straight onto what bias_grad already
    // holds. 315 x 13 = 4095 takes the direct branch, 256 x 16 = 4096 the scratch one.
    if (rows * cols > 4095) {
        std::vector<float> sums(cols, 0.0f);
        for (size_t i = 0; i < rows; ++i)
            for (size_t j = 0; j < cols; ++j) sums[j] += grad_pre[i * cols + j];
        for (size_t j = 0; j < cols; ++j) bias_grad[j] += sums[j];
    } else {
        for (size_t i = 0; i < rows; ++i)
            for (size_t j = 0; j < cols; ++j) bias_grad[j] += grad_pre[i * cols + j];
    }
}

// Each element is read only after the one before it has been stored, which matters when src and
// dst overlap.
void ref_vec_add(const float* src, float* dst, size_t n) {
    for (size_t k = 0; k < n; ++k) dst[k] += src[k];
}

void ref_mean_aggregate(const float* x_src, const int64_t* src, const int64_t* dst, size_t num_edges, float* out,
                        int32_t* deg, size_t num_dst, size_t dim) {
    // Output and degrees are cleared first, so what the caller left in them has no effect. When
    // x_src overlaps out, this also clears the shared part of the input before an edge reads it.
    for (size_t k = 0; k < num_dst * dim; ++k) out[k] = 0.0f;
    for (size_t i = 0; i < num_dst; ++i) deg[i] = 0;
    // Edges are added in list order. Another order could round the sums differently and break the
    // bit comparison.
    for (size_t e = 0; e < num_edges; ++e) {
        deg[dst[e]] += 1;
        for (size_t k = 0; k < dim; ++k) out[dst[e] * dim + k] += x_src[src[e] * dim + k];
    }
    for (size_t i = 0; i < num_dst; ++i) {
        // A row without incoming edges keeps the +0.0 from the clearing, and 1 / 0 is never
        // formed.
        if (deg[i] == 0) continue;
        // The sum is multiplied by a rounded reciprocal, not divided by the degree. For degree 3
        // the factor is the float nearest to 1/3, and the product can differ from sum / 3 in its
        // last bit.
        const float r = 1.0f / static_cast<float>(deg[i]);
        for (size_t k = 0; k < dim; ++k) out[i * dim + k] *= r;
    }
}

void ref_mean_aggregate_backward(const float* grad_out, const int64_t* src, const int64_t* dst, const int32_t* deg,
                                 size_t num_edges, float* grad_src, size_t num_src, size_t dim) {
    for (size_t k = 0; k < num_src * dim; ++k) grad_src[k] = 0.0f;
    for (size_t e = 0; e < num_edges; ++e) {
        // The forward pass scaled the destination row by 1 / degree, so each edge passes back that
        // share of the row's gradient; duplicate edges pass it back once each.
        const int32_t d = deg[dst[e]];
        if (d == 0) continue;
        const float r = 1.0f / static_cast<float>(d);
        // fma rounds once, after the addition. A separate multiply and add rounds twice and could
        // end in other bits.
        for (size_t k = 0; k < dim; ++k)
            grad_src[src[e] * dim + k] = std::fma(r, grad_out[dst[e] * dim + k], grad_src[src[e] * dim + k]);
    }
}

// ---- buffers with guard values on both sides -----------------------------------------

constexpr size_t kGuard = 8;
// An ordinary number rather than NaN: guards_intact compares with !=, which would report every NaN
// guard as damaged.
constexpr float kGuardValue = -12345.5f;

// Lays out 8 guards, the values, then 8 guards in one vector. A kernel gets data(), the first
// value, so a write up to 8 elements outside its range lands in a guard instead of foreign memory.
// With no values the pointer still lies inside the vector.
template <typename T>
struct Guarded {
    std::vector<T> buf;
    T guard;
    Guarded(const std::vector<T>& values, T guard_value)
        : buf(values.size() + 2 * kGuard, guard_value), guard(guard_value) {
        for (size_t i = 0; i < values.size(); ++i) buf[kGuard + i] = values[i];
    }
    T* data() { return buf.data() + kGuard; }
    std::vector<T> values() const { return {buf.begin() + kGuard, buf.end() - kGuard}; }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            // Walks in from both ends at once: i = 0 looks at the first and the last element, i =
            // 7 at the guards next to the values.
            if (buf[i] != guard || buf[buf.size() - 1 - i] != guard) return false;
        }
        return true;
    }
};

Guarded<float> guarded(const std::vector<float>& values) { return Guarded<float>(values, kGuardValue); }
// For outputs that a kernel must overwrite in full: an element it skips or adds onto keeps a trace
// of 987.25 and fails the comparison.
Guarded<float> guarded_garbage(size_t n) { return Guarded<float>(std::vector<float>(n, 987.25f), kGuardValue); }

// Compares bit patterns, so -0.0 against 0.0 and NaN payloads count.
void expect_bits_equal(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
    // A fatal failure leaves this helper but not the calling test, which goes on with its next
    // check.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    size_t mismatches = 0;
    size_t first = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (std::bit_cast<uint32_t>(actual[i]) != std::bit_cast<uint32_t>(expected[i])) {
            if (mismatches++ == 0) first = i;
        }
    }
    // The message is built only when the check fails, so two empty vectors are never indexed at
    // first.
    EXPECT_EQ(mismatches, 0u) << what << ": first at " << first << ": " << actual[first] << " vs " << expected[first];
}

// Random values with the awkward ones mixed in: signed zeros, NaN, subnormals, exact ties.
std::vector<float> tricky_floats(size_t n, unsigned seed) {
    std::vector<float> v = random_floats(n, seed);
    // 1e-40 is below the smallest normal float, about 1.18e-38, so a kernel that flushes
    // subnormals to zero gives different bits.
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-40f, -1e-40f, 0.5f};
    // Every fifth element is replaced, cycling through the six values: index 0 gets 0.0, 5 gets
    // -0.0, 10 NaN, 15 and 20 the subnormals, 25 gets 0.5 and 30 starts again. The positions
    // depend on the index alone, not on the seed.
    for (size_t i = 0; i < n; i += 5) v[i] = specials[(i / 5) % std::size(specials)];
    return v;
}

struct ShapeCase {
    const char* name;
    size_t rows, cols;
};

// Vector blocks of 8 and 16, their tails, the 4095/4096 bias-gradient threshold and the
// 512/513 stack/heap scratch.
const ShapeCase kShapes[] = {
    {"1x1", 1, 1},
    {"tail only", 2, 7},
    {"one block of 8", 3, 8},
    {"8 plus tail", 2, 9},
    {"one block of 16", 2, 16},
    {"16 plus tail", 3, 17},
    {"64 channels", 5, 64},
    {"67 channels", 4, 67},
    {"4095 direct", 315, 13},
    {"4096 scratch", 256, 16},
    {"512 cols stack", 9, 512},
    {"513 cols heap", 8, 513},
    {"no rows", 0, 5},
    {"no cols", 4, 0},
};

TEST(SageKernelsTest, AddBiasReluIsBitIdenticalToTheFormula) {
    for (const ShapeCase& c : kShapes) {
        for (bool relu : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (relu ? " relu" : " linear"));
            const size_t n = c.rows * c.cols;
            // The special values sit at the same indices in self and neigh, so -0.0 meets -0.0 at
            // index 5. The bias repeats with each row, so in later rows its special values can
            // meet others.
            const std::vector<float> self = tricky_floats(n, 1), neigh = tricky_floats(n, 2),
                                     bias = tricky_floats(c.cols, 3);
            Guarded<float> pre = guarded_garbage(n), out = guarded_garbage(n);
            std::vector<float> ref_pre(n), ref_out(n);
            k::add_bias_relu(self.data(), neigh.data(), bias.data(), pre.data(), out.data(), c.rows, c.cols, relu);
            ref_add_bias_relu(self.data(), neigh.data(), bias.data(), ref_pre.data(), ref_out.data(), c.rows, c.cols,
                              relu);
            expect_bits_equal(pre.values(), ref_pre, "pre");
            expect_bits_equal(out.values(), ref_out, "out");
            EXPECT_TRUE(pre.guards_intact() && out.guards_intact());
            if (!relu) expect_bits_equal(out.values(), pre.values(), "linear out equals pre");
        }
    }
}

TEST(SageKernelsTest, ReluBackwardIsBitIdenticalToTheFormula) {
    for (const ShapeCase& c : kShapes) {
        for (bool relu : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (relu ? " relu" : " linear"));
            const size_t n = c.rows * c.cols;
            const std::vector<float> grad_out = tricky_floats(n, 4), pre = tricky_floats(n, 5);
            // The bias gradient starts from random values because the kernel adds to it. Starting
            // from zero would not tell adding from overwriting, and would hide much of the
            // rounding difference between the direct and the scratch sums.
            const std::vector<float> start = random_floats(c.cols, 6);
            Guarded<float> grad_pre = guarded_garbage(n), bias_grad = guarded(start);
            std::vector<float> ref_grad_pre(n), ref_bias_grad = start;
            k::relu_backward_with_bias_grad(grad_out.data(), pre.data(), grad_pre.data(), bias_grad.data(), c.rows,
                                            c.cols, relu);
            ref_relu_backward(grad_out.data(), pre.data(), ref_grad_pre.data(), ref_bias_grad.data(), c.rows, c.cols,
                              relu);
            expect_bits_equal(grad_pre.values(), ref_grad_pre, "grad_pre");
            expect_bits_equal(bias_grad.values(), ref_bias_grad, "bias_grad");
            EXPECT_TRUE(grad_pre.guards_intact() && bias_grad.guards_intact());
        }
    }
}

TEST(SageKernelsTest, VecAddIsBitIdenticalToTheFormula) {
    // The lengths cover the empty input, both sides of a block of 16, two blocks with one element
    // left over, and a long run ending in a tail of one.
    for (size_t n : {0, 1, 15, 16, 17, 33, 4097}) {
        SCOPED_TRACE(n);
        const std::vector<float> src = tricky_floats(n, 7), dst = tricky_floats(n, 8);
        Guarded<float> actual = guarded(dst);
        std::vector<float> expected = dst;
        k::vec_add(src.data(), actual.data(), n);
        ref_vec_add(src.data(), expected.data(), n);
        expect_bits_equal(actual.values(), expected, "dst");
        EXPECT_TRUE(actual.guards_intact());
    }
}

TEST(SageKernelsTest, ReluEdgeValues) {
    // -0.0, a negative value, exactly 0 and NaN all give 0 through ReLU.
    const std::vector<float> self = {-0.0f, -1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
    const std::vector<float> zeros(5, 0.0f);
    const float neg_zero_bias[] = {-0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<float> pre(5), out(5);
    k::add_bias_relu(self.data(), zeros.data(), neg_zero_bias, pre.data(), out.data(), 1, 5, true);
    EXPECT_EQ(std::bit_cast<uint32_t>(pre[0]), std::bit_cast<uint32_t>(0.0f));  // (-0 + 0) + -0 = +0
    expect_bits_equal(out, {0.0f, 0.0f, 0.0f, 0.0f, 2.0f}, "relu out");

    const std::vector<float> g = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    // A pre-activation of exactly 0 passes no gradient, since the comparison is strict. The
    // bitwise check also demands +0.0 in the masked places.
    const std::vector<float> pre_in = {-0.0f, -1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
    std::vector<float> grad_pre(5), bias_grad(5, 0.0f);
    k::relu_backward_with_bias_grad(g.data(), pre_in.data(), grad_pre.data(), bias_grad.data(), 1, 5, true);
    expect_bits_equal(grad_pre, {0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, "masked gradient");
    expect_bits_equal(bias_grad, {0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, "bias gradient");
}

// ---- aggregation ------------------------------------------------------------------------

struct EdgeList {
    // Parallel arrays: edge e runs from row src[e] to row dst[e], so both must have the same
    // length.
    std::vector<int64_t> src, dst;
};

// Random edges with duplicates; destinations from the top quarter never receive any.
EdgeList random_edges(size_t num_edges, size_t num_src, size_t num_dst, unsigned seed) {
    std::mt19937 rng(seed);
    EdgeList edges;
    // With 8 destinations, 8 - 8 / 4 = 6, so rows 6 and 7 get no edges. Fewer than 4 destinations
    // would leave none unreachable, because 3 / 4 is 0.
    const size_t reachable = num_dst - num_dst / 4;
    for (size_t e = 0; e < num_edges; ++e) {
        edges.src.push_back(static_cast<int64_t>(rng() % num_src));
        edges.dst.push_back(static_cast<int64_t>(rng() % reachable));
    }
    // Makes the last edge a copy of the first, so a duplicate exists whatever the generator drew;
    // with more than two edges the pair is also apart in the list.
    if (num_edges >= 2) {
        edges.src.back() = edges.src.front();
        edges.dst.back() = edges.dst.front();
    }
    return edges;
}

// Features are stored row by row, so the source buffer holds num_src * dim floats and the output
// num_dst * dim.
struct AggregateCase {
    const char* name;
    size_t num_src, num_dst, num_edges, dim;
};

const AggregateCase kAggregates[] = {
    {"no edges", 3, 4, 0, 16},        {"dim 0 counts degrees", 5, 6, 20, 0}, {"dim 1", 5, 8, 30, 1},
    {"tail only", 6, 8, 40, 7},       {"one block", 6, 8, 40, 16},           {"block plus tail", 9, 12, 50, 17},
    {"64 channels", 50, 40, 200, 64}, {"67 channels", 30, 20, 120, 67},
};

TEST(SageKernelsTest, MeanAggregateAndBackwardAreBitIdenticalToTheFormulas) {
    for (const AggregateCase& c : kAggregates) {
        SCOPED_TRACE(c.name);
        const EdgeList edges = random_edges(c.num_edges, c.num_src, c.num_dst, 9);
        const std::vector<float> x = tricky_floats(c.num_src * c.dim, 10);

        Guarded<float> out = guarded_garbage(c.num_dst * c.dim);
        // The degrees start at 77 so that a kernel which counts on without clearing them is
        // caught, and -5 guards both ends.
        Guarded<int32_t> deg(std::vector<int32_t>(c.num_dst, 77), -5);
        std::vector<float> ref_out(c.num_dst * c.dim);
        std::vector<int32_t> ref_deg(c.num_dst);
        k::mean_aggregate(x.data(), edges.src.data(), edges.dst.data(), c.num_edges, out.data(), deg.data(), c.num_dst,
                          c.dim);
        ref_mean_aggregate(x.data(), edges.src.data(), edges.dst.data(), c.num_edges, ref_out.data(), ref_deg.data(),
                           c.num_dst, c.dim);
        expect_bits_equal(out.values(), ref_out, "out");
        EXPECT_EQ(deg.values(), ref_deg);
        EXPECT_TRUE(out.guards_intact() && deg.guards_intact());
        EXPECT_EQ(ref_deg.back(), 0);  // the unreachable rows stay zero
        for (size_t k = 0; k < c.dim; ++k) EXPECT_EQ(ref_out[(c.num_dst - 1) * c.dim + k], 0.0f);

        const std::vector<float> grad = tricky_floats(c.num_dst * c.dim, 11);
        Guarded<float> grad_src = guarded_garbage(c.num_src * c.dim);
        std::vector<float> ref_grad_src(c.num_src * c.dim);
        // Kernel and reference both get the reference degrees, so the backward check does not
        // depend on the degrees the kernel produced above.
        k::mean_aggregate_backward(grad.data(), edges.src.data(), edges.dst.data(), ref_deg.data(), c.num_edges,
                                   grad_src.data(), c.num_src, c.dim);
        ref_mean_aggregate_backward(grad.data(), edges.src.data(), edges.dst.data(), ref_deg.data(), c.num_edges,
                                    ref_grad_src.data(), c.num_src, c.dim);
        expect_bits_equal(grad_src.values(), ref_grad_src, "grad_src");
        EXPECT_TRUE(grad_src.guards_intact());
    }
}

// The fused steps of the layer passes against their scalar formulas, on vector blocks and tails,
// with the output in its own array and in the array of its input.
TEST(SageKernelsTest, FusedLayerStepsAreBitIdenticalToTheFormulas) {
    for (const size_t cols : {1, 7, 8, 17, 64}) {
        SCOPED_TRACE(cols);
        const size_t rows = 5, n = rows * cols;
        const std::vector<float> a = tricky_floats(n, 31), b = tricky_floats(n, 32), bias = tricky_floats(cols, 33),
                                 bias2 = tricky_floats(cols, 34);
        for (const bool first : {true, false}) {
            // got starts as b because it is the running sum. For the first projection it is also
            // the input, which the kernel turns into the sum in place.
            std::vector<float> want(n), got = b;
            for (size_t i = 0; i < n; ++i) {
                // The leading 0.0f stands for adding to a cleared sum and has an effect: with 7
                // columns, b[5] and bias[5] are both -0.0, their sum is -0.0, and adding it to 0.0
                // gives +0.0. A later projection adds a + bias to b as one finished term.
                want[i] = first ? 0.0f + (b[i] + bias[i % cols]) : b[i] + (a[i] + bias[i % cols]);
            }
            k::add_projection(first ? got.data() : a.data(), bias.data(), got.data(), rows, cols, first);
            expect_bits_equal(got, want, first ? "first projection" : "later projection");
        }
        // A side input of `width` values per row, weighted per channel, summed in its own order.
        for (const size_t width : {1, 2, 3}) {
            // side holds width values for each row and weight holds width values for each channel,
            // so the term for row r and channel j is the dot product of side row r with weight row
            // j.
            const std::vector<float> side = tricky_floats(rows * width, 35), weight = tricky_floats(cols * width, 36);
            for (const bool first : {true, false}) {
                std::vector<float> want(n), got = b;
                for (size_t i = 0; i < n; ++i) {
                    const size_t r = i / cols, j = i % cols;
                    // The sum starts from the first product, not from zero, since 0.0 + -0.0 would
                    // lose the sign of a negative zero. The others follow from left to right.
                    float t = weight[j * width] * side[r * width];
                    for (size_t q = 1; q < width; ++q) t = t + weight[j * width + q] * side[r * width + q];
                    // The side term is completed by itself and added after the bias; folding its
                    // products in one by one would round differently.
                    const float m = ((first ? b[i] : a[i]) + bias[j]) + t;
                    want[i] = first ? 0.0f + m : b[i] + m;
                }
                k::add_projection_with_side(first ? got.data() : a.data(), bias.data(), side.data(), weight.data(),
                                            width, got.data(), rows, cols, first);
                expect_bits_equal(got, want, first ? "first projection with side" : "later projection with side");
            }
        }
        for (const bool with_neigh : {true, false}) {
            for (const bool relu : {true, false}) {
                std::vector<float> want(n), got = a;
                for (size_t i = 0; i < n; ++i) {
                    // Without neighbours the formula still adds 0.0f. With 7 columns, a[5],
                    // bias[5] and bias2[5] are all -0.0: the added zero makes the linear result
                    // +0.0, while leaving it out would give -0.0.
                    const float p = ((a[i] + bias[i % cols]) + (with_neigh ? b[i] : 0.0f)) + bias2[i % cols];
                    want[i] = relu ? (p > 0.0f ? p : 0.0f) : p;
                }
                // A null neighbour pointer selects the case without neighbours. got is both input
                // and output, as it holds a on entry.
                k::finish_output(got.data(), bias.data(), with_neigh ? b.data() : nullptr, bias2.data(), rows, cols,
                                 relu);
                expect_bits_equal(got, want, "finish_output");
            }
        }
        std::vector<float> want(n), apart(n), in_place = a;
        // b decides and a supplies the value: where b is zero, negative or NaN the result is +0.0,
        // whatever a holds, even NaN.
        for (size_t i = 0; i < n; ++i) want[i] = b[i] > 0.0f ? a[i] : 0.0f;
        k::relu_mask(a.data(), b.data(), apart.data(), n);
        k::relu_mask(in_place.data(), b.data(), in_place.data(), n);
        expect_bits_equal(apart, want, "mask");
        expect_bits_equal(in_place, want, "mask in place");
        std::vector<float> zeroed = a;
        // This turns -0.0 into +0.0 and leaves the other numbers as they are, so a skipped step
        // would show at index 5 from 7 columns on.
        for (size_t i = 0; i < n; ++i) want[i] = 0.0f + a[i];
        k::plus_zero(zeroed.data(), n);
        expect_bits_equal(zeroed, want, "plus zero");
    }
}

// The grouped kernels over an EdgeLayout (duplicate edges, unsorted endpoints, rows without
// edges) against the edge-order kernels, bit for bit, on whole ranges and on split row ranges.
TEST(SageKernelsTest, GroupedAggregationMatchesTheEdgeOrderKernels) {
    for (const AggregateCase& c : kAggregates) {
        SCOPED_TRACE(c.name);
        const EdgeList edges = random_edges(c.num_edges, c.num_src, c.num_dst, 19);
        EdgeIndex index;
        index.src = edges.src;
        index.dst = edges.dst;
        // Built from the same edges in the same order, so the grouped kernels must reproduce the
        // rounding of the edge-order sums, not just their values.
        const EdgeLayout layout = EdgeLayout::build(index, c.num_src, c.num_dst, "test");
        const std::vector<float> x = tricky_floats(c.num_src * c.dim, 20);

        std::vector<float> expected(c.num_dst * c.dim);
        std::vector<int32_t> deg(c.num_dst);
        k::mean_aggregate(x.data(), edges.src.data(), edges.dst.data(), c.num_edges, expected.data(), deg.data(),
                          c.num_dst, c.dim);
        // NaN persists through addition, so a kernel that added onto the old content instead of
        // starting each row afresh would spread it.
        std::vector<float> grouped(c.num_dst * c.dim, std::numeric_limits<float>::quiet_NaN());
        // The upper half of the rows is computed before the lower one. A row's result must not
        // depend on which range it falls in or on which range runs first.
        const size_t half = c.num_dst / 2;
        k::mean_aggregate_grouped(x.data(), layout.dst_offsets.data(), layout.src_of.data(), layout.inv_degree.data(),
                                  grouped.data(), half, c.num_dst, c.dim);
        k::mean_aggregate_grouped(x.data(), layout.dst_offsets.data(), layout.src_of.data(), layout.inv_degree.data(),
                                  grouped.data(), 0, half, c.dim);
        expect_bits_equal(grouped, expected, "mean");

        // target = (0 + target) + scatter, or target + scatter, with the scatter from +0 in edge order.
        const std::vector<float> grad = tricky_floats(c.num_dst * c.dim, 21);
        const std::vector<float> start = tricky_floats(c.num_src * c.dim, 22);
        // The expected scatter comes from the edge-order kernel once and serves both variants
        // below.
        std::vector<float> scattered(c.num_src * c.dim);
        k::mean_aggregate_backward(grad.data(), edges.src.data(), edges.dst.data(), deg.data(), c.num_edges,
                                   scattered.data(), c.num_src, c.dim);
        for (const bool plus_zero : {false, true}) {
            std::vector<float> want = start;
            // The addition applies to sources without edges too. In the case with no edges,
            // start[5] is -0.0 and the scatter is +0.0, so the target must become +0.0; skipping
            // such rows would leave -0.0.
            for (size_t i = 0; i < want.size(); ++i) want[i] = (plus_zero ? 0.0f + want[i] : want[i]) + scattered[i];
            std::vector<float> got = start;
            // Scratch for one row of dim floats. Both ranges use the same buffer without clearing
            // it here, so the kernel must not rely on its content; ranges running at the same time
            // would each need their own.
            std::vector<float> acc(c.dim);
            // With 6 sources the split is 2, so rows 2 to 5 are updated first, then rows 0 and 1.
            // Each row is in exactly one range, otherwise its gradient would be added twice.
            const size_t split = c.num_src / 3;
            for (const auto& [begin, end] : {std::pair{split, c.num_src}, std::pair{size_t{0}, split}}) {
                k::scatter_mean_grad_grouped(grad.data(), layout.src_offsets.data(), layout.dst_of.data(),
                                             layout.inv_degree.data(), got.data(), begin, end, c.dim, plus_zero,
                                             acc.data());
            }
            expect_bits_equal(got, want, plus_zero ? "scatter after +0" : "scatter");
        }
    }
}

TEST(SageKernelsTest, EdgeLayoutRefusesEndpointsOutOfRange) {
    EdgeIndex index;
    index.add_edge(0, 1);
    index.add_edge(2, 0);
    // The edges 0 to 1 and 2 to 0 need at least 3 sources and 2 destinations, so these are the
    // smallest sizes that fit.
    EXPECT_NO_THROW(EdgeLayout::build(index, 3, 2, "op"));
    // Each pair is one too small on one side: with 2 sources, source 2 is out of range, and with 1
    // destination, destination 1 is.
    for (const auto& [num_src, num_dst] : {std::pair<size_t, size_t>{2, 2}, {3, 1}}) {
        try {
            EdgeLayout::build(index, num_src, num_dst, "op");
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 can match at the start alone, so this checks that the message
            // begins with the name passed to build.
            EXPECT_EQ(std::string(e.what()).rfind("op: edge ", 0), 0u) << e.what();
        }
    }
    // A negative endpoint must be refused as well, even though it is below both sizes.
    index.src[1] = -1;
    EXPECT_THROW(EdgeLayout::build(index, 3, 2, "op"), std::invalid_argument);
}

TEST(SageKernelsTest, MeanAggregateWorkedValues) {
    // Rows 1 and 2 point into row 0; row 1 has no incoming edge.
    const std::vector<float> x = {9.0f, 9.0f, 1.0f, 2.0f, 4.0f, 7.0f};
    const std::vector<int64_t> src = {1, 2}, dst = {0, 0};
    // The 5s in out and deg must vanish. Row 0 becomes (1 + 4) / 2 = 2.5 and (2 + 7) / 2 = 4.5,
    // row 1 becomes zeros, and the 9s of source row 0 appear nowhere because no edge starts there.
    std::vector<float> out(4, 5.0f);
    std::vector<int32_t> deg(2, 5);
    k::mean_aggregate(x.data(), src.data(), dst.data(), 2, out.data(), deg.data(), 2, 2);
    EXPECT_EQ(out, (std::vector<float>{(1.0f + 4.0f) * 0.5f, (2.0f + 7.0f) * 0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(deg, (std::vector<int32_t>{2, 0}));

    // Run on the buffers of the previous call: with no edges the old means and degrees must still
    // be cleared.
    k::mean_aggregate(x.data(), src.data(), dst.data(), 0, out.data(), deg.data(), 2, 2);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));
    EXPECT_EQ(deg, std::vector<int32_t>(2, 0));

    // Degree 3: each of the three sources receives grad times the float 1/3.
    const std::vector<int64_t> src3 = {0, 1, 2}, dst3 = {0, 0, 0};
    const std::vector<int32_t> deg3 = {3};
    const std::vector<float> grad = {0.7f, -2.0f};
    std::vector<float> grad_src(6, 5.0f);
    k::mean_aggregate_backward(grad.data(), src3.data(), dst3.data(), deg3.data(), 3, grad_src.data(), 3, 2);
    const float third = 1.0f / 3.0f;
    for (size_t s = 0; s < 3; ++s) {
        // Exact equality holds because each source has one edge: an fma onto zero rounds the
        // product once, just as the plain multiplication does.
        EXPECT_EQ(grad_src[2 * s], third * 0.7f);
        EXPECT_EQ(grad_src[2 * s + 1], third * -2.0f);
    }
    // An edge into a destination of degree 0 is skipped.
    const std::vector<int32_t> no_deg = {0};
    // grad_src still holds the thirds from the call above, so this also shows that it is cleared
    // when every edge is skipped.
    k::mean_aggregate_backward(grad.data(), src3.data(), dst3.data(), no_deg.data(), 3, grad_src.data(), 3, 2);
    EXPECT_EQ(grad_src, std::vector<float>(6, 0.0f));
}

// Where an output overlaps an input, the kernels keep the element-by-element order of the
// formulas; the references run on an identical copy with the same layout.
TEST(SageKernelsTest, OverlappingBuffersFollowTheScalarOrder) {
    const std::vector<float> initial = tricky_floats(64, 12);
    // With shift -1, each element adds the one just updated before it, giving a running sum; a
    // block loaded at once would add old values. With shift 1 it adds a neighbour not yet updated,
    // and with 0 each element doubles.
    for (long shift : {-1L, 1L, 0L}) {
        SCOPED_TRACE(shift);
        std::vector<float> a = initial, b = initial;
        k::vec_add(a.data() + 8 + shift, a.data() + 8, 40);
        ref_vec_add(b.data() + 8 + shift, b.data() + 8, 40);
        expect_bits_equal(a, b, "vec_add");
    }
    {
        std::vector<float> a = initial, b = initial;
        const std::vector<float> bias = random_floats(17, 13);
        // pre written over the self term, out shifted one row-element into it
        k::add_bias_relu(a.data(), a.data() + 20, bias.data(), a.data(), a.data() + 1, 1, 17, true);
        ref_add_bias_relu(b.data(), b.data() + 20, bias.data(), b.data(), b.data() + 1, 1, 17, true);
        expect_bits_equal(a, b, "add_bias_relu");
    }
    {
        std::vector<float> a = initial, b = initial;
        std::vector<float> bias_a(16, 0.0f), bias_b(16, 0.0f);
        // grad_pre[k] is written one place behind the gradient it is read from, so later gradients
        // are still unread. Its last two elements fall on a[30] and a[31], the first two pre
        // values, which have been used by then.
        k::relu_backward_with_bias_grad(a.data() + 1, a.data() + 30, a.data(), bias_a.data(), 2, 16, true);
        ref_relu_backward(b.data() + 1, b.data() + 30, b.data(), bias_b.data(), 2, 16, true);
        expect_bits_equal(a, b, "relu_backward grad_pre");
        expect_bits_equal(bias_a, bias_b, "relu_backward bias_grad");
    }
    {
        // Source rows of 16 start 3 floats into the output, so each gathered row straddles two output rows.
        const EdgeList edges = {{0, 1, 1, 0}, {1, 0, 1, 2}};
        std::vector<float> a = initial, b = initial;
        std::vector<int32_t> deg_a(3), deg_b(3);
        // The sources occupy elements 3 to 34 and the output 0 to 47, so clearing the output wipes
        // all sources before the first edge. The result is zeros in both versions; gathering
        // before clearing would give something else.
        k::mean_aggregate(a.data() + 3, edges.src.data(), edges.dst.data(), 4, a.data(), deg_a.data(), 3, 16);
        ref_mean_aggregate(b.data() + 3, edges.src.data(), edges.dst.data(), 4, b.data(), deg_b.data(), 3, 16);
        expect_bits_equal(a, b, "mean_aggregate");

        a = initial;
        b = initial;
        // Later edges read what earlier ones wrote. Edge 0 adds half of destination row 1, from
        // a[21] on, into a[0] to a[15]; edge 1 then adds destination row 0, a[5] to a[20], into
        // source row 1 and so picks up the new values. Changing the edge order would change the
        // result.
        k::mean_aggregate_backward(a.data() + 5, edges.src.data(), edges.dst.data(), deg_b.data(), 4, a.data(), 2, 16);
        ref_mean_aggregate_backward(b.data() + 5, edges.src.data(), edges.dst.data(), deg_b.data(), 4, b.data(), 2, 16);
        expect_bits_equal(a, b, "mean_aggregate_backward");
    }
}

// ---- gradients --------------------------------------------------------------------------

TEST(SageKernelsTest, BiasReluGradientsMatchFiniteDifferences) {
    const size_t rows = 3, cols = 19;
    // Self terms of magnitude at least 0.5 keep every pre-activation away from the ReLU kink.
    std::vector<float> self = random_floats(rows * cols, 14, 0.5f, 1.0f);
    // Flipping every second sign puts pre-activations on both sides of zero, so both the passing
    // and the blocked branch of ReLU are tested. Neighbour and bias move them by at most 0.2,
    // which leaves a distance of at least 0.3.
    for (size_t i = 0; i < self.size(); i += 2) self[i] = -self[i];
    std::vector<float> neigh = random_floats(rows * cols, 15, -0.1f, 0.1f);
    std::vector<float> bias = random_floats(cols, 16, -0.1f, 0.1f);
    for (bool relu : {true, false}) {
        SCOPED_TRACE(relu);
        // The forward lambda fills pre and the backward lambda reads it, so the backward pass
        // works with the pre-activations of the latest forward call.
        std::vector<float> pre(rows * cols), grad_pre(rows * cols), bias_grad;
        // Self and neighbour terms enter the pre-activation as plain summands, so grad_pre is the
        // gradient of both. The gradient lambdas copy their vectors when called, after backward
        // has filled them.
        test::expect_gradients_match(
            [&] {
                std::vector<float> out(rows * cols);
                k::add_bias_relu(self.data(), neigh.data(), bias.data(), pre.data(), out.data(), rows, cols, relu);
                return out;
            },
            [&](const std::vector<float>& g) {
                // The kernel adds to bias_grad, so it is reset for each backward call; grad_pre is
                // overwritten and needs no reset.
                bias_grad.assign(cols, 0.0f);
                k::relu_backward_with_bias_grad(g.data(), pre.data(), grad_pre.data(), bias_grad.data(), rows, cols,
                                                relu);
            },
            {{"self_term", self.data(), self.size(), [&] { return grad_pre; }},
             {"neigh_term", neigh.data(), neigh.size(), [&] { return grad_pre; }},
             {"bias", bias.data(), bias.size(), [&] { return bias_grad; }}});
    }
}

TEST(SageKernelsTest, MeanAggregateGradientsMatchFiniteDifferences) {
    const size_t num_src = 7, num_dst = 6, dim = 18;
    // Destination 5 gets no edges, as 6 - 6 / 4 = 5, so its output is constant and its gradient
    // must reach no source.
    const EdgeList edges = random_edges(25, num_src, num_dst, 17);
    std::vector<float> x = random_floats(num_src * dim, 18);
    // Shared by the two lambdas: forward counts the degrees and backward scales with them. They
    // depend on the edges alone, so changing x leaves them valid.
    std::vector<int32_t> deg(num_dst);
    std::vector<float> grad_src(num_src * dim);
    test::expect_gradients_match(
        [&] {
            std::vector<float> out(num_dst * dim);
            k::mean_aggregate(x.data(), edges.src.data(), edges.dst.data(), edges.src.size(), out.data(), deg.data(),
                              num_dst, dim);
            return out;
        },
        [&](const std::vector<float>& g) {
            k::mean_aggregate_backward(g.data(), edges.src.data(), edges.dst.data(), deg.data(), edges.src.size(),
                                       grad_src.data(), num_src, dim);
        },
        {{"x_src", x.data(), x.size(), [&] { return grad_src; }}});
}

}  // namespace
}  // namespace tavik
