// One heterogeneous GraphSAGE layer: per-node-type self projection plus mean-aggregated messages per edge type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/hetero_graph.hpp"
#include "nn/linear.hpp"
#include "nn/node_features.hpp"
#include "nn/parameter.hpp"

namespace tavik {

// Node features and their gradients travel keyed by node-type name.
using NodeFeatureMap = std::unordered_map<std::string, NodeFeatures>;
using NodeGradMap = std::unordered_map<std::string, std::vector<float>>;

// h'(i) = act(W_self[t] h(i) + b_self[t] + sum over edge types e into t, in sorted order, of
//             (W_neigh[e] mean{h(j) : j -> i} + b_neigh[e]) + bias[t]).
struct SAGELayer {
    std::unordered_map<std::string, Linear> lin_self;   // node type -> Linear(channels, channels)
    std::unordered_map<std::string, Linear> lin_neigh;  // EdgeType::key() -> Linear(channels, channels)
    std::unordered_map<std::string, Parameter> bias;    // node type -> channels values
    size_t channels = 0;

    // What the backward pass needs from the most recent forward pass.
    std::unordered_map<std::string, size_t> input_rows;
    std::unordered_map<std::string, std::vector<float>> pre_act;
    bool apply_relu = true;
    std::unordered_map<std::string, std::vector<float>> neigh_sum;
    std::unordered_map<std::string, std::vector<int32_t>> degrees;

    // Scratch reused from call to call.
    std::vector<float> agg_buf;
    std::vector<float> grad_src_buf;
    std::vector<float> self_grad_buf;
    std::vector<float> neigh_out_buf;
    std::vector<float> self_out_buf;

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

    NodeFeatureMap forward(const NodeFeatureMap& x, const HeteroGraph& graph, bool apply_relu);
    // The same, computing the output of one node type only (messages into other types are not
    // aggregated); its backward then takes gradients for that type alone.
    NodeFeatureMap forward_one_type(const NodeFeatureMap& x, const HeteroGraph& graph, bool apply_relu,
                                    const std::string& output_type);
    NodeGradMap backward(const NodeGradMap& grads, const HeteroGraph& graph);

    // Self projections (weight, bias), then neighbour projections, then per-node-type biases,
    // each group in map iteration order.
    std::vector<Parameter*> parameters();

private:
    NodeFeatureMap forward_selected(const NodeFeatureMap& x, const HeteroGraph& graph, bool apply_relu,
                                    const std::string* output_type);
};

}  // namespace tavik
