// Typed cells and columns of the in-memory relational database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tavik {

enum class ColumnType : int32_t {
    NUMERICAL = 0,
    CATEGORICAL = 1,
    TIMESTAMP = 2,
    TEXT = 3,
};

std::string column_type_to_string(ColumnType type);
// The type's name as users write it: "numerical", "categorical", "timestamp" or "text".
const char* column_type_word(ColumnType type);

// Categorical and text cells both hold strings, and string keys link across the two.
inline bool is_string_type(ColumnType type) { return type == ColumnType::CATEGORICAL || type == ColumnType::TEXT; }

// Null, numerical value, categorical/text bytes, timestamp: the index is the tag.
using CellValue = std::variant<std::monostate, double, std::string, int64_t>;

struct Column {
    std::string name;
    ColumnType type = ColumnType::NUMERICAL;
    std::vector<CellValue> values;

    // Rows are not range-checked: callers iterate within values.size().
    bool is_null(size_t row) const { return values[row].index() == 0; }
    double get_numerical(size_t row) const;
    std::string get_categorical(size_t row) const;
    int64_t get_timestamp(size_t row) const;
    std::string get_text(size_t row) const;
};

}  // namespace tavik
