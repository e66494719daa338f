// Label transforms, output width, task fingerprints and filtered inference.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "task/task_spec.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::expect_throw_message;
using test::kNull;

// Fills the fields that a kind may read and leaves mean and std at their defaults. Tests of
// NORMALIZE set those two afterwards.
LabelTransform make_transform(LabelTransformKind kind, float threshold = 0.0f, bool inclusive = true,
                              std::vector<float> buckets = {}) {
    LabelTransform t;
    t.kind = kind;
    t.threshold = threshold;
    t.inclusive = inclusive;
    t.buckets = std::move(buckets);
    return t;
}

TEST(LabelTransformTest, DefaultsAreIdentityWithNeutralStatistics) {
    LabelTransform t;
    EXPECT_EQ(t.kind, LabelTransformKind::IDENTITY);
    EXPECT_EQ(t.threshold, 0.0f);
    EXPECT_TRUE(t.inclusive);
    EXPECT_TRUE(t.buckets.empty());
    EXPECT_EQ(t.mean, 0.0f);
    // Mean 0 and deviation 1 leave a value unchanged when normalised.
    EXPECT_EQ(t.std, 1.0f);
    // Pins the numbers behind two kinds, so reordering the enumerators is noticed.
    EXPECT_EQ(static_cast<int32_t>(LabelTransformKind::THRESHOLD), 0);
    EXPECT_EQ(static_cast<int32_t>(LabelTransformKind::BUCKETS), 3);
}

TEST(LabelTransformTest, AppliesEachKind) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    LabelTransform normalize = make_transform(LabelTransformKind::NORMALIZE);
    // With mean 2 and deviation 4, the input 10 becomes (10 - 2) / 4 = 2.
    normalize.mean = 2.0f;
    normalize.std = 4.0f;
    // Threshold and buckets are filled in so that falling into either branch would show: the
    // threshold would turn 7.5 into 1, but an unknown kind must return 7.5.
    LabelTransform unknown = make_transform(static_cast<LabelTransformKind>(9), 0.5f, true, {1.0f});
    struct Case {
        const char* name;
        LabelTransform transform;
        float x;
        float expected;
    };
    // A threshold yields 1 or 0, and inclusive decides only the equal case. Buckets yield the
    // number of bounds reached before the first one above x: with {10, 20}, 15 gives 1 and 20
    // gives 2. The scan trusts the given order, so with {20, 10} the value 15 stops at once and
    // gives 0. NaN fails each comparison and gives 0 in both kinds.
    const Case cases[] = {
        {"threshold equal inclusive", make_transform(LabelTransformKind::THRESHOLD, 0.5f, true), 0.5f, 1.0f},
        {"threshold equal exclusive", make_transform(LabelTransformKind::THRESHOLD, 0.5f, false), 0.5f, 0.0f},
        {"threshold below inclusive", make_transform(LabelTransformKind::THRESHOLD, 0.5f, true), 0.49f, 0.0f},
        {"threshold below exclusive", make_transform(LabelTransformKind::THRESHOLD, 0.5f, false), 0.49f, 0.0f},
        {"threshold above exclusive", make_transform(LabelTransformKind::THRESHOLD, 0.5f, false), 0.51f, 1.0f},
        {"threshold nan inclusive", make_transform(LabelTransformKind::THRESHOLD, 0.5f, true), nan, 0.0f},
        {"threshold nan exclusive", make_transform(LabelTransformKind::THRESHOLD, 0.5f, false), nan, 0.0f},
        {"normalize", normalize, 10.0f, 2.0f},
        {"buckets below all", make_transform(LabelTransformKind::BUCKETS, 0, true, {10, 20}), 5.0f, 0.0f},
        {"buckets on first", make_transform(LabelTransformKind::BUCKETS, 0, true, {10, 20}), 10.0f, 1.0f},
        {"buckets between", make_transform(LabelTransformKind::BUCKETS, 0, true, {10, 20}), 15.0f, 1.0f},
        {"buckets on last", make_transform(LabelTransformKind::BUCKETS, 0, true, {10, 20}), 20.0f, 2.0f},
        {"buckets above all", make_transform(LabelTransformKind::BUCKETS, 0, true, {10, 20}), 1000.0f, 2.0f},
        {"buckets nan", make_transform(LabelTransformKind::BUCKETS, 0, true, {10, 20}), nan, 0.0f},
        {"buckets empty", make_transform(LabelTransformKind::BUCKETS), 1e30f, 0.0f},
        {"buckets descending stop early", make_transform(LabelTransformKind::BUCKETS, 0, true, {20, 10}), 15.0f, 0.0f},
        {"buckets descending above all", make_transform(LabelTransformKind::BUCKETS, 0, true, {20, 10}), 25.0f, 2.0f},
        {"identity", make_transform(LabelTransformKind::IDENTITY, 0.5f), -3.25f, -3.25f},
        {"unknown kind", unknown, 7.5f, 7.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.transform.apply(c.x), c.expected);
    }
    // Kept out of the table because NaN never equals NaN, so EXPECT_EQ would fail on a correct
    // result.
    EXPECT_TRUE(std::isnan(LabelTransform{}.apply(nan)));
}

TEST(TaskSpecTest, DefaultsAndOutputWidth) {
    TaskSpec task;
    EXPECT_TRUE(task.target_table.empty());
    EXPECT_EQ(task.task_type, TaskType::BINARY_CLASSIFICATION);
    EXPECT_EQ(task.split_strategy, SplitStrategy::RANDOM);
    EXPECT_FALSE(task.time_col.has_value());
    EXPECT_EQ(task.train_frac, 0.7f);
    EXPECT_EQ(task.val_frac, 0.15f);
    EXPECT_EQ(task.inference_mode, InferenceMode::ROW_BASED);
    EXPECT_EQ(task.inference_agg, InferenceAgg::NONE);
    EXPECT_TRUE(task.row_filters.empty());
    EXPECT_TRUE(task.entity_refs.empty());
    EXPECT_EQ(task.entity_refs.max_load_factor(), 1.0f);

    EXPECT_EQ(task.output_dim(), 1u);
    // The task is still binary at this point, and its width must stay 1 despite the two bounds.
    task.label_transform.buckets = {10.0f, 20.0f};
    EXPECT_EQ(task.output_dim(), 1u);  // buckets widen only a multiclass task
    task.task_type = TaskType::REGRESSION;
    EXPECT_EQ(task.output_dim(), 1u);
    // Two bounds separate three classes, so the width is the number of bounds plus one. The
    // transform kind is still IDENTITY here and plays no part.
    task.task_type = TaskType::MULTICLASS_CLASSIFICATION;
    EXPECT_EQ(task.output_dim(), 3u);  // whatever the transform kind
    // A multiclass task without bounds comes to 0 + 1 = 1.
    task.label_transform.buckets.clear();
    EXPECT_EQ(task.output_dim(), 1u);
}

// Sets the five fields that go into the fingerprint text and leaves the rest at their defaults.
TaskSpec make_task(std::string table, std::string column, TaskType type, LabelTransform transform,
                   SplitStrategy split) {
    TaskSpec task;
    task.target_table = std::move(table);
    task.target_column = std::move(column);
    task.task_type = type;
    task.label_transform = std::move(transform);
    task.split_strategy = split;
    return task;
}

TEST(TaskSpecTest, FingerprintHashesTheDescribingText) {
    // Expected values are the hashes of the texts named in each case.
    struct Case {
        // Serves as the trace label only. The assertion compares the hash, so an edit here alone
        // changes no result.
        const char* text;
        TaskSpec task;
        const char* expected;
    };
    // The text joins table, column, type, transform and split with bars. An inclusive threshold
    // ends in ">=", an exclusive one in ">", and each bucket is followed by a comma, the last one
    // too. Numbers keep six significant digits: -1234567 becomes -1.23457e+06, so -1234568 would
    // give the same text. Enum values outside the known ones add nothing between the bars. The
    // hash is hexadecimal without padding, which is why the last one is shorter.
    const Case cases[] = {
        {"||bin|id|rand", TaskSpec{}, "e930b1d6e0a738f4"},
        {"a|b|bin|thr:0.5>=|rand",
         make_task("a", "b", TaskType::BINARY_CLASSIFICATION, make_transform(LabelTransformKind::THRESHOLD, 0.5f),
                   SplitStrategy::RANDOM),
         "4f12b63c573cdba6"},
        {"orders|amount|reg|nrm|temp",
         make_task("orders", "amount", TaskType::REGRESSION, make_transform(LabelTransformKind::NORMALIZE),
                   SplitStrategy::TEMPORAL),
         "9960b055d0777319"},
        {"orders|amount|bin|thr:100>|temp",
         make_task("orders", "amount", TaskType::BINARY_CLASSIFICATION,
                   make_transform(LabelTransformKind::THRESHOLD, 100.0f, false), SplitStrategy::TEMPORAL),
         "d2dfe3ac694909c6"},
        {"t|c|reg|thr:-1.23457e+06>=|temp",
         make_task("t", "c", TaskType::REGRESSION, make_transform(LabelTransformKind::THRESHOLD, -1234567.0f),
                   SplitStrategy::TEMPORAL),
         "abc2ac748bff8914"},
        {"t|c|cls|bkt:10,20.5,1e-07,|rand",
         make_task("t", "c", TaskType::MULTICLASS_CLASSIFICATION,
                   make_transform(LabelTransformKind::BUCKETS, 0, true, {10.0f, 20.5f, 1e-7f}), SplitStrategy::RANDOM),
         "cb37b15a6a2c7c1a"},
        {"t|c|cls|bkt:|rand",
         make_task("t", "c", TaskType::MULTICLASS_CLASSIFICATION, make_transform(LabelTransformKind::BUCKETS),
                   SplitStrategy::RANDOM),
         "ddbc562b034404f0"},
        {"t|c|||",
         make_task("t", "c", static_cast<TaskType>(3), make_transform(static_cast<LabelTransformKind>(4)),
                   static_cast<SplitStrategy>(2)),
         "652678433f2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.task.fingerprint(), c.expected);
    }
}

TEST(TaskSpecTest, FingerprintIgnoresStatisticsFractionsAndInferenceFields) {
    // Starts from the same five fields as the "orders|amount|reg|nrm|temp" case, so the hash at
    // the end must be the one listed there.
    TaskSpec task = make_task("orders", "amount", TaskType::REGRESSION, make_transform(LabelTransformKind::NORMALIZE),
                              SplitStrategy::TEMPORAL);
    task.label_transform.mean = 3.0f;
    task.label_transform.std = 7.0f;
    task.label_transform.threshold = 9.0f;  // read only under THRESHOLD
    // The fields from here on steer splitting and inference. Were one of them to enter the text,
    // the same task would get a new fingerprint whenever it changed.
    task.time_col = "ts";
    task.train_frac = 0.2f;
    task.val_frac = 0.3f;
    task.inference_mode = InferenceMode::ENTITY_SYNTHESIS;
    task.inference_agg = InferenceAgg::COUNT;
    task.row_filters.push_back({"a", "=", "b"});
    task.entity_refs["user"] = "7";
    EXPECT_EQ(task.fingerprint(), "9960b055d0777319");
}

// orders: 5 rows; preds cover fewer or more rows than the table in the tests.
Database inference_db() {
    Database db;
    // Each of the filtered columns except note has its null in a different row: amount in row 2,
    // city in row 3 and ts in row 1. Row 4 repeats "Oslo" in lower case to show that text is
    // compared exactly.
    db.add_table(test::make_table("orders", {test::numbers("amount", {1.0, 5.0, std::nullopt, 10.0, 2.5}),
                                             test::strings("city", {"Oslo", "Bergen", "Oslo", std::nullopt, "oslo"}),
                                             test::strings("note", {"a", "b", "c", "d", "e"}, ColumnType::TEXT),
                                             test::make_column("ts", ColumnType::TIMESTAMP,
                                                               {CellValue{int64_t{5}}, kNull, CellValue{int64_t{-5}},
                                                                CellValue{int64_t{9}}, CellValue{int64_t{1}}})}));
    return db;
}

TEST(TaskSpecTest, ApplyInferenceMatchesRowsThroughFilters) {
    const Database db = inference_db();
    // One prediction for each table row, so only the filters can shorten the result.
    const std::vector<float> preds = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    struct Case {
        const char* name;
        std::vector<RowFilter> filters;
        std::vector<uint64_t> rows;
    };
    // A row stays when it passes each filter. A filter on a column the table lacks lets rows
    // through, but a null cell in an existing column rejects the row even under "!=" or an unknown
    // operator. Timestamps compare as 0 whatever they hold: row 3 has 9 and still passes "< 0.5",
    // and only the null in row 1 drops out.
    const Case cases[] = {
        {"no filters", {}, {0, 1, 2, 3, 4}},
        {"missing column passes", {{"nope", "=", "x"}}, {0, 1, 2, 3, 4}},
        {"categorical equal is byte exact, null rejects", {{"city", "=", "Oslo"}}, {0, 2}},
        {"categorical not equal, null rejects", {{"city", "!=", "Oslo"}}, {1, 4}},
        {"categorical unknown op passes non-null", {{"city", ">", "zzz"}}, {0, 1, 2, 4}},
        {"text column", {{"note", "=", "d"}}, {3}},
        {"numerical greater, null rejects", {{"amount", ">", "2.5"}}, {1, 3}},
        {"numerical greater or equal", {{"amount", ">=", "2.5"}}, {1, 3, 4}},
        {"numerical less", {{"amount", "<", "5"}}, {0, 4}},
        {"numerical less or equal", {{"amount", "<=", "5"}}, {0, 1, 4}},
        {"numerical equal, spaces and trailing text", {{"amount", "=", "  10abc"}}, {3}},
        {"numerical not equal", {{"amount", "!=", "10"}}, {0, 1, 4}},
        {"numerical unknown op passes non-null", {{"amount", "~", "10"}}, {0, 1, 3, 4}},
        {"timestamp compares as zero", {{"ts", "<", "0.5"}}, {0, 2, 3, 4}},
        {"timestamp compares as zero, never greater", {{"ts", ">", "-100"}}, {0, 2, 3, 4}},
        {"filters combine", {{"city", "=", "Oslo"}, {"amount", ">", "0"}}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskSpec task;
        task.target_table = "orders";
        task.row_filters = c.filters;
        const InferenceResult result = task.apply_inference(db, preds);
        EXPECT_EQ(result.rows, c.rows);
        // Predictions run parallel to rows, so the expected list is picked from preds by the
        // surviving row numbers. For rows {0, 2} that is 0.1 and 0.3.
        std::vector<float> expected;
        for (uint64_t row : c.rows) expected.push_back(preds[row]);
        EXPECT_EQ(result.predictions, expected);
        // The aggregation is NONE by default, which must leave the aggregate unset rather than
        // zero.
        EXPECT_FALSE(result.aggregate.has_value());
    }
}

TEST(TaskSpecTest, ApplyInferenceStopsAtTheShorterOfTableAndPredictions) {
    const Database db = inference_db();
    TaskSpec task;
    task.target_table = "orders";
    // Three predictions against five rows: the rows without a prediction are left out.
    EXPECT_EQ(task.apply_inference(db, {0.9f, 0.8f, 0.7f}).rows, (std::vector<uint64_t>{0, 1, 2}));
    // Eight predictions against five rows: the surplus ones are ignored.
    EXPECT_EQ(task.apply_inference(db, std::vector<float>(8, 0.0f)).rows, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(TaskSpecTest, ApplyInferenceAggregates) {
    const Database db = inference_db();
    TaskSpec task;
    task.target_table = "orders";
    // Limits the result to rows 0 to 2. The middle value sits exactly on 0.5, the boundary for
    // COUNT and FRACTION.
    const std::vector<float> preds = {0.2f, 0.5f, 0.9f};
    task.inference_agg = InferenceAgg::COUNT;
    // 0.5 and 0.9 are counted and 0.2 is not, so the boundary itself belongs to the positives.
    EXPECT_EQ(task.apply_inference(db, preds).aggregate, std::optional<float>(2.0f));
    task.inference_agg = InferenceAgg::FRACTION;
    // The divisor is the number of matched rows, three here, not the five rows of the table.
    EXPECT_EQ(task.apply_inference(db, preds).aggregate, std::optional<float>(2.0f / 3.0f));
    task.inference_agg = InferenceAgg::MEAN;
    // The sum is written in row order because float addition depends on the order and the
    // comparison is exact.
    EXPECT_EQ(task.apply_inference(db, preds).aggregate, std::optional<float>(((0.2f + 0.5f) + 0.9f) / 3.0f));
    // The aggregation is still MEAN. With no matching row there is nothing to divide by, and the
    // aggregate stays empty.
    task.row_filters.push_back({"city", "=", "Paris"});  // no row matches
    EXPECT_FALSE(task.apply_inference(db, preds).aggregate.has_value());
}

TEST(TaskSpecTest, ApplyInferenceErrors) {
    const Database db = inference_db();
    TaskSpec task;
    task.target_table = "missing";
    expect_throw_message<std::runtime_error>([&] { task.apply_inference(db, {1.0f}); },
                                             "Database: table 'missing' not found");
    task.target_table = "orders";
    // Row 0 has the amount 1.0, so the operand is needed and "abc" fails to convert.
    task.row_filters.push_back({"amount", ">", "abc"});
    EXPECT_THROW(task.apply_inference(db, {1.0f}), std::invalid_argument);
    // A well-formed number that exceeds the range of a double raises a different exception.
    task.row_filters[0].value = "1e999";
    EXPECT_THROW(task.apply_inference(db, {1.0f}), std::out_of_range);
    // The operand is converted only when a non-null cell reaches the filter.
    task.row_filters = {{"city", "=", "Paris"}, {"amount", ">", "abc"}};
    // None of the first three cities is Paris, so the first filter rejects each row and the second
    // is not reached. Evaluating filters in another order would bring the exception back.
    EXPECT_TRUE(task.apply_inference(db, {1.0f, 1.0f, 1.0f}).rows.empty());
}

}  // namespace
}  // namespace tavik
