// Time-consistent SAGE layers: every node embedding is computed as of a time, from rows no later than it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nn/hetero_graph_sage.hpp"
#include "nn/linear.hpp"
#include "nn/parameter.hpp"
#include "nn/temporal_graph.hpp"
#include "nn/temporal_slots.hpp"

namespace tavik {

// What each message reads beside the mean of every visible neighbour. The defaults add nothing.
struct TemporalAggregation {
    bool labels = false;  // earlier task rows' (label, 1) pairs, averaged, through per-layer label weights
    bool counts = false;  // log(1 + visible neighbours) of every edge type, through per-layer count weights
    // > 0: the mean of the `recent` latest visible neighbours of a timed source type, projected by its own
    // per-layer weights (zero at the start), and with labels the mean of their labels: last season's form
    // beside a career's average.
    size_t recent = 0;
};

// The input of one neighbour message: visible neighbours of each destination slot and their count.
struct TemporalAggregate {
    std::vector<float> mean;               // slots x channels
    std::vector<int32_t> count;            // visible neighbours per slot
    std::vector<float> label_mean;         // slots x 2 when the edge type carries labels
    std::vector<float> recent_mean;        // slots x channels with recent neighbours of a timed source
    std::vector<float> recent_label_mean;  // slots x 2 when those neighbours carry labels
    bool active = false;                   // computed by the latest forward pass
};

// Runs the layers of a HeteroGraphSAGE over a slot plan. Its own parameters, all zero at the start: the
// label weights (per layer, per edge type out of the task table, channels x 2: label, indicator), the count
// weights (per layer, per edge type, channels) and the recent-mean projections (per layer, per edge type
// from a timed source).
struct TemporalSAGE {
    size_t channels = 0;
    TemporalAggregation aggregation;
    std::vector<std::unordered_map<std::string, Parameter>> label_weight;         // per layer, by EdgeType::key()
    std::vector<std::unordered_map<std::string, Parameter>> count_weight;         // per layer, by EdgeType::key()
    std::vector<std::unordered_map<std::string, Linear>> recent_lin;              // per layer, by EdgeType::key()
    std::vector<std::unordered_map<std::string, Parameter>> recent_label_weight;  // per layer, by key: channels x 2

    // Recorded by forward for backward.
    std::vector<SlotLevel> levels;
    std::vector<std::unordered_map<std::string, std::vector<float>>> inputs;     // per depth, per type
    std::vector<std::unordered_map<std::string, std::vector<float>>> pre_act;    // per layer, per type
    std::vector<std::unordered_map<std::string, TemporalAggregate>> aggregates;  // per layer, per edge key
    std::vector<bool> relu;

    // Scratch reused from call to call, so that a steady state of steps allocates little.
    std::vector<std::unordered_map<std::string, std::vector<float>>> self_inputs;  // per layer, per type
    std::vector<float> neigh_sum_buf, acc_buf, message_buf, self_out_buf;
    std::vector<float> grad_pre_buf, dx_buf, grad_agg_buf, run_buf, recent_buf;
    std::vector<std::unordered_map<std::string, std::vector<float>>> grad_levels;  // per depth, per type
    std::unordered_map<std::string, std::vector<float>> first_mean_grads;          // by EdgeType::key()
    std::unordered_map<std::string, std::vector<float>> first_recent_grads;        // by EdgeType::key()

    TemporalSAGE() = default;
    // Label weights for every edge type out of the task table, when with_labels.
    TemporalSAGE(size_t channels, size_t num_layers, const std::vector<EdgeType>& edge_types,
                 const std::string& label_type, bool with_labels);
    // The weights of every aggregation asked for; `timed` says which node types have row times.
    TemporalSAGE(size_t channels, size_t num_layers, const std::vector<EdgeType>& edge_types,
                 const std::string& label_type, const std::vector<std::string>& timed, TemporalAggregation aggregation);

    // x0: per node type, the input features of the depth-0 slots (slots x channels). Returns the
    // depth-L output of every node type that has slots there.
    // The output stays in `inputs.back()` until the next forward.
    // first_means: the first layer's aggregate of every edge type in graph.given_first_means whose
    // destination has slots at depth 1 (mean, count, label means and recent means over those slots).
    const std::unordered_map<std::string, std::vector<float>>& forward(
        HeteroGraphSAGE& gnn, const TemporalGraph& graph, std::vector<SlotLevel> plan,
        std::unordered_map<std::string, std::vector<float>> x0,
        std::unordered_map<std::string, TemporalAggregate> first_means = {});
    // The depth-0 inputs of the latest forward pass, handed back so that the next one is written
    // into their storage; backward does not read them.
    std::unordered_map<std::string, std::vector<float>> release_inputs();
    // grads: per node type of the last forward's output. Returns the gradient of the depth-0 inputs,
    // held until the next backward; the gradients of the given first-layer means and recent means (zero
    // where a slot saw no source) are left in first_mean_grads and first_recent_grads.
    const std::unordered_map<std::string, std::vector<float>>& backward(
        HeteroGraphSAGE& gnn, const TemporalGraph& graph,
        const std::unordered_map<std::string, std::vector<float>>& grads);

    // The count and recent-mean terms of one edge type's message over n slots, added to `message`; and
    // their weights' gradients, with the recent means' gradient left in recent_grad_buf.
    void add_count_and_recent_terms(size_t layer, const std::string& key, const TemporalAggregate& agg, size_t n,
                                    std::vector<float>& message);
    void count_and_recent_backward(size_t layer, const std::string& key, const TemporalAggregate& agg, size_t n,
                                   const std::vector<float>& grad_pre);
    std::vector<float> recent_grad_buf;

    // The label weights layer by layer, edge types in sorted key order; then the count weights, then
    // the recent-mean projections (weight, bias), then the recent label weights, in the same order.
    std::vector<Parameter*> parameters();
};

}  // namespace tavik
