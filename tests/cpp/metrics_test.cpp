// Evaluation metrics: ranking and threshold scores, regression, multiclass, refused inputs, printout.
#include <cmath>
#include <iostream>
#include <limits>

#include "inference/metrics.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

// Compares each scorer with metrics worked out by hand and checks which inputs are refused. The
// scorers fill an EvalMetrics record, leaving fields of other task types and the loss at zero, and
// expect_metrics compares the whole record. Printing is tested separately, since it chooses its
// blocks from the record's values and changes the formatting state of std::cout.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every field compared, so a scorer that sets a field it does not own fails too.
void expect_metrics(const EvalMetrics& actual, const EvalMetrics& expected) {
    EXPECT_NEAR(actual.average_precision, expected.average_precision, 1e-6);
    EXPECT_NEAR(actual.roc_auc, expected.roc_auc, 1e-6);
    EXPECT_NEAR(actual.accuracy, expected.accuracy, 1e-6);
    EXPECT_NEAR(actual.f1, expected.f1, 1e-6);
    EXPECT_NEAR(actual.rmse, expected.rmse, 1e-6);
    EXPECT_NEAR(actual.mae, expected.mae, 1e-6);
    EXPECT_NEAR(actual.r2, expected.r2, 1e-6);
    EXPECT_EQ(actual.loss, 0.0f);
}

// Fills just the four binary scores; the regression fields and the loss keep their defaults.
EvalMetrics binary(float ap, float auc, float accuracy, float f1) {
    EvalMetrics m;
    m.average_precision = ap;
    m.roc_auc = auc;
    m.accuracy = accuracy;
    m.f1 = f1;
    return m;
}

TEST(MetricsTest, BinaryRankingAndThreshold) {
    struct Case {
        const char* name;
        std::vector<float> preds, labels;
        EvalMetrics expected;
    };
    // In the worked example the ranked labels are 1, 0, 1, 0. Average precision is (1/1 + 2/3) / 2
    // = 5/6. Of the four positive-negative pairs three are in the right order, giving 0.75. All
    // four scores pass 0.5, so accuracy is 2/4, precision 0.5 and recall 1, and F1 is 2/3.
    const Case cases[] = {
        {"worked example", {0.9f, 0.8f, 0.7f, 0.6f}, {1, 0, 1, 0}, binary(5.0f / 6.0f, 0.75f, 0.5f, 4.0f / 6.0f)},
        {"perfect ranking", {0.2f, 0.9f, 0.1f, 0.7f}, {0, 1, 0, 1}, binary(1.0f, 1.0f, 1.0f, 1.0f)},
        {"all negative: no precision, every tpr 0",
         {0.9f, 0.1f, 0.6f},
         {0, 0, 0},
         binary(0.0f, 0.0f, 1.0f / 3.0f, 0.0f)},
        {"all positive: every fpr 0", {0.9f, 0.1f}, {1, 1}, binary(1.0f, 0.0f, 0.5f, 2.0f / 3.0f)},
        {"score at the threshold is positive", {0.5f, 0.4f}, {1, 0}, binary(1.0f, 1.0f, 1.0f, 1.0f)},
        // Ranking 0.9+, 0.6-, 0.2-, NaN+: a NaN score ranks last and is predicted negative.
        {"NaN score", {kNaN, 0.9f, 0.2f, 0.6f}, {1, 1, 0, 0}, binary(0.75f, 0.5f, 0.5f, 0.5f)},
        // A NaN label is negative.
        {"NaN label", {0.9f, 0.8f}, {kNaN, 1}, binary(0.5f, 0.0f, 0.5f, 2.0f / 3.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_metrics(compute_metrics(c.preds, c.labels, 0.5f), c.expected);
    }
}

TEST(MetricsTest, BinaryRanksManyNaNScoresLast) {
    // Long enough for the sort's partitioning; an inconsistent comparison would read out of range.
    std::vector<float> preds, labels;
    size_t positives = 0;
    for (size_t i = 0; i < 90; ++i) {
        const bool nan_score = i % 3 == 0;
        // Every third score is NaN; the others lie between 0 and 0.98 in mixed order, with
        // repeats.
        preds.push_back(nan_score ? kNaN : static_cast<float>((i * 37) % 50) / 50.0f);
        labels.push_back(nan_score ? 1.0f : 0.0f);
        positives += nan_score;
    }
    const size_t negatives = preds.size() - positives;
    double ap = 0.0;
    // The 30 positives rank behind all 60 negatives, so the h-th one sits at rank 60 + h with
    // precision h / (60 + h): 1/61 for the first, 30/90 for the last.
    for (size_t h = 1; h <= positives; ++h) ap += double(h) / double(negatives + h);
    const EvalMetrics m = compute_metrics(preds, labels, 0.5f);
    EXPECT_NEAR(m.average_precision, ap / positives, 1e-5);
    // No positive outranks a negative, so the area is exactly 0.
    EXPECT_EQ(m.roc_auc, 0.0f);
}

// Accuracy divides by the sample count and becomes 0 / 0, while the scores that need positives
// fall back to 0.
TEST(MetricsTest, BinaryEmptyInputHasNaNAccuracy) {
    const EvalMetrics m = compute_metrics({}, {}, 0.5f);
    EXPECT_TRUE(std::isnan(m.accuracy));
    EXPECT_EQ(m.average_precision, 0.0f);
    EXPECT_EQ(m.roc_auc, 0.0f);
    EXPECT_EQ(m.f1, 0.0f);
}

TEST(MetricsTest, Regression) {
    EvalMetrics worked;
    worked.rmse = std::sqrt(1.0f / 3.0f);
    worked.mae = 1.0f / 3.0f;
    // The labels 1, 2, 4 have mean 7/3 and squared deviations 16/9 + 1/9 + 25/9 = 14/3. The one
    // error of size 1 gives a residual sum of 1.
    worked.r2 = 1.0f - 1.0f / (14.0f / 3.0f);
    expect_metrics(compute_regression_metrics({1, 2, 3}, {1, 2, 4}), worked);

    // Equal labels have no variance, so r2 would divide by zero; it stays 0 while rmse and mae are
    // still computed.
    EvalMetrics constant;
    constant.rmse = std::sqrt(2.0f / 3.0f);
    constant.mae = 2.0f / 3.0f;
    expect_metrics(compute_regression_metrics({1, 3, 2}, {2, 2, 2}), constant);  // r2 0

    // An empty regression gives zeros, unlike the NaN accuracy of an empty binary set.
    expect_metrics(compute_regression_metrics({}, {}), EvalMetrics{});
}

TEST(MetricsTest, Multiclass) {
    struct Case {
        const char* name;
        std::vector<float> preds, labels;
        size_t k;
        float accuracy, f1;
    };
    // Four rows of three scores whose maxima are classes 0, 2, 2 and 2.
    const std::vector<float> argmax_0222 = {1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    // F1 is the plain mean over all k classes. With labels 0, 1, 2, 2, class 2 has precision 2/3
    // and recall 1, hence 0.8, and (1 + 0 + 0.8) / 3 = 0.6. Adding an unseen fourth class divides
    // the same sum by 4, giving 0.45. The NaN cases follow from a strict comparison, which is
    // false when either side is NaN.
    const Case cases[] = {
        // Per-class F1 1, 0, 0.8.
        {"worked example", argmax_0222, {0, 1, 2, 2}, 3, 0.75f, 0.6f},
        {"a class never seen still counts",
         {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0},
         {0, 1, 2, 2},
         4,
         0.75f,
         0.45f},
        {"tie goes to the first maximum", {0.2f, 0.5f, 0.5f}, {1}, 3, 1.0f, 1.0f / 3.0f},
        {"tie is not the later maximum", {0.2f, 0.5f, 0.5f}, {2}, 3, 0.0f, 0.0f},
        {"one class: every prediction is class 0", {5.0f, -1.0f}, {0, 0}, 1, 1.0f, 1.0f},
        {"labels truncate towards zero", {0, 0, 1, 1, 0, 0}, {2.7f, -0.5f}, 3, 1.0f, 2.0f / 3.0f},
        {"a NaN score never replaces the best", {0.1f, kNaN, 0.3f}, {2}, 3, 1.0f, 1.0f / 3.0f},
        {"a leading NaN score is never replaced", {kNaN, 0.1f, 0.3f}, {0}, 3, 1.0f, 1.0f / 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EvalMetrics expected;
        expected.accuracy = c.accuracy;
        expected.f1 = c.f1;
        expect_metrics(compute_multiclass_metrics(c.preds, c.labels, c.k), expected);
    }
    expect_metrics(compute_multiclass_metrics({}, {}, 3), EvalMetrics{});
    // Zero scores equal 2 samples x 0 classes, so the length check passes and an empty record
    // comes back, where CrossEntropyLoss throws.
    expect_metrics(compute_multiclass_metrics({}, {1, 2}, 0), EvalMetrics{});
}

TEST(MetricsTest, MulticlassRefusesLabelsNamingNoClass) {
    const std::vector<float> preds = {0.1f, 0.2f, 0.7f, 0.3f, 0.3f, 0.4f};
    test::expect_throw_message<std::runtime_error>(
        [&] {
            compute_multiclass_metrics(preds, {1.0f, 3.0f}, 3);
        },
        "compute_multiclass_metrics: label 3 of sample 1 does not name one of the 3 classes");
    // 3.5 truncates to 3, one past the last class, so it is refused although 2.7 is accepted as
    // class 2.
    for (float bad : {-1.0f, 3.5f, 1e30f, kNaN}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(compute_multiclass_metrics(preds, {bad, 0.0f}, 3), std::runtime_error);
    }
}

TEST(MetricsTest, RefusesVectorsOfDifferentLengths) {
    test::expect_throw_message<std::invalid_argument>(
        [] {
            // The lengths must be equal here; unlike the losses, the metrics refuse surplus labels
            // too.
            compute_metrics({0.1f, 0.2f}, {1, 0, 1}, 0.5f);
        },
        "compute_metrics: preds holds 2 values but labels holds 3");
    test::expect_throw_message<std::invalid_argument>(
        [] {
            compute_regression_metrics({0.1f, 0.2f}, {1});
        },
        "compute_regression_metrics: preds holds 2 values but labels holds 1");
    test::expect_throw_message<std::invalid_argument>(
        [] {
            compute_multiclass_metrics({0.1f, 0.2f, 0.7f, 0.3f, 0.3f}, {0, 1}, 3);
        },
        "compute_multiclass_metrics: preds holds 5 values, not 2 samples x 3 classes");
    EXPECT_THROW(compute_multiclass_metrics({0.1f, 0.2f, 0.7f}, {0, 1}, 3), std::invalid_argument);
    // One score cannot match 1 sample x 0 classes, so this fails the length check that the empty
    // input above passes.
    EXPECT_THROW(compute_multiclass_metrics({0.1f}, {0}, 0), std::invalid_argument);
}

TEST(MetricsTest, PrintShowsThePositiveBlocksAndLeavesFixedNotation) {
    struct Case {
        const char* name;
        std::string title;
        EvalMetrics record;
        std::string expected;
    };
    EvalMetrics bin = binary(0.8f, 0.9f, 0.75f, 0.7f);
    bin.loss = 0.5f;
    EvalMetrics reg;
    reg.loss = 0.5f;
    reg.rmse = 1.25f;
    reg.mae = 0.123456f;
    reg.r2 = -0.25f;
    // Only roc_auc is positive, yet both the ranking and the accuracy block are printed.
    EvalMetrics ranking_only = binary(0.0f, 0.6f, 0.0f, 0.0f);
    EvalMetrics accuracy_only = binary(0.0f, 0.0f, 0.0f, 0.4f);
    accuracy_only.loss = 12.34567f;
    EvalMetrics zero;
    // A block appears when one of its scores is positive, and then in full: the regression case
    // shows its negative r2 because rmse and mae are positive. Values round to four decimals, so
    // 0.123456 prints as 0.1235.
    const Case cases[] = {
        {"binary", "  ", bin,
         "  \n  loss              : 0.5000\n  average_precision : 0.8000\n  roc_auc           : 0.9000\n"
         "  accuracy          : 0.7500\n  f1                : 0.7000\n"},
        {"regression", "Test:", reg,
         "Test:\n  loss              : 0.5000\n  rmse              : 1.2500\n  mae               : 0.1235\n"
         "  r2                : -0.2500\n"},
        {"ranking brings the accuracy block", "", ranking_only,
         "\n  loss              : 0.0000\n  average_precision : 0.0000\n  roc_auc           : 0.6000\n"
         "  accuracy          : 0.0000\n  f1                : 0.0000\n"},
        {"accuracy block alone", "val", accuracy_only,
         "val\n  loss              : 12.3457\n  accuracy          : 0.0000\n  f1                : 0.4000\n"},
        {"nothing positive", "  ", zero, "  \n  loss              : 0.0000\n"},
    };
    // print leaves fixed notation and precision 4 on the shared stream, so the state is saved here
    // and put back for later tests.
    const std::ios_base::fmtflags flags = std::cout.flags();
    const std::streamsize precision = std::cout.precision();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case; otherwise the checks after printing could pass on what the
        // previous case left behind.
        std::cout.flags(flags);
        std::cout.precision(precision);
        EXPECT_EQ(test::capture_stdout([&] { c.record.print(c.title); }), c.expected);
        EXPECT_EQ(std::cout.flags() & std::ios_base::floatfield, std::ios_base::fixed);
        EXPECT_EQ(std::cout.precision(), 4);
    }
    std::cout.flags(flags);
    std::cout.precision(precision);
}

}  // namespace
}  // namespace tavik
