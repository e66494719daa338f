// A small shop graph and helpers shared by the SAGE layer and GraphSAGE stack tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "grad_check.hpp"
#include "graph/hetero_graph.hpp"
#include "nn/sage/sage_layer.hpp"

namespace tavik::test {

// customer <-> order <-> product, plus an isolated region table. Customer 0 and 1 have two
// orders each, customer 3 none; product 2 is never ordered. Two edge types end in order.
inline HeteroGraph shop_graph() {
    HeteroGraph graph;
    graph.num_nodes = {{"customer", 4}, {"order", 5}, {"product", 3}, {"region", 2}};
    const int64_t customer_of[] = {0, 0, 1, 2, 1};
    const int64_t product_of[] = {0, 1, 1, 0, 1};
    EdgeIndex& order_customer = graph.edges[{"order", "customer_id", "customer"}];
    EdgeIndex& customer_order = graph.edges[{"customer", "rev_customer_id", "order"}];
    EdgeIndex& order_product = graph.edges[{"order", "product_id", "product"}];
    EdgeIndex& product_order = graph.edges[{"product", "rev_product_id", "order"}];
    for (int64_t o = 0; o < 5; ++o) {
        order_customer.add_edge(o, customer_of[o]);
        customer_order.add_edge(customer_of[o], o);
        order_product.add_edge(o, product_of[o]);
        product_order.add_edge(product_of[o], o);
    }
    return graph;
}

// Random features for every node type of the graph except those in `skip`.
inline NodeFeatureMap random_features(const HeteroGraph& graph, size_t channels, unsigned seed,
                                      const std::set<std::string>& skip = {}) {
    NodeFeatureMap x;
    for (const std::string& type : graph.node_types()) {
        if (skip.count(type) != 0) continue;
        const auto n = static_cast<size_t>(graph.num_nodes.at(type));
        x[type] = NodeFeatures{type, n, channels, random_floats(n * channels, seed++)};
    }
    return x;
}

inline std::vector<std::string> sorted_keys(const NodeFeatureMap& x) {
    std::vector<std::string> keys;
    for (const auto& entry : x) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Names every parameter of a layer, so orders can be compared across layers.
inline std::vector<std::string> parameter_labels(SAGELayer& layer) {
    std::vector<std::string> labels;
    for (Parameter* p : layer.parameters()) {
        std::string label = "?";
        for (auto& [name, lin] : layer.lin_self) {
            if (p == &lin.weight) label = "self[" + name + "].weight";
            if (p == &lin.bias) label = "self[" + name + "].bias";
        }
        for (auto& [key, lin] : layer.lin_neigh) {
            if (p == &lin.weight) label = "neigh[" + key + "].weight";
            if (p == &lin.bias) label = "neigh[" + key + "].bias";
        }
        for (auto& [name, b] : layer.bias) {
            if (p == &b) label = "bias[" + name + "]";
        }
        labels.push_back(label);
    }
    return labels;
}

// Gives every parameter non-zero values, so biases show up in the checks.
inline void randomise_parameters(const std::vector<Parameter*>& params, unsigned seed) {
    for (Parameter* p : params) p->data = random_floats(p->size(), seed++, -0.8f, 0.8f);
}

// Finite-difference check of a graph network's backward pass with respect to its input
// features and every parameter. The output is flattened in sorted node-type order.
inline void expect_network_gradients_match(NodeFeatureMap& x, const std::vector<Parameter*>& params,
                                           const std::function<NodeFeatureMap(const NodeFeatureMap&)>& forward,
                                           const std::function<NodeGradMap(const NodeGradMap&)>& backward) {
    const NodeFeatureMap first = forward(x);
    const std::vector<std::string> out_types = sorted_keys(first);
    NodeGradMap input_grads;
    std::vector<GradProbe> probes;
    for (auto& [type, features] : x) {
        const std::string name = type;
        probes.push_back({"x[" + name + "]", features.x.data(), features.x.size(),
                          [&input_grads, name] { return input_grads.at(name); }});
    }
    for (size_t i = 0; i < params.size(); ++i) {
        Parameter* p = params[i];
        probes.push_back({"param " + std::to_string(i), p->data.data(), p->size(), [p] { return p->grad; }});
    }
    expect_gradients_match(
        [&] {
            const NodeFeatureMap y = forward(x);
            std::vector<float> flat;
            for (const std::string& type : out_types) flat.insert(flat.end(), y.at(type).x.begin(), y.at(type).x.end());
            return flat;
        },
        [&](const std::vector<float>& r) {
            for (Parameter* p : params) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
            NodeGradMap grads;
            size_t offset = 0;
            for (const std::string& type : out_types) {
                const size_t n = first.at(type).x.size();
                grads[type].assign(r.begin() + offset, r.begin() + offset + n);
                offset += n;
            }
            input_grads = backward(grads);
        },
        probes);
}

}  // namespace tavik::test
