// Task file loader: header lookup, key resolution through the primary key and per-line part assignment.
#include "task/task_loader.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace tavik {

namespace {

// Plain split with no quoting or trimming: "a,b," gives "a" and "b", ",a" gives "" and "a".
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    return fields;
}

// Index of the last field equal to name, or -1.
int64_t find_field(const std::vector<std::string>& fields, const std::string& name) {
    int64_t index = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == name) index = static_cast<int64_t>(i);
    }
    return index;
}

}  // namespace

TaskSplit load_task(const std::string& path, const Database& db, const std::string& table_name) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("load_task: cannot open " + path);

    const Table& table = db.get_table(table_name);
    if (!table.pkey_col) throw std::runtime_error("load_task: table '" + table_name + "' has no primary key");
    const Column& pk = table.get_column(*table.pkey_col);
    std::unordered_map<int64_t, uint64_t> row_of_key;
    for (size_t row = 0; row < pk.values.size(); ++row) {
        if (pk.is_null(row)) continue;
        // No 64-bit key names a value outside the int64 range (NaN included), and converting one is undefined.
        const double key = pk.get_numerical(row);
        if (!(key >= -0x1p63 && key < 0x1p63)) continue;
        row_of_key[static_cast<int64_t>(key)] = row;  // a repeated key keeps its last row
    }

    std::string line;
    std::vector<std::string> header;
    if (std::getline(in, line)) header = split_fields(line);
    const int64_t pk_idx = find_field(header, *table.pkey_col);
    const int64_t label_idx = find_field(header, "label");
    const int64_t split_idx = find_field(header, "split");
    if (header.empty() || pk_idx < 0 || label_idx < 0 || split_idx < 0) {
        throw std::runtime_error("load_task: missing required columns");
    }
    const auto needed = static_cast<size_t>(std::max({pk_idx, label_idx, split_idx})) + 1;

    TaskSplit split;
    size_t unresolved = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> fields = split_fields(line);
        if (fields.size() < needed) continue;
        const int64_t key = std::stoll(fields[static_cast<size_t>(pk_idx)]);
        const float label = std::stof(fields[static_cast<size_t>(label_idx)]);
        const std::string& part = fields[static_cast<size_t>(split_idx)];
        const auto found = row_of_key.find(key);
        if (found == row_of_key.end()) {
            ++unresolved;
            continue;
        }
        const TaskSample sample{found->second, label};
        if (part == "val") {
            split.val.push_back(sample);
        } else if (part == "test") {
            split.test.push_back(sample);
        } else if (part == "train") {
            split.train.push_back(sample);
        }
    }
    if (unresolved > 0) std::cerr << "  Warning: " << unresolved << " rows had unresolved PKs\n";
    return split;
}

}  // namespace tavik
