// Graph construction: node types from tables, edge types from resolvable foreign keys.
#include "graph/graph_builder.hpp"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <unordered_map>

namespace tavik {

namespace {

// Numerical primary-key value -> row; the last row holding a value wins. Keys that are all
// whole numbers in 0 .. 2 x rows (ids numbered from 0, the usual case) are looked up in a
// plain array; any other key set goes through a hash map. Both find exactly the same rows: a
// NaN key is never found, and -0 is the key 0.
class NumberKeys {
public:
    explicit NumberKeys(const Column& key) {
        const size_t rows = key.values.size();
        const double limit = 2.0 * static_cast<double>(rows) + 1.0;
        bool dense = true;
        for (size_t j = 0; j < rows && dense; ++j) {
            if (key.is_null(j)) continue;
            const double v = std::get<double>(key.values[j]);
            dense = v >= 0.0 && v < limit && v == std::floor(v);
        }
        if (dense) {
            dense_ = true;
            rows_of_.assign(static_cast<size_t>(limit), kNone);
            for (size_t j = 0; j < rows; ++j) {
                if (key.is_null(j)) continue;
                rows_of_[static_cast<size_t>(std::get<double>(key.values[j]))] = static_cast<int64_t>(j);
            }
            return;
        }
        map_.reserve(rows);
        for (size_t j = 0; j < rows; ++j) {
            if (key.is_null(j)) continue;
            map_.insert_or_assign(std::get<double>(key.values[j]), j);
        }
    }

    // The row holding this key, or -1.
    int64_t find(double value) const {
        if (!dense_) {
            const auto it = map_.find(value);
            return it == map_.end() ? kNone : static_cast<int64_t>(it->second);
        }
        if (!(value >= 0.0 && value < static_cast<double>(rows_of_.size())) || value != std::floor(value)) return kNone;
        return rows_of_[static_cast<size_t>(value)];
    }

private:
    static constexpr int64_t kNone = -1;
    bool dense_ = false;
    std::vector<int64_t> rows_of_;
    std::unordered_map<double, uint64_t> map_;
};

// String primary-key value -> row; the last row holding a value wins. Views point into the
// database's cells, which outlive the build.
class StringKeys {
public:
    explicit StringKeys(const Column& key) {
        const size_t rows = key.values.size();
        map_.reserve(rows);
        for (size_t j = 0; j < rows; ++j) {
            if (key.is_null(j)) continue;
            map_.insert_or_assign(std::string_view(std::get<std::string>(key.values[j])), j);
        }
    }

    int64_t find(std::string_view value) const {
        const auto it = map_.find(value);
        return it == map_.end() ? -1 : static_cast<int64_t>(it->second);
    }

private:
    std::unordered_map<std::string_view, uint64_t> map_;
};

// The key lookups of the tables that foreign keys point to, built on first use: a table
// nobody references costs nothing.
struct KeyMaps {
    std::unordered_map<std::string, StringKeys> by_string;
    std::unordered_map<std::string, NumberKeys> by_number;

    const StringKeys& strings(const std::string& table, const Column& key) {
        auto it = by_string.find(table);
        if (it == by_string.end()) it = by_string.emplace(table, StringKeys(key)).first;
        return it->second;
    }
    const NumberKeys& numbers(const std::string& table, const Column& key) {
        auto it = by_number.find(table);
        if (it == by_number.end()) it = by_number.emplace(table, NumberKeys(key)).first;
        return it->second;
    }
};

// Every primary-key column is looked up, and its cells read as keys, before any edge is built,
// referenced or not: a missing key column or a cell of another kind fails the build up front.
void check_key_columns(const Database& db) {
    for (const auto& [table_name, table] : db.tables) {
        if (!table.pkey_col) continue;
        const Column& key = table.get_column(*table.pkey_col);
        const bool strings = is_string_type(key.type);
        if (!strings && key.type != ColumnType::NUMERICAL) continue;
        for (const CellValue& cell : key.values) {
            if (cell.index() == 0) continue;
            if (strings) {
                static_cast<void>(std::get<std::string>(cell));
            } else {
                static_cast<void>(std::get<double>(cell));
            }
        }
    }
}

template <typename Map, typename KeyOf>
size_t link_rows(const Column& fk, const Map& key_map, KeyOf key_of, bool count_nulls, EdgeIndex& forward,
                 EdgeIndex& reverse) {
    const size_t rows = fk.values.size();
    forward.src.reserve(forward.src.size() + rows);
    forward.dst.reserve(forward.dst.size() + rows);
    reverse.src.reserve(reverse.src.size() + rows);
    reverse.dst.reserve(reverse.dst.size() + rows);
    size_t unresolved = 0;
    for (size_t j = 0; j < rows; ++j) {
        if (fk.is_null(j)) {
            if (count_nulls) ++unresolved;
            continue;
        }
        const int64_t dst = key_map.find(key_of(fk.values[j]));
        if (dst < 0) {
            ++unresolved;
            continue;
        }
        const auto src = static_cast<int64_t>(j);
        forward.add_edge(src, dst);
        reverse.add_edge(dst, src);
    }
    return unresolved;
}

}  // namespace

HeteroGraph GraphBuilder::build(const Database& db, bool fk_note_ignores_nulls) {
    HeteroGraph graph;
    graph.num_nodes.reserve(db.tables.size());
    for (const auto& [table_name, table] : db.tables) {
        graph.num_nodes[table_name] = static_cast<int64_t>(table.num_rows());
    }

    check_key_columns(db);
    KeyMaps key_maps;

    for (const auto& [table_name, table] : db.tables) {
        for (const auto& [column_name, target_name] : table.foreign_keys) {
            auto target_it = db.tables.find(target_name);
            if (target_it == db.tables.end()) {
                std::cerr << "Warning: FK target '" << target_name << "' not found, skipping\n";
                continue;
            }
            const Table& target = target_it->second;
            if (!target.pkey_col) {
                std::cerr << "Warning: table '" << target_name << "' has no PK, skipping FK\n";
                continue;
            }
            const Column& fk = table.get_column(column_name);
            const Column& key = target.get_column(*target.pkey_col);
            const bool strings = is_string_type(fk.type) && is_string_type(key.type);
            const bool numbers = fk.type == ColumnType::NUMERICAL && key.type == ColumnType::NUMERICAL;
            if (!strings && !numbers) {
                std::cerr << "Warning: type mismatch on FK " << table_name << "." << column_name << " -> "
                          << target_name << ", skipping\n";
                continue;
            }

            // Both directions exist from here on, even if no value resolves.
            EdgeIndex& forward = graph.edges[EdgeType{table_name, column_name, target_name}];
            EdgeIndex& reverse = graph.edges[EdgeType{target_name, "rev_" + column_name, table_name}];

            size_t unresolved = 0;
            if (strings) {
                unresolved = link_rows(
                    fk, key_maps.strings(target_name, key),
                    [](const CellValue& cell) { return std::string_view(std::get<std::string>(cell)); },
                    !fk_note_ignores_nulls, forward, reverse);
            } else {
                unresolved = link_rows(
                    fk, key_maps.numbers(target_name, key),
                    [](const CellValue& cell) { return std::get<double>(cell); }, !fk_note_ignores_nulls, forward,
                    reverse);
            }
            if (unresolved > 0) {
                std::cerr << "  Note: " << unresolved << " unresolved FK values in " << table_name << "." << column_name
                          << "\n";
            }
        }
    }
    return graph;
}

}  // namespace tavik
