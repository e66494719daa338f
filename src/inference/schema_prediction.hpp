// Schema-driven prediction: the lookup conditions of a request and the row they select.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/table.hpp"
#include "inference/inference_schema.hpp"

namespace tavik {

// (column, value text) pairs: the request's entity keys in schema order, then its
// temporal keys in schema order; fields absent from the request are left out.
std::vector<std::pair<std::string, std::string>> lookup_conditions(
    const InferenceSchema& schema, const std::unordered_map<std::string, std::string>& inputs);

// The lowest row whose cells match every condition (Trainer::cell_matches); a
// condition on a column the table lacks matches no row.
std::optional<size_t> find_matching_row(const Table& table,
                                        const std::vector<std::pair<std::string, std::string>>& conditions);

}  // namespace tavik
