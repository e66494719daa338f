// Dense layer: initialisation, forward, backward paths and gradients.
#include <cmath>
#include <optional>
#include <random>

#include "grad_check.hpp"
#include "nn/dense/bias_grad.hpp"
#include "nn/dense/linear.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::random_floats;

// Pins the dense layer down by results: weights bit for bit against the generator's draws, outputs
// against a double-precision affine map, gradients against finite differences. A backward call
// works on the input kept by the latest forward call and adds to the gradients, so the tests run
// forward first and clear the gradients where a single pass is meant. The initialisation generator
// is shared between tests, so a test that draws from it without a seed puts it back. The last part
// checks bias gradient sums for exact equality, which ties each size to one order of additions.
TEST(LinearTest, GlorotUniformDrawsOnceFromTheSharedGenerator) {
    std::mt19937 expected_generator = init_generator();
    Linear layer(3, 5);
    // The bound is sqrt(6 / (in + out)); for 3 inputs and 5 outputs that is sqrt(0.75), about
    // 0.866.
    const float limit = std::sqrt(6.0f / 8.0f);
    for (float w : layer.weight.data) {
        // A 32-bit draw times 2^-32 lies in [0, 1]. The top end is reachable because converting
        // the largest draws to float rounds them up to 2^32; u is then 1 and w equals the limit,
        // which is why the bound check allows equality.
        const float u = static_cast<float>(expected_generator()) * 0x1p-32f;
        EXPECT_EQ(w, std::fma(2.0f * limit, u, -limit));
        EXPECT_LE(std::fabs(w), limit);
    }
    EXPECT_EQ(expected_generator, init_generator());  // no draws for the biases
    for (float b : layer.bias.data) EXPECT_EQ(b, 0.0f);
}

TEST(LinearTest, AScopedSeedDrawsFromItsOwnGeneratorAndLeavesTheSharedOneAlone) {
    const std::mt19937 shared = init_generator();
    const auto drawn = [](std::optional<uint64_t> seed) {
        // The scope ends when the lambda returns, so each call starts a new generator from its
        // seed and puts the previous one back in force.
        const InitGeneratorScope scope(seed);
        return Linear(3, 5).weight.data;
    };
    const std::vector<float> seven = drawn(7);
    EXPECT_EQ(shared, init_generator());
    EXPECT_EQ(drawn(7), seven);
    EXPECT_NE(drawn(8), seven);
    EXPECT_NE(drawn(uint64_t{7} + (uint64_t{1} << 32)), seven);  // the high word is part of the seed
    {
        // The 64-bit seed goes in as two 32-bit words with the low one first, so 7 becomes {7, 0}.
        std::seed_seq words{7u, 0u};
        std::mt19937 expected(words);
        const float limit = std::sqrt(6.0f / 8.0f);
        for (float w : seven) EXPECT_EQ(w, std::fma(2.0f * limit, static_cast<float>(expected()) * 0x1p-32f, -limit));
    }
    {
        const InitGeneratorScope outer(7);
        const std::vector<float> first = Linear(3, 5).weight.data;
        EXPECT_EQ(drawn(9), drawn(9));  // an inner scope restores the outer generator
        EXPECT_EQ(first, seven);
        // The first layer used draws 1 to 15 of the outer generator, one per weight, so this one
        // gets draws 16 to 30.
        EXPECT_NE(Linear(3, 5).weight.data, seven);  // the outer generator went on
    }
    EXPECT_EQ(shared, init_generator());
    // Replaying on a copy checks the values, and comparing the end states afterwards checks that
    // exactly 15 draws were taken.
    std::mt19937 replay = shared;
    const std::vector<float> unseeded = drawn(std::nullopt);  // no seed: the shared generator, as before
    EXPECT_NE(shared, init_generator());
    const float limit = std::sqrt(6.0f / 8.0f);
    for (float w : unseeded) EXPECT_EQ(w, std::fma(2.0f * limit, static_cast<float>(replay()) * 0x1p-32f, -limit));
    EXPECT_EQ(replay, init_generator());
    init_generator() = shared;  // later tests find the generator where they would without this one
}

TEST(LinearTest, ForwardMatchesTheAffineMap) {
    Linear layer(3, 2);
    layer.bias.data = {0.5f, -1.0f};
    const std::vector<float> x = random_floats(4 * 3, 1);
    const std::vector<float> y = layer.forward(x, 4);
    ASSERT_EQ(y.size(), 8u);
    for (size_t r = 0; r < 4; ++r) {
        for (size_t o = 0; o < 2; ++o) {
            double expected = layer.bias.data[o];
            // Weights lie one row per output: the weight from input 2 to output 1 is element 1 * 3
            // + 2 = 5. Summing in double keeps the reference's own rounding far below the 1e-6
            // tolerance.
            for (size_t i = 0; i < 3; ++i) expected += double(x[r * 3 + i]) * layer.weight.data[o * 3 + i];
            EXPECT_NEAR(y[r * 2 + o], expected, 1e-6);
        }
    }
    // The wrong size and the stale sevens matter: equality holds only if forward_into resizes the
    // vector to 8 and overwrites it instead of adding to it.
    std::vector<float> into(99, 7.0f);
    layer.forward_into(x, 4, into);
    EXPECT_EQ(into, y);
    EXPECT_EQ(layer.forward_view(x.data(), 4), y);
}

TEST(LinearTest, GradientsMatchFiniteDifferences) {
    // Both forward variants are run because backward depends on the input that forward retained,
    // and a view is retained differently from a vector.
    for (bool view : {false, true}) {
        SCOPED_TRACE(view ? "forward_view" : "forward_into");
        Linear layer(4, 3);
        layer.bias.data = random_floats(3, 5);
        std::vector<float> x = random_floats(5 * 4, 2);
        std::vector<float> dx;
        test::expect_gradients_match(
            [&] {
                std::vector<float> y;
                if (view) return layer.forward_view(x.data(), 5);
                layer.forward_into(x, 5, y);
                return y;
            },
            [&](const std::vector<float>& dy) {
                // Without this, each call would add to the gradients of the one before and the
                // comparison with finite differences would fail.
                layer.zero_grad();
                layer.backward_into(dy, dx);
            },
            {{"x", x.data(), x.size(), [&] { return dx; }},
             {"weight", layer.weight.data.data(), layer.weight.size(), [&] { return layer.weight.grad; }},
             {"bias", layer.bias.data.data(), layer.bias.size(), [&] { return layer.bias.grad; }}});
    }
}

TEST(LinearTest, BackwardAccumulatesAndUsesTheLatestInput) {
    Linear layer(2, 2);
    const std::vector<float> a = random_floats(6, 3);
    const std::vector<float> b = random_floats(6, 4);
    const std::vector<float> dy = random_floats(6, 5);

    // Puts a view of a in place first. If it outlived the next forward call, the weight gradient
    // would be computed from a instead of b.
    layer.forward_view(a.data(), 3);
    std::vector<float> y;
    layer.forward_into(b, 3, y);  // the view is dropped
    EXPECT_EQ(layer.input_view, nullptr);
    std::vector<float> dx;
    layer.backward_into(dy, dx);
    const std::vector<float> once_w = layer.weight.grad;
    const std::vector<float> once_b = layer.bias.grad;

    // This layer has the same weights but has only seen b, so exact equality shows that nothing of
    // a remains in the results.
    Linear reference(2, 2);
    reference.weight.data = layer.weight.data;
    reference.forward(b, 3);
    EXPECT_EQ(reference.backward(dy, true), dx);
    EXPECT_EQ(reference.weight.grad, once_w);

    // The input gradient is not requested, so the result is empty, yet the parameter gradients
    // still grow. The retained input serves a second backward pass, which makes both gradients
    // twice the first.
    EXPECT_TRUE(layer.backward(dy, false).empty());
    for (size_t k = 0; k < once_w.size(); ++k) EXPECT_FLOAT_EQ(layer.weight.grad[k], 2.0f * once_w[k]);
    for (size_t k = 0; k < once_b.size(); ++k) EXPECT_FLOAT_EQ(layer.bias.grad[k], 2.0f * once_b[k]);
}

TEST(LinearTest, EmptyBatch) {
    Linear layer(3, 2);
    EXPECT_TRUE(layer.forward({}, 0).empty());
    // Starts non-empty to show that an empty batch clears the vector and does not leave it as it
    // was.
    std::vector<float> dx(5, 1.0f);
    layer.backward_into({}, dx);
    EXPECT_TRUE(dx.empty());
    for (float g : layer.weight.grad) EXPECT_EQ(g, 0.0f);
    for (float g : layer.bias.grad) EXPECT_EQ(g, 0.0f);
}

TEST(LinearTest, ResetKeepsAdamMoments) {
    Linear layer(2, 2);
    layer.weight.m.assign(4, 0.25f);
    layer.weight.v.assign(4, 0.5f);
    layer.weight.grad.assign(4, 1.0f);
    layer.bias.grad.assign(2, 1.0f);
    layer.reset_parameters();
    EXPECT_EQ(layer.weight.m, std::vector<float>(4, 0.25f));
    EXPECT_EQ(layer.weight.v, std::vector<float>(4, 0.5f));
    EXPECT_EQ(layer.weight.grad, std::vector<float>(4, 0.0f));
    EXPECT_EQ(layer.bias.grad, std::vector<float>(2, 0.0f));
}

TEST(LinearTest, RejectsMismatchedSizesAndOversizedMatrices) {
    Linear layer(3, 2);
    EXPECT_THROW(layer.forward(std::vector<float>(5), 2), std::invalid_argument);
    // Leaves a valid input of 2 rows behind, so backward expects 2 * 2 = 4 values and the 3 given
    // below are the only mismatch.
    layer.forward(std::vector<float>(6), 2);
    EXPECT_THROW(layer.backward(std::vector<float>(3), true), std::invalid_argument);
    // 2^31 rows is one above the limit. The pointer is null, so the size has to be checked before
    // any input is read.
    test::expect_throw_message<std::runtime_error>(
        [&] { layer.forward_view(nullptr, size_t{1} << 31); },
        "Linear::forward: rows 2147483648 exceeds the matrix size limit of 2147483647");
    // With zero outputs there are no weights to allocate, so the refusal has to come from the
    // dimension itself and not from the element count.
    EXPECT_THROW(Linear(size_t{1} << 31, 0), std::runtime_error);
}

// Column sums of a rows x cols gradient in the order each path must use.
std::vector<float> sums_in_row_order(const std::vector<float>& g, size_t rows, size_t cols, std::vector<float> start,
                                     bool scratch) {
    // Float addition is not associative, so the two orders can differ in the last bits. The direct
    // path adds each row onto the existing gradient, while the scratch path sums from zero and
    // adds the total once.
    std::vector<float> acc = scratch ? std::vector<float>(cols, 0.0f) : start;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) acc[c] += g[r * cols + c];
    }
    if (scratch) {
        for (size_t c = 0; c < cols; ++c) start[c] += acc[c];
        return start;
    }
    return acc;
}

TEST(BiasGradTest, DirectAndScratchPaths) {
    struct Case {
        const char* name;
        size_t rows, cols;
        bool scratch;
    };
    // The sizes sit on both sides of each switch: 315 * 13 = 4095 elements are summed directly,
    // 256 * 16 = 4096 go through scratch. The 512 and 513 column cases hold 4608 and 4104
    // elements, so both use scratch and differ in where it is kept.
    const Case cases[] = {
        {"4095 direct", 315, 13, false}, {"4096 scratch", 256, 16, true}, {"512 cols stack", 9, 512, true},
        {"513 cols heap", 8, 513, true}, {"one row", 1, 7, false},        {"empty", 0, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> g = random_floats(c.rows * c.cols, 11);
        std::vector<float> bias_grad = random_floats(c.cols + 1, 12);  // one guard element past the end
        const float guard = bias_grad.back();
        const std::vector<float> expected =
            sums_in_row_order(g, c.rows, c.cols, {bias_grad.begin(), bias_grad.end() - 1}, c.scratch);
        accumulate_bias_grad(g.data(), c.rows, c.cols, bias_grad.data());
        EXPECT_EQ(bias_grad.back(), guard);
        bias_grad.pop_back();
        EXPECT_EQ(bias_grad, expected);
    }
}

}  // namespace
}  // namespace tavik
