// Adam optimizer: the first step, exact rounding over several steps, list handling.
#include <cmath>

#include "grad_check.hpp"
#include "nn/dense/adam.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::random_floats;

// The gradients use a seed 100 higher, so that they do not repeat the sequence behind the values.
Parameter make_parameter(size_t n, unsigned seed) {
    Parameter p(n);
    p.data = random_floats(n, seed);
    p.grad = random_floats(n, seed + 100, -2.0f, 2.0f);
    return p;
}

TEST(AdamTest, FirstStepMovesByAboutTheLearningRateWithTheGradientsSign) {
    Parameter p(4);
    p.data = {1.0f, -2.0f, 0.5f, 3.0f};
    p.grad = {0.5f, -3.0f, 1e-3f, 0.0f};
    // Kept because the step clears the gradients that the expectations below need.
    const Parameter before = p;
    Adam adam(0.01f, 0.9f, 0.999f, 1e-8f);
    adam.step({&p});
    EXPECT_EQ(adam.t, 1);
    for (size_t j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        const float g = before.grad[j];
        EXPECT_EQ(p.m[j], g * (1.0f - 0.9f));
        EXPECT_EQ(p.v[j], g * (g * (1.0f - 0.999f)));
        // At step 1 the bias corrections cancel the factors 1 - beta, leaving lr * g / (|g| +
        // eps). For g = 0.5 the value goes from 1.0 to about 0.99, for g = -3 from -2.0 to about
        // -1.99: the size of the gradient hardly matters.
        const double expected = before.data[j] - 0.01 * g / (std::fabs(g) + 1e-8);
        EXPECT_NEAR(p.data[j], expected, 2e-6);
        EXPECT_EQ(p.grad[j], 0.0f);
    }
    EXPECT_EQ(p.data[3], 3.0f);  // no gradient, no moment: no move
}

// The update as written out: rounded products, fused moment updates, corrections
// from double-precision powers. The optimizer must match it to the bit.
void reference_step(Parameter& p, float lr, float b1, float b2, float eps, int t) {
    // The power is taken in double and rounded to float once, after the subtraction. t starts at
    // 1; at 0 both corrections would be zero divisors.
    const float c1 = static_cast<float>(1.0 - std::pow(double(b1), double(t)));
    const float c2 = static_cast<float>(1.0 - std::pow(double(b2), double(t)));
    for (size_t j = 0; j < p.data.size(); ++j) {
        const float g = p.grad[j];
        const float gm = g * (1.0f - b1);
        // The fused form rounds only the final sum. A separate product and addition would round
        // twice and could differ in the last bit.
        p.m[j] = std::fma(b1, p.m[j], gm);
        // The grouping matters: (g * g) * (1 - b2) can round differently.
        const float gg = g * (g * (1.0f - b2));
        p.v[j] = std::fma(b2, p.v[j], gg);
        const float num = lr * (p.m[j] / c1);
        // eps is added after the square root, so a value with zero moments divides zero by eps and
        // stays put.
        const float den = std::sqrt(p.v[j] / c2) + eps;
        p.data[j] = p.data[j] - num / den;
        p.grad[j] = 0.0f;
    }
}

// Checks the optimizer twice: bit for bit against reference_step, and within 1e-5 against Adam
// computed in double, which would expose an error shared by both float versions.
TEST(AdamTest, StepsAreBitExactAndCloseToDoublePrecisionAdam) {
    // Sizes around a block of four, and an empty parameter.
    std::vector<Parameter> params = {make_parameter(7, 1), make_parameter(1, 2), Parameter(0), make_parameter(9, 3)};
    std::vector<Parameter> expected = params;
    std::vector<std::vector<double>> ideal_data, ideal_m, ideal_v;
    for (const Parameter& p : params) {
        ideal_data.emplace_back(p.data.begin(), p.data.end());
        ideal_m.emplace_back(p.data.size(), 0.0);
        ideal_v.emplace_back(p.data.size(), 0.0);
    }
    // The list points into params, which must not be resized from here on.
    std::vector<Parameter*> list;
    for (Parameter& p : params) list.push_back(&p);

    Adam adam(3e-3f, 0.9f, 0.999f, 1e-8f);
    for (int t = 1; t <= 12; ++t) {
        SCOPED_TRACE(t);
        for (size_t k = 0; k < params.size(); ++k) {
            // A zero gradient now and then: the momentum keeps moving the values.
            const std::vector<float> g = t % 4 == 0 ? std::vector<float>(params[k].size(), 0.0f)
                                                    : random_floats(params[k].size(), 50 * t + k, -2.0f, 2.0f);
            // Set again before every step, since the step clears it; both copies get the same
            // values. Steps 4, 8 and 12 use zeros.
            params[k].grad = g;
            expected[k].grad = g;
            for (size_t j = 0; j < g.size(); ++j) {
                // Decimal constants in double, not the rounded float betas, so this result can
                // only be compared with a tolerance.
                ideal_m[k][j] = 0.9 * ideal_m[k][j] + 0.1 * g[j];
                ideal_v[k][j] = 0.999 * ideal_v[k][j] + 0.001 * double(g[j]) * g[j];
                const double m_hat = ideal_m[k][j] / (1.0 - std::pow(0.9, t));
                const double v_hat = ideal_v[k][j] / (1.0 - std::pow(0.999, t));
                ideal_data[k][j] -= 3e-3 * m_hat / (std::sqrt(v_hat) + 1e-8);
            }
            reference_step(expected[k], 3e-3f, 0.9f, 0.999f, 1e-8f, t);
        }
        adam.step(list);
        EXPECT_EQ(adam.t, t);
        for (size_t k = 0; k < params.size(); ++k) {
            EXPECT_EQ(params[k].data, expected[k].data);
            EXPECT_EQ(params[k].m, expected[k].m);
            EXPECT_EQ(params[k].v, expected[k].v);
            EXPECT_EQ(params[k].grad, std::vector<float>(params[k].size(), 0.0f));
            for (size_t j = 0; j < params[k].size(); ++j) EXPECT_NEAR(params[k].data[j], ideal_data[k][j], 1e-5);
        }
    }
}

TEST(AdamTest, ZeroGradientStillMovesByTheDecayedMomentum) {
    Parameter p(1);
    p.grad = {1.0f};
    Adam adam(0.1f, 0.9f, 0.999f, 1e-8f);
    adam.step({&p});
    const float after_first = p.data[0];
    const float m_first = p.m[0];
    // The first step cleared the gradient, so only momentum acts: m is about 0.09 and v about
    // 0.000999, corrected to 0.474 and 0.5, which moves the value by about another 0.067.
    adam.step({&p});
    EXPECT_LT(p.data[0], after_first);
    EXPECT_EQ(p.m[0], 0.9f * m_first);
}

TEST(AdamTest, EmptyListOnlyAdvancesTheStepCount) {
    Adam adam(0.1f, 0.9f, 0.999f, 1e-8f);
    adam.step({});
    adam.step({});
    EXPECT_EQ(adam.t, 2);

    // The bias correction follows t even when steps had nothing to update.
    Parameter late = make_parameter(3, 7);
    Parameter fresh = late;
    adam.step({&late});
    Adam at_three(0.1f, 0.9f, 0.999f, 1e-8f);
    // The step raises the count before using it, so this one runs at 3, like the step on late
    // after two empty ones.
    at_three.t = 2;
    at_three.step({&fresh});
    EXPECT_EQ(late.data, fresh.data);
    Parameter first = make_parameter(3, 7);
    Adam(0.1f, 0.9f, 0.999f, 1e-8f).step({&first});
    // With fresh moments, a step at count 3 moves by about 0.064 where one at count 1 moves by
    // about 0.1, so equal results would mean the count was ignored.
    EXPECT_NE(late.data, first.data);
}

TEST(AdamTest, ParameterListedTwiceIsUpdatedTwice) {
    Parameter twice = make_parameter(5, 9);
    Parameter separately = twice;
    Adam adam(0.05f, 0.9f, 0.999f, 1e-8f);
    // The first update clears the gradient, so the second sees zero and moves by momentum alone.
    // The count rises once per call, not once per entry.
    adam.step({&twice, &twice});
    EXPECT_EQ(adam.t, 1);

    // The same as two updates at the same step count, the second with a zero gradient.
    Adam reference(0.05f, 0.9f, 0.999f, 1e-8f);
    reference.step({&separately});
    // Puts the second call back at step count 1; otherwise it would use the corrections for step
    // 2.
    reference.t = 0;
    reference.step({&separately});
    EXPECT_EQ(twice.data, separately.data);
    EXPECT_EQ(twice.m, separately.m);
    EXPECT_EQ(twice.v, separately.v);
}

TEST(AdamTest, RefusesParametersWithResizedBuffersBeforeChangingAnything) {
    Parameter good = make_parameter(3, 4);
    Parameter bad = make_parameter(3, 5);
    // The bad parameter comes second in the list, so checking each one just before its update
    // would already have changed the good one.
    bad.grad.resize(2);
    const Parameter good_before = good;
    Adam adam(0.1f, 0.9f, 0.999f, 1e-8f);
    test::expect_throw_message<std::invalid_argument>(
        [&] {
            adam.step({&good, &bad});
        },
        "Adam::step: parameter 1 holds 3 values but 2 gradients, 3 and 3 moments");
    // The count must stay too, or the next valid step would use the wrong bias correction.
    EXPECT_EQ(adam.t, 0);
    EXPECT_EQ(good.data, good_before.data);
    EXPECT_EQ(good.grad, good_before.grad);
}

}  // namespace
}  // namespace tavik
