// Table lookups, validation and console printouts.
#include "data/table.hpp"

#include "data/console.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace tavik {

// Finds columns by exact name, front to back, so the first of two columns sharing a name is the
// one returned. add_column holds a new column to the length of the first, which lets num_rows and
// print_head take the row count from the first column alone. Both printouts go to standard output
// and leave the table unchanged.
bool Table::has_column(const std::string& column_name) const {
    for (const Column& column : columns) {
        if (column.name == column_name) return true;
    }
    return false;
}

// Reuses the const search, so lookup and error text exist once; casting const away is legal
// because this overload needs a non-const table.
Column& Table::get_column(const std::string& column_name) {
    return const_cast<Column&>(static_cast<const Table&>(*this).get_column(column_name));
}

// The reference points into the columns vector, so a later add_column can reallocate it and leave
// the reference dangling.
const Column& Table::get_column(const std::string& column_name) const {
    for (const Column& column : columns) {
        if (column.name == column_name) return column;
    }
    throw std::runtime_error("Table '" + name + "': column '" + column_name + "' not found");
}

void Table::add_column(Column column) {
    // The first column may have any length and sets the row count. After one of 3 cells, a column
    // of 2 throws before the table changes.
    if (!columns.empty() && column.values.size() != columns.front().values.size()) {
        throw std::runtime_error("Column size mismatch in table '" + name + "'");
    }
    columns.push_back(std::move(column));
}

void Table::print_schema() const {
    std::ostream& out = std::cout;
    out << "Table: " << name << " (" << num_rows() << " rows, " << columns.size() << " cols)\n";
    for (const Column& column : columns) {
        out << "  ";
        write_padded(out, column.name, 30);
        out << column_type_to_string(column.type);
        if (pkey_col && *pkey_col == column.name) out << "  [PK]";
        if (time_col && *time_col == column.name) out << "  [TIME]";
        // No break here: a column listed under several foreign keys shows a tag for each.
        for (const auto& [fk_column, target] : foreign_keys) {
            if (fk_column == column.name) out << "  [FK -> " << target << "]";
        }
        out << "\n";
    }
}

void Table::print_head(size_t n) const {
    std::ostream& out = std::cout;
    for (const Column& column : columns) {
        write_padded(out, column.name, 15);
        out << " ";
    }
    // 16 is the 15-character cell plus its space, so 3 columns get 48 dashes.
    out << "\n" << std::string(16 * columns.size(), '-') << "\n";

    const size_t rows = std::min(num_rows(), n);
    for (size_t i = 0; i < rows; ++i) {
        for (const Column& column : columns) {
            // Nulls are handled before the typed getters are reached.
            if (column.is_null(i)) {
                write_padded(out, "NULL", 15);
            } else {
                switch (column.type) {
                    case ColumnType::NUMERICAL: {
                        // Default stream formatting: 6 significant digits, %g style.
                        std::ostringstream cell;
                        cell << column.get_numerical(i);
                        write_padded(out, cell.str(), 15);
                        break;
                    }
                    case ColumnType::TIMESTAMP: write_padded(out, std::to_string(column.get_timestamp(i)), 15); break;
                    case ColumnType::CATEGORICAL:
                    case ColumnType::TEXT: write_padded(out, column.get_categorical(i), 15); break;
                }
            }
            out << " ";
        }
        out << "\n";
    }
}

}  // namespace tavik
