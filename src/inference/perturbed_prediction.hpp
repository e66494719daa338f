// Perturbed-row prediction: the task-row score after one row's cells changed, recomputing only what the change reaches.
#pragma once

#include <cstddef>
#include <string>

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/model.hpp"
#include "inference/serving_cache.hpp"

namespace tavik {

// The prediction of task-table row `target_row` over `db`, whose row `row` of table `table` may
// differ from the data the cache was built on (every other cell must be as then); 0.0 when the
// task table has no such row. Bit for bit element target_row of Model::predict_all(db, graph):
// the changed row's features and projection are recomputed, then, layer by layer, only the rows
// that both depend on it and feed the target row, each with the full pass's sums in the full
// pass's order, then the target row's head output.
float predict_perturbed(const Model& model, const ServingCache& cache, const Database& db, const HeteroGraph& graph,
                        const std::string& table, size_t row, size_t target_row);

}  // namespace tavik
