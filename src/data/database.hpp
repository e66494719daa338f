// The database: tables owned by name.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "data/table.hpp"

namespace tavik {

struct Database {
    std::string name;
    // Node-based map: references to a table survive later insertions.
    std::unordered_map<std::string, Table> tables;

    void add_table(Table table);
    bool has_table(const std::string& table_name) const { return tables.count(table_name) != 0; }
    Table& get_table(const std::string& table_name);
    const Table& get_table(const std::string& table_name) const;
    std::vector<std::string> table_names() const;

    void print_schema() const;
};

}  // namespace tavik
