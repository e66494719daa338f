// The (row, time) slots computed at each depth of a time-consistent network, planned from its queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nn/temporal/temporal_graph.hpp"

namespace tavik {

// The (row, time) pairs computed for one node type at one depth, sorted and distinct below the top
// depth (the top holds the queries in the caller's order). Timed rows that are read as neighbours
// appear at their own time; a query asked at another time adds (row, that time) to its self chain.
struct SlotSet {
    std::vector<int64_t> row;
    std::vector<int64_t> time;
    bool all_rows = false;  // slot i is row i at its own time
    // row_begin[r] .. row_begin[r + 1]: the slots of row r (sorted sets only; empty at the top).
    std::vector<int64_t> row_begin;

    size_t size() const { return row.size(); }
    // Index of (r, t); throws std::logic_error when the plan holds no such slot.
    size_t find(int64_t r, int64_t t) const;
    // Fills row_begin from the sorted rows, for num_rows rows of the type, when the slots are dense
    // enough among those rows to pay for it; otherwise find searches all slots.
    void index_rows(size_t num_rows);
};

using SlotLevel = std::unordered_map<std::string, SlotSet>;

// Per timed node type, one mark per row and the rows marked since the marks were last cleared: a
// plan clears only what the previous one marked, instead of every row of the type at every depth.
struct SlotPlanScratch {
    std::unordered_map<std::string, std::vector<char>> mark;
    std::unordered_map<std::string, std::vector<int64_t>> marked;
};

// The slots of every depth, input features (depth 0) to network output (depth L), for the queries
// held by `top`: per node type, (row, time) pairs in any order, each embedded as of its time.
// scratch: marks kept from plan to plan (none: this plan's own).
std::vector<SlotLevel> plan_temporal_slots(const TemporalGraph& graph, size_t num_layers, SlotLevel top,
                                           SlotPlanScratch* scratch = nullptr);

// Queries of task rows, each as of its own time.
std::vector<SlotLevel> plan_temporal_slots(const TemporalGraph& graph, size_t num_layers, const std::string& query_type,
                                           const std::vector<int64_t>& query_rows, SlotPlanScratch* scratch = nullptr);

}  // namespace tavik
