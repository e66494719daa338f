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
    // row_begin[r] .. row_begin[r + 1]: the slots of row r (sorted sets only; empty at the top, and where
    // the set holds few of the type's rows).
    std::vector<int64_t> row_begin;

    size_t size() const { return row.size(); }
    // Index of (r, t); throws std::logic_error when the plan holds no such slot.
    size_t find(int64_t r, int64_t t) const;
    // Fills row_begin from the sorted rows, for num_rows rows of the type, when the slots are dense
    // enough among those rows to pay for it; otherwise find searches all slots.
    void index_rows(size_t num_rows);
};

using SlotLevel = std::unordered_map<std::string, SlotSet>;

// Outputs of timed rows at their own time, at depths between the input and the top, kept from a pass
// over every task row: per depth, per node type, one row of values per table row where `known` is set.
// A row at its own time has the same value in every plan, so a plan needs neither to recompute such a
// slot nor to reach below it.
struct KnownSlots {
    struct Rows {
        std::vector<char> known;    // per table row
        std::vector<float> values;  // rows x channels

        // Whether slot (r, t) is held: r is known and t is its own time (`times`: the type's row times).
        bool holds(size_t r, int64_t t, const std::vector<int64_t>& times) const {
            return r < known.size() && known[r] != 0 && t == times[r];
        }
    };
    std::vector<std::unordered_map<std::string, Rows>> depth;  // index: depth (0 and the top stay empty)

    // Whether slot (row, time) of a timed type at depth d is kept: the row is known there and the
    // slot is at the row's own time.
    const Rows* rows(size_t d, const std::string& type) const {
        if (d >= depth.size()) return nullptr;
        const auto found = depth[d].find(type);
        return found == depth[d].end() ? nullptr : &found->second;
    }
};

// Per timed node type, one mark per row and the rows marked since the marks were last cleared: a
// plan clears only what the previous one marked, instead of every row of the type at every depth.
struct SlotPlanScratch {
    std::unordered_map<std::string, std::vector<char>> mark;
    std::unordered_map<std::string, std::vector<int64_t>> marked;
};

// The slots of every depth, input features (depth 0) to network output (depth L), for the queries
// held by `top`: per node type, (row, time) pairs in any order, each embedded as of its time.
// scratch: marks kept from plan to plan (none: this plan's own). known: slots read as they are, nothing
// planned below them.
std::vector<SlotLevel> plan_temporal_slots(const TemporalGraph& graph, size_t num_layers, SlotLevel top,
                                           SlotPlanScratch* scratch = nullptr, const KnownSlots* known = nullptr);

// The slots of `slots` (at depth d) that `known` does not hold: own-time slots of known rows left out.
SlotSet unknown_slots(const TemporalGraph& graph, const KnownSlots& known, size_t d, const std::string& type,
                      const SlotSet& slots);

// Queries of task rows, each as of its own time.
std::vector<SlotLevel> plan_temporal_slots(const TemporalGraph& graph, size_t num_layers, const std::string& query_type,
                                           const std::vector<int64_t>& query_rows, SlotPlanScratch* scratch = nullptr);

}  // namespace tavik
