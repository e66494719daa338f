// A named table: ordered columns plus primary-key, time and foreign-key metadata.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/column.hpp"

namespace tavik {

struct Table {
    std::string name;
    std::vector<Column> columns;
    std::optional<std::string> pkey_col;
    std::optional<std::string> time_col;
    // (column of this table, name of the referenced table)
    std::vector<std::pair<std::string, std::string>> foreign_keys;

    size_t num_rows() const { return columns.empty() ? 0 : columns.front().values.size(); }
    bool has_column(const std::string& column_name) const;
    Column& get_column(const std::string& column_name);
    const Column& get_column(const std::string& column_name) const;
    void add_column(Column column);

    void print_schema() const;
    void print_head(size_t n) const;
};

}  // namespace tavik
