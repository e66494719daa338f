// Serving cache: one evaluation pass over the whole graph, kept for predictions while weights and data stay put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"
#include "nn/linear.hpp"
#include "nn/sage_layer.hpp"

namespace tavik {

class Model;

// The edges of one edge type grouped by endpoint, each group in edge order: in_src lists the
// sources of the edges into destination i at in_src[in_offsets[i] .. in_offsets[i + 1]), out_dst
// the destinations of the edges out of source j likewise. Node indices fit 32 bits, since no
// dense layer takes more rows than that.
struct EdgeAdjacency {
    std::vector<uint32_t> in_offsets;
    std::vector<uint32_t> in_src;
    std::vector<uint32_t> out_offsets;
    std::vector<uint32_t> out_dst;
};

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
    // level holds the node embeddings.
    std::vector<NodeFeatureMap> levels;
    // Raw head outputs of every task-table row, in the full pass's single batch.
    std::vector<float> head_output;
    size_t output_width = 0;
    std::string target_table;
    // The weights the cache was computed with, in the model's parameter order.
    std::vector<std::vector<float>> weights;
    std::unordered_map<std::string, size_t> table_rows;
    std::unordered_map<std::string, EdgeAdjacency> adjacency;  // by EdgeType::key()
    // Built on first use of a column by a row lookup.
    std::unordered_map<std::string, ColumnIndex> column_indexes;
};

// Runs the encoder, every SAGE layer and the head over the whole graph in evaluation mode, as
// Model::predict_all does, and keeps every level. Throws what that pass throws.
ServingCache build_serving_cache(Model& model, const Database& db, const HeteroGraph& graph);

// Whether the cache still describes this model (weights, task table, output width) and
// these tables' row counts.
bool serving_cache_matches(const ServingCache& cache, const Model& model, const Database& db);

// Predictions of every task-table row in row order, as Model::predict_all gives them.
std::vector<float> cached_predictions(const Model& model, const ServingCache& cache);

// Output rows of `lin` for `count` input rows (count x in_dim, packed), bit for bit what the
// same rows give inside the full pass over `full_rows` rows. The BLAS may pick another kernel
// for a small product, so the call keeps the full pass's kind: below the size where that can
// happen, the full pass's own shape with each row at its own index (`row_ids`); above it, at
// least that size.
std::vector<float> linear_rows(const Linear& lin, const float* x, size_t count, const std::vector<uint32_t>& row_ids,
                               size_t full_rows);

}  // namespace tavik
