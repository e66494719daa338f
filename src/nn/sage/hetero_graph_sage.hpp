// The heterogeneous GraphSAGE network: a stack of SAGE layers of one width, ReLU between layers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "graph/hetero_graph.hpp"
#include "nn/dense/parameter.hpp"
#include "nn/sage/edge_layout.hpp"
#include "nn/sage/sage_layer.hpp"

namespace tavik {

struct HeteroGraphSAGE {
    std::vector<SAGELayer> layers;  // input side first
    size_t channels = 0;
    size_t num_layers = 0;

    // Layer 0 draws all its weights before layer 1; callers pass HeteroGraph::node_types()
    // and edge_types(). threads: the team of the full-graph passes (RowWorkers; 0: its default).
    HeteroGraphSAGE(size_t channels, size_t num_layers, const std::vector<std::string>& node_types,
                    const std::vector<EdgeType>& edge_types, size_t threads = 0);

    void reset_parameters();
    // Every layer but the last applies ReLU; with no layers the input comes back unchanged.
    // The pass is recorded for backward on a copy of x.
    NodeFeatureMap forward(const NodeFeatureMap& x, const HeteroGraph& graph);
    // The same, recorded on x itself: x must stay alive and unchanged until backward.
    NodeFeatureMap forward_in_place(const NodeFeatureMap& x, const HeteroGraph& graph);
    // The same output for one node type only: the last layer skips the types nobody reads, and
    // backward then takes that type's gradient alone. Recorded on a copy of x, or on x itself.
    NodeFeatureMap forward_one_type(const NodeFeatureMap& x, const HeteroGraph& graph, const std::string& output_type);
    NodeFeatureMap forward_one_type_in_place(const NodeFeatureMap& x, const HeteroGraph& graph,
                                             const std::string& output_type);
    // The output of forward, recording nothing: a following backward is refused until the next
    // recorded forward. With output_type, the last layer computes that node type only.
    NodeFeatureMap forward_inference(const NodeFeatureMap& x, const HeteroGraph& graph,
                                     const std::string* output_type = nullptr);
    // forward_in_place (output_type null) or forward_one_type_in_place, written into out: its
    // vectors' storage is reused and its entries of other node types are dropped.
    void forward_in_place_into(const NodeFeatureMap& x, const HeteroGraph& graph, const std::string* output_type,
                               NodeFeatureMap& out);
    // Gradient with respect to the input of the most recent recorded forward.
    NodeGradMap backward(const NodeGradMap& grads, const HeteroGraph& graph);
    // The same, written into result's storage.
    void backward_into(const NodeGradMap& grads, const HeteroGraph& graph, NodeGradMap& result);
    std::vector<Parameter*> parameters();
    // The same, each layer's named gnn.layer<i>.* (see SAGELayer::named_parameters).
    std::vector<NamedParameter> named_parameters();
    size_t threads() const { return workers_.threads(); }

private:
    NodeFeatureMap run(const NodeFeatureMap& x, const HeteroGraph& graph, const std::string* output_type, bool record);
    void run_into(const NodeFeatureMap& x, const HeteroGraph& graph, const std::string* output_type, bool record,
                  NodeFeatureMap& out);

    const NodeFeatureMap& copy_input(const NodeFeatureMap& x);

    GraphEdgeLayouts edge_layouts_;
    RowWorkers workers_;
    SageScratch scratch_;
    NodeFeatureMap input_copy_;           // the recorded input of forward, storage reused
    std::vector<NodeFeatureMap> hidden_;  // outputs of every layer but the last, reused between passes
    NodeGradMap grad_hidden_;             // gradient at the input of the last layer
};

}  // namespace tavik
