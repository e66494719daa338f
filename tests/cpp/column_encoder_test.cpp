// Column encoders: fitted statistics, feature blocks and their exact arithmetic.
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include "encoding/column_encoder.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::numbers;
using test::strings;

// Seconds since the epoch of a UTC date, by the civil-calendar formula (no libc involved).
int64_t utc_seconds(int64_t year, unsigned month, unsigned day, int64_t second_of_day = 0) {
    // January and February count as the last months of the previous year, which puts the leap day
    // at the very end of the shifted year.
    year -= month <= 2;
    // Integer division truncates toward zero, so negative years are moved down by 399 first to get
    // a floor: year -1 gives -400 / 400 = -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    // Days since 1 March. The fraction yields the days in the months before: for April the shifted
    // month is 1 and (153 + 2) / 5 = 31, the length of March.
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: the shifted year is 1969, era 4, yoe 369, doy 306 and doe 135080, so
    // 4 * 146097 + 135080 - 719468 = 0.
    return (era * 146097 + doe - 719468) * 86400 + second_of_day;
}

// An empty optional becomes a null cell, and values are stored as `int64_t`, the alternative that
// the timestamp getter reads.
Column timestamps(const std::vector<std::optional<int64_t>>& values) {
    Column column{"ts", ColumnType::TIMESTAMP, {}};
    for (const auto& v : values) column.values.push_back(v ? CellValue{*v} : test::kNull);
    return column;
}

float angle(float count, float period) { return count * 6.2831855f / period; }

TEST(NumericalEncoderTest, FitsMeanAndPopulationDeviation) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> values;
        float mean, std;
        std::vector<float> features;
    };
    // The deviation divides by n: for 1, 2, 3 the squared distances sum to 2, and sqrt(2 / 3) =
    // 0.8164966, where n - 1 would give 1. A zero deviation is replaced by 1, so a constant column
    // encodes as zeros instead of dividing by zero. Without usable cells the statistics are 0 and
    // 1.
    const Case cases[] = {
        {"one two three", {1.0, 2.0, 3.0}, 2.0f, 0.8164966f, {-1.2247448f, 0.0f, 1.2247448f}},
        {"nulls are skipped and encode as the mean", {1.0, std::nullopt, 3.0}, 2.0f, 1.0f, {-1.0f, 0.0f, 1.0f}},
        {"all null", {std::nullopt, std::nullopt}, 0.0f, 1.0f, {0.0f, 0.0f}},
        {"no cells", {}, 0.0f, 1.0f, {}},
        {"one distinct value", {5.5, 5.5, std::nullopt}, 5.5f, 1.0f, {0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NumericalEncoder encoder;
        encoder.fit(numbers("x", c.values));
        EXPECT_TRUE(encoder.fitted);
        EXPECT_FLOAT_EQ(encoder.mean, c.mean);
        EXPECT_FLOAT_EQ(encoder.std, c.std);
        const std::vector<float> features = encoder.transform(numbers("x", c.values));
        ASSERT_EQ(features.size(), c.features.size());
        for (size_t i = 0; i < features.size(); ++i) EXPECT_FLOAT_EQ(features[i], c.features[i]) << i;
    }
}

TEST(NumericalEncoderTest, DeviationIsTakenAroundTheStoredSinglePrecisionMean) {
    // Centring on the 64-bit mean would give 0.26855135 here.
    NumericalEncoder encoder;
    // Floats near 2000 lie about 0.00012 apart, so rounding the mean shifts it enough to show in
    // the last digit of the deviation.
    encoder.fit(numbers("x", {2000.0561, 2000.1218, 2000.7437, 2000.2808}));
    EXPECT_EQ(encoder.mean, static_cast<float>((2000.0561 + 2000.1218 + 2000.7437 + 2000.2808) / 4.0));
    // The two candidate results are neighbouring floats. `EXPECT_FLOAT_EQ` tolerates four such
    // steps and would accept either, hence the exact comparison.
    EXPECT_EQ(encoder.std, 0.268551379f);
}

TEST(NumericalEncoderTest, TransformRoundsTheValueToFloatBeforeCentring) {
    // The statistics are set by hand, so `transform` has to work from the fields alone, without a
    // preceding `fit`.
    NumericalEncoder encoder;
    encoder.mean = 0.1f;
    encoder.std = 3.0f;
    // float(0.1) is the mean exactly; centring the 64-bit 0.1 would leave -5e-10.
    EXPECT_EQ(encoder.transform(numbers("x", {0.1, 0.7}))[0], 0.0f);
    EXPECT_EQ(encoder.transform(numbers("x", {0.7}))[0], (0.7f - 0.1f) / 3.0f);
}

TEST(NumericalEncoderTest, RefitRecomputesEverything) {
    NumericalEncoder encoder;
    encoder.fit(numbers("x", {1.0, 2.0, 3.0}));
    // A column of nulls resets the statistics to 0 and 1 here, unlike TimestampEncoder, which
    // keeps the earlier ones.
    encoder.fit(numbers("x", {std::nullopt}));
    EXPECT_EQ(encoder.mean, 0.0f);
    EXPECT_EQ(encoder.std, 1.0f);
}

TEST(CategoricalEncoderTest, OneHotInByteWiseSortedOrder) {
    CategoricalEncoder encoder;
    const Column column = strings("c", {"b", std::nullopt, "a", "b"});
    encoder.fit(column);
    ASSERT_EQ(encoder.vocab.size(), 2u);
    EXPECT_EQ(encoder.vocab.at("a"), 0u);
    EXPECT_EQ(encoder.vocab.at("b"), 1u);
    // The output is row-major, one row of vocabulary width per cell: b is {0, 1}, the null is {0,
    // 0}, a is {1, 0} and b again {0, 1}. Nulls and repeats add no vocabulary entry.
    EXPECT_EQ(encoder.transform(column), (std::vector<float>{0, 1, 0, 0, 1, 0, 0, 1}));

    // Upper case before lower case, a prefix before its extensions, bytes above 0x7F last.
    encoder.fit(strings("c", {"\xc3\xa9t\xc3\xa9", "ab", "b", "B", "a", " a", "a"}));
    // Bytes must compare as unsigned: 0x20 for the space, 0x42 for B, 0x61 for a, and 0xC3 as the
    // first byte of the last word. As a signed char 0xC3 would be negative and sort first.
    const std::vector<std::pair<std::string, size_t>> expected = {{" a", 0}, {"B", 1}, {"a", 2},
                                                                  {"ab", 3}, {"b", 4}, {"\xc3\xa9t\xc3\xa9", 5}};
    ASSERT_EQ(encoder.vocab.size(), expected.size());
    for (const auto& [value, index] : expected) EXPECT_EQ(encoder.vocab.at(value), index) << value;
}

TEST(CategoricalEncoderTest, UnknownAndNullCellsEncodeAsZeroRows) {
    CategoricalEncoder encoder;
    encoder.fit(strings("c", {"x", "y"}));
    // Matching is case-sensitive, so "Y" is as unknown as "z". A cell without a match still takes
    // up a row, which keeps rows aligned with the table.
    EXPECT_EQ(encoder.transform(strings("c", {"z", std::nullopt, "Y", "y"})),
              (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1}));

    CategoricalEncoder empty;
    empty.fit(strings("c", {std::nullopt, std::nullopt}));
    EXPECT_TRUE(empty.vocab.empty());
    // With no vocabulary each row is zero wide, so two cells still give an empty result.
    EXPECT_TRUE(empty.transform(strings("c", {"x", std::nullopt})).empty());

    encoder.fit(strings("c", {std::nullopt}));  // a refit starts from an empty vocabulary
    EXPECT_TRUE(encoder.vocab.empty());
}

TEST(TimestampEncoderTest, EpochAndCalendarEdges) {
    TimestampEncoder encoder;  // fresh statistics: year 2000, deviation 20
    const std::vector<float> f =
        encoder.transform(timestamps({0, utc_seconds(1970, 12, 15), utc_seconds(2021, 3, 31, 86399), std::nullopt}));
    // Four cells of five features each, so cell i starts at 5 * i. The order is month sine, month
    // cosine, day sine, day cosine, scaled year.
    ASSERT_EQ(f.size(), 20u);
    // 1970-01-01: month angle 2pi/12, day angle 2pi/31, year 1970.
    EXPECT_FLOAT_EQ(f[0], 0.5f);
    EXPECT_FLOAT_EQ(f[1], 0.8660254f);
    EXPECT_FLOAT_EQ(f[2], 0.20129852f);
    EXPECT_FLOAT_EQ(f[3], 0.97952992f);
    // (1970 - 2000) / 20 = -1.5.
    EXPECT_FLOAT_EQ(f[4], -1.5f);
    // December: a full turn.
    EXPECT_NEAR(f[5], 0.0f, 2e-7f);
    // The float nearest to 2pi is slightly off, which leaves a sine of about 1.7e-7 but a cosine
    // that rounds to exactly 1. That is why only the sine gets a tolerance.
    EXPECT_EQ(f[6], 1.0f);
    // The 31st, last second of the day, still the 31st: a full turn.
    EXPECT_NEAR(f[12], 0.0f, 2e-7f);
    EXPECT_EQ(f[13], 1.0f);
    // (2021 - 2000) / 20 = 1.05.
    EXPECT_FLOAT_EQ(f[14], 1.05f);
    // Null: five zeros.
    for (size_t k = 15; k < 20; ++k) EXPECT_EQ(f[k], 0.0f);
}

TEST(TimestampEncoderTest, EveryMonthAndDayInSinglePrecision) {
    TimestampEncoder encoder;
    encoder.year_mean = 2020.0f;
    encoder.year_std = 2.0f;
    for (unsigned month = 1; month <= 12; ++month) {
        // Days 1, 10, 19 and 28 exist in every month, February included, so no month lengths are
        // needed.
        for (unsigned day = 1; day <= 28; day += 9) {
            // 1969 gives negative seconds. Their day has to be found by rounding down, or times
            // before the epoch would land on the following day.
            for (int64_t year : {1969, 2021}) {
                SCOPED_TRACE(std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day));
                const std::vector<float> f = encoder.transform(timestamps({utc_seconds(year, month, day, 43210)}));
                // The angle is (count * 2pi) / period, rounded at each step, never count * (2pi / period).
                const float a = angle(static_cast<float>(month), 12.0f);
                const float b = angle(static_cast<float>(day), 31.0f);
                // These comparisons are exact, so the encoder must use single-precision sine and
                // cosine on an identically rounded angle.
                EXPECT_EQ(f[0], std::sin(a));
                EXPECT_EQ(f[1], std::cos(a));
                EXPECT_EQ(f[2], std::sin(b));
                EXPECT_EQ(f[3], std::cos(b));
                EXPECT_EQ(f[4], (static_cast<float>(year) - 2020.0f) / 2.0f);
            }
        }
    }
    // The order of the rounding steps is observable.
    EXPECT_NE(angle(5.0f, 12.0f), 5.0f * (6.2831855f / 12.0f));
    // Month 5 and day 28 both occur in the loop above. These two checks prove that the loop can
    // tell the two orders of rounding apart.
    EXPECT_NE(angle(28.0f, 31.0f), 28.0f * (6.2831855f / 31.0f));
}

TEST(TimestampEncoderTest, UnconvertibleValuesReadAsTheZeroedRecord) {
    // gmtime_r refuses years outside int; they read as month 0, day 0, year 1900.
    TimestampEncoder encoder;
    for (int64_t t : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
        const std::vector<float> f = encoder.transform(timestamps({t}));
        // The zeroed month is counted from 0 and so becomes 1, giving the January angle, while the
        // zeroed day stays 0 and gives sine 0 and cosine 1.
        EXPECT_FLOAT_EQ(f[0], 0.5f);
        EXPECT_FLOAT_EQ(f[1], 0.8660254f);
        EXPECT_EQ(f[2], 0.0f);
        EXPECT_EQ(f[3], 1.0f);
        // (1900 - 2000) / 20 = -5.
        EXPECT_EQ(f[4], -5.0f);
    }
    encoder.fit(timestamps({std::numeric_limits<int64_t>::max()}));
    // Such a cell is not skipped like a null: it enters the fit as the year 1900. A single year
    // has no spread, so the deviation becomes 1.
    EXPECT_EQ(encoder.year_mean, 1900.0f);
    EXPECT_EQ(encoder.year_std, 1.0f);
}

TEST(TimestampEncoderTest, YearsBeyondIntRangeAfter1900) {
    // tm_year fits int but tm_year + 1900 does not: the year is formed in 64 bits.
    TimestampEncoder encoder;
    // Mean 0 and deviation 1 make the fifth feature the year itself, rounded to float.
    encoder.year_mean = 0.0f;
    encoder.year_std = 1.0f;
    // 2147485547 - 1900 = 2147483647, the largest 32-bit int, so this is the last year `tm_year`
    // can hold.
    const std::vector<float> f = encoder.transform(timestamps({utc_seconds(2147485547, 12, 31)}));
    EXPECT_EQ(f[4], static_cast<float>(2147485547.0));
    EXPECT_EQ(f[1], 1.0f);  // December
    EXPECT_EQ(f[3], 1.0f);  // the 31st
}

TEST(TimestampEncoderTest, FitUsesSinglePrecisionFusedVariance) {
    struct Case {
        const char* name;
        std::vector<std::optional<int64_t>> values;
        float year_mean, year_std;
    };
    const Case cases[] = {
        // Squares in float, sums in double, variance by one fused multiply-subtract:
        // an unfused float subtraction would give 0.25 (deviation 0.5).
        {"fused variance",
         {utc_seconds(1970, 6, 1), std::nullopt, utc_seconds(1970, 1, 1), utc_seconds(1971, 12, 31)},
         1970.33337f,
         0.381063521f},
        {"one year", {utc_seconds(2015, 1, 1), utc_seconds(2015, 12, 31, 86399)}, 2015.0f, 1.0f},
        {"before the epoch", {utc_seconds(1969, 12, 31, 86399), utc_seconds(1966, 1, 1)}, 1967.5f, 1.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimestampEncoder encoder;
        encoder.fit(timestamps(c.values));
        EXPECT_TRUE(encoder.fitted);
        EXPECT_EQ(encoder.year_mean, c.year_mean);
        EXPECT_EQ(encoder.year_std, c.year_std);
    }
    // The fitted years are 1970, 1970 and 1971, with squares 3880900 (twice) and 3884841. Floats
    // of that size are 0.25 apart, so rounding the squared mean before subtracting leaves a
    // multiple of 0.25. `std::fma` rounds only once, after the subtraction, and keeps the finer
    // difference.
    const float mean = 1970.33337f;
    const float mean_square = static_cast<float>((3880900.0 * 2 + 3884841.0) / 3);
    EXPECT_NE(mean_square - mean * mean, std::fma(-mean, mean, mean_square));
}

TEST(TimestampEncoderTest, NothingToFitKeepsThePreviousStatistics) {
    TimestampEncoder encoder;
    // Nulls alone still mark the encoder as fitted, but leave the initial year 2000 and deviation
    // 20 in place.
    encoder.fit(timestamps({std::nullopt, std::nullopt}));
    EXPECT_TRUE(encoder.fitted);
    EXPECT_EQ(encoder.year_mean, 2000.0f);
    EXPECT_EQ(encoder.year_std, 20.0f);
    for (float v : encoder.transform(timestamps({std::nullopt, std::nullopt}))) EXPECT_EQ(v, 0.0f);

    // The mean of 1990 and 2010 is 2000 again, so only the deviation, now 10, shows that this fit
    // took effect.
    encoder.fit(timestamps({utc_seconds(1990, 1, 1), utc_seconds(2010, 1, 1)}));
    EXPECT_EQ(encoder.year_mean, 2000.0f);
    EXPECT_EQ(encoder.year_std, 10.0f);
    // An empty column leaves 10 rather than going back to the initial 20: the last fitted
    // statistics survive.
    encoder.fit(timestamps({}));
    EXPECT_EQ(encoder.year_std, 10.0f);
}

TEST(ColumnEncoderTest, DispatchesByType) {
    const Column num = numbers("n", {1.0, 3.0});
    const Column cat = strings("c", {"u", "v", "w"});
    const Column ts = timestamps({0});
    const Column text = strings("t", {"free text"}, ColumnType::TEXT);

    // The value 7 matches no named column type. Like TEXT, it must construct without error and
    // contribute no features.
    ColumnEncoder n(ColumnType::NUMERICAL), c(ColumnType::CATEGORICAL), t(ColumnType::TIMESTAMP), x(ColumnType::TEXT),
        unknown(static_cast<ColumnType>(7));
    ASSERT_TRUE(n.numerical && !n.categorical && !n.timestamp);
    ASSERT_TRUE(c.categorical && !c.numerical && !c.timestamp);
    ASSERT_TRUE(t.timestamp && !t.numerical && !t.categorical);
    EXPECT_TRUE(!x.numerical && !x.categorical && !x.timestamp);
    EXPECT_EQ(c.output_dim(), 0u);  // nothing seen yet

    n.fit(num);
    c.fit(cat);
    t.fit(ts);
    // Fitting a text column does nothing, but must not throw, so callers can treat all columns
    // alike.
    x.fit(text);
    EXPECT_EQ(n.output_dim(), 1u);
    // The categorical width is the vocabulary size, so it is known only after `fit`: u, v and w
    // give 3. The numerical and timestamp widths stay at 1 and 5.
    EXPECT_EQ(c.output_dim(), 3u);
    EXPECT_EQ(t.output_dim(), 5u);
    EXPECT_EQ(x.output_dim(), 0u);
    EXPECT_EQ(unknown.output_dim(), 0u);
    EXPECT_EQ(n.transform(num), (std::vector<float>{-1.0f, 1.0f}));
    // The comparison is with the inner encoder's own result, because only the forwarding is under
    // test here.
    EXPECT_EQ(c.transform(cat), c.categorical->transform(cat));
    EXPECT_EQ(t.transform(ts), t.timestamp->transform(ts));
    EXPECT_TRUE(x.transform(text).empty());
    EXPECT_TRUE(unknown.transform(num).empty());

    ColumnEncoder moved = std::move(c);  // owned, movable
    // The learned vocabulary has to travel with the move, or the width would fall back to 0.
    EXPECT_EQ(moved.output_dim(), 3u);
}

TEST(ColumnEncoderTest, CellsOfTheWrongAlternativeRaiseTheGetterError) {
    // The getters look at the cell, not the column's declared type.
    Column mixed = numbers("n", {1.0, std::nullopt});
    // The column is still declared NUMERICAL, but its first cell now holds a string, which is not
    // parsed as a number.
    mixed.values[0] = CellValue{std::string("1")};
    NumericalEncoder numerical;
    EXPECT_THROW(numerical.fit(mixed), std::bad_variant_access);
    CategoricalEncoder categorical;
    EXPECT_THROW(categorical.fit(numbers("c", {1.0})), std::bad_variant_access);
    TimestampEncoder timestamp;
    // The cell holds a double, which is not converted to an integer time. `transform` raises this
    // even without a fit.
    EXPECT_THROW(timestamp.transform(numbers("t", {1.0})), std::bad_variant_access);
}

}  // namespace
}  // namespace tavik
