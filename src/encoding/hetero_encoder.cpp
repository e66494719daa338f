// Heterogeneous feature encoder: which columns become features, the cached raw matrices, the projections.
#include "encoding/hetero_encoder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "data/checked_at.hpp"

namespace tavik {

namespace {

bool is_foreign_key(const Table& table, const std::string& column) {
    return std::any_of(table.foreign_keys.begin(), table.foreign_keys.end(),
                       [&](const auto& key) { return key.first == column; });
}

}  // namespace

void HeteroEncoder::fit_table(const Table& table) {
    std::unordered_map<std::string, ColumnEncoder>& encoders = column_encoders[table.name];
    for (const Column& column : table.columns) {
        if (table.pkey_col && *table.pkey_col == column.name) continue;
        if (column.type == ColumnType::TEXT) continue;
        if (table.name == target_table && column.name == target_column) continue;
        if (table.name == task_time_table && column.name == task_time_column) continue;
        if (exclude_key_columns && is_foreign_key(table, column.name)) continue;
        ColumnEncoder encoder(column.type);
        encoder.fit(column);
        // A later column of an already encoded name is fitted but not kept.
        encoders.try_emplace(column.name, std::move(encoder));
    }
}

size_t HeteroEncoder::raw_dim(const std::string& table) const {
    auto it = column_encoders.find(table);
    if (it == column_encoders.end()) return 0;
    size_t width = 0;
    for (const auto& entry : it->second) width += entry.second.output_dim();
    return width;
}

void HeteroEncoder::fit(const Database& db) {
    for (const auto& entry : db.tables) fit_table(entry.second);
    // Projections draw their weights from the shared generator in table iteration order.
    for (const auto& entry : db.tables) {
        const size_t width = std::max<size_t>(raw_dim(entry.first), 1);
        Linear projection(width, channels);
        projections.emplace(entry.first, std::move(projection));
    }
    fitted = true;
}

const std::vector<float>& HeteroEncoder::raw_matrix(const std::string& table_name, const Table& table) {
    const size_t rows = table.num_rows();
    const size_t width = std::max<size_t>(raw_dim(table_name), 1);
    RawFeatures& entry = raw_cache[table_name];
    if (entry.rows == rows && entry.width == width && !entry.matrix.empty()) return entry.matrix;

    entry.rows = rows;
    entry.width = width;
    entry.matrix.assign(rows * width, 0.0f);
    auto encoders = column_encoders.find(table_name);
    if (encoders == column_encoders.end()) return entry.matrix;
    try {
        // The width counts each encoded name once, so only the column the encoder
        // was fitted on gets a block: the first non-TEXT column of that name
        // (the other exclusions go by name and cover every column of it alike).
        std::unordered_set<std::string_view> placed;
        size_t offset = 0;
        for (const Column& column : table.columns) {
            auto found = encoders->second.find(column.name);
            if (found == encoders->second.end() || column.type == ColumnType::TEXT) continue;
            if (!placed.insert(column.name).second) continue;
            const ColumnEncoder& encoder = found->second;
            const size_t block_width = encoder.output_dim();
            if (block_width == 0) continue;
            const std::vector<float> block = encoder.transform(column);
            if (block.size() != rows * block_width) {
                throw std::runtime_error("HeteroEncoder::raw_matrix: column '" + column.name + "' of table '" +
                                         table_name + "' has " + std::to_string(column.values.size()) +
                                         " cells, expected " + std::to_string(rows));
            }
            for (size_t r = 0; r < rows; ++r) {
                std::copy_n(block.data() + r * block_width, block_width, entry.matrix.data() + r * width + offset);
            }
            offset += block_width;
        }
    } catch (...) {
        // Never leave a half-built matrix behind as if it were current.
        raw_cache.erase(table_name);
        throw;
    }
    return entry.matrix;
}

std::unordered_map<std::string, NodeFeatures> HeteroEncoder::transform(const Database& db) {
    std::unordered_map<std::string, NodeFeatures> out;
    for (const auto& [name, table] : db.tables) {
        const size_t rows = table.num_rows();
        const std::vector<float>& raw = raw_matrix(name, table);
        Linear& projection = checked_at(projections, name);
        // The projection reads rows x in_dim floats straight from the cache.
        if (raw.size() != rows * projection.in_dim) {
            throw std::runtime_error("HeteroEncoder::transform: table '" + name + "' has " +
                                     std::to_string(raw_cache.at(name).width) +
                                     " raw features per row, its projection expects " +
                                     std::to_string(projection.in_dim));
        }
        std::vector<float> y = projection.forward_view(raw.data(), rows);
        out[name] = NodeFeatures{name, rows, channels, std::move(y)};
    }
    return out;
}

void HeteroEncoder::backward(const std::unordered_map<std::string, std::vector<float>>& grads) {
    for (auto& [name, projection] : projections) {
        auto grad = grads.find(name);
        if (grad == grads.end()) continue;
        // The projection kept a pointer into the cached matrix; once the entry is
        // gone or rebuilt that pointer must not be read.
        auto cached = raw_cache.find(name);
        if (projection.batch_rows > 0 &&
            (cached == raw_cache.end() || projection.input_view != cached->second.matrix.data() ||
             projection.batch_rows != cached->second.rows)) {
            throw std::runtime_error("HeteroEncoder::backward: table '" + name +
                                     "' has no features from the latest transform");
        }
        projection.backward(grad->second, false);
    }
}

std::vector<Parameter*> HeteroEncoder::parameters() {
    std::vector<Parameter*> params;
    params.reserve(2 * projections.size());
    for (auto& entry : projections) {
        params.push_back(&entry.second.weight);
        params.push_back(&entry.second.bias);
    }
    return params;
}

}  // namespace tavik
