// Frozen encoders: what training learnt, captured and applied unchanged to a later database.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoding/hetero_encoder.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::make_table;
using test::numbers;
using test::strings;

// Makes a timestamp column from epoch seconds. The parameter type leaves no room for nulls, so
// tests that need a missing value put it in another column.
Column years(std::string name, const std::vector<int64_t>& seconds) {
    Column column{std::move(name), ColumnType::TIMESTAMP, {}};
    for (int64_t s : seconds) column.values.push_back(CellValue{s});
    return column;
}

// Builds a one-table database in which id is the primary key and the other three columns are
// features. The number of ids follows age, so the three lists have to be of equal length.
Database users(std::vector<std::optional<double>> age, std::vector<std::optional<std::string>> plan,
               std::vector<int64_t> joined) {
    std::vector<std::optional<double>> ids;
    // Ids are simply 0, 1, 2 and so on, unique and never null.
    for (size_t i = 0; i < age.size(); ++i) ids.push_back(static_cast<double>(i));
    Database db;
    db.add_table(make_table(
        "users", {numbers("id", ids), numbers("age", age), strings("plan", plan), years("joined", joined)}, "id"));
    return db;
}

// Both constants are midnight UTC on 1 January of the year in the name, so the year part can be
// predicted exactly.
constexpr int64_t kYear2001 = 978307200;
constexpr int64_t kYear2021 = 1609459200;

// Two encoders should agree on the old rows: one fitted on the small database, and one that takes
// over the captured state and sees the grown database. A third, fitted afresh on the grown data,
// shows that the agreement comes from the state.
TEST(EncoderStateTest, AGrownDatabaseIsEncodedWithTheTrainingStatistics) {
    const Database trained = users({20, 40, std::nullopt}, {"a", "b", "a"}, {kYear2001, kYear2021, kYear2001});
    HeteroEncoder fitted(4);
    fitted.fit(trained);
    const EncoderState state = capture_encoder_state(fitted);
    // The table has four columns but only three entries, because the primary key is not encoded as
    // a feature.
    ASSERT_EQ(state.columns.size(), 3u);  // sorted by name: age, joined, plan
    EXPECT_EQ(state.columns[0].column, "age");
    // The null age does not count: (20 + 40) / 2 = 30, not 60 / 3.
    EXPECT_EQ(state.columns[0].mean, 30.0f);
    EXPECT_EQ(state.columns[2].vocabulary, (std::vector<std::string>{"a", "b"}));

    // New rows with far larger ages, an unseen plan and later years: the old rows keep their bits, the
    // unseen value encodes as an empty block, and the width stays the trained one.
    const Database grown = users({20, 40, std::nullopt, 1000, 2000}, {"a", "b", "a", "zz", "b"},
                                 {kYear2001, kYear2021, kYear2001, kYear2021, kYear2021});
    HeteroEncoder frozen(4);
    frozen.fit_frozen(grown, state);
    const std::vector<float> before = fitted.raw_matrix("users", trained.get_table("users"));
    const std::vector<float> after = frozen.raw_matrix("users", grown.get_table("users"));
    const size_t width = fitted.raw_dim("users");
    ASSERT_EQ(frozen.raw_dim("users"), width);
    ASSERT_EQ(after.size(), 5 * width);
    // before covers three rows and after covers five, so the loop compares just the shared rows.
    // Equality is bit for bit, with no tolerance.
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], after[i]) << i;
    // Skips three full rows and then the single age value of the fourth. With a width of 1 + 2 + 5
    // = 8 that is offset 25. The two floats there stand for "a" and "b", and "zz" sets neither.
    const float* unseen = after.data() + 3 * width + 1;  // age, then the plan block
    EXPECT_EQ(unseen[0], 0.0f);
    EXPECT_EQ(unseen[1], 0.0f);

    // Refitting instead moves every old row.
    HeteroEncoder refit(4);
    refit.fit(grown);
    // The mean age would become (20 + 40 + 1000 + 2000) / 4 = 765 in place of 30, so the first
    // value of row 0 has to change.
    EXPECT_NE(refit.raw_matrix("users", grown.get_table("users"))[0], before[0]);
}

// A captured state fits only a database with the same feature columns of the same types. An extra
// column, a lacking one and a changed type are each refused, with a message that names table and
// column.
TEST(EncoderStateTest, RefusesADatabaseThatDoesNotFit) {
    HeteroEncoder fitted(4);
    fitted.fit(users({1, 2}, {"a", "b"}, {kYear2001, kYear2021}));
    const EncoderState state = capture_encoder_state(fitted);
    struct Case {
        const char* name;
        Database db;
        const char* message;
    };
    Database extra = users({1, 2}, {"a", "b"}, {kYear2001, kYear2021});
    // Added after the table was built, so the database differs from the trained one by exactly
    // this column.
    extra.tables.at("users").add_column(numbers("score", {1, 2}));
    Database fewer;
    fewer.add_table(
        make_table("users", {numbers("id", {0, 1}), numbers("age", {1, 2}), strings("plan", {"a", "b"})}, "id"));
    Database retyped;
    retyped.add_table(make_table("users",
                                 {numbers("id", {0, 1}), numbers("age", {1, 2}), numbers("plan", {1, 2}),
                                  years("joined", {kYear2001, kYear2021})},
                                 "id"));
    // The messages are fragments, searched for inside the full text. The databases are moved in
    // because they are not needed again.
    const Case cases[] = {
        {"a new column", std::move(extra), "table 'users', column 'score' was not a feature"},
        {"a missing column", std::move(fewer), "table 'users', column 'joined' as a feature, which the database lacks"},
        {"another type", std::move(retyped),
         "table 'users', column 'plan' is numerical; the model was trained with it "
         "categorical"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh encoder for each case, so one refused attempt cannot influence the next.
        HeteroEncoder frozen(4);
        try {
            frozen.fit_frozen(c.db, state);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// The mask holds one flag per row, and a 0 hides that row from fitting. Row 2 differs in all three
// features, so a leak would show in each statistic.
TEST(EncoderStateTest, VisibleRowsAloneDecideTheStatistics) {
    const Database db = users({10, 20, 1000}, {"a", "b", "c"}, {kYear2001, kYear2001, kYear2021});
    HeteroEncoder encoder(4);
    encoder.fit_visible(db, VisibleRows{{"users", {1, 1, 0}}});
    const EncoderState state = capture_encoder_state(encoder);
    EXPECT_EQ(state.columns[0].mean, 15.0f);
    // This is the population deviation: sqrt((25 + 25) / 2) = 5. Dividing by n - 1 would give
    // about 7.07.
    EXPECT_EQ(state.columns[0].std, 5.0f);
    EXPECT_EQ(state.columns[2].vocabulary, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(state.columns[1].year_mean, 2001.0f);
    // One float for age, two for the vocabulary of "a" and "b", and five for the timestamp. The
    // hidden "c" adds no width.
    EXPECT_EQ(encoder.raw_dim("users"), 1u + 2u + 5u);
}

// Two switches are tested together. clip_numeric limits values to the fitted range, and
// hold_time_proxies pins columns that move with time to a single value. Both work through the low
// and high stored for each column, so the state is enough to repeat them.
TEST(EncoderStateTest, RangesAndHeldColumnsComeFromTheFittedRowsAndTravelInTheState) {
    // Rows 0-2 are the training period; row 3 comes later with an age beyond every trained one.
    Database db;
    db.add_table(make_table("users",
                            {numbers("id", {0, 1, 2, 3}), numbers("age", {10, 30, 20, 1000}),
                             numbers("seq", {1, 2, 3, 4}), numbers("at", {0, 100, 200, 300})},
                            "id"));
    db.tables.at("users").time_col = "at";
    const VisibleRows visible{{"users", {1, 1, 1, 0}}};
    // Returns a copy of the entry, so it may be called on a temporary state, as happens with the
    // plain encoder.
    auto column = [](const EncoderState& state, const std::string& name) {
        for (const ColumnEncoderState& entry : state.columns) {
            if (entry.column == name) return entry;
        }
        throw std::logic_error("no column " + name);
    };
    // This local name hides the users() helper for the rest of the test.
    const Table& users = db.get_table("users");

    HeteroEncoder plain(4);
    plain.fit_visible(db, visible);
    // Without the switches the range is unbounded, so nothing is clipped.
    EXPECT_TRUE(std::isinf(column(capture_encoder_state(plain), "age").high));

    HeteroEncoder held(4);
    // Both switches are set before fitting, because the ranges are worked out during the fit.
    held.clip_numeric = true;
    held.hold_time_proxies = true;
    held.fit_visible(db, visible);
    const EncoderState state = capture_encoder_state(held);
    // The visible ages are 10, 30 and 20. The 1000 in row 3 would have become the upper limit had
    // it been counted.
    EXPECT_EQ(column(state, "age").low, 10.0f);
    EXPECT_EQ(column(state, "age").high, 30.0f);
    // seq rises with the row times, and a numerical time column is a feature that follows itself: both
    // are held at their means.
    EXPECT_EQ(column(state, "seq").low, 2.0f);
    // The visible values 1, 2 and 3 have mean 2. Equal low and high leave a range of one point, so
    // whatever value comes in, 2 comes out. For the time column the point is (0 + 100 + 200) / 3 =
    // 100.
    EXPECT_EQ(column(state, "seq").high, 2.0f);
    EXPECT_EQ(column(state, "at").low, 100.0f);
    EXPECT_EQ(column(state, "at").high, 100.0f);

    // Columns in name order: age, at, seq.
    const std::vector<float> raw = held.raw_matrix("users", users);
    const std::vector<float> unclipped = plain.raw_matrix("users", users);
    ASSERT_EQ(raw.size(), 4u * 3u);
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(raw[r * 3], unclipped[r * 3]) << r;  // within the range: same bits
    EXPECT_EQ(raw[3 * 3], raw[1 * 3]);                                            // 1000 reads as 30
    EXPECT_GT(unclipped[3 * 3], unclipped[1 * 3]);
    // A value held at its own mean lies zero away from it, so both columns encode as 0 in all four
    // rows, the later one included.
    for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(raw[r * 3 + 1], 0.0f) << r;
        EXPECT_EQ(raw[r * 3 + 2], 0.0f) << r;
    }

    // A model loaded from the state encodes as the trained one did.
    HeteroEncoder frozen(4);
    // The switches are not set on this encoder: the limits in the state are enough.
    frozen.fit_frozen(db, state);
    EXPECT_EQ(frozen.raw_matrix("users", users), raw);
}

TEST(EncoderStateTest, ColumnsWithoutAFittedValueReadAsNullsForEveryRowAndTravelInTheState) {
    // Rows 0-1 are the training period, where z and joined have no value; later rows fill them in.
    const std::optional<double> none;
    Database db;
    db.add_table(make_table(
        "users", {numbers("id", {0, 1, 2, 3}), numbers("x", {1, 2, 3, 4}), numbers("z", {none, none, 1000, 2000})},
        "id"));
    Column joined = years("joined", {kYear2001, kYear2021, kYear2021, kYear2021});
    joined.values[0] = CellValue{};
    joined.values[1] = CellValue{};
    db.tables.at("users").columns.push_back(joined);
    const VisibleRows visible{{"users", {1, 1, 0, 0}}};
    const Table& users = db.get_table("users");

    HeteroEncoder plain(4);
    plain.fit_visible(db, visible);
    HeteroEncoder held(4);
    held.hold_unseen = true;
    held.fit_visible(db, visible);
    EXPECT_EQ(held.unseen_columns, (std::vector<std::string>{"users.z", "users.joined"}));
    EXPECT_TRUE(plain.unseen_columns.empty());

    // Blocks in column order: x, z, joined (5 wide).
    const std::vector<float> raw = held.raw_matrix("users", users);
    const std::vector<float> unheld = plain.raw_matrix("users", users);
    ASSERT_EQ(raw.size(), 4u * 7u);
    for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(raw[r * 7], unheld[r * 7]) << r;  // x has values: as ever
        for (size_t j = 1; j < 7; ++j) EXPECT_EQ(raw[r * 7 + j], 0.0f) << r << " " << j;
    }
    EXPECT_EQ(unheld[2 * 7 + 1], 1000.0f);  // what they used to read: the raw value, a calendar year
    EXPECT_NE(unheld[2 * 7 + 6], 0.0f);

    HeteroEncoder frozen(4);
    frozen.fit_frozen(db, capture_encoder_state(held));
    EXPECT_EQ(frozen.raw_matrix("users", users), raw);
    // A whole-table fit holds an all-null column the same way, and one with a value is left alone.
    HeteroEncoder whole(4);
    whole.hold_unseen = true;
    whole.fit(db);
    EXPECT_TRUE(whole.unseen_columns.empty());
}

}  // namespace
}  // namespace tavik
