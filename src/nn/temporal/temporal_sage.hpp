// Time-consistent SAGE layers: every node embedding is computed as of a time, from rows no later than it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nn/dense/linear.hpp"
#include "nn/dense/parameter.hpp"
#include "nn/sage/hetero_graph_sage.hpp"
#include "nn/sage/layer_step.hpp"
#include "nn/temporal/prefix_means.hpp"
#include "nn/temporal/temporal_graph.hpp"
#include "nn/temporal/temporal_slots.hpp"

namespace tavik {

// What each message reads beside the mean of every visible neighbour. The defaults add nothing.
struct TemporalAggregation {
    bool labels = false;  // earlier task rows' (label, 1) pairs, averaged, through per-layer label weights
    bool counts = false;  // log(1 + visible neighbours) of every edge type, through per-layer count weights
    // When on: the mean of the latest visible neighbours of a timed source type (at most so many, no older
    // than so long), projected by its own per-layer weights (zero at the start), with their label means
    // under labels and their log count under counts: last season's form beside a career's average.
    RecentWindow recent;
};

// The input of one neighbour message: visible neighbours of each destination slot and their count.
struct TemporalAggregate {
    std::vector<float> mean;               // slots x channels
    std::vector<int32_t> count;            // visible neighbours per slot
    std::vector<float> label_mean;         // slots x 2 when the edge type carries labels
    std::vector<float> recent_mean;        // slots x channels with recent neighbours of a timed source
    std::vector<float> recent_label_mean;  // slots x 2 when those neighbours carry labels
    std::vector<int32_t> recent_count;     // how many of the visible neighbours the recent window holds
    bool active = false;                   // computed by the latest forward pass
};

// Runs the layers of a HeteroGraphSAGE over a slot plan. Its own parameters, all zero at the start: the
// label weights (per layer, per edge type out of the task table, channels x 2: label, indicator), the count
// weights (per layer, per edge type, channels) and the recent-mean projections and label weights (per
// layer, per edge type from a timed source).
struct TemporalSAGE {
    size_t channels = 0;
    TemporalAggregation aggregation;
    std::vector<std::unordered_map<std::string, Parameter>> label_weight;         // per layer, by EdgeType::key()
    std::vector<std::unordered_map<std::string, Parameter>> count_weight;         // per layer, by EdgeType::key()
    std::vector<std::unordered_map<std::string, Linear>> recent_lin;              // per layer, by EdgeType::key()
    std::vector<std::unordered_map<std::string, Parameter>> recent_label_weight;  // per layer, by EdgeType::key()
    std::vector<std::unordered_map<std::string, Parameter>> recent_count_weight;  // per layer, by EdgeType::key()

    // Off for passes that no backward follows: each layer's records are freed as soon as the next layer
    // has been computed, and backward refuses to run.
    bool record = true;

    // Recorded by forward for backward.
    std::vector<SlotLevel> levels;
    std::vector<std::unordered_map<std::string, std::vector<float>>> inputs;     // per depth, per type
    std::vector<std::unordered_map<std::string, std::vector<float>>> pre_act;    // per layer, per type
    std::vector<std::unordered_map<std::string, TemporalAggregate>> aggregates;  // per layer, per edge key
    std::vector<bool> relu;

    // Scratch reused from call to call, so that a steady state of steps allocates little.
    std::vector<std::unordered_map<std::string, std::vector<float>>> self_inputs;  // per layer, per type
    SageScratch scratch;
    std::vector<float> acc_buf;
    std::vector<float> side_values_buf, side_weight_buf;
    std::vector<float> grad_pre_buf, dx_buf, grad_agg_buf, run_buf, recent_grad_buf, logs_buf;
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
    // known: own-time outputs the plan was made with (plan_temporal_slots), read instead of computed; a
    // pass that read them has no backward. own_time: receives the outputs of timed slots at their own
    // time at every depth between input and top, as the pass computes them.
    const std::unordered_map<std::string, std::vector<float>>& forward(
        HeteroGraphSAGE& gnn, const TemporalGraph& graph, std::vector<SlotLevel> plan,
        std::unordered_map<std::string, std::vector<float>> x0,
        std::unordered_map<std::string, TemporalAggregate> first_means = {}, const KnownSlots* known = nullptr,
        KnownSlots* own_time = nullptr);
    // The depth-0 inputs of the latest forward pass, handed back so that the next one is written
    // into their storage; backward does not read them.
    std::unordered_map<std::string, std::vector<float>> release_inputs();
    // grads: per node type of the last forward's output. Returns the gradient of the depth-0 inputs,
    // held until the next backward; the gradients of the given first-layer means and recent means (zero
    // where a slot saw no source) are left in first_mean_grads and first_recent_grads.
    const std::unordered_map<std::string, std::vector<float>>& backward(
        HeteroGraphSAGE& gnn, const TemporalGraph& graph,
        const std::unordered_map<std::string, std::vector<float>>& grads);

    // The label weights layer by layer, edge types in sorted key order; then the count weights, then
    // the recent-mean projections (weight, bias), then the recent label weights, then the recent count
    // weights, in the same order.
    std::vector<Parameter*> parameters();
    // The same, named temporal.layer<i>.label_weight.<edge key> (channels x 2: label, indicator),
    // .count_weight.<edge key> (channels), .recent_lin.<edge key>.weight (channels x channels) and .bias,
    // .recent_label_weight.<edge key> (channels x 2) and .recent_count_weight.<edge key> (channels).
    std::vector<NamedParameter> named_parameters();

private:
    void check_forward_inputs(const HeteroGraphSAGE& gnn, const TemporalGraph& graph,
                              const std::vector<SlotLevel>& plan,
                              const std::unordered_map<std::string, std::vector<float>>& x0,
                              const std::unordered_map<std::string, TemporalAggregate>& first_means) const;
    // Frees what layer `layer` recorded (its inputs, self rows, pre-activations and aggregates).
    void drop_layer_records(size_t layer);
    void start_records(size_t num_layers, std::vector<SlotLevel> plan,
                       std::unordered_map<std::string, std::vector<float>> x0,
                       std::unordered_map<std::string, TemporalAggregate> first_means);
    // The slots of one node type at depth layer + 1: self rows, one aggregate per incoming edge
    // type, then the layer step.
    void forward_type(const SAGELayer& sage, const TemporalGraph& graph, size_t layer, const std::string& type);
    // forward_type of the slots `known` does not hold, the others copied from it.
    void forward_known(const SAGELayer& sage, const TemporalGraph& graph, size_t layer, const std::string& type,
                       const KnownSlots& known);
    bool read_known_ = false;  // the latest forward read known outputs
    // Copies depth d's outputs of timed slots at their own time into own_time.
    void keep_own_time(const TemporalGraph& graph, size_t d, KnownSlots& own_time) const;
    // The means of one edge type's visible sources as of each slot's time (and their label means, and
    // the means of the latest ones when the layer reads them).
    void aggregate(const TemporalGraph& graph, size_t layer, const EdgeType& edge, const TemporalAdjacency& adj,
                   const SlotSet& slots, const SlotSet& sources, const std::vector<float>& h_src,
                   TemporalAggregate& agg);
    // The side input of an edge type's message: its label means and its log count, as the layer reads them.
    SideInput message_side(size_t layer, const std::string& key, bool labels, const TemporalAggregate& agg);
    // The same for the recent message: the recent label means and the recent window's log count.
    SideInput recent_side(size_t layer, const std::string& key, const TemporalAggregate& agg);
    // (label pair, log count) per slot and the weights side by side, in the side buffers.
    SideInput combined_side(const std::vector<float>* label_means, const std::vector<float>* label_weight,
                            const std::vector<int32_t>& counts, const std::vector<float>& count_weight);
    // The count and recent terms' weight gradients of one message; the recent means' gradient is left
    // in recent_grad_buf.
    void count_and_recent_backward(size_t layer, const std::string& key, const TemporalAggregate& agg, size_t n);
    void scatter_recent_grads(const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& src_slots,
                              const TemporalAggregate& agg, std::vector<float>& src_grad);
    void static_means(const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& sources,
                      const std::vector<float>& h_src, TemporalAggregate& agg) const;

    void backward_type(SAGELayer& sage, const TemporalGraph& graph, size_t layer, const std::string& type,
                       const std::vector<float>& grad_out);
    // One edge type's message: its projection's and label weights' gradients, then the gradient
    // of its means handed to the source slots (or kept, for given first-layer means).
    void backward_message(SAGELayer& sage, const TemporalGraph& graph, size_t layer, const EdgeType& edge,
                          const SlotSet& slots, const TemporalAggregate& agg);
    void scatter_prefix_grads(const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& src_slots,
                              const std::vector<int32_t>& count, std::vector<float>& src_grad);
    void scatter_static_grads(const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& src_slots,
                              const std::vector<int32_t>& count, std::vector<float>& src_grad);
};

}  // namespace tavik
