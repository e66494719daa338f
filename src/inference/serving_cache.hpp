// Serving cache: one evaluation pass over the whole graph, kept for predictions while weights and data stay put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"
#include "nn/sage/edge_layout.hpp"
#include "nn/sage/sage_layer.hpp"
#include "nn/temporal/temporal_slots.hpp"

namespace tavik {

class Model;

// Rows of the task table sorted by one column's cell, for the row lookup of a request;
// null cells (and NaN numbers) are left out, since they never match.
struct ColumnIndex {
    std::vector<double> numbers;                                     // NUMERICAL: sorted values
    std::vector<int64_t> timestamps;                                 // TIMESTAMP: sorted values
    std::unordered_map<std::string, std::vector<uint32_t>> strings;  // CATEGORICAL, TEXT: rows ascending
    std::vector<uint32_t> rows;  // numbers / timestamps: the row of each sorted value
};

struct ServingCache {
    // levels[0]: the encoder's features; levels[l + 1]: the output of SAGE layer l. The last
    // level holds the node embeddings. Empty for a time-consistent model, which keeps head outputs only.
    std::vector<NodeFeatureMap> levels;
    // Raw head outputs of every task-table row, in the full pass's single batch.
    std::vector<float> head_output;
    size_t output_width = 0;
    std::string target_table;
    // The weights the cache was computed with, in the model's parameter order.
    std::vector<std::vector<float>> weights;
    std::unordered_map<std::string, size_t> table_rows;
    std::unordered_map<std::string, EdgeLayout> adjacency;  // by EdgeType::key(); full-graph models only
    // Time-consistent models: the outputs of timed rows at their own time below the top, which requests
    // as of another time read instead of recomputing.
    KnownSlots own_time;
    // Built on first use of a column by a row lookup.
    std::unordered_map<std::string, ColumnIndex> column_indexes;
};

// Runs the encoder, every SAGE layer and the head over the whole graph in evaluation mode, as
// Model::predict_all does, and keeps every level; for a time-consistent model, its head outputs of every
// task row as of the row's own time. Throws what that pass throws.
ServingCache build_serving_cache(Model& model, const Database& db, const HeteroGraph& graph);

// Whether the cache still describes this model (weights, task table, output width) and
// these tables' row counts.
bool serving_cache_matches(const ServingCache& cache, const Model& model, const Database& db);

// Predictions of every task-table row in row order, as Model::predict_all gives them.
std::vector<float> cached_predictions(const Model& model, const ServingCache& cache);

}  // namespace tavik
