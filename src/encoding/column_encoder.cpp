// Column encoders: fitting statistics on a full column and writing its feature block.
#include "encoding/column_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

namespace tavik {

namespace {

// Timestamps are int64 seconds; a narrower time_t would silently wrap them.
static_assert(sizeof(std::time_t) >= sizeof(int64_t), "time_t must hold 64-bit timestamps");

// UTC calendar breakdown. A value gmtime_r cannot convert reads as the zeroed
// record (month index 0, day 0, year 1900): glibc leaves some fields half-written
// on overflow, so the record is cleared again instead of trusting it.
std::tm utc_calendar(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (gmtime_r(&t, &fields) == nullptr) fields = std::tm{};
    return fields;
}

// The year field plus 1900 in 64 bits: years near INT_MAX would overflow int.
float calendar_year(const std::tm& fields) { return static_cast<float>(static_cast<int64_t>(fields.tm_year) + 1900); }

// Writes the sine to s and the cosine to c, for an angle in radians. glibc offers both in one
// call; elsewhere two calls do the same work.
void sin_cos(float angle, float* s, float* c) {
#if defined(__GLIBC__)
    sincosf(angle, s, c);
#else
    *s = std::sin(angle);
    *c = std::cos(angle);
#endif
}

}  // namespace

// Two passes over the non-null cells: the first finds the mean and, if asked, the finite range;
// the second sums the squared distances from that mean. The divisor is n, not n - 1: the cells 2,
// 4 and 6 give mean 4, squares 8 and std sqrt(8/3), about 1.633, with the range [2, 6] when it is
// kept.
void NumericalEncoder::fit(const Column& column, bool keep_range) {
    const size_t rows = column.values.size();
    double sum = 0.0;
    size_t count = 0;
    // The bounds are opened first, so fitting again without keep_range drops a range kept earlier.
    low = -std::numeric_limits<float>::infinity();
    high = std::numeric_limits<float>::infinity();
    // Starts inverted, with low above high, so the test after the loop succeeds only once a finite
    // value has been recorded. Without keep_range, or with no finite value, the bounds stay
    // infinite.
    float seen_low = std::numeric_limits<float>::infinity();
    float seen_high = -std::numeric_limits<float>::infinity();
    for (size_t r = 0; r < rows; ++r) {
        if (column.is_null(r)) continue;
        sum += column.get_numerical(r);
        // The range in the precision transform compares in, of the finite values only.
        const float value = static_cast<float>(column.get_numerical(r));
        if (keep_range && std::isfinite(value)) {
            seen_low = std::min(seen_low, value);
            seen_high = std::max(seen_high, value);
        }
        ++count;
    }
    if (seen_low <= seen_high) {
        low = seen_low;
        high = seen_high;
    }
    // With no value to learn from, mean 0 and std 1 keep transform well defined: a null then
    // encodes as 0.
    if (count == 0) {
        mean = 0.0f;
        std = 1.0f;
    } else {
        const double n = static_cast<double>(count);
        mean = static_cast<float>(sum / n);
        // The distances are taken from the mean as rounded to float, because that is the number
        // transform subtracts.
        const double centre = static_cast<double>(mean);
        double squares = 0.0;
        for (size_t r = 0; r < rows; ++r) {
            if (column.is_null(r)) continue;
            const double d = column.get_numerical(r) - centre;
            // fma rounds once per step; a separate multiply and add could change the last bits of
            // std, and with them the features.
            squares = std::fma(d, d, squares);
        }
        std = static_cast<float>(std::sqrt(squares / n));
        // A constant column would otherwise divide by zero. The cells 5, 5, 5 give std 0, replaced
        // by 1, so 5 encodes as 0 and a later 7 as 2.
        if (std < 1e-8) std = 1.0f;
    }
    fitted = true;
}

// Uses the stored statistics only, so the column may come from another database than the fitted
// one. With mean 4, std 1.633 and the range [2, 6], a cell of 10 is held at 6 and encodes as about
// 1.22.
std::vector<float> NumericalEncoder::transform(const Column& column) const {
    const size_t rows = column.values.size();
    std::vector<float> out(rows);
    for (size_t r = 0; r < rows; ++r) {
        // A null cell stands for the mean itself.
        float value = column.is_null(r) ? mean : static_cast<float>(column.get_numerical(r));
        // Infinite bounds leave every value as it is.
        if (value < low) value = low;
        // Where low and high both equal the mean, as HeteroEncoder sets them for a held column,
        // every number ends at the mean and encodes as 0. A NaN fails both comparisons and stays
        // NaN.
        if (value > high) value = high;
        out[r] = (value - mean) / std;
    }
    return out;
}

// Collects the distinct non-null strings in a sorted set and numbers them from 0, so the positions
// do not depend on row order: b, a, null, b gives a = 0 and b = 1.
void CategoricalEncoder::fit(const Column& column) {
    // std::string orders byte-wise (as unsigned chars), shorter first on a common prefix.
    std::set<std::string> distinct;
    for (size_t r = 0; r < column.values.size(); ++r) {
        if (!column.is_null(r)) distinct.insert(column.get_categorical(r));
    }
    // emplace does not overwrite, so entries of an earlier fit would keep their old positions if
    // they stayed.
    vocab.clear();
    size_t index = 0;
    for (const std::string& value : distinct) vocab.emplace(value, index++);
}

// Fills a row-major matrix of rows x vocabulary size. A null and a value that was not seen in
// fitting both leave their row at zero: with a = 0 and b = 1, the cells b, null, c give 0 1, 0 0,
// 0 0.
std::vector<float> CategoricalEncoder::transform(const Column& column) const {
    const size_t rows = column.values.size();
    const size_t width = vocab.size();
    std::vector<float> out(rows * width, 0.0f);
    if (width == 0) return out;
    for (size_t r = 0; r < rows; ++r) {
        if (column.is_null(r)) continue;
        auto it = vocab.find(column.get_categorical(r));
        if (it != vocab.end()) out[r * width + it->second] = 1.0f;
    }
    return out;
}

// The compact form of transform: one position per row in place of a whole row of floats, with the
// same treatment of null and unseen values.
std::vector<int32_t> CategoricalEncoder::hot_positions(const Column& column) const {
    // Positions are stored as int32_t with -1 taken for no match, so the size is checked before
    // the narrowing cast below.
    if (vocab.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("CategoricalEncoder::hot_positions: vocabulary of " + std::to_string(vocab.size()) +
                                " values exceeds 2147483647");
    }
    const size_t rows = column.values.size();
    std::vector<int32_t> hot(rows, -1);
    for (size_t r = 0; r < rows; ++r) {
        if (column.is_null(r)) continue;
        auto it = vocab.find(column.get_categorical(r));
        if (it != vocab.end()) hot[r] = static_cast<int32_t>(it->second);
    }
    return hot;
}

// Only the year needs statistics, as month and day are turned into angles. The mean and variance
// come from one pass over sums: the years 2019 and 2021 give mean 2020 and mean square 4080401,
// less 2020 squared leaves variance 1 and std 1.
void TimestampEncoder::fit(const Column& column) {
    double sum = 0.0;
    double sum_squares = 0.0;
    size_t count = 0;
    for (size_t r = 0; r < column.values.size(); ++r) {
        if (column.is_null(r)) continue;
        const float year = calendar_year(utc_calendar(column.get_timestamp(r)));
        sum += static_cast<double>(year);
        sum_squares += static_cast<double>(year * year);
        ++count;
    }
    // Nothing usable: keep whatever statistics the encoder already has.
    if (count > 0) {
        const double n = static_cast<double>(count);
        year_mean = static_cast<float>(sum / n);
        const float mean_square = static_cast<float>(sum_squares / n);
        // Two large, nearly equal numbers are subtracted here; fma keeps the product unrounded
        // until then, which saves the few digits that remain.
        const float variance = std::fma(-year_mean, year_mean, mean_square);
        // A single year gives variance 0, and rounding could even take it below; both fall back to
        // 1 so that transform never divides by zero or takes the root of a negative number.
        year_std = variance > 1e-8 ? std::sqrt(variance) : 1.0f;
    }
    fitted = true;
}

// Five floats per row. With the default year statistics of 2000 and 20, 31 January 2020 gives
// about 0.5 and 0.866 for the month angle of 30 degrees, 0 and 1 for a full turn of days, and 1
// for the year.
std::vector<float> TimestampEncoder::transform(const Column& column) const {
    constexpr float kTwoPi = 6.2831855f;
    const size_t rows = column.values.size();
    std::vector<float> out(rows * 5, 0.0f);
    if (held) return out;
    for (size_t r = 0; r < rows; ++r) {
        // The row stays all zero, which no date produces, since the sine and cosine of one angle
        // are not both 0.
        if (column.is_null(r)) continue;
        const std::tm fields = utc_calendar(column.get_timestamp(r));
        // tm_mon counts from 0 and tm_mday from 1, so only the month is shifted.
        const float month_angle = static_cast<float>(fields.tm_mon + 1) * kTwoPi / 12.0f;
        const float day_angle = static_cast<float>(fields.tm_mday) * kTwoPi / 31.0f;
        float* row = out.data() + r * 5;
        sin_cos(month_angle, &row[0], &row[1]);
        sin_cos(day_angle, &row[2], &row[3]);
        row[4] = (calendar_year(fields) - year_mean) / year_std;
    }
    return out;
}

// Creates the one encoder that belongs to the type. The other methods switch on type and then
// dereference the matching pointer unchecked, so type must not change after construction.
ColumnEncoder::ColumnEncoder(ColumnType column_type) : type(column_type) {
    switch (type) {
        case ColumnType::NUMERICAL: numerical = std::make_unique<NumericalEncoder>(); break;
        case ColumnType::CATEGORICAL: categorical = std::make_unique<CategoricalEncoder>(); break;
        case ColumnType::TIMESTAMP: timestamp = std::make_unique<TimestampEncoder>(); break;
        default: break;
    }
}

void ColumnEncoder::fit(const Column& column, bool keep_range) {
    switch (type) {
        case ColumnType::NUMERICAL: numerical->fit(column, keep_range); break;
        case ColumnType::CATEGORICAL: categorical->fit(column); break;
        case ColumnType::TIMESTAMP: timestamp->fit(column); break;
        default: break;
    }
}

// Must agree with the row width that transform writes, because block offsets are built from it. A
// categorical encoder has width 0 until it is fitted, and also after a fit on nulls alone.
size_t ColumnEncoder::output_dim() const {
    switch (type) {
        case ColumnType::NUMERICAL: return 1;
        case ColumnType::CATEGORICAL: return categorical->vocab.size();
        case ColumnType::TIMESTAMP: return 5;
        default: return 0;
    }
}

// Returns output_dim floats per row, row after row.
std::vector<float> ColumnEncoder::transform(const Column& column) const {
    switch (type) {
        case ColumnType::NUMERICAL: return numerical->transform(column);
        case ColumnType::CATEGORICAL: return categorical->transform(column);
        case ColumnType::TIMESTAMP: return timestamp->transform(column);
        default: return {};
    }
}

}  // namespace tavik
