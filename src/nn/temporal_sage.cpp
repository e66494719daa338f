// Time-consistent SAGE layers over a slot plan: prefix means of time-sorted neighbours, forward and backward.
#include "nn/temporal_sage.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "nn/prefix_means.hpp"
#include "nn/sage_kernels.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

using FloatMap = std::unordered_map<std::string, std::vector<float>>;

// Index of the slot of (row, time) at one depth.
size_t slot_index(const SlotSet& slots, int64_t row, int64_t time) {
    // With all_rows set, slot i is row i, so the row number is the index and no search runs. The
    // time is not checked on this path: the planner sets all_rows only when the type has no
    // off-time slot, so each reader asks for the row's own time. Otherwise find throws
    // std::logic_error for a pair the plan lacks.
    return slots.all_rows ? static_cast<size_t>(row) : slots.find(row, time);
}

// The count input of a message: log(1 + visible neighbours).
float log_count(int32_t count) { return static_cast<float>(std::log1p(static_cast<double>(count))); }

}  // namespace

// Delegates with counts off, a recent window of 0 and no timed types, so only label weights can be
// created.
TemporalSAGE::TemporalSAGE(size_t channels, size_t num_layers, const std::vector<EdgeType>& edge_types,
                           const std::string& label_type, bool with_labels)
    : TemporalSAGE(channels, num_layers, edge_types, label_type, {}, TemporalAggregation{with_labels, false, 0}) {}

// Creates the optional parameters per layer and edge key. Whether a key is present in one of these
// maps is what later switches the matching term on in forward and backward, so both passes agree
// without looking at the options again.
TemporalSAGE::TemporalSAGE(size_t channels, size_t num_layers, const std::vector<EdgeType>& edge_types,
                           const std::string& label_type, const std::vector<std::string>& timed,
                           TemporalAggregation aggregation)
    : channels(channels),
      aggregation(aggregation),
      label_weight(num_layers),
      count_weight(num_layers),
      recent_lin(num_layers),
      recent_label_weight(num_layers) {
    for (size_t layer = 0; layer < num_layers; ++layer) {
        for (const EdgeType& type : edge_types) {
            const std::string key = type.key();
            if (aggregation.labels && type.src_type == label_type) {
                // Two weights per channel, interleaved: for channel j, entry j * 2 scales the
                // first label mean and j * 2 + 1 the second. They start at 0, so the term adds
                // nothing to a message until training moves them.
                label_weight[layer].emplace(key, Parameter(channels * 2, 0.0f));
            }
            if (aggregation.counts) count_weight[layer].emplace(key, Parameter(channels, 0.0f));
            // Recent means exist for timed sources only: forward fills recent_mean just in its
            // timed branch, where neighbours have a time order to take the last ones from.
            const bool timed_source = std::find(timed.begin(), timed.end(), type.src_type) != timed.end();
            if (aggregation.recent > 0 && timed_source) {
                recent_lin[layer].emplace(key, Linear::zeros(channels, channels));
                if (aggregation.labels && type.src_type == label_type) {
                    recent_label_weight[layer].emplace(key, Parameter(channels * 2, 0.0f));
                }
            }
        }
    }
}

// Runs the layers from depth 0 up and records what backward needs: the slots, the projection
// inputs, the aggregates and the values before the activation. Rows of x0 follow the slot order of
// plan[0]. The size checks come before any member changes, so a plan or input they reject leaves
// the previous pass in place. The result refers to a member and is overwritten by the next call.
const FloatMap& TemporalSAGE::forward(HeteroGraphSAGE& gnn, const TemporalGraph& graph, std::vector<SlotLevel> plan,
                                      FloatMap x0, std::unordered_map<std::string, TemporalAggregate> first_means) {
    const size_t num_layers = gnn.layers.size();
    if (plan.size() != num_layers + 1) throw std::invalid_argument("TemporalSAGE::forward: plan depth mismatch");
    if (label_weight.size() != num_layers) throw std::invalid_argument("TemporalSAGE::forward: layer count mismatch");
    const size_t c = channels;
    // Each depth-0 slot needs one row of c floats: 3 slots with 4 channels make 12 floats. Types
    // in x0 without slots are not checked.
    for (const auto& [type, slots] : plan[0]) {
        const std::vector<float>& x = checked_at(x0, type, "TemporalSAGE::forward");
        if (x.size() != slots.size() * c) {
            throw std::invalid_argument("TemporalSAGE::forward: input of '" + type + "' holds " +
                                        std::to_string(x.size()) + " floats, expected " +
                                        std::to_string(slots.size() * c));
        }
    }
    // Means given by the caller replace source rows in the first layer only, so they are matched
    // against the slots of depth 1. For 3 slots and 4 channels that is 12 mean floats, 3 counts
    // and, with labels, 6 label means.
    if (num_layers > 0) {
        for (const EdgeType& edge : graph.edge_types) {
            const std::string key = edge.key();
            const auto dst = plan[1].find(edge.dst_type);
            // An edge type whose destination has no slots at depth 1 is never aggregated, so its
            // means may be missing.
            if (graph.given_first_means.count(key) == 0 || dst == plan[1].end()) continue;
            const auto given = first_means.find(key);
            const size_t n = dst->second.size();
            const bool recent = recent_lin[0].count(key) != 0;
            if (given == first_means.end() || given->second.mean.size() != n * c || given->second.count.size() != n ||
                (graph.carries_labels(edge) && given->second.label_mean.size() != n * 2) ||
                (recent && given->second.recent_mean.size() != n * c) ||
                (recent && graph.carries_labels(edge) && given->second.recent_label_mean.size() != n * 2)) {
                throw std::invalid_argument("TemporalSAGE::forward: no first-layer means of " + std::to_string(n) +
                                            " slots for edge type '" + key + "'");
            }
        }
    }
    // From here on the plan is read through levels; the parameter has been moved from.
    levels = std::move(plan);
    // The maps keep their vectors between calls; a type without slots at a depth is dropped.
    inputs.resize(num_layers + 1);
    pre_act.resize(num_layers);
    aggregates.resize(num_layers);
    relu.assign(num_layers, false);
    // Depth 0 is left out because x0 replaces it whole. At the other depths a type left from an
    // earlier plan would otherwise show up in the returned map with old values. erase returns the
    // next iterator, so the loop never steps from a removed entry.
    for (size_t depth = 1; depth <= num_layers; ++depth) {
        for (auto it = inputs[depth].begin(); it != inputs[depth].end();) {
            it = levels[depth].count(it->first) != 0 ? std::next(it) : inputs[depth].erase(it);
        }
    }
    self_inputs.resize(num_layers);
    // Entries are switched off instead of erased, which keeps their buffers for reuse. Backward
    // skips an aggregate that was not switched on again in this pass.
    for (auto& layer : aggregates) {
        for (auto& entry : layer) entry.second.active = false;
    }
    inputs[0] = std::move(x0);
    // Given aggregates are switched on here whatever flag the caller left in them, since the layer
    // loop does not do it for them.
    for (auto& [key, agg] : first_means) {
        agg.active = true;
        aggregates[0][key] = std::move(agg);
    }

    std::vector<float>& neigh_sum = neigh_sum_buf;
    std::vector<float>& acc = acc_buf;
    for (size_t layer = 0; layer < num_layers; ++layer) {
        SAGELayer& sage = gnn.layers[layer];
        // The last layer stays linear: with 3 layers the flags are true, true, false.
        relu[layer] = layer + 1 < num_layers;
        const SlotLevel& below = levels[layer];
        const FloatMap& h = inputs[layer];
        FloatMap& out = inputs[layer + 1];
        for (const std::string& type : graph.node_types) {
            const auto found = levels[layer + 1].find(type);
            if (found == levels[layer + 1].end()) continue;
            const SlotSet& slots = found->second;
            const size_t n = slots.size();
            // A plan made without known slots repeats each slot of a depth, at the same row and
            // time, in the depth below. That is where the slot's own previous value is found.
            const SlotSet& self_slots = checked_at(below, type, "TemporalSAGE::forward");
            const std::vector<float>& h_self = checked_at(h, type, "TemporalSAGE::forward");
            // The projection reads its input in place until backward.
            std::vector<float>& self_in = self_inputs[layer][type];
            // Kept per layer and type, unlike the shared output buffer below: another type or
            // layer writing to it before backward would change the input that the projection still
            // reads.
            self_in.resize(n * c);
            for (size_t i = 0; i < n; ++i) {
                const size_t k = slot_index(self_slots, slots.row[i], slots.time[i]);
                std::copy_n(h_self.data() + k * c, c, self_in.data() + i * c);
            }
            std::vector<float>& self_out = self_out_buf;
            checked_at(sage.lin_self, type, "TemporalSAGE::forward").forward_view_into(self_in.data(), n, self_out);
            // Messages of the edge types are summed here, so it has to start at zero for each
            // destination type. A type that receives no message is left with its self term and
            // bias.
            neigh_sum.assign(n * c, 0.0f);

            for (const EdgeType& edge : graph.edge_types) {
                if (edge.dst_type != type) continue;
                const std::string key = edge.key();
                // For a timed source with given means the planner marks no neighbours at depth 0,
                // so the source slots may be missing or incomplete and must not be read for this
                // edge type.
                const bool given = layer == 0 && graph.given_first_means.count(key) != 0;
                const auto src_slots = below.find(edge.src_type);
                // Without source slots or given means the edge type adds no message, and its
                // aggregate is not switched on here.
                if (src_slots == below.end() && !given) continue;
                Linear& lin = checked_at(sage.lin_neigh, key, "TemporalSAGE::forward");
                const TemporalAdjacency& adj = checked_at(graph.incoming, key, "TemporalSAGE::forward");
                TemporalAggregate& agg = aggregates[layer][key];
                const bool labels = graph.carries_labels(edge);
                // A given aggregate was written by the caller and checked above.
                if (!given) {
                    const std::vector<float>& h_src = checked_at(h, edge.src_type, "TemporalSAGE::forward");
                    const SlotSet& sources = src_slots->second;
                    agg.active = true;
                    if (labels) agg.label_mean.assign(n * 2, 0.0f);
                    if (graph.timed(edge.src_type)) {
                        agg.count.resize(n);
                        agg.mean.resize(n * c);  // every row is written
                        // Maps a position in the adjacency list to the source's values at its own
                        // event time, the slot the planner made for each visible timed neighbour.
                        const auto row_at = [&](size_t e) {
                            return h_src.data() + slot_index(sources, adj.src[e], adj.src_time[e]) * c;
                        };
                        // The strict flag uses the same test as mark_visible_sources. If the two
                        // differed, a mean could reach a neighbour for which the plan holds no
                        // slot, and the lookup would throw.
                        prefix_means(adj, slots, edge.src_type == graph.strict_type, c, row_at,
                                     labels ? &graph.label_input : nullptr, agg.mean.data(), agg.count.data(),
                                     agg.label_mean.data(), acc);
                        // Has to follow prefix_means, because the recent window is taken from the
                        // end of the visible prefix whose length was just written to agg.count.
                        if (recent_lin[layer].count(key) != 0) {
                            agg.recent_mean.resize(n * c);
                            if (labels) agg.recent_label_mean.resize(n * 2);
                            recent_means(adj, slots, aggregation.recent, c, row_at, agg.count.data(),
                                         agg.recent_mean.data(), labels ? &graph.label_input : nullptr,
                                         agg.recent_label_mean.data());
                        }
                    } else {
                        // Static neighbours have no time cut-off, so the whole list counts. The
                        // means are accumulated in place and therefore start at zero.
                        agg.count.assign(n, 0);
                        agg.mean.assign(n * c, 0.0f);
                        // A static source is seen as of the destination's time.
                        for (size_t i = 0; i < n; ++i) {
                            const size_t v = static_cast<size_t>(slots.row[i]);
                            // Offsets 5 and 8 give neighbours 5, 6 and 7: three rows are summed,
                            // the count is 3 and the sum is divided by 3.
                            const int64_t lo = adj.offsets[v], hi = adj.offsets[v + 1];
                            float* m = agg.mean.data() + i * c;
                            for (int64_t j = lo; j < hi; ++j) {
                                // The time is the reader's, not the source's: collect_static_pairs
                                // planned each static neighbour at exactly this pair.
                                const size_t k = slot_index(sources, adj.src[static_cast<size_t>(j)], slots.time[i]);
                                sage_kernels::vec_add(h_src.data() + k * c, m, c);
                            }
                            agg.count[i] = static_cast<int32_t>(hi - lo);
                            // An empty list keeps its zero mean; dividing would give 0 / 0.
                            if (hi == lo) continue;
                            const float kf = static_cast<float>(hi - lo);
                            for (size_t j = 0; j < c; ++j) m[j] = m[j] / kf;
                        }
                    }
                }
                // The projection keeps reading agg.mean, which lives until the next forward pass.
                std::vector<float>& message = message_buf;
                lin.forward_view_into(agg.mean.data(), n, message);
                if (labels) {
                    const std::vector<float>& w = checked_at(label_weight[layer], key, "TemporalSAGE::forward").data;
                    // Adds a learned mix of the two label means to each channel. With means 0.5
                    // and 1 and weights 0.2 and 0.4, a channel gains 0.1 + 0.4 = 0.5.
                    for (size_t i = 0; i < n; ++i) {
                        const float a = agg.label_mean[i * 2], b = agg.label_mean[i * 2 + 1];
                        for (size_t j = 0; j < c; ++j) message[i * c + j] += w[j * 2] * a + w[j * 2 + 1] * b;
                    }
                }
                add_count_and_recent_terms(layer, key, agg, n, message);
                sage_kernels::vec_add(message.data(), neigh_sum.data(), n * c);
            }

            std::vector<float>& pre = pre_act[layer][type];
            std::vector<float>& result = out[type];
            // Both are written in full.
            pre.resize(n * c);
            // The output goes to the map of the next depth, so types handled later in this layer
            // still read unchanged values from the current one. The pre-activation values stay in
            // pre_act because backward needs them for the activation's gradient.
            result.resize(n * c);
            sage_kernels::add_bias_relu(self_out.data(), neigh_sum.data(),
                                        checked_at(sage.bias, type, "TemporalSAGE::forward").data.data(), pre.data(),
                                        result.data(), n, c, relu[layer]);
        }
    }
    return inputs[num_layers];
}

// Adds up to three optional terms to the message in place: the neighbour count, the projected
// recent mean and the recent label means. A term without a parameter for this layer and edge type
// is skipped.
void TemporalSAGE::add_count_and_recent_terms(size_t layer, const std::string& key, const TemporalAggregate& agg,
                                              size_t n, std::vector<float>& message) {
    const size_t c = channels;
    const auto counted = count_weight[layer].find(key);
    if (counted != count_weight[layer].end()) {
        const std::vector<float>& w = counted->second.data;
        for (size_t i = 0; i < n; ++i) {
            // The logarithm damps large counts: 0 neighbours give 0, 9 give about 2.30 and 99 give
            // about 4.61. A slot without neighbours thus gets nothing from this term.
            const float x = log_count(agg.count[i]);
            for (size_t j = 0; j < c; ++j) message[i * c + j] += w[j] * x;
        }
    }
    const auto recent = recent_lin[layer].find(key);
    if (recent != recent_lin[layer].end()) {
        recent_buf.resize(n * c);
        // Backward passes agg.recent_mean in again as the input of this projection, so the means
        // must stay unchanged until then.
        recent->second.apply(agg.recent_mean.data(), n, recent_buf.data());
        sage_kernels::vec_add(recent_buf.data(), message.data(), n * c);
    }
    const auto labelled = recent_label_weight[layer].find(key);
    if (labelled != recent_label_weight[layer].end()) {
        const std::vector<float>& w = labelled->second.data;
        for (size_t i = 0; i < n; ++i) {
            const float a = agg.recent_label_mean[i * 2], b = agg.recent_label_mean[i * 2 + 1];
            for (size_t j = 0; j < c; ++j) message[i * c + j] += w[j * 2] * a + w[j * 2 + 1] * b;
        }
    }
}

// Mirrors add_count_and_recent_terms. The terms are plain additions to the message, so each
// receives grad_pre unchanged. Parameter gradients are added to, and the gradient of the recent
// mean is left in recent_grad_buf for the caller.
void TemporalSAGE::count_and_recent_backward(size_t layer, const std::string& key, const TemporalAggregate& agg,
                                             size_t n, const std::vector<float>& grad_pre) {
    const size_t c = channels;
    const auto counted = count_weight[layer].find(key);
    if (counted != count_weight[layer].end()) {
        std::vector<float>& wg = counted->second.grad;
        for (size_t i = 0; i < n; ++i) {
            const float x = log_count(agg.count[i]);
            for (size_t j = 0; j < c; ++j) wg[j] += grad_pre[i * c + j] * x;
        }
    }
    // Only the weights receive a gradient here; the label means are inputs and nothing flows on to
    // them.
    const auto labelled = recent_label_weight[layer].find(key);
    if (labelled != recent_label_weight[layer].end()) {
        std::vector<float>& wg = labelled->second.grad;
        for (size_t i = 0; i < n; ++i) {
            const float a = agg.recent_label_mean[i * 2], b = agg.recent_label_mean[i * 2 + 1];
            for (size_t j = 0; j < c; ++j) {
                wg[j * 2] += grad_pre[i * c + j] * a;
                wg[j * 2 + 1] += grad_pre[i * c + j] * b;
            }
        }
    }
    const auto recent = recent_lin[layer].find(key);
    // On this return recent_grad_buf still holds the values of an earlier edge type, which is why
    // backward tests recent_lin itself before reading the buffer.
    if (recent == recent_lin[layer].end()) return;
    recent->second.accumulate_grads(grad_pre.data(), agg.recent_mean.data(), n);
    recent_grad_buf.resize(n * c);
    recent->second.multiply_input_grad(grad_pre.data(), n, recent_grad_buf.data());
}

// Hands the depth-0 values back so that the caller can reuse their memory. Backward does not read
// them, so this may come before it. In a network without layers, though, they are also the output
// that forward returned.
FloatMap TemporalSAGE::release_inputs() {
    if (inputs.empty()) return {};
    FloatMap released = std::move(inputs[0]);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    inputs[0].clear();
    return released;
}

// Walks the layers from the top down with the slots and aggregates of the last forward pass, so
// gnn and graph must be the ones used there. Grads holds one row per top slot. Parameter gradients
// are not reset here. The result holds the gradient of each depth-0 slot and is overwritten by the
// next call; gradients of given means go to first_mean_grads and first_recent_grads.
const FloatMap& TemporalSAGE::backward(HeteroGraphSAGE& gnn, const TemporalGraph& graph, const FloatMap& grads) {
    const size_t num_layers = gnn.layers.size();
    const size_t c = channels;
    if (levels.size() != num_layers + 1) throw std::logic_error("TemporalSAGE::backward: no forward pass recorded");
    for (const auto& [type, slots] : levels[num_layers]) {
        const auto found = grads.find(type);
        // A type missing from grads is accepted and simply sends nothing back.
        if (found != grads.end() && found->second.size() != slots.size() * c) {
            throw std::invalid_argument("TemporalSAGE::backward: gradient of '" + type + "' has the wrong size");
        }
    }
    grad_levels.resize(num_layers + 1);
    // Without layers the output is the input, so the gradient passes through unchanged.
    if (num_layers == 0) grad_levels[0] = grads;
    first_mean_grads.clear();
    first_recent_grads.clear();
    std::vector<float>& grad_pre = grad_pre_buf;
    std::vector<float>& dx = dx_buf;
    std::vector<float>& grad_agg = grad_agg_buf;
    std::vector<float>& run = run_buf;
    for (size_t layer = num_layers; layer-- > 0;) {
        SAGELayer& sage = gnn.layers[layer];
        const SlotLevel& below = levels[layer];
        const FloatMap& g = layer + 1 == num_layers ? grads : grad_levels[layer + 1];
        FloatMap& result = grad_levels[layer];
        for (auto it = result.begin(); it != result.end();) {
            it = below.count(it->first) != 0 ? std::next(it) : result.erase(it);
        }
        // Gradients arrive from the self term and from several edge types and are added up, so
        // each slot of the depth below starts at zero, including those that nothing reaches.
        for (const auto& [type, slots] : below) result[type].assign(slots.size() * c, 0.0f);
        for (const std::string& type : graph.node_types) {
            const auto found = g.find(type);
            if (found == g.end() || levels[layer + 1].count(type) == 0) continue;
            const SlotSet& slots = levels[layer + 1].at(type);
            const size_t n = slots.size();
            grad_pre.resize(n * c);  // written in full below
            // Yields the gradient at the sum before the activation. The self projection and the
            // messages are only added there, so the same grad_pre serves all of them.
            sage_kernels::relu_backward_with_bias_grad(
                found->second.data(), checked_at(pre_act[layer], type, "TemporalSAGE::backward").data(),
                grad_pre.data(), checked_at(sage.bias, type, "TemporalSAGE::backward").grad.data(), n, c, relu[layer]);
            checked_at(sage.lin_self, type, "TemporalSAGE::backward").backward_into(grad_pre, dx);
            const SlotSet& self_slots = checked_at(below, type, "TemporalSAGE::backward");
            std::vector<float>& self_grad = result.at(type);
            // Reverses the gather of the forward pass. It must add, not assign: the top may hold
            // the same query twice, and two slots (4, 10) then share one slot below that receives
            // both gradients.
            for (size_t i = 0; i < n; ++i) {
                const size_t k = slot_index(self_slots, slots.row[i], slots.time[i]);
                sage_kernels::vec_add(dx.data() + i * c, self_grad.data() + k * c, c);
            }

            for (const EdgeType& edge : graph.edge_types) {
                if (edge.dst_type != type) continue;
                const std::string key = edge.key();
                const auto recorded = aggregates[layer].find(key);
                if (recorded == aggregates[layer].end() || !recorded->second.active) continue;
                const TemporalAggregate& agg = recorded->second;
                // grad_agg is the gradient of this edge type's mean and is overwritten by the next
                // edge type, so it has to be used up within this iteration.
                checked_at(sage.lin_neigh, key, "TemporalSAGE::backward").backward_into(grad_pre, grad_agg);
                if (graph.carries_labels(edge)) {
                    std::vector<float>& wg = checked_at(label_weight[layer], key, "TemporalSAGE::backward").grad;
                    for (size_t i = 0; i < n; ++i) {
                        const float a = agg.label_mean[i * 2], b = agg.label_mean[i * 2 + 1];
                        for (size_t j = 0; j < c; ++j) {
                            wg[j * 2] += grad_pre[i * c + j] * a;
                            wg[j * 2 + 1] += grad_pre[i * c + j] * b;
                        }
                    }
                }
                // Must run before the recent gradients are read below, since it fills
                // recent_grad_buf for this edge type.
                count_and_recent_backward(layer, key, agg, n, grad_pre);
                const bool recent = recent_lin[layer].count(key) != 0;
                if (layer == 0 && graph.given_first_means.count(key) != 0) {
                    // A slot without sources had a constant zero mean: nothing flows back from it.
                    std::vector<float>& mean_grad = first_mean_grads[key];
                    // Copied out because the buffer is reused, and kept for the caller, who
                    // computed the means and alone can carry the gradient further.
                    mean_grad.assign(grad_agg.begin(), grad_agg.end());
                    for (size_t i = 0; i < n; ++i) {
                        if (agg.count[i] == 0) std::fill_n(mean_grad.data() + i * c, c, 0.0f);
                    }
                    if (recent) {
                        std::vector<float>& recent_grad = first_recent_grads[key];
                        recent_grad.assign(recent_grad_buf.begin(), recent_grad_buf.end());
                        for (size_t i = 0; i < n; ++i) {
                            if (agg.count[i] == 0) std::fill_n(recent_grad.data() + i * c, c, 0.0f);
                        }
                    }
                    // The source rows behind given means need not have slots in this plan, so
                    // there is nothing below to spread the gradient to.
                    continue;
                }
                const TemporalAdjacency& adj = checked_at(graph.incoming, key, "TemporalSAGE::backward");
                std::vector<float>& src_grad = result.at(edge.src_type);
                const SlotSet& src_slots = checked_at(below, edge.src_type, "TemporalSAGE::backward");
                if (recent) {
                    // A recent mean hands g / m to each of the last m visible neighbours.
                    run.assign(c, 0.0f);
                    for (size_t i = 0; i < n; ++i) {
                        const int32_t m = recent_window(agg.count[i], aggregation.recent);
                        if (m == 0) continue;
                        const float mf = static_cast<float>(m);
                        for (size_t j = 0; j < c; ++j) run[j] = recent_grad_buf[i * c + j] / mf;
                        // The window ends where the visible prefix ends. With 5 visible neighbours
                        // and m = 3 it starts at offset + 2 and covers positions 2, 3 and 4.
                        const int64_t first = adj.offsets[static_cast<size_t>(slots.row[i])] + (agg.count[i] - m);
                        for (int64_t e = first; e < first + m; ++e) {
                            const size_t u = static_cast<size_t>(e);
                            const size_t at = slot_index(src_slots, adj.src[u], adj.src_time[u]);
                            sage_kernels::vec_add(run.data(), src_grad.data() + at * c, c);
                        }
                    }
                }
                if (graph.timed(edge.src_type)) {
                    // A prefix mean hands g / k to each of its k neighbours. Over a run of one row's slots at
                    // non-decreasing cut-offs, neighbour p receives the sum over the slots that reach past p:
                    // a suffix sum walked from the longest prefix down.
                    size_t a = 0;
                    run.assign(c, 0.0f);
                    while (a < n) {
                        // A run ends when the row changes or the count drops, which can happen at
                        // the top where queries keep the caller's order. Counts 2, 5, 3 of one row
                        // form the runs {2, 5} and {3}.
                        size_t b = a + 1;
                        while (b < n && slots.row[b] == slots.row[a] && agg.count[b] >= agg.count[b - 1]) ++b;
                        const int64_t base = adj.offsets[static_cast<size_t>(slots.row[a])];
                        std::fill(run.begin(), run.end(), 0.0f);
                        size_t next = b;  // slots [next, b) are already in run
                        // With counts 1 and 3 and gradients g0 and g1, neighbours 2 and 1 receive
                        // g1 / 3 and neighbour 0 receives g1 / 3 + g0. Each neighbour is written
                        // once per run however many slots reach it. If the longest count is 0, the
                        // loop does not run.
                        for (int32_t p = agg.count[b - 1] - 1; p >= 0; --p) {
                            // Takes in every slot whose prefix includes p, several at once when
                            // counts are equal. Since p is at least 0, a slot with count 0 never
                            // gets here and the division is by a positive count.
                            while (next > a && agg.count[next - 1] > p) {
                                --next;
                                const float kf = static_cast<float>(agg.count[next]);
                                for (size_t j = 0; j < c; ++j) run[j] += grad_agg[next * c + j] / kf;
                            }
                            const size_t e = static_cast<size_t>(base + p);
                            const size_t at = slot_index(src_slots, adj.src[e], adj.src_time[e]);
                            sage_kernels::vec_add(run.data(), src_grad.data() + at * c, c);
                        }
                        a = b;
                    }
                } else {
                    run.assign(c, 0.0f);
                    for (size_t i = 0; i < n; ++i) {
                        // A slot without static neighbours had a constant zero mean, and dividing
                        // by its count would fail.
                        if (agg.count[i] == 0) continue;
                        const float kf = static_cast<float>(agg.count[i]);
                        for (size_t j = 0; j < c; ++j) run[j] = grad_agg[i * c + j] / kf;
                        const size_t v = static_cast<size_t>(slots.row[i]);
                        for (int64_t e = adj.offsets[v]; e < adj.offsets[v + 1]; ++e) {
                            // Uses the reader's time as in forward, so the gradient reaches the
                            // very slot whose values were averaged.
                            const size_t k = slot_index(src_slots, adj.src[static_cast<size_t>(e)], slots.time[i]);
                            sage_kernels::vec_add(run.data(), src_grad.data() + k * c, c);
                        }
                    }
                }
            }
        }
    }
    return grad_levels[0];
}

// Lists the parameters by kind, then layer, then sorted edge key. The pointers lead into this
// object's maps, so they hold only while it and those entries exist.
std::vector<Parameter*> TemporalSAGE::parameters() {
    std::vector<Parameter*> params;
    const auto in_key_order = [&params](auto& layers, auto take) {
        for (auto& layer : layers) {
            std::vector<std::string> keys;
            for (const auto& entry : layer) keys.push_back(entry.first);
            // The iteration order of an unordered_map is unspecified; sorting gives the same
            // sequence for the same set of edge types, which matters to whoever matches parameters
            // by position.
            std::sort(keys.begin(), keys.end());
            for (const std::string& key : keys) take(layer.at(key));
        }
    };
    in_key_order(label_weight, [&params](Parameter& p) { params.push_back(&p); });
    in_key_order(count_weight, [&params](Parameter& p) { params.push_back(&p); });
    // Each recent projection contributes two neighbouring entries, weight before bias.
    in_key_order(recent_lin, [&params](Linear& lin) {
        params.push_back(&lin.weight);
        params.push_back(&lin.bias);
    });
    in_key_order(recent_label_weight, [&params](Parameter& p) { params.push_back(&p); });
    return params;
}

}  // namespace tavik
