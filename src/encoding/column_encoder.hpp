// Per-column feature encoders: standardised numbers, one-hot categories, calendar features of timestamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/column.hpp"

namespace tavik {

// Width 1: (value - mean) / std; a null cell counts as the mean. A value is first held within [low, high],
// which are infinite unless fit was asked to keep the range of the values it saw.
struct NumericalEncoder {
    float mean = 0.0f;
    float std = 1.0f;
    float low = -std::numeric_limits<float>::infinity();
    float high = std::numeric_limits<float>::infinity();
    bool fitted = false;

    void fit(const Column& column, bool keep_range = false);
    std::vector<float> transform(const Column& column) const;
};

// Width = vocabulary size; indices follow byte-wise sorted order of the values.
struct CategoricalEncoder {
    std::unordered_map<std::string, size_t> vocab;

    void fit(const Column& column);
    std::vector<float> transform(const Column& column) const;
    // Per row, the position transform would set to 1, or -1 where it leaves the row all zero.
    std::vector<int32_t> hot_positions(const Column& column) const;
};

// Width 5: sin/cos of the month angle, sin/cos of the day angle, standardised UTC year.
struct TimestampEncoder {
    float year_mean = 2000.0f;
    float year_std = 20.0f;
    bool fitted = false;
    // Every cell encodes as a null does: the column had no value where it was fitted.
    bool held = false;

    void fit(const Column& column);
    std::vector<float> transform(const Column& column) const;
};

// Owns the one encoder matching `type`; TEXT (or any other type) owns none and encodes to nothing.
struct ColumnEncoder {
    ColumnType type = ColumnType::NUMERICAL;
    std::unique_ptr<NumericalEncoder> numerical;
    std::unique_ptr<CategoricalEncoder> categorical;
    std::unique_ptr<TimestampEncoder> timestamp;

    // A fresh, unfitted encoder of the given type.
    explicit ColumnEncoder(ColumnType column_type);
    ColumnEncoder(ColumnEncoder&&) noexcept = default;
    ColumnEncoder& operator=(ColumnEncoder&&) noexcept = default;
    ColumnEncoder(const ColumnEncoder&) = delete;
    ColumnEncoder& operator=(const ColumnEncoder&) = delete;

    // keep_range: a numerical encoder also keeps the range of the values it saw.
    void fit(const Column& column, bool keep_range = false);
    size_t output_dim() const;
    std::vector<float> transform(const Column& column) const;
};

}  // namespace tavik
