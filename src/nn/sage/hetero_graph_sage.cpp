// GraphSAGE stack: layers built from one prototype, run input side first and back.
#include "nn/sage/hetero_graph_sage.hpp"

#include <iterator>
#include <utility>

namespace tavik {

// Runs a stack of SAGE layers forward and backward. The forward variants differ in whether they
// copy the input, record the pass or compute one output type; with layers present they meet in
// run_into, which chains the layers through hidden_. backward_into walks the same layers in
// reverse and needs a recorded forward before it. Both directions share the edge layouts, the
// worker team and the scratch space, so passes on one object must not overlap.
HeteroGraphSAGE::HeteroGraphSAGE(size_t channels, size_t num_layers, const std::vector<std::string>& node_types,
                                 const std::vector<EdgeType>& edge_types, size_t threads)
    : channels(channels), num_layers(num_layers), workers_(threads) {
    const SAGELayer prototype(channels);
    layers.assign(num_layers, prototype);
    // Each copy is initialised by itself, in order, so that every layer makes its own draws.
    for (SAGELayer& layer : layers) layer.init(node_types, edge_types);
}

void HeteroGraphSAGE::reset_parameters() {
    for (SAGELayer& layer : layers) layer.reset_parameters();
}

NodeFeatureMap HeteroGraphSAGE::run(const NodeFeatureMap& x, const HeteroGraph& graph, const std::string* output_type,
                                    bool record) {
    NodeFeatureMap out;
    run_into(x, graph, output_type, record, out);
    return out;
}

void HeteroGraphSAGE::run_into(const NodeFeatureMap& x, const HeteroGraph& graph, const std::string* output_type,
                               bool record, NodeFeatureMap& out) {
    const size_t count = layers.size();
    if (count == 0) {
        // The whole input is passed on here, even when output_type names a single type.
        out = x;
        return;
    }
    const EdgeLayoutMap& layouts = edge_layouts_.sync(graph, "HeteroGraphSAGE::forward");
    // Resized before the loop takes pointers into it; count is at least 1 here, so the subtraction
    // cannot wrap.
    hidden_.resize(count - 1);
    const NodeFeatureMap* h = &x;
    for (size_t i = 0; i + 1 < count; ++i) {
        // Hidden layers compute every node type, even when one output type is wanted, since the
        // next layer may read the others. With 3 layers the data goes x, hidden_[0], hidden_[1],
        // out.
        layers[i].run_forward(*h, graph, layouts, true, nullptr, record, hidden_[i], &workers_, &scratch_);
        h = &hidden_[i];
    }
    layers[count - 1].run_forward(*h, graph, layouts, false, output_type, record, out, &workers_, &scratch_);
}

void HeteroGraphSAGE::forward_in_place_into(const NodeFeatureMap& x, const HeteroGraph& graph,
                                            const std::string* output_type, NodeFeatureMap& out) {
    // This pass is recorded on x itself, so the copy kept for an earlier forward is dropped.
    input_copy_.clear();
    run_into(x, graph, output_type, true, out);
}

// Copies x into storage kept from the previous call, so that steady-state passes allocate nothing.
const NodeFeatureMap& HeteroGraphSAGE::copy_input(const NodeFeatureMap& x) {
    // Types absent from x must go, or the layers would be given stale features from an earlier
    // call; erase already returns the next iterator.
    for (auto it = input_copy_.begin(); it != input_copy_.end();) {
        it = x.count(it->first) != 0 ? std::next(it) : input_copy_.erase(it);
    }
    for (const auto& [node_type, features] : x) {
        NodeFeatures& copy = input_copy_[node_type];
        copy.node_type = features.node_type;
        copy.num_nodes = features.num_nodes;
        copy.dim = features.dim;
        copy.x.assign(features.x.begin(), features.x.end());
    }
    return input_copy_;
}

NodeFeatureMap HeteroGraphSAGE::forward(const NodeFeatureMap& x, const HeteroGraph& graph) {
    if (layers.empty()) return x;
    // The copy lives in a member, so it outlives this call and the caller may change x before
    // backward.
    return run(copy_input(x), graph, nullptr, true);
}

NodeFeatureMap HeteroGraphSAGE::forward_in_place(const NodeFeatureMap& x, const HeteroGraph& graph) {
    NodeFeatureMap out;
    forward_in_place_into(x, graph, nullptr, out);
    return out;
}

NodeFeatureMap HeteroGraphSAGE::forward_one_type(const NodeFeatureMap& x, const HeteroGraph& graph,
                                                 const std::string& output_type) {
    if (layers.empty()) return x;
    return run(copy_input(x), graph, &output_type, true);
}

NodeFeatureMap HeteroGraphSAGE::forward_one_type_in_place(const NodeFeatureMap& x, const HeteroGraph& graph,
                                                          const std::string& output_type) {
    NodeFeatureMap out;
    forward_in_place_into(x, graph, &output_type, out);
    return out;
}

NodeFeatureMap HeteroGraphSAGE::forward_inference(const NodeFeatureMap& x, const HeteroGraph& graph,
                                                  const std::string* output_type) {
    // x is not copied because nothing is recorded, but hidden_ is overwritten as in a recorded
    // pass.
    return run(x, graph, output_type, false);
}

NodeGradMap HeteroGraphSAGE::backward(const NodeGradMap& grads, const HeteroGraph& graph) {
    NodeGradMap result;
    backward_into(grads, graph, result);
    return result;
}

void HeteroGraphSAGE::backward_into(const NodeGradMap& grads, const HeteroGraph& graph, NodeGradMap& result) {
    const size_t count = layers.size();
    if (count == 0) {
        // An empty stack is the identity, so its gradient passes through unchanged.
        result = grads;
        return;
    }
    const EdgeLayoutMap& layouts = edge_layouts_.sync(graph, "HeteroGraphSAGE::backward");
    // A single layer is both first and last, so it goes straight from grads to result without
    // grad_hidden_.
    if (count == 1) {
        layers[0].run_backward(grads, nullptr, graph, layouts, result, &workers_, &scratch_);
        return;
    }
    // The gradients between layers live in the stack's own buffers and are masked in place.
    layers[count - 1].run_backward(grads, nullptr, graph, layouts, grad_hidden_, &workers_, &scratch_);
    // Gives each middle layer an output buffer separate from the gradient it is reading.
    NodeGradMap spare;
    // Covers the middle layers: for 4 layers it runs 2 and then 1, and for 2 layers it does not
    // run.
    for (size_t i = count - 1; i-- > 1;) {
        // grad_hidden_ is passed both as the gradient to read and as the buffer to mask; the last
        // layer gets nullptr there, since grads belongs to the caller and no ReLU follows that
        // layer.
        layers[i].run_backward(grad_hidden_, &grad_hidden_, graph, layouts, spare, &workers_, &scratch_);
        // The gradient just written becomes the next layer's input without a copy.
        std::swap(grad_hidden_, spare);
    }
    layers[0].run_backward(grad_hidden_, &grad_hidden_, graph, layouts, result, &workers_, &scratch_);
}

std::vector<Parameter*> HeteroGraphSAGE::parameters() { return parameter_pointers(named_parameters()); }

std::vector<NamedParameter> HeteroGraphSAGE::named_parameters() {
    std::vector<NamedParameter> named;
    for (size_t i = 0; i < layers.size(); ++i) {
        // The index in the prefix keeps names distinct between layers: gnn.layer0, gnn.layer1 and
        // so on, input side first.
        std::vector<NamedParameter> own = layers[i].named_parameters("gnn.layer" + std::to_string(i));
        named.insert(named.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    }
    return named;
}

}  // namespace tavik
