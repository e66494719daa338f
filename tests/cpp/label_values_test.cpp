// The statistics that standardise a task's target values for label history.
#include <cmath>
#include <optional>
#include <vector>

#include "task/label_values.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

// Runs fit_label_values on a one-column table per case, compares the mean and std it leaves in the
// task's label transform, then feeds them to label_value. The expectations are worked by hand:
// training rows 0 and 1 of {10, 30, 1000} give mean 20 and population std 10, with row 2 left out.
TEST(LabelValuesTest, StatisticsOfTheTrainingSamplesValues) {
    struct Case {
        const char* name;
        LabelTransformKind kind;
        std::vector<std::optional<double>> values;
        std::vector<uint64_t> train;  // rows of the training samples
        float mean, std;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"a threshold task reads the values, not the labels",
         LabelTransformKind::THRESHOLD,
         {10, 30, 1000},
         {0, 1},
         20.0f,
         10.0f},
        {"null and NaN values are passed over",
         LabelTransformKind::IDENTITY,
         {10, std::nullopt, 30, nan},
         {0, 1, 2, 3},
         20.0f,
         10.0f},
        {"no training value keeps the neutral pair", LabelTransformKind::THRESHOLD, {std::nullopt, 5}, {0}, 0.0f, 1.0f},
        {"a constant value keeps a std of 1", LabelTransformKind::THRESHOLD, {7, 7, 7}, {0, 1, 2}, 7.0f, 1.0f},
        {"a regression keeps its own statistics", LabelTransformKind::NORMALIZE, {10, 30}, {0, 1}, 3.0f, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db;
        db.add_table(test::make_table("t", {test::numbers("y", c.values)}));
        TaskSpec task;
        task.target_table = "t";
        task.target_column = "y";
        // NORMALIZE must still hold 3 and 2 afterwards, although its values 10 and 30 would give
        // 20 and 10.
        task.label_transform.kind = c.kind;
        task.label_transform.mean = 3.0f;  // what a regression's split would have stored
        task.label_transform.std = 2.0f;
        std::vector<TaskSample> train;
        // Each sample carries label 0, so a mean of 20 can come only from the table column.
        for (uint64_t row : c.train) train.push_back({row, 0.0f});
        fit_label_values(task, db, train);
        EXPECT_EQ(task.label_transform.mean, c.mean);
        EXPECT_EQ(task.label_transform.std, c.std);
        // One std above the mean maps to 1: (30 - 20) / 10, or (1 - 0) / 1 for the neutral pair.
        EXPECT_EQ(label_value(task.label_transform, c.mean + c.std), 1.0f);
    }
}

}  // namespace
}  // namespace tavik
