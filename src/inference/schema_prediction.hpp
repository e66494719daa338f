// Schema-driven prediction: the lookup conditions of a request and the row they select.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/database.hpp"
#include "data/table.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/inference_schema.hpp"
#include "inference/model.hpp"
#include "inference/serving_cache.hpp"

namespace tavik {

// (column, value text) pairs: the request's entity keys in schema order, then its
// temporal keys in schema order; fields absent from the request are left out.
std::vector<std::pair<std::string, std::string>> lookup_conditions(
    const InferenceSchema& schema, const std::unordered_map<std::string, std::string>& inputs);

// The lowest row whose cells match every condition (cell_matches); a condition on a
// column the table lacks matches no row. With a cache built on this table's database,
// the rows matching the first condition come from a sorted index of its column
// (built on first use) instead of a scan.
std::optional<size_t> find_matching_row(const Table& table,
                                        const std::vector<std::pair<std::string, std::string>>& conditions,
                                        ServingCache* cache = nullptr);

// Equality of a request text and a typed cell; a null cell or an unreadable text never
// matches. Throws std::out_of_range for a row outside the column.
bool cell_matches(const Column& column, size_t row, const std::string& text);

// A request of field name -> value text, checked against the schema; answered by row
// lookup when the schema has temporal keys, otherwise by entity synthesis. With a
// serving cache (valid for the model and database) the answer comes from its
// embeddings and head outputs, bit for bit what the full pass gives.
float predict(Model& model, const InferenceSchema& schema, const std::unordered_map<std::string, std::string>& inputs,
              const Database& db, const HeteroGraph& graph, ServingCache* cache = nullptr);
float predict_row(Model& model, const InferenceSchema& schema,
                  const std::unordered_map<std::string, std::string>& inputs, const Database& db,
                  const HeteroGraph& graph, ServingCache* cache = nullptr);

}  // namespace tavik
