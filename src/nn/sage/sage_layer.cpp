// Heterogeneous SAGE layer: forward and backward over a whole graph, with an optional timing line.
#include "nn/sage/sage_layer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "nn/dense/bias_grad.hpp"
#include "nn/sage/layer_step.hpp"
#include "nn/sage/sage_kernels.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

using Clock = std::chrono::steady_clock;

// steady_clock never runs backwards, so a measured phase cannot come out negative when the system
// time is adjusted.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// TAVIK_PROFILE_SAGE is read once, on the first backward pass of the process.
bool sage_profiling_enabled() {
    // Only the first character decides: "1" and "10" switch the timing line on; "0", "true" and an
    // empty value leave it off. Later changes to the environment have no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("TAVIK_PROFILE_SAGE");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Callers that drop the result want only the lookup, which has to succeed for node_type before any
// work starts.
size_t node_count(const HeteroGraph& graph, const std::string& node_type) {
    return static_cast<size_t>(checked_at(graph.num_nodes, node_type, "SAGELayer::node_count"));
}

}  // namespace

// `channels` must be set beforehand, since it sizes every projection and bias. Entries for the
// given names are replaced; those for names absent from the lists stay as they were.
void SAGELayer::init(const std::vector<std::string>& node_types, const std::vector<EdgeType>& edge_types) {
    // Projections and degrees are keyed by the joined text, so two edge types that join to the same
    // text (names holding "__") would share one projection and its recorded input. Refused before
    // any weight is drawn.
    std::unordered_map<std::string, const EdgeType*> by_key;
    for (const EdgeType& type : edge_types) {
        // try_emplace keeps the first type seen under a key, so `it->second` is what the newcomer
        // is compared with. The stored pointers refer to elements of edge_types, which does not
        // change here.
        const auto [it, inserted] = by_key.try_emplace(type.key(), &type);
        // A repeat of the very same edge type passes. With names joined by "__", (a, b__c, d) and
        // (a__b, c, d) both give a__b__c__d and are refused.
        if (!inserted && !(*it->second == type)) {
            const auto describe = [](const EdgeType& e) {
                return "(" + e.src_type + ", " + e.relation + ", " + e.dst_type + ")";
            };
            throw std::runtime_error("SAGELayer::init: edge types " + describe(*it->second) + " and " + describe(type) +
                                     " share the key '" + it->first + "'");
        }
    }
    // Walking the vectors rather than the maps makes the order of the random draws follow the
    // caller's lists, so it does not depend on hashing.
    for (const std::string& name : node_types) {
        lin_self.insert_or_assign(name, Linear(channels, channels));
        bias.insert_or_assign(name, Parameter(channels, 0.0f));
    }
    for (const EdgeType& type : edge_types) lin_neigh.insert_or_assign(type.key(), Linear(channels, channels));
}

// The maps are walked in their own iteration order, so projections are not necessarily reset in
// the order init used. For the biases only the values are zeroed; their gradients are left alone.
void SAGELayer::reset_parameters() {
    for (auto& entry : lin_self) entry.second.reset_parameters();
    for (auto& entry : lin_neigh) entry.second.reset_parameters();
    for (auto& entry : bias) std::fill(entry.second.data.begin(), entry.second.data.end(), 0.0f);
}

// Edge-order aggregation for direct callers; the forward passes use the grouped kernel instead.
// The degree counts stay under edge_key, where mean_aggregate_backward looks for them. x_src must
// hold `channels` floats per row, and the edge indices must lie within its rows and num_dst, as
// nothing here checks them.
void SAGELayer::mean_aggregate(const NodeFeatures& x_src, const EdgeIndex& edge_index, size_t num_dst,
                               const std::string& edge_key, std::vector<float>& out) {
    out.resize(num_dst * channels);
    std::vector<int32_t>& deg = degrees[edge_key];
    // Counts of the right size are not cleared, because the kernel sets deg[i] itself.
    if (deg.size() != num_dst) deg.assign(num_dst, 0);
    sage_kernels::mean_aggregate(x_src.x.data(), edge_index.src.data(), edge_index.dst.data(), edge_index.src.size(),
                                 out.data(), deg.data(), num_dst, channels);
}

// Uses the degrees recorded by the last mean_aggregate under edge_key, or counts them afresh.
// Recorded counts are recognised by their length alone, so edge_index must be the one that call
// was given.
void SAGELayer::mean_aggregate_backward(const std::vector<float>& grad_agg, const EdgeIndex& edge_index, size_t num_src,
                                        size_t num_dst, const std::string& edge_key, std::vector<float>& grad_src) {
    // The kernel reads grad_agg at every destination row.
    if (grad_agg.size() != num_dst * channels) {
        throw std::invalid_argument("SAGELayer::mean_aggregate_backward: gradient holds " +
                                    std::to_string(grad_agg.size()) + " floats, expected " +
                                    std::to_string(num_dst * channels));
    }
    const std::vector<int32_t>* deg = nullptr;
    // Declared outside the branch because `deg` may point at it until the kernel returns.
    std::vector<int32_t> counted;
    const auto recorded = degrees.find(edge_key);
    if (recorded != degrees.end() && recorded->second.size() == num_dst) {
        deg = &recorded->second;
    } else {
        counted.assign(num_dst, 0);
        // Destinations {0, 2, 2} with num_dst = 3 give {1, 0, 2}. Each index must lie in [0,
        // num_dst), since it is used unchecked.
        for (int64_t d : edge_index.dst) counted[static_cast<size_t>(d)] += 1;
        deg = &counted;
    }
    grad_src.resize(num_src * channels);
    sage_kernels::mean_aggregate_backward(grad_agg.data(), edge_index.src.data(), edge_index.dst.data(), deg->data(),
                                          edge_index.src.size(), grad_src.data(), num_src, channels);
}

NodeFeatureMap SAGELayer::forward(const NodeFeatureMap& x, const HeteroGraph& graph, bool relu) {
    return forward_one_type_or_all(x, graph, relu, nullptr);
}

NodeFeatureMap SAGELayer::forward_one_type(const NodeFeatureMap& x, const HeteroGraph& graph, bool relu,
                                           const std::string& output_type) {
    return forward_one_type_or_all(x, graph, relu, &output_type);
}

// Wraps run_forward with storage the layer owns, so that the caller may change or free both x and
// the returned map before calling backward.
NodeFeatureMap SAGELayer::forward_one_type_or_all(const NodeFeatureMap& x, const HeteroGraph& graph, bool relu,
                                                  const std::string* output_type) {
    const EdgeLayoutMap& layouts = own_layouts_.sync(graph, "SAGELayer::forward");
    // Must come before the copy: it empties kept_input_, and run_forward skips its own clearing
    // when handed that map as x.
    forget_recorded();
    kept_input_ = x;
    NodeFeatureMap result;
    run_forward(kept_input_, graph, layouts, relu, output_type, true, result);
    if (relu) {
        // run_forward recorded pointers into `result`, which goes to the caller. They are
        // redirected to the layer's own copy, so edits to the returned rows cannot alter the ReLU
        // mask. Without ReLU backward needs no mask, and no copy is made.
        kept_output_ = result;
        for (const auto& [node_type, features] : kept_output_) recorded_output[node_type] = features.x.data();
    } else {
        kept_output_.clear();
    }
    return result;
}

// Also discards the record of an earlier forward, so run it after the backward that needs that
// record. It changes members of the layer, so two threads must not run it on one layer at once.
NodeFeatureMap SAGELayer::forward_inference(const NodeFeatureMap& x, const HeteroGraph& graph, bool relu) {
    const EdgeLayoutMap& layouts = own_layouts_.sync(graph, "SAGELayer::forward");
    NodeFeatureMap result;
    run_forward(x, graph, layouts, relu, nullptr, false, result);
    return result;
}

// The row pointers are dropped together with the maps they may point into, so none outlives its
// storage. apply_relu and the degrees are left as they are.
void SAGELayer::forget_recorded() {
    input_rows.clear();
    output_rows.clear();
    recorded_input.clear();
    recorded_output.clear();
    kept_input_.clear();
    kept_output_.clear();
}

void SAGELayer::check_forward_input(const NodeFeatureMap& x, const HeteroGraph& graph) const {
    // The aggregation reads source rows by the graph's indices: features that do not cover
    // the graph's nodes are refused before anything is read.
    for (const auto& [node_type, features] : x) {
        // Only the types present in x are examined. A graph node type missing from x is allowed:
        // it sends no messages and gets no output.
        const size_t n = node_count(graph, node_type);
        checked_at(lin_self, node_type, "SAGELayer::run_forward");
        checked_at(bias, node_type, "SAGELayer::run_forward");
        // Both the row count and the float count must fit: 3 nodes with 4 channels need num_nodes
        // = 3 and 12 floats.
        if (features.num_nodes != n || features.x.size() != n * channels) {
            throw std::invalid_argument("SAGELayer::forward: features of '" + node_type + "' hold " +
                                        std::to_string(features.num_nodes) + " rows and " +
                                        std::to_string(features.x.size()) + " floats, expected " + std::to_string(n) +
                                        " rows of " + std::to_string(channels));
        }
    }
}

// The order of each list is the order in which the messages are later summed. Floating-point
// addition is not associative, so another order could change the last bits of the output.
SAGELayer::IncomingMap SAGELayer::incoming_messages(const NodeFeatureMap& x, const HeteroGraph& graph,
                                                    const EdgeLayoutMap& layouts, const std::string* output_type) {
    IncomingMap incoming;
    for (const EdgeType& type : graph.edge_types()) {
        if (output_type && type.dst_type != *output_type) continue;
        const auto lin = lin_neigh.find(type.key());
        const auto source = x.find(type.src_type);
        // An edge type without a projection or without source features is skipped, not refused.
        // Backward skips the same types, so both passes agree on who sent messages.
        if (lin == lin_neigh.end() || source == x.end()) continue;
        node_count(graph, type.dst_type);
        checked_at(graph.edges, type, "SAGELayer::run_forward");
        // The entries hold bare pointers into lin_neigh, x and layouts, so they are good only
        // while those maps stay unchanged, here for the duration of one pass. A destination type
        // absent from x may get a list too; run_forward never reads it.
        incoming[type.dst_type].push_back(
            {&lin->second, source->second.x.data(), &checked_at(layouts, type, "SAGELayer::run_forward")});
    }
    return incoming;
}

// output_type null: every node type of x.
void SAGELayer::run_forward(const NodeFeatureMap& x, const HeteroGraph& graph, const EdgeLayoutMap& layouts, bool relu,
                            const std::string* output_type, bool record, NodeFeatureMap& out, RowWorkers* workers,
                            SageScratch* scratch) {
    SageScratch& buffers = scratch != nullptr ? *scratch : own_scratch_;
    // What the backward pass would read is about to be overwritten, whatever this pass records.
    if (&x != &kept_input_) forget_recorded();
    // Backward must follow the mode of the recorded pass, so a pass that records nothing leaves
    // the flag alone.
    if (record) apply_relu = relu;
    check_forward_input(x, graph);
    // The messages into each destination type, in sorted edge-type order.
    const IncomingMap incoming = incoming_messages(x, graph, layouts, output_type);

    // Removes types this pass will not produce, while the remaining entries keep their vectors for
    // reuse. erase returns the next iterator, which keeps the loop valid.
    for (auto it = out.begin(); it != out.end();) {
        const bool produced = x.count(it->first) != 0 && (!output_type || it->first == *output_type);
        it = produced ? std::next(it) : out.erase(it);
    }
    if (record) {
        // Every type of x is recorded, even when only one output type is computed: the others may
        // have sent it messages and then receive input gradients.
        for (const auto& [node_type, features] : x) {
            input_rows[node_type] = features.num_nodes;
            recorded_input[node_type] = features.x.data();
        }
    }
    for (const auto& [node_type, features] : x) {
        if (output_type && node_type != *output_type) continue;
        const auto messages = incoming.find(node_type);
        // References to unordered_map elements survive later insertions, so the output pointers
        // recorded below stay good while further types are added.
        NodeFeatures& output = out[node_type];
        forward_type(node_type, features, messages == incoming.end() ? nullptr : &messages->second, relu, output,
                     workers, buffers);
        if (record) {
            output_rows[node_type] = output.num_nodes;
            if (relu) recorded_output[node_type] = output.x.data();
        }
    }
}

void SAGELayer::forward_type(const std::string& node_type, const NodeFeatures& features,
                             const std::vector<Incoming>* messages, bool relu, NodeFeatures& output,
                             RowWorkers* workers, SageScratch& buffers) const {
    const size_t n = features.num_nodes;
    const size_t c = channels;
    // With no full_pass_ids the step forms one product over all n rows.
    LayerStep step(*this, node_type, StepRows{n}, buffers, workers);
    for (size_t e = 0; messages != nullptr && e < messages->size(); ++e) {
        const Incoming& m = (*messages)[e];
        // The mean over each row's sources, in edge order, times the reciprocal degree.
        buffers.agg.resize(n * c);
        float* agg = buffers.agg.data();
        // Sources [1, 3] and [3, 5] with inv_degree 0.5 sum to [4, 8] and give the mean [2, 4]. A
        // range writes only its own rows of agg, so ranges need no locking.
        by_rows(workers, n, [&](size_t begin, size_t end) {
            sage_kernels::mean_aggregate_grouped(m.x_src, m.layout->dst_offsets.data(), m.layout->src_of.data(),
                                                 m.layout->inv_degree.data(), agg, begin, end, c);
        });
        // The message must be taken up here, before the next edge type overwrites the shared agg
        // buffer.
        step.add_message(*m.lin, agg);
    }
    output.node_type = node_type;
    output.num_nodes = n;
    output.dim = c;
    output.x.resize(n * c);
    step.finish(features.x.data(), relu, output.x.data());
}

// Needs a preceding recording forward on the same graph. Parameter gradients are added to what is
// already there, so clearing them between steps is up to the caller.
NodeGradMap SAGELayer::backward(const NodeGradMap& grads, const HeteroGraph& graph) {
    const EdgeLayoutMap& layouts = own_layouts_.sync(graph, "SAGELayer::backward");
    NodeGradMap result;
    run_backward(grads, nullptr, graph, layouts, result);
    return result;
}

void SAGELayer::run_backward(const NodeGradMap& grads, NodeGradMap* writable_grads, const HeteroGraph& graph,
                             const EdgeLayoutMap& layouts, NodeGradMap& result, RowWorkers* workers,
                             SageScratch* scratch) {
    SageScratch& buffers = scratch != nullptr ? *scratch : own_scratch_;
    BackwardTimes times;
    check_backward_input(grads, graph, layouts);
    // These pointers lead into `grads` or buffers.masked, so neither may be resized until the edge
    // loop is done.
    const GradPointers grad_pre = pre_activation_grads(grads, writable_grads, workers, buffers, times);
    // result[t] starts as +0 everywhere; a type whose self-path product was written straight in
    // still owes that +0 (it turns -0 into +0) before its first addition.
    for (auto it = result.begin(); it != result.end();) {
        // Keeps storage for the input types only; self_input_grads then sizes each entry and adds
        // the missing ones.
        it = input_rows.count(it->first) != 0 ? std::next(it) : result.erase(it);
    }
    std::unordered_map<std::string, bool> owes_zero = self_input_grads(grad_pre, result, times);
    for (const EdgeType& type : graph.edge_types()) {
        const auto masked = grad_pre.find(type.dst_type);
        // An edge type whose source was not in the forward input sent no messages.
        if (lin_neigh.count(type.key()) == 0 || masked == grad_pre.end() || input_rows.count(type.src_type) == 0) {
            continue;
        }
        // A reference, because edge types with the same source share one flag. With two of them,
        // the first call adds the +0 and clears the flag, and the second adds plainly.
        bool& owes = owes_zero.at(type.src_type);
        neighbour_input_grads(type, masked->second, graph, layouts, owes, result.at(type.src_type), workers, buffers,
                              times);
        owes = false;
    }
    const size_t c = channels;
    // What remains are types that got a self-path gradient but no scattered one.
    for (const auto& [node_type, owes] : owes_zero) {
        if (!owes) continue;
        float* r = result.at(node_type).data();
        by_rows(workers, input_rows.at(node_type),
                [&](size_t begin, size_t end) { sage_kernels::plus_zero(r + begin * c, (end - begin) * c); });
    }
    // The relu figure includes the bias gradients, and the mean_agg_bwd figure covers both
    // recomputing the means and scattering their gradient.
    if (sage_profiling_enabled()) {
        std::fprintf(stderr, "    [sage_bwd] relu=%.1fms  W_self=%.1fms  W_neigh=%.1fms  mean_agg_bwd=%.1fms\n",
                     times.relu_ms, times.self_ms, times.neigh_ms, times.aggregate_ms);
    }
}

// Every lookup the backward steps depend on, before any gradient accumulates.
void SAGELayer::check_backward_input(const NodeGradMap& grads, const HeteroGraph& graph,
                                     const EdgeLayoutMap& layouts) const {
    for (const auto& [node_type, grad] : grads) {
        // output_rows lists only what the last recording pass produced, so a gradient for any
        // other type fails here. Leaving a produced type out of grads is allowed and counts as no
        // gradient.
        const size_t rows = checked_at(output_rows, node_type, "SAGELayer::run_backward");
        checked_at(bias, node_type, "SAGELayer::run_backward");
        checked_at(lin_self, node_type, "SAGELayer::run_backward");
        checked_at(input_rows, node_type, "SAGELayer::run_backward");
        if (grad.size() != rows * channels) {
            throw std::invalid_argument("SAGELayer::backward: gradient of '" + node_type + "' holds " +
                                        std::to_string(grad.size()) + " floats, expected " +
                                        std::to_string(rows * channels));
        }
    }
    // The skip condition must match the one in run_backward's edge loop. A type handled there but
    // skipped here could fail after some gradients had already been added.
    for (const EdgeType& type : graph.edge_types()) {
        if (lin_neigh.count(type.key()) == 0 || grads.count(type.dst_type) == 0 ||
            input_rows.count(type.src_type) == 0) {
            continue;
        }
        node_count(graph, type.dst_type);
        node_count(graph, type.src_type);
        checked_at(graph.edges, type, "SAGELayer::run_backward");
        checked_at(layouts, type, "SAGELayer::run_backward");
    }
}

// The gradient before the activation of every output type, and the layer's bias gradients.
SAGELayer::GradPointers SAGELayer::pre_activation_grads(const NodeGradMap& grads, NodeGradMap* writable_grads,
                                                        RowWorkers* workers, SageScratch& buffers,
                                                        BackwardTimes& times) {
    const size_t c = channels;
    GradPointers grad_pre;
    for (const auto& [node_type, grad] : grads) {
        // The guard avoids dividing by zero in a layer with no channels. Otherwise 12 floats with
        // 4 channels are 3 rows.
        const size_t rows = c == 0 ? 0 : grad.size() / c;
        const Clock::time_point start = Clock::now();
        const float* masked = grad.data();
        if (apply_relu) {
            float* target = nullptr;
            if (writable_grads != nullptr) {
                target = writable_grads->at(node_type).data();
            } else {
                // One buffer per node type, because the masked gradients of all types are in use
                // together during the edge loop, unlike agg and proj.
                std::vector<float>& buffer = buffers.masked[node_type];
                buffer.resize(grad.size());
                target = buffer.data();
            }
            const float* kept = checked_at(recorded_output, node_type, "SAGELayer::run_backward");
            const float* g = grad.data();
            // Gradients [2, 3] against kept outputs [0, 1.5] become [0, 3]. Row ranges turn into
            // float ranges by multiplying by c.
            by_rows(workers, rows, [&](size_t begin, size_t end) {
                sage_kernels::relu_mask(g + begin * c, kept + begin * c, target + begin * c, (end - begin) * c);
            });
            masked = target;
        }
        // The bias is added to every row, so its gradient is the column sum of the masked
        // gradient. Those sums run across rows, so they are not split by row range as the mask is.
        accumulate_bias_grad(masked, rows, c, checked_at(bias, node_type, "SAGELayer::run_backward").grad.data());
        times.relu_ms += ms_since(start);
        grad_pre[node_type] = masked;
    }
    return grad_pre;
}

// The self projections' gradients, and their input gradients written into result (sized here);
// returns, per input type, whether it still owes the +0 start.
std::unordered_map<std::string, bool> SAGELayer::self_input_grads(const GradPointers& grad_pre, NodeGradMap& result,
                                                                  BackwardTimes& times) {
    const size_t c = channels;
    std::unordered_map<std::string, bool> owes_zero;
    // Walks the input types, not the gradients, so every input type ends up with an entry in
    // result, which the edge loop relies on.
    for (const auto& [node_type, rows] : input_rows) {
        std::vector<float>& r = result[node_type];
        r.resize(rows * c);
        const auto masked = grad_pre.find(node_type);
        if (masked == grad_pre.end()) {
            // Resized storage may hold values of an earlier pass. The fill is itself the +0 start,
            // so nothing is owed.
            std::fill(r.begin(), r.end(), 0.0f);
            owes_zero[node_type] = false;
            continue;
        }
        const Clock::time_point start = Clock::now();
        Linear& self = checked_at(lin_self, node_type, "SAGELayer::run_backward");
        // `rows` counts input rows but fits the gradient too, since a type's output has as many
        // rows as its input.
        self.accumulate_grads(masked->second, checked_at(recorded_input, node_type, "SAGELayer::run_backward"), rows);
        self.multiply_input_grad(masked->second, rows, r.data());
        times.self_ms += ms_since(start);
        owes_zero[node_type] = true;
    }
    return owes_zero;
}

// One edge type: its projection's gradients (the means recomputed from the recorded input), and
// the gradient of the means scattered to the source rows' input gradients in `target`.
void SAGELayer::neighbour_input_grads(const EdgeType& type, const float* grad_pre, const HeteroGraph& graph,
                                      const EdgeLayoutMap& layouts, bool plus_zero, std::vector<float>& target,
                                      RowWorkers* workers, SageScratch& buffers, BackwardTimes& times) {
    const size_t c = channels;
    Linear& lin = lin_neigh.at(type.key());
    const size_t num_dst = node_count(graph, type.dst_type);
    const size_t num_src = node_count(graph, type.src_type);
    const EdgeLayout& layout = checked_at(layouts, type, "SAGELayer::run_backward");
    Clock::time_point start = Clock::now();
    // Recomputing the means saves holding those of every edge type between the passes, but it is
    // right only if the recorded input rows have not changed since forward.
    buffers.agg.resize(num_dst * c);
    const float* x_src = checked_at(recorded_input, type.src_type, "SAGELayer::run_backward");
    float* agg = buffers.agg.data();
    by_rows(workers, num_dst, [&](size_t begin, size_t end) {
        sage_kernels::mean_aggregate_grouped(x_src, layout.dst_offsets.data(), layout.src_of.data(),
                                             layout.inv_degree.data(), agg, begin, end, c);
    });
    times.aggregate_ms += ms_since(start);
    start = Clock::now();
    // The means are the input of this projection, so its weight gradient needs them. They are not
    // read again, and the next edge type may overwrite agg.
    lin.accumulate_grads(grad_pre, agg, num_dst);
    buffers.proj.resize(num_dst * c);
    lin.multiply_input_grad(grad_pre, num_dst, buffers.proj.data());
    times.neigh_ms += ms_since(start);
    start = Clock::now();
    const float* grad_agg = buffers.proj.data();
    float* out = target.data();
    // The ranges are over source rows, and each writes only its own rows of target, which is why
    // the edges are grouped by source here. With target 1 and edges of gradient 4 at inv_degree
    // 0.5 and 8 at 0.25, acc is 2 + 2 = 4 and target becomes 5.
    by_rows(workers, num_src, [&](size_t begin, size_t end) {
        // Allocated per range because ranges may run at the same time and would overwrite a shared
        // accumulator.
        std::vector<float> acc(c);
        sage_kernels::scatter_mean_grad_grouped(grad_agg, layout.src_offsets.data(), layout.dst_of.data(),
                                                layout.inv_degree.data(), out, begin, end, c, plus_zero, acc.data());
    });
    times.aggregate_ms += ms_since(start);
}

// The names are built only to be dropped; going through named_parameters keeps both lists in the
// same order.
std::vector<Parameter*> SAGELayer::parameters() { return parameter_pointers(named_parameters("")); }

std::vector<NamedParameter> SAGELayer::named_parameters(const std::string& prefix) {
    std::vector<NamedParameter> named;
    // Two entries per projection, weight and bias, and one per node-type bias: 2 node types and 3
    // edge types give 4 + 6 + 2 = 12.
    named.reserve(2 * lin_self.size() + 2 * lin_neigh.size() + bias.size());
    for (auto& [type, lin] : lin_self) lin.name_parameters(prefix + ".lin_self." + type, named);
    for (auto& [key, lin] : lin_neigh) lin.name_parameters(prefix + ".lin_neigh." + key, named);
    // The pointers refer to values inside the layer's maps, so the layer must outlive the list.
    // Map iteration order is unspecified, so match parameters between layers by name, not by
    // position.
    for (auto& [type, values] : bias) named.push_back({prefix + ".bias." + type, {values.size()}, &values});
    return named;
}

}  // namespace tavik
