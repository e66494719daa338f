// Heterogeneous SAGE layer: forward and backward over a whole graph, with an optional timing line.
#include "nn/sage_layer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "data/checked_at.hpp"
#include "nn/sage_kernels.hpp"

namespace tavik {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// TAVIK_PROFILE_SAGE is read once, on the first backward pass of the process.
bool sage_profiling_enabled() {
    // Evaluated once and then kept, so later changes to the environment are not seen. Only a value
    // whose first character is 1 turns the timing line on.
    static const bool enabled = [] {
        const char* value = std::getenv("TAVIK_PROFILE_SAGE");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

size_t node_count(const HeteroGraph& graph, const std::string& node_type) {
    return static_cast<size_t>(checked_at(graph.num_nodes, node_type));
}

// dst += src where both must describe the same node type's rows.
void add_gradient(const std::vector<float>& src, std::vector<float>& dst, const std::string& node_type) {
    // vec_add takes a single length for two bare pointers, so unequal sizes would read or write
    // past the shorter vector.
    if (src.size() != dst.size()) {
        throw std::invalid_argument("SAGELayer::backward: gradient for '" + node_type + "' holds " +
                                    std::to_string(src.size()) + " floats, the last forward input " +
                                    std::to_string(dst.size()));
    }
    sage_kernels::vec_add(src.data(), dst.data(), src.size());
}

}  // namespace

// Creates square channels-by-channels projections, so channels must be set beforehand. Existing
// entries for types outside the lists are kept.
void SAGELayer::init(const std::vector<std::string>& node_types, const std::vector<EdgeType>& edge_types) {
    // Projections and degrees are keyed by the joined text, so two edge types that join to the same
    // text (names holding "__") would share one projection and its recorded input. Refused before
    // any weight is drawn.
    std::unordered_map<std::string, const EdgeType*> by_key;
    for (const EdgeType& type : edge_types) {
        const auto [it, inserted] = by_key.try_emplace(type.key(), &type);
        // A repeated edge type is equal to the stored one and is let through; only different types
        // under one key are refused. The map still holds the first of them, which lets the message
        // name both.
        if (!inserted && !(*it->second == type)) {
            const auto describe = [](const EdgeType& e) {
                return "(" + e.src_type + ", " + e.relation + ", " + e.dst_type + ")";
            };
            throw std::runtime_error("SAGELayer::init: edge types " + describe(*it->second) + " and " +
                                     describe(type) + " share the key '" + it->first + "'");
        }
    }
    for (const std::string& name : node_types) {
        lin_self.insert_or_assign(name, Linear(channels, channels));
        bias.insert_or_assign(name, Parameter(channels, 0.0f));
    }
    for (const EdgeType& type : edge_types) lin_neigh.insert_or_assign(type.key(), Linear(channels, channels));
}

// Iteration order of the maps decides the order of the resets, which may differ from the list
// order used in init. Bias gradients are not cleared.
void SAGELayer::reset_parameters() {
    for (auto& entry : lin_self) entry.second.reset_parameters();
    for (auto& entry : lin_neigh) entry.second.reset_parameters();
    for (auto& entry : bias) std::fill(entry.second.data.begin(), entry.second.data.end(), 0.0f);
}

// Leaves the degree counts in degrees[edge_key] as a side result. backward relies on them through
// mean_aggregate_backward, which avoids counting the edges again.
void SAGELayer::mean_aggregate(const NodeFeatures& x_src, const EdgeIndex& edge_index, size_t num_dst,
                               const std::string& edge_key, std::vector<float>& out) {
    out.resize(num_dst * channels);
    std::vector<int32_t>& deg = degrees[edge_key];
    if (deg.size() != num_dst) deg.assign(num_dst, 0);
    sage_kernels::mean_aggregate(x_src.x.data(), edge_index.src.data(), edge_index.dst.data(), edge_index.src.size(),
                                 out.data(), deg.data(), num_dst, channels);
}

// Each edge carries its destination's gradient back to its source, divided by the destination's
// degree: with degree 4, a gradient of 8 gives 2 per edge. Contributions of several edges to one
// source add up.
void SAGELayer::mean_aggregate_backward(const std::vector<float>& grad_agg, const EdgeIndex& edge_index,
                                        size_t num_src, size_t num_dst, const std::string& edge_key,
                                        std::vector<float>& grad_src) {
    // The kernel reads grad_agg at every destination row.
    if (grad_agg.size() != num_dst * channels) {
        throw std::invalid_argument("SAGELayer::mean_aggregate_backward: gradient holds " +
                                    std::to_string(grad_agg.size()) + " floats, expected " +
                                    std::to_string(num_dst * channels));
    }
    const std::vector<int32_t>* deg = nullptr;
    std::vector<int32_t> counted;
    const auto recorded = degrees.find(edge_key);
    // The length is what is compared, so the recorded counts must come from the same edges as
    // edge_index. Any other length leads to a fresh count.
    if (recorded != degrees.end() && recorded->second.size() == num_dst) {
        deg = &recorded->second;
    } else {
        counted.assign(num_dst, 0);
        // Destinations 1, 1, 0 with num_dst 3 give counts 2, 1, 0. Each index must be below
        // num_dst and not negative, as nothing checks it here.
        for (int64_t d : edge_index.dst) counted[static_cast<size_t>(d)] += 1;
        deg = &counted;
    }
    grad_src.resize(num_src * channels);
    sage_kernels::mean_aggregate_backward(grad_agg.data(), edge_index.src.data(), edge_index.dst.data(), deg->data(),
                                          edge_index.src.size(), grad_src.data(), num_src, channels);
}

NodeFeatureMap SAGELayer::forward(const NodeFeatureMap& x, const HeteroGraph& graph, bool relu) {
    return forward_selected(x, graph, relu, nullptr);
}

// Messages into other node types are skipped, but the whole of x is still needed because the
// selected type may draw on any source type.
NodeFeatureMap SAGELayer::forward_one_type(const NodeFeatureMap& x, const HeteroGraph& graph, bool relu,
                                           const std::string& output_type) {
    return forward_selected(x, graph, relu, &output_type);
}

// output_type null: every node type of x.
NodeFeatureMap SAGELayer::forward_selected(const NodeFeatureMap& x, const HeteroGraph& graph, bool relu,
                                           const std::string* output_type) {
    apply_relu = relu;
    input_rows.clear();
    // Records all input types, even with one output type selected, because backward returns a
    // gradient for each of them.
    for (const auto& [node_type, features] : x) input_rows[node_type] = features.num_nodes;

    // The aggregation reads source rows by the graph's indices: features that do not cover
    // the graph's nodes are refused before anything is read.
    for (const auto& [node_type, features] : x) {
        const size_t n = node_count(graph, node_type);
        checked_at(lin_self, node_type);
        checked_at(bias, node_type);
        // The row count and the float count are checked separately: 5 nodes with 2 channels need
        // num_nodes 5 and 10 floats.
        if (features.num_nodes != n || features.x.size() != n * channels) {
            throw std::invalid_argument("SAGELayer::forward: features of '" + node_type + "' hold " +
                                        std::to_string(features.num_nodes) + " rows and " +
                                        std::to_string(features.x.size()) + " floats, expected " + std::to_string(n) +
                                        " rows of " + std::to_string(channels));
        }
    }

    // Sums start from zero on each pass, because assign overwrites what the last one left. Types
    // of the graph that are missing from x get a buffer too, since edges may still lead into them.
    for (const auto& [node_type, count] : graph.num_nodes) {
        if (output_type && node_type != *output_type) continue;
        neigh_sum[node_type].assign(static_cast<size_t>(count) * channels, 0.0f);
    }

    for (const EdgeType& type : graph.edge_types()) {
        if (output_type && type.dst_type != *output_type) continue;
        const std::string key = type.key();
        const auto lin = lin_neigh.find(key);
        const auto source = x.find(type.src_type);
        // Edge types without a projection or without source features are skipped, and the
        // destination's sum stays as it is.
        if (lin == lin_neigh.end() || source == x.end()) continue;
        const size_t num_dst = node_count(graph, type.dst_type);
        const EdgeIndex& edge_index = checked_at(graph.edges, type);
        // agg_buf and neigh_out_buf are shared by all edge types, so each message must be added to
        // neigh_sum before the next iteration overwrites them.
        mean_aggregate(source->second, edge_index, num_dst, key, agg_buf);
        lin->second.forward_into(agg_buf, num_dst, neigh_out_buf);
        sage_kernels::vec_add(neigh_out_buf.data(), checked_at(neigh_sum, type.dst_type).data(), num_dst * channels);
    }

    NodeFeatureMap result;
    for (const auto& [node_type, features] : x) {
        if (output_type && node_type != *output_type) continue;
        const size_t n = node_count(graph, node_type);
        checked_at(lin_self, node_type).forward_into(features.x, n, self_out_buf);
        // The values before the activation are kept per node type, because backward derives the
        // ReLU mask from them and checks gradient sizes against them.
        std::vector<float>& pre = pre_act[node_type];
        pre.resize(n * channels);
        std::vector<float> output(n * channels, 0.0f);
        // For one entry with self term 1, neighbour sum -3 and bias 0.5, pre is -1.5 and the
        // output is 0 with ReLU or -1.5 without. A node type without messages has a neighbour sum
        // of zeros.
        sage_kernels::add_bias_relu(self_out_buf.data(), checked_at(neigh_sum, node_type).data(),
                                    checked_at(bias, node_type).data.data(), pre.data(), output.data(), n, channels,
                                    apply_relu);
        result.emplace(node_type, NodeFeatures{node_type, n, channels, std::move(output)});
    }
    return result;
}

// Relies on state left by the last forward: the values in pre_act, the row counts, the ReLU flag
// and the recorded degrees. The graph must therefore be the one that pass used. Parameter
// gradients are added to, not replaced.
NodeGradMap SAGELayer::backward(const NodeGradMap& grads, const HeteroGraph& graph) {
    const bool profile = sage_profiling_enabled();
    double relu_ms = 0.0, self_ms = 0.0, neigh_ms = 0.0, aggregate_ms = 0.0;

    // Every lookup the passes below depend on, before any gradient accumulates.
    for (const auto& [node_type, grad] : grads) {
        const std::vector<float>& pre = checked_at(pre_act, node_type);
        checked_at(bias, node_type);
        checked_at(lin_self, node_type);
        checked_at(input_rows, node_type);
        // The gradient must match the stored values float for float, since the mask pairs them by
        // position through bare pointers.
        if (grad.size() != pre.size()) {
            throw std::invalid_argument("SAGELayer::backward: gradient of '" + node_type + "' holds " +
                                        std::to_string(grad.size()) + " floats, expected " +
                                        std::to_string(pre.size()));
        }
    }

    NodeGradMap grad_pre;
    for (const auto& [node_type, grad] : grads) {
        // Avoids dividing by zero when the layer has no channels.
        const size_t rows = channels == 0 ? 0 : grad.size() / channels;
        std::vector<float>& masked = grad_pre[node_type];
        masked.assign(rows * channels, 0.0f);
        const Clock::time_point start = Clock::now();
        // Where pre is -1.5 a gradient of 4 becomes 0, and where pre is 2 it stays 4. The bias
        // gradient then grows by the column sums of the masked values, so it must see the mask
        // first.
        sage_kernels::relu_backward_with_bias_grad(grad.data(), checked_at(pre_act, node_type).data(), masked.data(),
                                                   checked_at(bias, node_type).grad.data(), rows, channels, apply_relu);
        relu_ms += ms_since(start);
    }

    NodeGradMap result;
    // Every input type starts with zeros of its full size, so a type that only sends messages, or
    // receives no gradient at all, still has an entry in the returned map.
    for (const auto& [node_type, rows] : input_rows) result[node_type].assign(rows * channels, 0.0f);

    for (const auto& [node_type, masked] : grad_pre) {
        const Clock::time_point start = Clock::now();
        // backward_into is given no input features, so it depends on the forward_into call made
        // for this projection in the forward pass. The product lands in a shared buffer and is
        // added to result before the next type reuses it.
        checked_at(lin_self, node_type).backward_into(masked, self_grad_buf);
        self_ms += ms_since(start);
        add_gradient(self_grad_buf, checked_at(result, node_type), node_type);
    }

    for (const EdgeType& type : graph.edge_types()) {
        const std::string key = type.key();
        const auto lin = lin_neigh.find(key);
        const auto masked = grad_pre.find(type.dst_type);
        // An edge type whose source was not in the forward input sent no messages.
        if (lin == lin_neigh.end() || masked == grad_pre.end() || input_rows.count(type.src_type) == 0) continue;
        const size_t num_dst = node_count(graph, type.dst_type);
        const size_t num_src = node_count(graph, type.src_type);
        Clock::time_point start = Clock::now();
        // agg_buf held the means during forward and now receives their gradient, one row per
        // destination, which is the layout mean_aggregate_backward expects.
        lin->second.backward_into(masked->second, agg_buf);
        neigh_ms += ms_since(start);
        start = Clock::now();
        // The same key as in the forward pass must be used, so that the degrees recorded there are
        // found again.
        mean_aggregate_backward(agg_buf, checked_at(graph.edges, type), num_src, num_dst, key, grad_src_buf);
        aggregate_ms += ms_since(start);
        const auto target = result.find(type.src_type);
        // Added, not assigned: the source rows may already hold the self-path gradient and those
        // of earlier edge types.
        if (target != result.end()) add_gradient(grad_src_buf, target->second, type.src_type);
    }

    if (profile) {
        std::fprintf(stderr, "    [sage_bwd] relu=%.1fms  W_self=%.1fms  W_neigh=%.1fms  mean_agg_bwd=%.1fms\n",
                     relu_ms, self_ms, neigh_ms, aggregate_ms);
    }
    return result;
}

// The order is self projections, neighbour projections, then node biases, each in map order. With
// 1 node type and 2 edge types that makes 2 + 4 + 1 = 7 pointers, valid as long as the map entries
// are not erased.
std::vector<Parameter*> SAGELayer::parameters() {
    std::vector<Parameter*> params;
    params.reserve(2 * lin_self.size() + 2 * lin_neigh.size() + bias.size());
    for (auto& entry : lin_self) {
        params.push_back(&entry.second.weight);
        params.push_back(&entry.second.bias);
    }
    for (auto& entry : lin_neigh) {
        params.push_back(&entry.second.weight);
        params.push_back(&entry.second.bias);
    }
    for (auto& entry : bias) params.push_back(&entry.second);
    return params;
}

}  // namespace tavik
