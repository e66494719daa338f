// Split building: sample collection, seeded shuffle, temporal order, cut points and label statistics.
#include <cmath>
#include <stdexcept>
#include <variant>

#include "task/task_spec.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::expect_throw_message;
using test::kNull;
using test::labels_of;
using test::rows_of;

// Counts samples whichever part they fell into, so a test can check how many rows were accepted
// without depending on the cut points.
size_t total_samples(const TaskSplit& split) { return split.train.size() + split.val.size() + split.test.size(); }

// One table "t" with the label column "y" = labels and, when given, the column "ts".
Database single_table(std::vector<std::optional<double>> labels, std::optional<Column> time = std::nullopt) {
    // The label column comes first and the time column, if given, after it. The table's own
    // time_col is not set here, so a temporal split has to get its column name from the task.
    std::vector<Column> columns{test::numbers("y", labels)};
    if (time) columns.push_back(std::move(*time));
    Database db;
    db.add_table(test::make_table("t", std::move(columns)));
    return db;
}

// Row i holds the value i, so a sample's label tells which row it came from. With n = 0 the column
// is empty.
std::vector<std::optional<double>> row_numbers(size_t n) {
    std::vector<std::optional<double>> values;
    for (size_t i = 0; i < n; ++i) values.push_back(static_cast<double>(i));
    return values;
}

// Fractions, label transform and time column keep TaskSpec's defaults. Tests that leave the
// fractions alone rely on those defaults: ten rows fall 7, 1 and 2, and six rows fall 4, 1 and 1.
TaskSpec regression_task(SplitStrategy split = SplitStrategy::RANDOM) {
    TaskSpec task;
    task.target_table = "t";
    task.target_column = "y";
    task.task_type = TaskType::REGRESSION;
    task.split_strategy = split;
    return task;
}

// The orders are written out as literals because they decide which rows land in which part. A
// change of seed or of shuffle algorithm moves rows between training and test, and this test is
// where that shows.
TEST(TaskSplitTest, SeededShuffleGivesTheFixedOrders) {
    struct Case {
        size_t n;
        std::vector<uint64_t> order;
    };
    const Case cases[] = {
        {10, {3, 7, 2, 6, 1, 8, 4, 9, 5, 0}}, {5, {4, 2, 1, 3, 0}}, {3, {2, 1, 0}}, {2, {1, 0}}, {1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const Database db = single_table(row_numbers(c.n));
        TaskSpec task = regression_task();
        // A fraction of 1 puts the whole shuffled order into the training part, so it can be read
        // there in one piece.
        task.train_frac = 1.0f;
        const TaskSplit split = task.build_split(db);
        EXPECT_EQ(rows_of(split.train), c.order);
        // Labels were set to the row numbers, so this checks that a label travels with its row
        // through the shuffle. Values this small are exact in a float, hence the plain equality.
        for (const TaskSample& s : split.train) EXPECT_EQ(s.label, static_cast<float>(s.row));
        EXPECT_TRUE(split.val.empty());
        EXPECT_TRUE(split.test.empty());
    }
}

TEST(TaskSplitTest, CutsTheShuffledOrderInPlace) {
    const Database db = single_table(row_numbers(10));
    TaskSpec task = regression_task();
    const TaskSplit split = task.build_split(db);
    // The ten-row order 3, 7, 2, 6, 1, 8, 4, 9, 5, 0 is cut after seven and after eight entries.
    // The parts keep the shuffled order; rows are not sorted again inside a part.
    EXPECT_EQ(rows_of(split.train), (std::vector<uint64_t>{3, 7, 2, 6, 1, 8, 4}));
    EXPECT_EQ(rows_of(split.val), (std::vector<uint64_t>{9}));
    EXPECT_EQ(rows_of(split.test), (std::vector<uint64_t>{5, 0}));

    // A second call on the same task must not continue the first call's random sequence: the split
    // depends on the data and the settings, not on how often it was built.
    const TaskSplit again = task.build_split(db);
    EXPECT_EQ(rows_of(again.train), rows_of(split.train));
    EXPECT_EQ(rows_of(again.val), rows_of(split.val));
    EXPECT_EQ(rows_of(again.test), rows_of(split.test));
}

// The expected sizes follow from two cuts on one order: training ends at n * train_frac and
// validation at n * (train_frac + val_frac), both truncated and held within the samples. Three
// rows give 2.1 and 2.55, so both cuts fall at 2, validation is empty and test gets one row.
TEST(TaskSplitTest, CutPoints) {
    struct Case {
        size_t n;
        float train_frac;
        float val_frac;
        // Expected part sizes. In each case they add up to n, since a sample cut from one part has
        // to turn up in another.
        size_t train, val, test;
    };
    // The first case needs single-precision rounding: 0.7f lies just below 0.7, so its exact
    // product with 10 is about 6.9999999. Rounded to a float that is 7, whereas truncating a
    // double product would give 6. In the case with val_frac -0.5 the validation end would fall
    // before the training end at 3, so validation is empty and test takes the other seven. A NaN
    // fraction puts both cuts at 0.
    const Case cases[] = {
        {10, 0.7f, 0.15f, 7, 1, 2},   {20, 0.7f, 0.15f, 14, 3, 3},
        {3, 0.7f, 0.15f, 2, 0, 1},    {1, 0.7f, 0.15f, 0, 0, 1},
        {0, 0.7f, 0.15f, 0, 0, 0},    {10, 0.5f, 0.6f, 5, 5, 0},   // fractions above 1 in sum: no test part
        {10, 1.5f, 0.15f, 10, 0, 0},                               // above 1: everything trains
        {10, 1e30f, 1e30f, 10, 0, 0}, {10, -0.5f, 0.6f, 0, 1, 9},  // negative products cut at 0
        {10, 0.3f, -0.5f, 3, 0, 7},   {10, std::nanf(""), 0.5f, 0, 0, 10},
    };
    for (const Case& c : cases) {
        // NaN and the large fractions are easiest to recognise by their inputs, so a failure
        // prints the whole case rather than its index.
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " train_frac=" << c.train_frac << " val_frac=" << c.val_frac);
        const Database db = single_table(row_numbers(c.n));
        TaskSpec task = regression_task();
        task.train_frac = c.train_frac;
        task.val_frac = c.val_frac;
        const TaskSplit split = task.build_split(db);
        EXPECT_EQ(split.train.size(), c.train);
        EXPECT_EQ(split.val.size(), c.val);
        EXPECT_EQ(split.test.size(), c.test);
    }
}

// Row 1 has no target and row 2 no time. A missing target drops a row under both strategies, a
// missing time only under the temporal one, so the same table yields four samples first and three
// afterwards.
TEST(TaskSplitTest, NullTargetsAndNullTimesAreNotSamples) {
    Column ts = test::make_column(
        "ts", ColumnType::TIMESTAMP,
        {CellValue{int64_t{4}}, CellValue{int64_t{3}}, kNull, CellValue{int64_t{1}}, CellValue{int64_t{0}}});
    const Database db = single_table({1.0, std::nullopt, 3.0, 4.0, 5.0}, ts);
    TaskSpec task = regression_task();
    task.train_frac = 1.0f;
    // The shuffle works on positions among the accepted samples, not on row numbers: positions 1,
    // 0, 3, 2 of the records 0, 2, 3, 4 are the rows 2, 0, 4, 3.
    EXPECT_EQ(rows_of(task.build_split(db).train), (std::vector<uint64_t>{2, 0, 4, 3}));  // shuffled records 0, 2, 3, 4

    task.split_strategy = SplitStrategy::TEMPORAL;
    task.time_col = "ts";
    const TaskSplit split = task.build_split(db);
    // Rows 0, 3 and 4 remain with times 4, 1 and 0, so ascending time gives 4, 3, 0. Row 2 was a
    // sample in the random split above and is gone here.
    EXPECT_EQ(rows_of(split.train), (std::vector<uint64_t>{4, 3, 0}));
    EXPECT_EQ(labels_of(split.train), (std::vector<float>{5.0f, 4.0f, 1.0f}));
}

TEST(TaskSplitTest, NoUsableRowsGivesEmptyParts) {
    // An all-null target column of another type is never read, so it is no error either.
    Database db;
    db.add_table(
        test::make_table("t", {test::strings("y", {std::nullopt, std::nullopt}), test::numbers("ts", {1.0, 2.0})}));
    db.add_table(test::make_table("empty", {test::numbers("y", {}), test::numbers("ts", {})}));
    for (const char* table : {"t", "empty"}) {
        // Both strategies have to cope with zero samples: there is nothing to shuffle, nothing to
        // sort and both cuts are 0. The time column is named in both rounds, although the random
        // one has no use for it.
        for (SplitStrategy strategy : {SplitStrategy::RANDOM, SplitStrategy::TEMPORAL}) {
            SCOPED_TRACE(table);
            TaskSpec task = regression_task(strategy);
            task.target_table = table;
            task.time_col = "ts";
            const TaskSplit split = task.build_split(db);
            EXPECT_TRUE(split.train.empty());
            EXPECT_TRUE(split.val.empty());
            EXPECT_TRUE(split.test.empty());
        }
    }
}

TEST(TaskSplitTest, TemporalOrdersByTime) {
    // Times out of row order, two rows sharing a time; labels equal the time to check the pairing.
    const std::vector<int64_t> times = {50, 10, 90, 30, 70, 20, 80, 40, 60, 0, 30, 100, 5, 95, 55, 15, 85, 25, 65, 45};
    Column ts{"ts", ColumnType::TIMESTAMP, {}};
    std::vector<std::optional<double>> labels;
    for (int64_t t : times) {
        // The index selects the variant's alternative directly, so no conversion rule decides how
        // the time is stored. If the alternatives of the cell type are reordered, this index has
        // to follow.
        ts.values.emplace_back(std::in_place_index<3>, t);
        labels.push_back(static_cast<double>(t));
    }
    const Database db = single_table(labels, ts);
    TaskSpec task = regression_task(SplitStrategy::TEMPORAL);
    task.time_col = "ts";
    const TaskSplit split = task.build_split(db);
    ASSERT_EQ(split.train.size(), 14u);
    ASSERT_EQ(split.val.size(), 3u);
    ASSERT_EQ(split.test.size(), 3u);
    // Joining the parts in the order training, validation, test lets one sortedness check cover
    // the borders as well: no validation sample may be earlier than a training sample, nor a test
    // sample earlier than a validation one.
    std::vector<float> ordered = labels_of(split.train);
    for (const auto* part : {&split.val, &split.test}) {
        for (float label : labels_of(*part)) ordered.push_back(label);
    }
    // Rows 3 and 10 share time 30, and is_sorted accepts equal neighbours, so the order within
    // that tie is left open here.
    EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));
    for (const auto* part : {&split.train, &split.val, &split.test}) {
        for (const TaskSample& s : *part) EXPECT_EQ(s.label, static_cast<float>(times[s.row]));
    }
    // The three latest times are 90, 95 and 100, held by rows 2, 13 and 11.
    EXPECT_EQ(rows_of(split.test), (std::vector<uint64_t>{2, 13, 11}));
}

TEST(TaskSplitTest, TemporalTimeColumnChoice) {
    // A numerical time column is truncated toward zero: -1.9 and -1.1 both become -1, 0.9 becomes 0.
    Database db;
    Table t =
        test::make_table("t", {test::numbers("y", {1.0, 2.0, 3.0, 4.0}), test::numbers("own", {3.0, 2.0, 1.0, 0.0}),
                               test::numbers("alt", {0.9, -1.9, 5.0, -2.0})});
    // The table's own time column is the fallback used while the task names none. By "own" the
    // rows run backwards, which tells this order apart from plain row order.
    t.time_col = "own";
    db.add_table(std::move(t));
    TaskSpec task = regression_task(SplitStrategy::TEMPORAL);
    task.train_frac = 1.0f;
    EXPECT_EQ(rows_of(task.build_split(db).train), (std::vector<uint64_t>{3, 2, 1, 0}));  // the table's own
    task.time_col = "alt";
    // Truncated, "alt" reads 0, -1, 5, -2 for rows 0 to 3, so ascending time gives 3, 1, 0, 2.
    // Rounding down instead would turn -1.9 into -2 and make rows 1 and 3 tie.
    EXPECT_EQ(rows_of(task.build_split(db).train), (std::vector<uint64_t>{3, 1, 0, 2}));  // the task's wins
}

TEST(TaskSplitTest, NumericalTimesBeyond64BitsAreRefused) {
    // The extremes that still truncate to a 64-bit integer order normally.
    const double lowest = -0x1p63;
    const double highest = 0x1p63 - 1024.0;  // the largest double below 2^63
    Database fits = single_table({1.0, 2.0, 3.0}, test::numbers("ts", {highest, lowest, -0.5}));
    TaskSpec task = regression_task(SplitStrategy::TEMPORAL);
    task.time_col = "ts";
    task.train_frac = 1.0f;
    EXPECT_EQ(rows_of(task.build_split(fits).train), (std::vector<uint64_t>{1, 2, 0}));

    // Converting a double to an integer type that cannot hold it is undefined behaviour in C++, so
    // such a value has to be refused before the conversion. The texts are the values as they
    // appear in the message, with six significant digits.
    const std::vector<std::pair<double, std::string>> refused = {
        {std::nan(""), "nan"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}, {0x1p63, "9.22337e+18"}, {-1e300, "-1e+300"}};
    for (const auto& [value, text] : refused) {
        // The bad value sits between a usable time and a null. The message must name row 1, and
        // the null in row 2 is skipped rather than refused.
        Database db = single_table({1.0, 2.0, 3.0}, test::numbers("ts", {5.0, value, std::nullopt}));
        expect_throw_message<std::runtime_error>(
            [&] { task.build_split(db); },
            "TaskSpec: time column 'ts' holds " + text + " at row 1, outside the 64-bit time range");
    }
}

TEST(TaskSplitTest, Errors) {
    Database db;
    // The column "cat" has a null in row 0 and a string in row 1. The non-null cell is what makes
    // the type matter, in contrast to the all-null column that yields empty parts.
    db.add_table(test::make_table("t", {test::numbers("y", {1.0, 2.0}), test::strings("cat", {std::nullopt, "a"}),
                                        test::strings("when", {"x", "y"})}));
    TaskSpec task = regression_task();
    task.target_table = "nope";
    expect_throw_message<std::runtime_error>([&] { task.build_split(db); }, "Database: table 'nope' not found");

    // The task is rebuilt before each new kind of error, so that an earlier wrong name cannot be
    // what raises the next exception.
    task = regression_task();
    task.target_column = "missing";
    expect_throw_message<std::runtime_error>([&] { task.build_split(db); },
                                             "TaskSpec: column 'missing' not found in table 't'");

    task = regression_task();
    task.target_column = "cat";
    expect_throw_message<std::runtime_error>([&] { task.build_split(db); },
                                             "TaskSpec: target column 'cat' must be NUMERICAL");

    task = regression_task(SplitStrategy::TEMPORAL);
    expect_throw_message<std::runtime_error>([&] { task.build_split(db); },
                                             "TaskSpec: temporal split requested but no time_col for 't'");
    task.time_col = "";  // present but empty: no usable name either
    expect_throw_message<std::runtime_error>([&] { task.build_split(db); },
                                             "TaskSpec: temporal split requested but no time_col for 't'");
    // The prefix of the message shows which layer refused: a missing time column is reported by
    // the table, a missing target column by the task.
    task.time_col = "gone";
    expect_throw_message<std::runtime_error>([&] { task.build_split(db); }, "Table 't': column 'gone' not found");
    task.time_col = "when";
    // A string cell holds neither of the time types, and the variant access itself throws; unlike
    // the other cases there is no message to compare.
    EXPECT_THROW(task.build_split(db), std::bad_variant_access);

    task = regression_task();  // RANDOM never looks the time column up
    task.time_col = "gone";
    EXPECT_EQ(total_samples(task.build_split(db)), 2u);
}

TEST(TaskSplitTest, NormalizeUsesTrainingStatistics) {
    // Ordered by time: training labels 1, 2, 3, 4, then 10 (validation) and 20 (test).
    Column ts = test::numbers("ts", {5.0, 0.0, 4.0, 1.0, 3.0, 2.0});
    const Database db = single_table({20.0, 1.0, 10.0, 2.0, 4.0, 3.0}, ts);
    TaskSpec task = regression_task(SplitStrategy::TEMPORAL);
    task.time_col = "ts";
    task.label_transform.kind = LabelTransformKind::NORMALIZE;
    const TaskSplit split = task.build_split(db);
    // Mean, mean square (7.5) and variance (7.5 - 6.25 = 1.25) are exact in binary, so equality is
    // safe to demand. The variance divides by the number of labels, 4, not by 3. The call writes
    // both statistics back into the task.
    EXPECT_EQ(task.label_transform.mean, 2.5f);
    EXPECT_EQ(task.label_transform.std, std::sqrt(1.25f));
    const std::vector<float> train = labels_of(split.train);
    const std::vector<float> expected = {-1.3416408f, -0.4472136f, 0.4472136f, 1.3416408f};
    ASSERT_EQ(train.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(train[i], expected[i], 1e-6f);
    ASSERT_EQ(split.val.size(), 1u);
    // Validation and test labels use the training statistics: (10 - 2.5) / 1.118034 = 6.7082 here
    // and (20 - 2.5) / 1.118034 = 15.6525 below. Statistics over all six labels would give other
    // values.
    EXPECT_NEAR(split.val[0].label, 6.7082039f, 1e-5f);
    ASSERT_EQ(split.test.size(), 1u);
    EXPECT_NEAR(split.test[0].label, 15.652476f, 1e-5f);
}

TEST(TaskSplitTest, NormalizeVarianceIsOneFusedMultiplySubtract) {
    // Training labels 0.1, 0.2, 0.3: the unfused ex2 - mean*mean would give std 0.0816496611.
    const Database db = single_table({0.1, 0.2, 0.3}, test::numbers("ts", {0.0, 1.0, 2.0}));
    TaskSpec task = regression_task(SplitStrategy::TEMPORAL);
    task.time_col = "ts";
    task.train_frac = 1.0f;
    task.label_transform.kind = LabelTransformKind::NORMALIZE;
    task.build_split(db);
    EXPECT_EQ(task.label_transform.mean, 0.2f);
    // The fused and unfused results differ by about 1.5e-8, so only exact equality separates them;
    // a tolerance such as 1e-6 would accept both.
    EXPECT_EQ(task.label_transform.std, 0.081649676f);
}

TEST(TaskSplitTest, NormalizeDegenerateTrainingParts) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> labels;
        float train_frac;
        float mean;
        float std;
    };
    // With no training labels the statistics become mean 0 and std 1, which leaves the labels as
    // they are: the single sample 8 goes to the test part with label 8. Equal labels have a spread
    // of 0, and std 1 replaces it so that the division stays finite and gives 0.
    const Case cases[] = {
        {"all training labels equal", {3.0, 3.0, 3.0, 3.0}, 0.7f, 3.0f, 1.0f},
        {"one sample, empty training part", {8.0}, 0.7f, 0.0f, 1.0f},
        {"no samples", {}, 0.7f, 0.0f, 1.0f},
        {"zero train fraction", {1.0, 2.0, 3.0}, 0.0f, 0.0f, 1.0f},
        // Above 1 the statistics cover every sample, not more.
        {"train fraction above 1", {1.0, 2.0, 3.0, 4.0}, 2.0f, 2.5f, std::sqrt(1.25f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = single_table(c.labels);
        TaskSpec task = regression_task();
        task.train_frac = c.train_frac;
        task.label_transform.kind = LabelTransformKind::NORMALIZE;
        task.label_transform.mean = 100.0f;  // stale statistics are replaced
        task.label_transform.std = 50.0f;
        const TaskSplit split = task.build_split(db);
        EXPECT_EQ(task.label_transform.mean, c.mean);
        EXPECT_EQ(task.label_transform.std, c.std);
        for (const auto* part : {&split.train, &split.val, &split.test}) {
            for (const TaskSample& s : *part) {
                // The expectation repeats the arithmetic in single precision with the expected
                // statistics, so exact equality is reasonable. Looking the label up by row makes
                // it independent of the shuffle.
                EXPECT_EQ(s.label, (static_cast<float>(*c.labels[s.row]) - c.mean) / c.std);
            }
        }
    }
}

TEST(TaskSplitTest, NormalizeRefusesStatisticsThatOverflowSinglePrecision) {
    // 1e19 squared still fits a float; 2e19 squared does not, and neither does an infinite label.
    const Database fits = single_table({1e19, -1e19, 0.0, 5.0});
    TaskSpec task = regression_task();
    task.train_frac = 1.0f;
    task.label_transform.kind = LabelTransformKind::NORMALIZE;
    // The squares add up to about 2e38, still below the float limit of about 3.4e38, so the
    // statistics stay finite.
    task.build_split(fits);
    EXPECT_TRUE(std::isfinite(task.label_transform.std));

    for (const double big : {2e19, -1e30, 1e300}) {
        SCOPED_TRACE(big);
        // A new task for each value keeps the defaults in place, so the check after the catch
        // compares with an untouched std of 1.
        TaskSpec fresh = regression_task();
        fresh.train_frac = 1.0f;
        fresh.label_transform.kind = LabelTransformKind::NORMALIZE;
        const Database db = single_table({1.0, big, 3.0});
        try {
            fresh.build_split(db);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the message begins with the given text and leaves its ending open.
            EXPECT_EQ(std::string(e.what()).rfind("TaskSpec: cannot normalize target column 'y': its training labels "
                                                  "overflow single-precision statistics",
                                                  0),
                      0u)
                << e.what();
        }
        EXPECT_EQ(fresh.label_transform.std, 1.0f);  // the task is left unchanged
    }
}

TEST(TaskSplitTest, ThresholdAndBucketLabels) {
    const Database db = single_table({0.5, 0.7, 0.2, 25.0});
    TaskSpec task = regression_task();
    task.task_type = TaskType::BINARY_CLASSIFICATION;
    task.train_frac = 1.0f;
    task.label_transform.kind = LabelTransformKind::THRESHOLD;
    task.label_transform.threshold = 0.5f;
    const std::vector<float> by_row_threshold = {1.0f, 1.0f, 0.0f, 1.0f};
    // The loop range is a data member of the returned temporary, which keeps the whole split alive
    // until the loop ends. Row 0 equals the threshold and gets class 1, so the comparison includes
    // the threshold.
    for (const TaskSample& s : task.build_split(db).train) EXPECT_EQ(s.label, by_row_threshold[s.row]);
    EXPECT_EQ(task.label_transform.mean, 0.0f);  // statistics are for NORMALIZE only
    EXPECT_EQ(task.label_transform.std, 1.0f);

    task.task_type = TaskType::MULTICLASS_CLASSIFICATION;
    task.label_transform.kind = LabelTransformKind::BUCKETS;
    // Three bounds make four classes, and the label is the number of bounds the value has passed:
    // 0.5 passes only 0.3 and becomes 1, while 25 passes all three and becomes 3.
    task.label_transform.buckets = {0.3f, 0.6f, 20.0f};
    const std::vector<float> by_row_bucket = {1.0f, 2.0f, 0.0f, 3.0f};
    const TaskSplit split = task.build_split(db);
    ASSERT_EQ(split.train.size(), 4u);
    for (const TaskSample& s : split.train) EXPECT_EQ(s.label, by_row_bucket[s.row]);
}

TEST(TaskSplitTest, MulticlassLabelsOutsideTheClassesAreRejected) {
    // Identity labels 0..3 with three classes: label 3 would index past the per-class counters.
    const Database db = single_table({0.0, 1.0, 2.0, 3.0});
    TaskSpec task = regression_task();
    task.task_type = TaskType::MULTICLASS_CLASSIFICATION;
    // Two bounds mean three classes even though the identity transform does not use them to
    // compute the label.
    task.label_transform.buckets = {1.0f, 2.0f};
    expect_throw_message<std::runtime_error>([&] { task.build_split(db); },
                                             "TaskSpec: target column 'y' gives class label 3 at row 3, outside 0..2");

    // 2.9 is accepted although it is not whole: the limit is below 3, not at most 2.
    const Database in_range = single_table({0.0, 2.9, 1.5, 0.0});
    EXPECT_EQ(total_samples(task.build_split(in_range)), 4u);

    // Truncation would turn -0.5 into the valid class 0, so the range has to be checked on the
    // label before any conversion to an index.
    const Database negative = single_table({-0.5});
    expect_throw_message<std::runtime_error>(
        [&] { task.build_split(negative); },
        "TaskSpec: target column 'y' gives class label -0.5 at row 0, outside 0..2");
    const Database nan_label = single_table({std::nan("")});
    expect_throw_message<std::runtime_error>(
        [&] { task.build_split(nan_label); },
        "TaskSpec: target column 'y' gives class label nan at row 0, outside 0..2");

    // A rejected split leaves the task's statistics alone.
    const Database spread = single_table({0.0, 10.0, 20.0, 30.0});
    task.label_transform.kind = LabelTransformKind::NORMALIZE;
    task.train_frac = 1.0f;
    // Here the statistics can be computed (mean 15, std about 11.18), but the label 0 becomes
    // about -1.34 and is refused as a class. Mean and std may therefore be stored only once the
    // labels have passed.
    EXPECT_THROW(task.build_split(spread), std::runtime_error);
    EXPECT_EQ(task.label_transform.mean, 0.0f);
    EXPECT_EQ(task.label_transform.std, 1.0f);
}

}  // namespace
}  // namespace tavik
