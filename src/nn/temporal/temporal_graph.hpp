// The graph as time-consistent message passing sees it: row times, time-sorted neighbour lists, label inputs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/hetero_graph.hpp"

namespace tavik {

// A row without a known time never becomes visible to a finite query time and sees everything itself.
inline constexpr int64_t kNoTime = INT64_MAX;
// The time of a row that takes its time from rows it links to and links to none: visible to every query time.
// Far enough from INT64_MIN that a window's start or a label delay before it stays inside 64 bits.
inline constexpr int64_t kAlways = INT64_MIN / 4;

// The edges of one edge type grouped by destination row, in EdgeLayout's grouping (the same counting
// sort, offsets and 32-bit rows); when the source type has row times the sources of each destination
// are then sorted by time (ties in edge order), so "visible as of t" is a prefix. That order is not
// the edge order the full pass sums in, hence a type of its own, without the by-source lists.
struct TemporalAdjacency {
    std::vector<uint64_t> offsets;  // num_dst + 1
    std::vector<uint32_t> src;      // source rows, destination by destination
    std::vector<int64_t> src_time;  // their times; empty when the source type is static
};

// The graph as the time-consistent network sees it.
struct TemporalGraph {
    std::vector<std::string> node_types;  // HeteroGraph::node_types() order
    std::vector<EdgeType> edge_types;     // HeteroGraph::edge_types() order
    std::unordered_map<std::string, size_t> num_nodes;
    // Node types with row times; the others are static and are evaluated as of the querying time.
    std::unordered_map<std::string, std::vector<int64_t>> row_time;
    // Rows of this type are visible only strictly before a query time (the task table: a row never
    // sees itself nor a same-time sibling).
    std::string strict_type;
    // Further types visible only strictly before a query time: those whose rows record the task rows' own
    // events (rows that link to the task table), when asked for.
    std::unordered_set<std::string> strict_types;
    std::unordered_map<std::string, TemporalAdjacency> incoming;  // by EdgeType::key()
    // Per row of strict_type: (transformed label, 1) or (0, 0) without a label. Empty: no label history.
    std::vector<float> label_input;
    // A row's label is known this many seconds after its time; until then it reads as (0, 0). 0: known as soon
    // as the row is visible.
    int64_t label_delay = 0;
    // Edge types (keys) whose first-layer means are given from outside, as projections of the mean of
    // the sources' input rows: the first layer reads no source slot of theirs.
    std::unordered_set<std::string> given_first_means;

    bool timed(const std::string& node_type) const { return row_time.count(node_type) != 0; }
    bool strict(const std::string& node_type) const {
        return node_type == strict_type || strict_types.count(node_type) != 0;
    }
    bool carries_labels(const EdgeType& type) const { return !label_input.empty() && type.src_type == strict_type; }
};

// How many of the destination's sources are visible as of t (a prefix of its time-sorted list):
// those with time <= t, or < t when strict.
inline int32_t visible_prefix(const TemporalAdjacency& adj, int64_t dst, int64_t t, bool strict) {
    const auto begin = adj.src_time.begin() + static_cast<ptrdiff_t>(adj.offsets[static_cast<size_t>(dst)]);
    const auto end = adj.src_time.begin() + static_cast<ptrdiff_t>(adj.offsets[static_cast<size_t>(dst) + 1]);
    const auto cut = strict ? std::lower_bound(begin, end, t) : std::upper_bound(begin, end, t);
    return static_cast<int32_t>(cut - begin);
}

// How many of the first k (visible) sources of `dst` have their labels known as of t: those whose time plus
// `delay` is at most t. All k when delay is 0 or the query time is unknown.
inline int32_t known_label_prefix(const TemporalAdjacency& adj, int64_t dst, int32_t k, int64_t t, int64_t delay) {
    if (delay <= 0 || t == kNoTime) return k;
    if (t < INT64_MIN + delay) return 0;
    const auto begin = adj.src_time.begin() + static_cast<ptrdiff_t>(adj.offsets[static_cast<size_t>(dst)]);
    return static_cast<int32_t>(std::upper_bound(begin, begin + k, t - delay) - begin);
}

}  // namespace tavik
