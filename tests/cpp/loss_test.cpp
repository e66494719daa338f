// Loss functions: worked values, weighting, numerical stability, refused inputs and gradients.
#include <cmath>
#include <functional>
#include <limits>

#include "grad_check.hpp"
#include "nn/dense/loss.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::random_floats;

// Checks a loss gradient against finite differences of the loss value.
void expect_loss_gradient(const std::function<LossResult()>& run, std::vector<float>& inputs) {
    // Kept outside the lambdas so that the getter passed below reads the gradient of the latest
    // backward step.
    std::vector<float> analytic;
    // The scalar loss is presented as a one-element output, which lets the general gradient helper
    // treat a loss like a layer.
    test::expect_gradients_match([&] { return std::vector<float>{run().loss}; },
                                 [&](const std::vector<float>& r) {
                                     analytic = run().grad;
                                     // Chain rule: the helper hands over a weight for the single
                                     // output, and the loss gradient has to be scaled by it.
                                     for (float& g : analytic) g *= r[0];
                                 },
                                 {{"predictions", inputs.data(), inputs.size(), [&] { return analytic; }}});
}

TEST(LossTest, BinaryWorkedValues) {
    struct Case {
        const char* name;
        float logit, target, pos_weight, loss, grad;
    };
    // The loss at logit 0 for either class, since sigmoid(0) = 0.5 and -log(0.5) = ln 2.
    const float ln2 = 0.6931472f;
    // The gradient is the weight times (sigmoid(logit) - target). At logit 0 with target 1 and
    // weight 3 that is 3 * (0.5 - 1) = -1.5. Target 0.5 gives 0.5 - 0.5 = 0, and its loss stays at
    // ln 2 because pos_weight is not applied to it.
    const Case cases[] = {
        {"zero logit, positive", 0.0f, 1.0f, 1.0f, ln2, -0.5f},
        {"large logit, negative target: no overflow", 100.0f, 0.0f, 1.0f, 100.0f, 1.0f},
        {"large negative logit, positive target", -100.0f, 1.0f, 1.0f, 100.0f, -1.0f},
        {"pos_weight 3 triples a positive", 0.0f, 1.0f, 3.0f, 3.0f * ln2, -1.5f},
        {"pos_weight 3 leaves a negative", 0.0f, 0.0f, 3.0f, ln2, 0.5f},
        {"target 0.5 counts as negative", 0.0f, 0.5f, 3.0f, ln2, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BCELoss loss{c.pos_weight};
        const LossResult one = loss.forward_backward({c.logit}, {c.target});
        EXPECT_FLOAT_EQ(one.loss, c.loss);
        ASSERT_EQ(one.grad.size(), 1u);
        EXPECT_FLOAT_EQ(one.grad[0], c.grad);
        // Twice the same sample: the mean loss is unchanged and each gradient halves.
        const LossResult two = loss.forward_backward({c.logit, c.logit}, {c.target, c.target, 9.0f});
        EXPECT_FLOAT_EQ(two.loss, c.loss);
        // The batch size follows the logits: the third target, 9, is surplus and enters neither
        // the mean nor the gradient.
        ASSERT_EQ(two.grad.size(), 2u);
        EXPECT_FLOAT_EQ(two.grad[1], c.grad / 2.0f);
    }
}

TEST(LossTest, RegressionWorkedValues) {
    // The differences are 2 and 0, and the gradient is 2 * d / n, so the first entry is 2 * 2 / 2
    // = 2.
    const LossResult result = MSELoss{}.forward_backward({3.0f, 5.0f}, {1.0f, 5.0f});
    EXPECT_EQ(result.loss, 2.0f);  // (4 + 0) / 2
    EXPECT_EQ(result.grad, (std::vector<float>{2.0f, 0.0f}));

    // The absolute error: |d| averaged, sign(d) / n, 0 where a prediction is exact.
    const LossResult absolute = MSELoss{true}.forward_backward({3.0f, 5.0f, -1.0f}, {1.0f, 5.0f, 2.0f});
    // The differences are 2, 0 and -3, so the mean of their sizes is 5 / 3.
    EXPECT_EQ(absolute.loss, 5.0f / 3.0f);
    EXPECT_EQ(absolute.grad, (std::vector<float>{1.0f / 3.0f, 0.0f, -1.0f / 3.0f}));
    // Comparisons with NaN are false, so a sign taken from d > 0 and d < 0 alone would yield 0 and
    // hide the bad prediction. The gradient must be NaN as well as the loss.
    const LossResult nan = MSELoss{true}.forward_backward({std::nanf("")}, {1.0f});
    EXPECT_TRUE(std::isnan(nan.loss));
    EXPECT_TRUE(std::isnan(nan.grad[0]));
}

TEST(LossTest, CrossEntropyWorkedValues) {
    const CrossEntropyLoss loss;
    // The softmax of {1, 2, 3} is about {0.090, 0.245, 0.665}. The loss is -log(0.665) = 0.4076,
    // and the gradient is the softmax with 1 subtracted at the labelled class.
    const LossResult one = loss.forward_backward({1.0f, 2.0f, 3.0f}, {2.0f}, 3);
    EXPECT_FLOAT_EQ(one.loss, 0.40760598f);
    ASSERT_EQ(one.grad.size(), 3u);
    EXPECT_FLOAT_EQ(one.grad[0], 0.09003057f);
    EXPECT_FLOAT_EQ(one.grad[1], 0.24472848f);
    EXPECT_FLOAT_EQ(one.grad[2], 0.6652409f - 1.0f);

    // Two samples: the second row's gradient is divided by two; tied maxima shift by the first.
    const LossResult two = loss.forward_backward({1.0f, 2.0f, 3.0f, 2.0f, 2.0f, 0.0f}, {2.0f, 1.0f}, 3);
    // Subtracting the maximum 2 turns the second row {2, 2, 0} into {0, 0, -2}, whose exponentials
    // sum to 2 + e^-2, about 2.135. Either tied class then has probability 1 / 2.135 = 0.468.
    const double tie_sum = 2.0 + std::exp(-2.0);
    EXPECT_NEAR(two.loss, (0.40760598 + std::log(tie_sum)) / 2.0, 1e-6);
    EXPECT_NEAR(two.grad[3], (1.0 / tie_sum) / 2.0, 1e-7);
    EXPECT_NEAR(two.grad[4], (1.0 / tie_sum - 1.0) / 2.0, 1e-7);
    EXPECT_NEAR(two.grad[5], (std::exp(-2.0) / tie_sum) / 2.0, 1e-7);
}

TEST(LossTest, CrossEntropyClassWeights) {
    const std::vector<float> logits = random_floats(4 * 3, 11, -2.0f, 2.0f);
    const std::vector<float> targets = {0.0f, 2.0f, 1.0f, 2.0f};
    const LossResult plain = CrossEntropyLoss{}.forward_backward(logits, targets, 3);

    // A weight vector of another length than the class count is ignored.
    for (size_t length : {2u, 4u}) {
        const LossResult ignored =
            CrossEntropyLoss{std::vector<float>(length, 5.0f)}.forward_backward(logits, targets, 3);
        // Exact equality: had the weights of 5 been applied, the loss would be five times as
        // large.
        EXPECT_EQ(ignored.loss, plain.loss);
        EXPECT_EQ(ignored.grad, plain.grad);
    }

    const std::vector<float> weights = {0.5f, 2.0f, 3.0f};
    const LossResult weighted = CrossEntropyLoss{weights}.forward_backward(logits, targets, 3);
    double expected_loss = 0.0;
    // Rebuilds the weighted batch from unweighted single-sample losses. A batch of one is divided
    // by 1, so each result is that sample's raw contribution.
    for (size_t i = 0; i < targets.size(); ++i) {
        const float w = weights[static_cast<size_t>(targets[i])];
        const LossResult single = CrossEntropyLoss{}.forward_backward(
            std::vector<float>(logits.begin() + 3 * i, logits.begin() + 3 * i + 3), {targets[i]}, 3);
        expected_loss += w * single.loss;
        // The divisor is the sample count 4, not the sum of the applied weights, which for labels
        // 0, 2, 1, 2 would be 0.5 + 3 + 2 + 3 = 8.5.
        for (size_t j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(weighted.grad[3 * i + j], w * single.grad[j] / 4.0f);
    }
    EXPECT_FLOAT_EQ(weighted.loss, static_cast<float>(expected_loss / 4.0));
}

TEST(LossTest, GradientsMatchFiniteDifferences) {
    // Not const, and captured by reference below: the gradient check is given this storage, and
    // every run has to read its current contents.
    std::vector<float> logits = random_floats(6, 21, -4.0f, 4.0f);
    const std::vector<float> binary = {1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    {
        SCOPED_TRACE("BCELoss");
        // A weight other than 1 together with targets of both classes covers the weighted and the
        // unweighted branch.
        const BCELoss loss{2.5f};
        expect_loss_gradient([&] { return loss.forward_backward(logits, binary); }, logits);
    }
    {
        SCOPED_TRACE("MSELoss");
        const std::vector<float> targets = random_floats(6, 22);
        expect_loss_gradient([&] { return MSELoss{}.forward_backward(logits, targets); }, logits);
    }
    {
        // Away from d = 0, where the absolute error has no derivative.
        SCOPED_TRACE("MSELoss absolute");
        const std::vector<float> targets = random_floats(6, 22);
        expect_loss_gradient([&] { return MSELoss{true}.forward_backward(logits, targets); }, logits);
    }
    {
        SCOPED_TRACE("CrossEntropyLoss");
        std::vector<float> rows = random_floats(4 * 3, 23, -3.0f, 3.0f);
        // Unequal weights, with all three classes among the labels, so that a weight taken from
        // the wrong class shows up as a gradient mismatch.
        const CrossEntropyLoss loss{{0.5f, 1.5f, 2.0f}};
        expect_loss_gradient([&] { return loss.forward_backward(rows, {2.0f, 0.0f, 1.0f, 2.0f}, 3); }, rows);
    }
}

// The mean over zero samples is NaN, not zero and not an exception, so a caller that may pass an
// empty batch has to handle it.
TEST(LossTest, EmptyBatchGivesNaN) {
    const LossResult bce = BCELoss{}.forward_backward({}, {});
    const LossResult mse = MSELoss{}.forward_backward({}, {});
    const LossResult ce = CrossEntropyLoss{}.forward_backward({}, {}, 3);
    for (const LossResult* result : {&bce, &mse, &ce}) {
        EXPECT_TRUE(std::isnan(result->loss));
        EXPECT_TRUE(result->grad.empty());
    }
}

TEST(LossTest, CrossEntropyTruncatesLabelsAndRefusesThoseNamingNoClass) {
    const std::vector<float> row = {0.3f, -0.2f, 1.1f};
    const CrossEntropyLoss loss;
    // Truncation towards zero: 2.7 is class 2, -0.5 is class 0.
    EXPECT_EQ(loss.forward_backward(row, {2.7f}, 3).grad, loss.forward_backward(row, {2.0f}, 3).grad);
    // Truncation makes the accepted range open below zero: -0.5 passes as class 0, while -1 is
    // refused further down.
    EXPECT_EQ(loss.forward_backward(row, {-0.5f}, 3).grad, loss.forward_backward(row, {0.0f}, 3).grad);

    // The first row has a valid label, so the message must name the second one, counting samples
    // from 0.
    const std::vector<float> two_rows = {0.3f, -0.2f, 1.1f, 0.0f, 0.0f, 0.0f};
    test::expect_throw_message<std::runtime_error>(
        [&] {
            loss.forward_backward(two_rows, {0.0f, 3.0f}, 3);
        },
        "CrossEntropyLoss::forward_backward: label 3 of sample 1 does not name one of the 3 classes");
    // Converting 1e30 or NaN to an integer is undefined in C++, so such labels have to be rejected
    // while they are still floats.
    for (float bad : {-1.0f, 1e30f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(loss.forward_backward(row, {bad}, 3), std::runtime_error);
    }
    // Zero logits match 1 sample x 0 classes, so the length check passes. The refusal comes from
    // the label, which cannot name a class when there are none.
    EXPECT_THROW(loss.forward_backward({}, {0.0f}, 0), std::runtime_error);
}

TEST(LossTest, RefusesInputsTooShortToRead) {
    test::expect_throw_message<std::invalid_argument>(
        [] {
            // Surplus targets are accepted, as the binary test shows, but missing ones would be
            // read past the end.
            BCELoss{}.forward_backward({0.0f, 1.0f, 2.0f}, {1.0f, 0.0f});
        },
        "BCELoss::forward_backward: targets holds 2 values, fewer than the 3 logits");
    test::expect_throw_message<std::invalid_argument>(
        [] {
            MSELoss{}.forward_backward({0.0f, 1.0f}, {1.0f});
        },
        "MSELoss::forward_backward: targets holds 1 values, fewer than the 2 predictions");
    test::expect_throw_message<std::invalid_argument>(
        [] {
            // Two samples of three classes need 6 logits, and the fifth value ends inside the
            // second row.
            CrossEntropyLoss{}.forward_backward({0.0f, 1.0f, 2.0f, 3.0f, 4.0f}, {0.0f, 1.0f}, 3);
        },
        "CrossEntropyLoss::forward_backward: logits holds 5 values, fewer than 2 samples x 3 classes");
}

}  // namespace
}  // namespace tavik
