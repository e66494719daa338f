// Time-consistent message passing: every node embedding is computed as of a time, from rows no later than it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/hetero_graph.hpp"
#include "nn/hetero_graph_sage.hpp"
#include "nn/parameter.hpp"

namespace tavik {

// A row without a known time never becomes visible to a finite query time and sees everything itself.
inline constexpr int64_t kNoTime = INT64_MAX;

// The edges of one edge type grouped by destination row; when the source type has row times the
// sources of each destination are sorted by time (ties in edge order), so "visible as of t" is a prefix.
struct TemporalAdjacency {
    std::vector<int64_t> offsets;   // num_dst + 1
    std::vector<int64_t> src;       // source rows, destination by destination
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
    std::unordered_map<std::string, TemporalAdjacency> incoming;  // by EdgeType::key()
    // Per row of strict_type: (transformed label, 1) or (0, 0) without a label. Empty: no label history.
    std::vector<float> label_input;

    bool timed(const std::string& node_type) const { return row_time.count(node_type) != 0; }
    bool carries_labels(const EdgeType& type) const { return !label_input.empty() && type.src_type == strict_type; }
};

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

// The input of one neighbour message: visible neighbours of each destination slot and their count.
struct TemporalAggregate {
    std::vector<float> mean;        // slots x channels
    std::vector<int32_t> count;     // visible neighbours per slot
    std::vector<float> label_mean;  // slots x 2 when the edge type carries labels
};

// Runs the layers of a HeteroGraphSAGE over a slot plan. Its own parameters are the label weights:
// per layer, per edge type out of the task table, channels x 2 (label, indicator), zero at the start.
struct TemporalSAGE {
    size_t channels = 0;
    std::vector<std::unordered_map<std::string, Parameter>> label_weight;  // per layer, by EdgeType::key()

    // Recorded by forward for backward.
    std::vector<SlotLevel> levels;
    std::vector<std::unordered_map<std::string, std::vector<float>>> inputs;     // per depth, per type
    std::vector<std::unordered_map<std::string, std::vector<float>>> pre_act;    // per layer, per type
    std::vector<std::unordered_map<std::string, TemporalAggregate>> aggregates;  // per layer, per edge key
    std::vector<bool> relu;

    TemporalSAGE() = default;
    // Label weights for every edge type out of the task table, when with_labels.
    TemporalSAGE(size_t channels, size_t num_layers, const std::vector<EdgeType>& edge_types,
                 const std::string& label_type, bool with_labels);

    // x0: per node type, the input features of the depth-0 slots (slots x channels). Returns the
    // depth-L output of every node type that has slots there.
    std::unordered_map<std::string, std::vector<float>> forward(HeteroGraphSAGE& gnn, const TemporalGraph& graph,
                                                                std::vector<SlotLevel> plan,
                                                                std::unordered_map<std::string, std::vector<float>> x0);
    // grads: per node type of the last forward's output. Returns the gradient of the depth-0 inputs.
    std::unordered_map<std::string, std::vector<float>> backward(
        HeteroGraphSAGE& gnn, const TemporalGraph& graph,
        const std::unordered_map<std::string, std::vector<float>>& grads);

    // Layer by layer, edge types in sorted key order.
    std::vector<Parameter*> parameters();
};

}  // namespace tavik
