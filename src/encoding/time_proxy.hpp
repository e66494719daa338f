// Numeric columns that only restate when a row was written (a year, a month of one year, a running
// number): read as features they let a model tell periods apart, which says nothing about a later one.
#pragma once

#include <cstdint>
#include <vector>

#include "data/column.hpp"

namespace tavik {

// |Pearson correlation| with the row times from which a numeric column counts as a time proxy.
inline constexpr double kTimeProxyCorrelation = 0.99;

// Whether `column` follows `times` (a TIMESTAMP or NUMERICAL column of the same table) with at least
// kTimeProxyCorrelation, over the rows `keep` marks (every row without it) where both are set and finite.
// A constant column, constant times or fewer than three such rows never count.
bool is_time_proxy(const Column& column, const Column& times, const std::vector<uint8_t>* keep);

}  // namespace tavik
