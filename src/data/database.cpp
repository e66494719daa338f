// Database lookups and schema printout.
#include "data/database.hpp"

#include <iostream>
#include <stdexcept>

namespace tavik {

void Database::add_table(Table table) {
    // A second table of the same name is dropped; the first one stays.
    std::string key = table.name;
    // The key is a separate copy because the table, its name included, is moved from in the same
    // call.
    tables.try_emplace(std::move(key), std::move(table));
}

Table& Database::get_table(const std::string& table_name) {
    // Casting const away is allowed because this overload runs on a non-const Database; both
    // overloads thus share one lookup and one error.
    return const_cast<Table&>(static_cast<const Database&>(*this).get_table(table_name));
}

const Table& Database::get_table(const std::string& table_name) const {
    // find leaves the map unchanged when the name is unknown.
    auto it = tables.find(table_name);
    if (it == tables.end()) throw std::runtime_error("Database: table '" + table_name + "' not found");
    return it->second;
}

std::vector<std::string> Database::table_names() const {
    std::vector<std::string> names;
    names.reserve(tables.size());
    // Names come in the map's own iteration order, the same order print_schema uses.
    for (const auto& entry : tables) names.push_back(entry.first);
    return names;
}

void Database::print_schema() const {
    std::cout << "Database: " << name << " (" << tables.size() << " tables)\n" << std::string(60, '=') << "\n";
    for (const auto& entry : tables) {
        entry.second.print_schema();
        std::cout << "\n";
    }
}

}  // namespace tavik
