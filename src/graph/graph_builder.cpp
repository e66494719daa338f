// Graph construction: node types from tables, edge types from resolvable foreign keys.
#include "graph/graph_builder.hpp"

#include <cstdint>
#include <iostream>
#include <string_view>
#include <unordered_map>

namespace tavik {

namespace {

// Primary-key value -> row; the last row holding a value wins. Views point into
// the database's cells, which outlive the build.
struct KeyMaps {
    std::unordered_map<std::string, std::unordered_map<std::string_view, uint64_t>> by_string;
    std::unordered_map<std::string, std::unordered_map<double, uint64_t>> by_number;
};

KeyMaps build_key_maps(const Database& db) {
    KeyMaps maps;
    for (const auto& [table_name, table] : db.tables) {
        if (!table.pkey_col) continue;
        const Column& key = table.get_column(*table.pkey_col);
        const size_t rows = key.values.size();
        if (is_string_type(key.type)) {
            auto& map = maps.by_string[table_name];
            map.reserve(rows);
            for (size_t j = 0; j < rows; ++j) {
                if (key.is_null(j)) continue;
                map.insert_or_assign(std::string_view(std::get<std::string>(key.values[j])), j);
            }
        } else if (key.type == ColumnType::NUMERICAL) {
            auto& map = maps.by_number[table_name];
            map.reserve(rows);
            for (size_t j = 0; j < rows; ++j) {
                if (key.is_null(j)) continue;
                map.insert_or_assign(std::get<double>(key.values[j]), j);
            }
        }
    }
    return maps;
}

template <typename Map, typename KeyOf>
size_t link_rows(const Column& fk, const Map& key_map, KeyOf key_of, EdgeIndex& forward,
                 EdgeIndex& reverse) {
    const size_t rows = fk.values.size();
    forward.src.reserve(forward.src.size() + rows);
    forward.dst.reserve(forward.dst.size() + rows);
    reverse.src.reserve(reverse.src.size() + rows);
    reverse.dst.reserve(reverse.dst.size() + rows);
    size_t unresolved = 0;
    for (size_t j = 0; j < rows; ++j) {
        if (fk.is_null(j)) {
            ++unresolved;
            continue;
        }
        auto it = key_map.find(key_of(fk.values[j]));
        if (it == key_map.end()) {
            ++unresolved;
            continue;
        }
        const auto src = static_cast<int64_t>(j);
        const auto dst = static_cast<int64_t>(it->second);
        forward.add_edge(src, dst);
        reverse.add_edge(dst, src);
    }
    return unresolved;
}

}  // namespace

HeteroGraph GraphBuilder::build(const Database& db) {
    HeteroGraph graph;
    graph.num_nodes.reserve(db.tables.size());
    for (const auto& [table_name, table] : db.tables) {
        graph.num_nodes[table_name] = static_cast<int64_t>(table.num_rows());
    }

    KeyMaps key_maps = build_key_maps(db);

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
                std::cerr << "Warning: type mismatch on FK " << table_name << "." << column_name
                          << " -> " << target_name << ", skipping\n";
                continue;
            }

            // Both directions exist from here on, even if no value resolves.
            EdgeIndex& forward = graph.edges[EdgeType{table_name, column_name, target_name}];
            EdgeIndex& reverse = graph.edges[EdgeType{target_name, "rev_" + column_name, table_name}];

            size_t unresolved = 0;
            if (strings) {
                unresolved = link_rows(
                    fk, key_maps.by_string.at(target_name),
                    [](const CellValue& cell) { return std::string_view(std::get<std::string>(cell)); },
                    forward, reverse);
            } else {
                unresolved = link_rows(
                    fk, key_maps.by_number.at(target_name),
                    [](const CellValue& cell) { return std::get<double>(cell); }, forward, reverse);
            }
            if (unresolved > 0) {
                std::cerr << "  Note: " << unresolved << " unresolved FK values in " << table_name << "."
                          << column_name << "\n";
            }
        }
    }
    return graph;
}

}  // namespace tavik
