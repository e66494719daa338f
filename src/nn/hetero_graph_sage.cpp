// GraphSAGE stack: layers built from one prototype, run input side first and back.
#include "nn/hetero_graph_sage.hpp"

namespace tavik {

// Chains SAGE layers of one width: the forward passes feed each layer's output to the next from
// index 0 up, and backward walks the same list from the end. The flag given to each layer is true
// for all but the last, which leaves the ReLU off the network's output.
HeteroGraphSAGE::HeteroGraphSAGE(size_t channels, size_t num_layers, const std::vector<std::string>& node_types,
                                 const std::vector<EdgeType>& edge_types)
    : channels(channels), num_layers(num_layers) {
    const SAGELayer prototype(channels);
    layers.assign(num_layers, prototype);
    // Each copy is initialised on its own and in order, so the layers do not share one set of
    // starting weights.
    for (SAGELayer& layer : layers) layer.init(node_types, edge_types);
}

void HeteroGraphSAGE::reset_parameters() {
    for (SAGELayer& layer : layers) layer.reset_parameters();
}

NodeFeatureMap HeteroGraphSAGE::forward(const NodeFeatureMap& x, const HeteroGraph& graph) {
    const size_t count = layers.size();
    if (count == 0) return x;
    // A single layer is also the last one, so it gets false here.
    NodeFeatureMap h = layers[0].forward(x, graph, count >= 2);
    for (size_t i = 1; i < count; ++i) h = layers[i].forward(h, graph, i < count - 1);
    return h;
}

NodeFeatureMap HeteroGraphSAGE::forward_one_type(const NodeFeatureMap& x, const HeteroGraph& graph,
                                                 const std::string& output_type) {
    const size_t count = layers.size();
    if (count == 0) return x;
    if (count == 1) return layers[0].forward_one_type(x, graph, false, output_type);
    NodeFeatureMap h = layers[0].forward(x, graph, true);
    // Stops one short of the end: with 3 layers only layer 1 runs here, and layer 2 is left for
    // the call below.
    for (size_t i = 1; i + 1 < count; ++i) h = layers[i].forward(h, graph, true);
    return layers[count - 1].forward_one_type(h, graph, false, output_type);
}

NodeGradMap HeteroGraphSAGE::backward(const NodeGradMap& grads, const HeteroGraph& graph) {
    const size_t count = layers.size();
    if (count == 0) return grads;
    NodeGradMap g = layers[count - 1].backward(grads, graph);
    // The decrement happens in the test, so for 3 layers the body sees 1 and then 0, and the
    // unsigned index never wraps inside it.
    for (size_t i = count - 1; i-- > 0;) g = layers[i].backward(g, graph);
    return g;
}

std::vector<Parameter*> HeteroGraphSAGE::parameters() {
    std::vector<Parameter*> params;
    for (SAGELayer& layer : layers) {
        const std::vector<Parameter*> own = layer.parameters();
        params.insert(params.end(), own.begin(), own.end());
    }
    return params;
}

}  // namespace tavik
