// Column getters and type names.
#include "data/column.hpp"

#include <stdexcept>

namespace tavik {

// The switch has no default; the line after it is reached only by a value outside the four
// enumerators.
std::string column_type_to_string(ColumnType type) {
    switch (type) {
        case ColumnType::NUMERICAL: return "NUMERICAL";
        case ColumnType::CATEGORICAL: return "CATEGORICAL";
        case ColumnType::TIMESTAMP: return "TIMESTAMP";
        case ColumnType::TEXT: return "TEXT";
    }
    return "UNKNOWN";
}

// The pointers refer to string literals, so they stay valid for the whole run and must not be
// freed.
const char* column_type_word(ColumnType type) {
    switch (type) {
        case ColumnType::NUMERICAL: return "numerical";
        case ColumnType::CATEGORICAL: return "categorical";
        case ColumnType::TIMESTAMP: return "timestamp";
        case ColumnType::TEXT: return "text";
    }
    return "text";
}

namespace {

// Returns a reference into column.values, valid until that vector changes. The getter's name goes
// into the error, as in "Column::get_text: null at row 3".
const CellValue& non_null_cell(const Column& column, size_t row, const char* getter) {
    const CellValue& cell = column.values[row];
    if (cell.index() == 0) {
        throw std::runtime_error(std::string("Column::") + getter + ": null at row " + std::to_string(row));
    }
    return cell;
}

}  // namespace

// The held alternative decides, not the column's type: a cell holding an int64_t throws
// std::bad_variant_access here.
double Column::get_numerical(size_t row) const { return std::get<double>(non_null_cell(*this, row, "get_numerical")); }

std::string Column::get_categorical(size_t row) const {
    return std::get<std::string>(non_null_cell(*this, row, "get_categorical"));
}

int64_t Column::get_timestamp(size_t row) const {
    return std::get<int64_t>(non_null_cell(*this, row, "get_timestamp"));
}

std::string Column::get_text(size_t row) const { return std::get<std::string>(non_null_cell(*this, row, "get_text")); }

}  // namespace tavik
