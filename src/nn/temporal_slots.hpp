// The (row, time) slots computed at each depth of a time-consistent network, planned from its queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nn/temporal_graph.hpp"

namespace tavik {

// The (row, time) pairs computed for one node type at one depth. Timed types hold each row once at
// its own time; static types hold sorted, distinct (row, time) pairs.
struct SlotSet {
    std::vector<int64_t> row;
    std::vector<int64_t> time;
    bool all_rows = false;  // slot i is row i at its own time

    size_t size() const { return row.size(); }
    // Index of (r, t); throws std::logic_error when the plan holds no such slot.
    size_t find(int64_t r, int64_t t) const;
};

using SlotLevel = std::unordered_map<std::string, SlotSet>;

// The slots of every depth, input features (depth 0) to network output (depth L), for given queries
// of one node type: what each depth needs of the one below.
std::vector<SlotLevel> plan_temporal_slots(const TemporalGraph& graph, size_t num_layers,
                                           const std::string& query_type, const std::vector<int64_t>& query_rows);

}  // namespace tavik
