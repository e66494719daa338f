// The heterogeneous GraphSAGE network: a stack of SAGE layers of one width, ReLU between layers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "graph/hetero_graph.hpp"
#include "nn/parameter.hpp"
#include "nn/sage_layer.hpp"

namespace tavik {

struct HeteroGraphSAGE {
    std::vector<SAGELayer> layers;  // input side first
    size_t channels = 0;
    size_t num_layers = 0;

    // Layer 0 draws all its weights before layer 1; callers pass HeteroGraph::node_types()
    // and edge_types().
    HeteroGraphSAGE(size_t channels, size_t num_layers, const std::vector<std::string>& node_types,
                    const std::vector<EdgeType>& edge_types);

    void reset_parameters();
    // Every layer but the last applies ReLU; with no layers the input comes back unchanged.
    NodeFeatureMap forward(const NodeFeatureMap& x, const HeteroGraph& graph);
    // The same output for one node type only: the last layer skips the types nobody reads, and
    // backward then takes that type's gradient alone.
    NodeFeatureMap forward_one_type(const NodeFeatureMap& x, const HeteroGraph& graph, const std::string& output_type);
    // Gradient with respect to the input of the most recent forward.
    NodeGradMap backward(const NodeGradMap& grads, const HeteroGraph& graph);
    std::vector<Parameter*> parameters();
};

}  // namespace tavik
