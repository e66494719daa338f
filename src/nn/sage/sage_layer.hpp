// One heterogeneous GraphSAGE layer: per-node-type self projection plus mean-aggregated messages per edge type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/hetero_graph.hpp"
#include "nn/dense/linear.hpp"
#include "nn/dense/node_features.hpp"
#include "nn/dense/parameter.hpp"
#include "nn/dense/row_workers.hpp"
#include "nn/sage/edge_layout.hpp"

namespace tavik {

// Node features and their gradients travel keyed by node-type name.
using NodeFeatureMap = std::unordered_map<std::string, NodeFeatures>;
using NodeGradMap = std::unordered_map<std::string, std::vector<float>>;

// Working buffers of the layer passes, reused from pass to pass; the layers of a stack share one.
struct SageScratch {
    std::vector<float> agg;                                      // aggregated means of one edge type
    std::vector<float> proj;                                     // a neighbour projection, or the gradient of the means
    std::vector<float> neigh;                                    // sum of the neighbour projections into one node type
    std::unordered_map<std::string, std::vector<float>> masked;  // masked gradients kept apart from the input
};

// h'(i) = act(W_self[t] h(i) + b_self[t] + sum over edge types e into t, in sorted order, of
//             (W_neigh[e] mean{h(j) : j -> i} + b_neigh[e]) + bias[t]).
struct SAGELayer {
    std::unordered_map<std::string, Linear> lin_self;   // node type -> Linear(channels, channels)
    std::unordered_map<std::string, Linear> lin_neigh;  // EdgeType::key() -> Linear(channels, channels)
    std::unordered_map<std::string, Parameter> bias;    // node type -> channels values
    size_t channels = 0;

    // What the backward pass needs from the most recent recording forward pass: the row counts
    // of its input and output types, and where their rows live. Inputs are read in place (the
    // aggregated means are recomputed from them); with ReLU the output rows give the mask,
    // since pre > 0 exactly when ReLU(pre) > 0.
    std::unordered_map<std::string, size_t> input_rows;
    std::unordered_map<std::string, size_t> output_rows;
    std::unordered_map<std::string, const float*> recorded_input;
    std::unordered_map<std::string, const float*> recorded_output;
    bool apply_relu = true;
    // Degree counts of the edge-order aggregation members below.
    std::unordered_map<std::string, std::vector<int32_t>> degrees;

    SAGELayer() = default;
    explicit SAGELayer(size_t channels) : channels(channels) {}

    // Draws all self projections in node_types order, then all neighbour projections in
    // edge_types order; callers pass HeteroGraph::node_types() and edge_types().
    void init(const std::vector<std::string>& node_types, const std::vector<EdgeType>& edge_types);
    void reset_parameters();

    void mean_aggregate(const NodeFeatures& x_src, const EdgeIndex& edge_index, size_t num_dst,
                        const std::string& edge_key, std::vector<float>& out);
    void mean_aggregate_backward(const std::vector<float>& grad_agg, const EdgeIndex& edge_index, size_t num_src,
                                 size_t num_dst, const std::string& edge_key, std::vector<float>& grad_src);

    // A standalone pass: keeps its own copies of the input and output for the backward pass.
    NodeFeatureMap forward(const NodeFeatureMap& x, const HeteroGraph& graph, bool apply_relu);
    // The same, computing the output of one node type only (messages into other types are not
    // aggregated); its backward then takes gradients for that type alone.
    NodeFeatureMap forward_one_type(const NodeFeatureMap& x, const HeteroGraph& graph, bool apply_relu,
                                    const std::string& output_type);
    // The same output, recording nothing (a following backward is refused).
    NodeFeatureMap forward_inference(const NodeFeatureMap& x, const HeteroGraph& graph, bool apply_relu);
    NodeGradMap backward(const NodeGradMap& grads, const HeteroGraph& graph);

    // The passes on which the ones above and the network's stack are built. `out` is
    // overwritten, its storage reused. A recording pass reads x again in backward: x must stay
    // alive and unchanged until then, and so must `out` when ReLU is applied. The row-wise
    // steps run on `workers` when given (same results, row by row), else on this thread.
    void run_forward(const NodeFeatureMap& x, const HeteroGraph& graph, const EdgeLayoutMap& layouts, bool relu,
                     const std::string* output_type, bool record, NodeFeatureMap& out, RowWorkers* workers = nullptr,
                     SageScratch* scratch = nullptr);
    // result is overwritten (storage reused). When writable_grads is not null it is `grads`
    // itself, which may then be masked in place.
    void run_backward(const NodeGradMap& grads, NodeGradMap* writable_grads, const HeteroGraph& graph,
                      const EdgeLayoutMap& layouts, NodeGradMap& result, RowWorkers* workers = nullptr,
                      SageScratch* scratch = nullptr);

    // Self projections (weight, bias), then neighbour projections, then per-node-type biases,
    // each group in map iteration order.
    std::vector<Parameter*> parameters();
    // The same, named <prefix>.lin_self.<node type>.weight and .bias, <prefix>.lin_neigh.<edge key>.weight
    // and .bias, <prefix>.bias.<node type>.
    std::vector<NamedParameter> named_parameters(const std::string& prefix);

private:
    // One incoming edge type of a destination type: its projection, source rows and edge lists.
    struct Incoming {
        const Linear* lin;
        const float* x_src;
        const EdgeLayout* layout;
    };
    using IncomingMap = std::unordered_map<std::string, std::vector<Incoming>>;

    void check_forward_input(const NodeFeatureMap& x, const HeteroGraph& graph) const;
    IncomingMap incoming_messages(const NodeFeatureMap& x, const HeteroGraph& graph, const EdgeLayoutMap& layouts,
                                  const std::string* output_type);
    // The output rows of one node type, every row of it, through the layer step.
    void forward_type(const std::string& node_type, const NodeFeatures& features, const std::vector<Incoming>* messages,
                      bool relu, NodeFeatures& output, RowWorkers* workers, SageScratch& buffers) const;

    // Milliseconds of the backward phases, for the timing line.
    struct BackwardTimes {
        double relu_ms = 0.0, self_ms = 0.0, neigh_ms = 0.0, aggregate_ms = 0.0;
    };
    using GradPointers = std::unordered_map<std::string, const float*>;
    void check_backward_input(const NodeGradMap& grads, const HeteroGraph& graph, const EdgeLayoutMap& layouts) const;
    GradPointers pre_activation_grads(const NodeGradMap& grads, NodeGradMap* writable_grads, RowWorkers* workers,
                                      SageScratch& buffers, BackwardTimes& times);
    std::unordered_map<std::string, bool> self_input_grads(const GradPointers& grad_pre, NodeGradMap& result,
                                                           BackwardTimes& times);
    void neighbour_input_grads(const EdgeType& type, const float* grad_pre, const HeteroGraph& graph,
                               const EdgeLayoutMap& layouts, bool plus_zero, std::vector<float>& target,
                               RowWorkers* workers, SageScratch& buffers, BackwardTimes& times);

    NodeFeatureMap forward_one_type_or_all(const NodeFeatureMap& x, const HeteroGraph& graph, bool apply_relu,
                                           const std::string* output_type);
    void forget_recorded();

    // Owned by the standalone passes.
    GraphEdgeLayouts own_layouts_;
    NodeFeatureMap kept_input_;
    NodeFeatureMap kept_output_;

    SageScratch own_scratch_;
};

}  // namespace tavik
