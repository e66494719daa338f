// MLP head: construction order, dropout constants and mask, evaluation mode, errors and gradients.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "grad_check.hpp"
#include "nn/dense/mlp_head.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::random_floats;

// Tests the two-layer head by recomputing what its forward pass stores: hidden_pre from fc1, the
// mask from ReLU and dropout, and hidden_act, which feeds fc2. A training pass restarts the
// dropout draws, so its mask is a fixed function of the hidden values and can be predicted from a
// fresh generator. Backward reuses the mask of the latest forward, so the two must be called in
// that order. In evaluation, or with dropout 0, the head is a plain ReLU network.
void randomise(MLPHead& head, unsigned seed) {
    // The seed advances per parameter, so weights and biases get different values: a start of 1
    // uses seeds 1 to 4.
    for (Parameter* p : head.parameters()) p->data = random_floats(p->size(), seed++, -0.8f, 0.8f);
}

// The mask of one training forward pass, from the formula: a fresh generator, one draw
// per element in row-major order.
std::vector<float> expected_mask(const std::vector<float>& hidden_pre, float p) {
    const uint32_t threshold = MLPHead::dropout_threshold(p);
    DropoutGenerator generator;
    std::vector<float> mask;
    for (float h : hidden_pre) {
        // A draw is taken even for units that ReLU switches off, so element k is matched with draw
        // k whatever the other values are. Skipping them would shift the pattern.
        const uint32_t draw = generator.next();
        // A positive unit is dropped when its draw is below p * 2^32, which happens with
        // probability close to p.
        mask.push_back(h > 0.0f && draw >= threshold ? 1.0f : 0.0f);
    }
    return mask;
}

TEST(MlpHeadTest, ConstructionDrawsFc1ThenFc2) {
    std::mt19937 replay = init_generator();
    MLPHead head(3, 4, 0.3f, 2);
    // Captures replay by reference, so the check of fc2 continues where fc1 stopped; calling it in
    // the other order would fail.
    auto expect_drawn = [&](const Linear& lin, float limit) {
        for (float w : lin.weight.data) {
            EXPECT_EQ(w, std::fma(2.0f * limit, static_cast<float>(replay()) * 0x1p-32f, -limit));
        }
    };
    expect_drawn(head.fc1, std::sqrt(6.0f / 7.0f));
    // fc2 maps 4 units to 2, so its limit is sqrt(6 / 6) = 1.
    expect_drawn(head.fc2, std::sqrt(6.0f / 6.0f));
    // Equal states mean that construction used exactly 12 + 8 draws, one per weight and none for
    // biases.
    EXPECT_EQ(replay, init_generator());
    EXPECT_EQ(head.fc1.weight.size(), 12u);
    EXPECT_EQ(head.fc2.weight.size(), 8u);
    EXPECT_TRUE(head.training);
    EXPECT_EQ(head.dropout, 0.3f);
    EXPECT_EQ(head.parameters(),
              (std::vector<Parameter*>{&head.fc1.weight, &head.fc1.bias, &head.fc2.weight, &head.fc2.bias}));

    // reset_parameters redraws in the same order.
    replay = init_generator();
    head.reset_parameters();
    expect_drawn(head.fc1, std::sqrt(6.0f / 7.0f));
    expect_drawn(head.fc2, std::sqrt(6.0f / 6.0f));
}

TEST(MlpHeadTest, DropoutConstants) {
    EXPECT_EQ(MLPHead::dropout_threshold(0.3f), 1288490240u);
    // Survivors are scaled by 1 / (1 - 0.3), which keeps the expected activation unchanged.
    EXPECT_EQ(MLPHead::dropout_scale(0.3f), 1.4285715f);
    EXPECT_EQ(MLPHead::dropout_threshold(0.5f), 2147483648u);
    EXPECT_EQ(MLPHead::dropout_threshold(0.99999994f), 4294967040u);  // (1 - 2^-24) * 2^32
    DropoutGenerator generator;
    // Pins the start state and the first draws. Against the threshold 1288490240 for 0.3, the
    // first two draws are above and the third is below, which decides the mask in the next test.
    EXPECT_EQ(generator.state, 1359504952u);
    EXPECT_EQ(generator.next(), 3827716927u);
    EXPECT_EQ(generator.next(), 3866437631u);
    EXPECT_EQ(generator.next(), 332804602u);
}

TEST(MlpHeadTest, FirstTwoOfThreePositiveUnitsSurvive) {
    MLPHead head(2, 3, 0.3f, 1);
    // With zero weights the hidden values equal the biases 1, 2 and 3 whatever the input, so all
    // three pass ReLU and only dropout can remove one.
    head.fc1.weight.data.assign(6, 0.0f);
    head.fc1.bias.data = {1.0f, 2.0f, 3.0f};
    const std::vector<float> x = {0.5f, -0.5f};
    head.forward(x, 1);
    EXPECT_EQ(head.mask, (std::vector<float>{1.0f, 1.0f, 0.0f}));
    EXPECT_EQ(head.hidden_act, (std::vector<float>{1.4285715f * 1.0f, 1.4285715f * 2.0f, 0.0f}));
}

TEST(MlpHeadTest, MaskRestartsAtEveryForwardPass) {
    MLPHead head(5, 7, 0.3f, 2);
    randomise(head, 1);
    const std::vector<float> x = random_floats(6 * 5, 2);
    const std::vector<float> out = head.forward(x, 6);

    const std::vector<float> mask = expected_mask(head.hidden_pre, 0.3f);
    EXPECT_EQ(head.mask, mask);
    size_t non_positive = 0, dropped_positive = 0;
    for (size_t k = 0; k < mask.size(); ++k) {
        EXPECT_EQ(head.hidden_act[k], mask[k] != 0.0f ? 1.4285715f * head.hidden_pre[k] : 0.0f);
        non_positive += head.hidden_pre[k] <= 0.0f;
        dropped_positive += head.hidden_pre[k] > 0.0f && mask[k] == 0.0f;
    }
    EXPECT_GT(non_positive, 0u);  // both ways of being dropped occur in this batch
    EXPECT_GT(dropped_positive, 0u);
    // Works on a copy because forward records its input in the layer, and the head's own fc2
    // should keep its state.
    Linear fc2 = head.fc2;
    EXPECT_EQ(out, fc2.forward(head.hidden_act, 6));

    // Same batch again: same pattern. A shorter batch: the prefix of the draws.
    EXPECT_EQ(head.forward(x, 6), out);
    EXPECT_EQ(head.mask, mask);
    const std::vector<float> shorter(x.begin(), x.begin() + 3 * 5);
    head.forward(shorter, 3);
    EXPECT_EQ(head.mask, expected_mask(head.hidden_pre, 0.3f));
    ASSERT_EQ(head.mask.size(), 21u);
    // Three rows of seven units take the first 21 draws, the same ones those rows met in the
    // longer batch.
    for (size_t k = 0; k < 21; ++k) {
        if (head.hidden_pre[k] > 0.0f) {
            EXPECT_EQ(head.mask[k], mask[k]) << k;
        }
    }
}

TEST(MlpHeadTest, EvaluationAndZeroDropoutArePlainRelu) {
    const std::vector<float> x = random_floats(4 * 3, 3);
    const std::vector<float> grad_out = random_floats(4 * 2, 4);
    MLPHead evaluating(3, 6, 0.3f, 2);
    randomise(evaluating, 5);
    evaluating.training = false;
    // A copy has the same weights, so the two routes to a scale of 1 can be compared output for
    // output.
    MLPHead no_dropout = evaluating;
    no_dropout.dropout = 0.0f;
    no_dropout.training = true;

    for (MLPHead* head : {&evaluating, &no_dropout}) {
        const std::vector<float> out = head->forward(x, 4);
        for (size_t k = 0; k < head->hidden_pre.size(); ++k) {
            const float h = head->hidden_pre[k];
            EXPECT_EQ(head->mask[k], h > 0.0f ? 1.0f : 0.0f);
            EXPECT_EQ(head->hidden_act[k], std::max(h, 0.0f));
        }
        const std::vector<float> grad_in = head->backward(grad_out);
        EXPECT_EQ(grad_in.size(), 12u);
        for (size_t k = 0; k < head->grad_hidden.size(); ++k) {
            EXPECT_EQ(head->grad_hidden[k], head->grad_act[k] * head->mask[k]);  // scale 1
        }
    }
    EXPECT_EQ(evaluating.forward(x, 4), no_dropout.forward(x, 4));

    // Training with dropout scales the surviving gradient like the activations.
    MLPHead training = evaluating;
    training.training = true;
    // The copy brought along the evaluation mask, so a training pass has to replace it before
    // backward runs.
    training.forward(x, 4);
    training.backward(grad_out);
    for (size_t k = 0; k < training.grad_hidden.size(); ++k) {
        EXPECT_EQ(training.grad_hidden[k], (training.grad_act[k] * training.mask[k]) * 1.4285715f);
    }
}

TEST(MlpHeadTest, RejectsDropoutOutsideTheUnitInterval) {
    struct Case {
        float dropout;
        const char* message;
    };
    // At 1 the scale 1 / (1 - p) would be infinite, so the upper end is excluded. NaN fails both
    // range comparisons and must still be refused.
    const Case cases[] = {
        {1.0f, "MLPHead: dropout must be in [0, 1), got 1"},
        {1.5f, "MLPHead: dropout must be in [0, 1), got 1.5"},
        {-0.1f, "MLPHead: dropout must be in [0, 1), got -0.1"},
        {std::numeric_limits<float>::quiet_NaN(), "MLPHead: dropout must be in [0, 1), got nan"},
        {std::numeric_limits<float>::infinity(), "MLPHead: dropout must be in [0, 1), got inf"},
    };
    for (const Case& c : cases) {
        // Copied before the attempt, to show that the value is checked before either layer draws
        // weights.
        const std::mt19937 before = init_generator();
        test::expect_throw_message<std::invalid_argument>([&] { MLPHead(3, 4, c.dropout, 1); }, c.message);
        EXPECT_EQ(before, init_generator()) << "a refused head draws no weights";
    }
    // The two ends of the accepted range, 0 and the largest float below 1, must construct without
    // throwing.
    MLPHead(3, 4, 0.0f, 1);
    MLPHead(3, 4, 0.99999994f, 1);
}

TEST(MlpHeadTest, RejectsAnInputOfTheWrongSize) {
    MLPHead head(3, 4, 0.3f, 1);
    test::expect_throw_message<std::invalid_argument>([&] { head.forward(std::vector<float>(5), 2); },
                                                      "MLPHead::forward: input holds 5 floats, expected 6");
}

TEST(MlpHeadTest, GradientsMatchFiniteDifferences) {
    for (bool training : {true, false}) {
        SCOPED_TRACE(training ? "dropout" : "evaluation");
        MLPHead head(4, 9, 0.3f, 3);
        randomise(head, 10);
        head.training = training;
        // Inputs whose hidden pre-activations keep clear of the ReLU kink.
        std::vector<float> x;
        // Looks for a batch whose 5 x 9 hidden values are all more than 0.05 from zero. A
        // finite-difference step across the kink would mix two slopes and report a false mismatch.
        // The cap on the seed makes the search fail the test when nothing suits.
        for (unsigned seed = 20;; ++seed) {
            ASSERT_LT(seed, 2000u);
            x = random_floats(5 * 4, seed);
            head.forward(x, 5);
            float smallest = 1.0f;
            for (float h : head.hidden_pre) smallest = std::min(smallest, std::fabs(h));
            if (smallest > 0.05f) break;
        }
        std::vector<float> grad_in;
        test::expect_gradients_match(
            [&] { return head.forward(x, 5); },
            [&](const std::vector<float>& grad_out) {
                // Clears the sums in both layers, since backward_into adds to them.
                head.zero_grad();
                head.backward_into(grad_out, grad_in);
            },
            {{"x", x.data(), x.size(), [&] { return grad_in; }},
             {"fc1.weight", head.fc1.weight.data.data(), head.fc1.weight.size(), [&] { return head.fc1.weight.grad; }},
             {"fc1.bias", head.fc1.bias.data.data(), head.fc1.bias.size(), [&] { return head.fc1.bias.grad; }},
             {"fc2.weight", head.fc2.weight.data.data(), head.fc2.weight.size(), [&] { return head.fc2.weight.grad; }},
             {"fc2.bias", head.fc2.bias.data.data(), head.fc2.bias.size(), [&] { return head.fc2.bias.grad; }}});
    }
}

}  // namespace
}  // namespace tavik
