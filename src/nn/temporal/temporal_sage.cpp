// Time-consistent SAGE layers over a slot plan: prefix means of time-sorted neighbours, forward and backward.
#include "nn/temporal/temporal_sage.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "nn/sage/layer_step.hpp"
#include "nn/sage/sage_kernels.hpp"
#include "nn/temporal/prefix_means.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

using FloatMap = std::unordered_map<std::string, std::vector<float>>;

// Index of the slot of (row, time) at one depth.
size_t slot_index(const SlotSet& slots, int64_t row, int64_t time) {
    // With all_rows the slots stand in row order, so the row number is already the index and the
    // time plays no part; otherwise the pair (row, time) has to be looked up.
    return slots.all_rows ? static_cast<size_t>(row) : slots.find(row, time);
}

// The count input of a message: log(1 + visible neighbours).
float log_count(int32_t count) { return static_cast<float>(std::log1p(static_cast<double>(count))); }

}  // namespace

// Delegates with an empty list of timed types and a window of 0, so no recent weights are made,
// and with counts off, so no count weights either. What remains is one label weight per layer and
// edge type whose sources are of label_type, if with_labels is set.
TemporalSAGE::TemporalSAGE(size_t channels, size_t num_layers, const std::vector<EdgeType>& edge_types,
                           const std::string& label_type, bool with_labels)
    : TemporalSAGE(channels, num_layers, edge_types, label_type, {}, TemporalAggregation{with_labels, false, 0}) {}

// Which entries exist in these maps decides what the forward and backward passes do: a missing key
// means that term is left out of the message. The list `timed` must agree with the graph's
// row_time, because forward_type adds a recent message wherever recent_lin has the key, while
// aggregate fills recent means just for source types that have row times.
TemporalSAGE::TemporalSAGE(size_t channels, size_t num_layers, const std::vector<EdgeType>& edge_types,
                           const std::string& label_type, const std::vector<std::string>& timed,
                           TemporalAggregation aggregation)
    : channels(channels),
      aggregation(aggregation),
      label_weight(num_layers),
      count_weight(num_layers),
      recent_lin(num_layers),
      recent_label_weight(num_layers),
      recent_count_weight(num_layers) {
    for (size_t layer = 0; layer < num_layers; ++layer) {
        for (const EdgeType& type : edge_types) {
            const std::string key = type.key();
            const bool labels = aggregation.labels && type.src_type == label_type;
            // Laid out as one pair per channel: element j * 2 weighs the label mean and j * 2 + 1
            // the indicator mean. Starting from zero, the label term adds nothing to a message
            // until training moves it.
            if (labels) label_weight[layer].emplace(key, Parameter(channels * 2, 0.0f));
            if (aggregation.counts) count_weight[layer].emplace(key, Parameter(channels, 0.0f));
            const bool timed_source = std::find(timed.begin(), timed.end(), type.src_type) != timed.end();
            // A recent window picks a suffix of a time-sorted list, which a static source type
            // does not have, so its edge types get no recent weights.
            if (!aggregation.recent.on() || !timed_source) continue;
            recent_lin[layer].emplace(key, Linear::zeros(channels, channels));
            if (labels) recent_label_weight[layer].emplace(key, Parameter(channels * 2, 0.0f));
            if (aggregation.counts) recent_count_weight[layer].emplace(key, Parameter(channels, 0.0f));
        }
    }
}

// Runs before forward touches any member, so a throw from here leaves the records of the previous
// pass as they were. It covers the sizes that later code indexes through raw pointers.
void TemporalSAGE::check_forward_inputs(const HeteroGraphSAGE& gnn, const TemporalGraph& graph,
                                        const std::vector<SlotLevel>& plan, const FloatMap& x0,
                                        const std::unordered_map<std::string, TemporalAggregate>& first_means) const {
    const size_t num_layers = gnn.layers.size();
    // Level 0 holds the input slots and level l + 1 the output slots of layer l, so two layers
    // need a plan of three levels.
    if (plan.size() != num_layers + 1) throw std::invalid_argument("TemporalSAGE::forward: plan depth mismatch");
    if (label_weight.size() != num_layers) throw std::invalid_argument("TemporalSAGE::forward: layer count mismatch");
    const size_t c = channels;
    for (const SAGELayer& layer : gnn.layers) {
        if (layer.channels != c) throw std::invalid_argument("TemporalSAGE::forward: layer width mismatch");
    }
    for (const auto& [type, slots] : plan[0]) {
        const std::vector<float>& x = checked_at(x0, type, "TemporalSAGE::forward");
        // Inputs are row-major with one row per slot, not per graph row: 5 slots at 64 channels
        // must hold 320 floats.
        if (x.size() != slots.size() * c) {
            throw std::invalid_argument("TemporalSAGE::forward: input of '" + type + "' holds " +
                                        std::to_string(x.size()) + " floats, expected " +
                                        std::to_string(slots.size() * c));
        }
    }
    // Without layers there is no plan[1] and no recent_lin[0] to look at below.
    if (num_layers == 0) return;
    for (const EdgeType& edge : graph.edge_types) {
        const std::string key = edge.key();
        const auto dst = plan[1].find(edge.dst_type);
        // Given means matter just for edge types whose destination type has slots at depth 1; for
        // the others forward_type never reaches the first layer's aggregate.
        if (graph.given_first_means.count(key) == 0 || dst == plan[1].end()) continue;
        const auto given = first_means.find(key);
        const size_t n = dst->second.size();
        const bool recent = recent_lin[0].count(key) != 0;
        const bool labels = graph.carries_labels(edge);
        // Each array is indexed by depth-1 slot: n * c floats for a mean, n * 2 for label pairs, n
        // for counts. Label and recent arrays are demanded just when this edge type will read
        // them, so a caller without those features can leave them empty.
        if (given == first_means.end() || given->second.mean.size() != n * c || given->second.count.size() != n ||
            (labels && given->second.label_mean.size() != n * 2) ||
            (recent && given->second.recent_mean.size() != n * c) ||
            (recent && labels && given->second.recent_label_mean.size() != n * 2) ||
            (recent && given->second.recent_count.size() != n)) {
            throw std::invalid_argument("TemporalSAGE::forward: no first-layer means of " + std::to_string(n) +
                                        " slots for edge type '" + key + "'");
        }
    }
}

// Takes over the plan, the inputs and the given means, and clears out whatever the last pass
// recorded that could be mistaken for this one. It has to run before the first layer, since
// forward_type indexes all of these vectors by layer without resizing them.
void TemporalSAGE::start_records(size_t num_layers, std::vector<SlotLevel> plan, FloatMap x0,
                                 std::unordered_map<std::string, TemporalAggregate> first_means) {
    // This must come before the pruning loop below, which compares the kept outputs with the new
    // plan's slots.
    levels = std::move(plan);
    // The maps keep their vectors between calls; a type without slots at a depth is dropped.
    inputs.resize(num_layers + 1);
    pre_act.resize(num_layers);
    aggregates.resize(num_layers);
    relu.assign(num_layers, false);
    for (size_t depth = 1; depth <= num_layers; ++depth) {
        for (auto it = inputs[depth].begin(); it != inputs[depth].end();) {
            it = levels[depth].count(it->first) != 0 ? std::next(it) : inputs[depth].erase(it);
        }
    }
    self_inputs.resize(num_layers);
    // Old aggregates keep their buffers but are switched off. aggregate turns on the ones it
    // refills, and backward_type skips the rest, so an edge type that sent no message in this pass
    // gets no gradient from means of an earlier one.
    for (auto& layer : aggregates) {
        for (auto& entry : layer) entry.second.active = false;
    }
    inputs[0] = std::move(x0);
    // Given means bypass aggregate, which would otherwise set the flag, so they are marked active
    // here; without it backward would ignore their edge types.
    for (auto& [key, agg] : first_means) {
        agg.active = true;
        aggregates[0][key] = std::move(agg);
    }
}

// Runs the layers from the bottom up, each reading inputs[layer] and writing inputs[layer + 1].
// The returned reference points into this object and holds until the next forward. Without layers
// it is the input map itself, which release_inputs would empty.
const FloatMap& TemporalSAGE::forward(HeteroGraphSAGE& gnn, const TemporalGraph& graph, std::vector<SlotLevel> plan,
                                      FloatMap x0, std::unordered_map<std::string, TemporalAggregate> first_means,
                                      const KnownSlots* known, KnownSlots* own_time) {
    check_forward_inputs(gnn, graph, plan, x0, first_means);
    const size_t num_layers = gnn.layers.size();
    start_records(num_layers, std::move(plan), std::move(x0), std::move(first_means));
    // Remembered because forward_known leaves pre-activations and self rows for the computed slots
    // alone while the level lists all slots, so backward could not pair them up; it throws when
    // this is set.
    read_known_ = known != nullptr;
    for (size_t layer = 0; layer < num_layers; ++layer) {
        // The last layer stays linear: with three layers the flags are true, true, false.
        // backward_type reads the same flag to decide whether to mask the gradient.
        relu[layer] = layer + 1 < num_layers;
        for (const std::string& type : graph.node_types) {
            if (levels[layer + 1].count(type) == 0) continue;
            // Known outputs replace hidden depths at most. The last layer is computed for each of
            // its slots even when `known` holds rows for that depth.
            if (known != nullptr && layer + 1 < num_layers && known->rows(layer + 1, type) != nullptr) {
                forward_known(gnn.layers[layer], graph, layer, type, *known);
            } else {
                forward_type(gnn.layers[layer], graph, layer, type);
            }
        }
        // Saved at the same hidden depths at which a later pass may read known outputs, so what
        // one call stores in own_time can be handed to another as known.
        if (own_time != nullptr && layer + 1 < num_layers) keep_own_time(graph, layer + 1, *own_time);
        // The next layer reads inputs[layer + 1] and nothing below it, so this layer's input and
        // records can go now. That limits an inference pass to the activations of two neighbouring
        // depths at a time.
        if (!record) drop_layer_records(layer);
    }
    // Without records there is nothing for backward to run on.
    if (!record) levels.clear();
    return inputs[num_layers];
}

// Splits the slots of one type into those with a stored output and the rest, computes the rest
// with forward_type, then merges both in the original slot order. The merge relies on
// unknown_slots returning just the slots that rows.holds rejects, in their order in `all`.
void TemporalSAGE::forward_known(const SAGELayer& sage, const TemporalGraph& graph, size_t layer,
                                 const std::string& type, const KnownSlots& known) {
    const size_t c = channels;
    const size_t d = layer + 1;
    // The level holds the computed slots while they are computed, then all of them again.
    SlotSet all = std::move(levels[d].at(type));
    // forward_type takes its slots from levels[d], so narrowing the level is what narrows the
    // computation.
    levels[d].at(type) = unknown_slots(graph, known, d, type, all);
    std::vector<float> computed;
    if (levels[d].at(type).size() != 0) {
        forward_type(sage, graph, layer, type);
        // forward_type wrote its result to inputs[d][type], the very vector the merged rows go to,
        // so the computed rows are moved out before it is resized and filled.
        computed = std::move(inputs[d][type]);
    }
    // The next layer finds its sources by their index in this level, so the level must list all
    // slots again, in line with the merged output.
    levels[d].at(type) = std::move(all);
    const SlotSet& slots = levels[d].at(type);
    const KnownSlots::Rows& rows = *known.rows(d, type);
    const std::vector<int64_t>& times = checked_at(graph.row_time, type, "TemporalSAGE::forward");
    std::vector<float>& out = inputs[d][type];
    out.resize(slots.size() * c);
    // Counts the computed rows used so far. With slots A known, B and C unknown, A copies its
    // stored row, B takes computed row 0 and C computed row 1.
    size_t next = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        const auto r = static_cast<size_t>(slots.row[i]);
        // The two sources are indexed differently: stored values by graph row, since a row has at
        // most one stored output, and computed values by their place among the unknown slots.
        const float* from =
            rows.holds(r, slots.time[i], times) ? rows.values.data() + r * c : computed.data() + (next++) * c;
        std::copy_n(from, c, out.data() + i * c);
    }
}

// Stores depth-d outputs by graph row instead of by slot, keeping those of rows seen at their own
// time. Types without row times have no such moment and are skipped.
void TemporalSAGE::keep_own_time(const TemporalGraph& graph, size_t d, KnownSlots& own_time) const {
    const size_t c = channels;
    if (own_time.depth.size() < levels.size()) own_time.depth.resize(levels.size());
    for (const auto& [type, slots] : levels[d]) {
        const auto times = graph.row_time.find(type);
        const auto values = inputs[d].find(type);
        if (times == graph.row_time.end() || values == inputs[d].end()) continue;
        KnownSlots::Rows& rows = own_time.depth[d][type];
        // Both tables are reset to the full row count of the type, so nothing from an earlier call
        // survives and rows without a matching slot stay marked unknown.
        rows.known.assign(times->second.size(), 0);
        rows.values.assign(times->second.size() * c, 0.0f);
        for (size_t i = 0; i < slots.size(); ++i) {
            const auto r = static_cast<size_t>(slots.row[i]);
            // A row's output depends on the time it is seen at. If row 4 has time 100 and slots at
            // 100 and 250, the one at 100 is stored and the other passed over, as it may see more
            // neighbours.
            if (slots.time[i] != times->second[r]) continue;
            rows.known[r] = 1;
            std::copy_n(values->second.data() + i * c, c, rows.values.data() + r * c);
        }
    }
}

// Swapping with an empty temporary hands back the maps' buckets together with their vectors, where
// clear() may keep the bucket arrays allocated.
void TemporalSAGE::drop_layer_records(size_t layer) {
    FloatMap().swap(inputs[layer]);
    FloatMap().swap(self_inputs[layer]);
    FloatMap().swap(pre_act[layer]);
    std::unordered_map<std::string, TemporalAggregate>().swap(aggregates[layer]);
}

// Computes one node type's output at depth layer + 1: gathers each slot's own row from the depth
// below, adds a message per incoming edge type, and a second one where recent weights exist, then
// lets the step combine them. Nothing here looks at slots of other destination types, so the types
// of a layer do not depend on each other.
void TemporalSAGE::forward_type(const SAGELayer& sage, const TemporalGraph& graph, size_t layer,
                                const std::string& type) {
    const size_t c = channels;
    const SlotSet& slots = levels[layer + 1].at(type);
    const size_t n = slots.size();
    const SlotLevel& below = levels[layer];
    const FloatMap& h = inputs[layer];
    // The self rows stay for backward, which reads them as the self projection's input.
    std::vector<float>& self_in = self_inputs[layer][type];
    const SlotSet& self_slots = checked_at(below, type, "TemporalSAGE::forward");
    const std::vector<float>& h_self = checked_at(h, type, "TemporalSAGE::forward");
    self_in.resize(n * c);
    for (size_t i = 0; i < n; ++i) {
        // A row reads its own previous state as of the same time, so the plan must list each (row,
        // time) of this depth at the depth below as well.
        const size_t k = slot_index(self_slots, slots.row[i], slots.time[i]);
        std::copy_n(h_self.data() + k * c, c, self_in.data() + i * c);
    }

    LayerStep step(sage, type, StepRows{n}, scratch);
    for (const EdgeType& edge : graph.edge_types) {
        if (edge.dst_type != type) continue;
        const std::string key = edge.key();
        // Means can be given for the first layer alone; the same edge type is aggregated from
        // source slots in the layers above it.
        const bool given = layer == 0 && graph.given_first_means.count(key) != 0;
        const auto src_slots = below.find(edge.src_type);
        // An edge type with neither source slots nor given means sends no message, and its
        // aggregate stays inactive for backward. With given means src_slots may be end(), which is
        // why it is dereferenced just in the branch for aggregates computed here.
        if (src_slots == below.end() && !given) continue;
        const Linear& lin = checked_at(sage.lin_neigh, key, "TemporalSAGE::forward");
        const TemporalAdjacency& adj = checked_at(graph.incoming, key, "TemporalSAGE::forward");
        TemporalAggregate& agg = aggregates[layer][key];
        const bool labels = graph.carries_labels(edge);
        // A given aggregate was written by the caller and checked before the pass.
        if (!given) {
            aggregate(graph, layer, edge, adj, slots, src_slots->second,
                      checked_at(h, edge.src_type, "TemporalSAGE::forward"), agg);
        }
        // The means stay for backward, which reads them as the projection's input.
        step.add_message(lin, agg.mean.data(), message_side(layer, key, labels, agg));
        // The latest neighbours' mean is a message of its own, with their label means beside it.
        const auto recent = recent_lin[layer].find(key);
        // recent_side may refill the buffers that the first message's side input pointed into, so
        // that message has to be added before this one is prepared.
        if (recent != recent_lin[layer].end()) {
            step.add_message(recent->second, agg.recent_mean.data(), recent_side(layer, key, agg));
        }
        // Without a backward to follow, the means have been read for the last time.
        if (!record) agg = TemporalAggregate{};
    }

    // This output is the next layer's input. start_records has already sized the outer vector, so
    // adding an entry at this depth does not disturb the reference h to the depth below.
    std::vector<float>& result = inputs[layer + 1][type];
    result.resize(n * c);  // written in full
    if (!record) {
        // The pre-activations and the self rows are read by backward only.
        step.finish(self_in.data(), relu[layer], result.data());
        std::vector<float>().swap(self_in);
        return;
    }
    std::vector<float>& pre = pre_act[layer][type];
    pre.resize(n * c);  // written in full
    // Pre-activations are kept because the gradient mask is pre > 0, decided before the ReLU.
    step.finish(self_in.data(), relu[layer], result.data(), pre.data());
}

// Chooses the extra per-slot inputs of the main message. With labels alone it points straight at
// the recorded label means and their weight, two wide; with counts it goes through combined_side;
// with neither the side input is empty.
SideInput TemporalSAGE::message_side(size_t layer, const std::string& key, bool labels, const TemporalAggregate& agg) {
    const auto counted = count_weight[layer].find(key);
    if (counted == count_weight[layer].end()) {
        if (!labels) return {};
        return {agg.label_mean.data(), checked_at(label_weight[layer], key, "TemporalSAGE::forward").data.data(), 2};
    }
    const std::vector<float>* label_w =
        labels ? &checked_at(label_weight[layer], key, "TemporalSAGE::forward").data : nullptr;
    return combined_side(labels ? &agg.label_mean : nullptr, label_w, agg.count, counted->second.data);
}

// Same choice as message_side, but labels are recognised by the presence of a recent label weight,
// not by the graph. An object built with recent label weights therefore needs a graph whose
// label_input is filled, or recent_label_mean would hold no rows to read.
SideInput TemporalSAGE::recent_side(size_t layer, const std::string& key, const TemporalAggregate& agg) {
    const auto labelled = recent_label_weight[layer].find(key);
    const bool labels = labelled != recent_label_weight[layer].end();
    const auto counted = recent_count_weight[layer].find(key);
    if (counted == recent_count_weight[layer].end()) {
        if (!labels) return {};
        return {agg.recent_label_mean.data(), labelled->second.data.data(), 2};
    }
    return combined_side(labels ? &agg.recent_label_mean : nullptr, labels ? &labelled->second.data : nullptr,
                         agg.recent_count, counted->second.data);
}

// A message takes a single side input, so labels and counts are packed into one matrix with
// matching weights. The result points into two member buffers and holds until the next call, which
// overwrites them.
SideInput TemporalSAGE::combined_side(const std::vector<float>* label_means, const std::vector<float>* label_weight,
                                      const std::vector<int32_t>& counts, const std::vector<float>& count_weight) {
    // (label mean, indicator mean, log count) per slot, and the weights side by side per channel.
    const size_t c = channels;
    // Three columns with labels, otherwise the count column alone; the count is in the last column
    // either way, at width - 1.
    const size_t width = label_means != nullptr ? 3 : 1;
    const size_t n = counts.size();
    side_values_buf.resize(n * width);
    side_weight_buf.resize(c * width);
    for (size_t i = 0; i < n; ++i) {
        float* v = side_values_buf.data() + i * width;
        if (label_means != nullptr) std::copy_n(label_means->data() + i * 2, 2, v);
        // A slot without visible neighbours gets log(1 + 0) = 0 and so no count term; 7 neighbours
        // give log(8), about 2.08.
        v[width - 1] = log_count(counts[i]);
    }
    // For two channels, label weights [a0, b0, a1, b1] and count weights [k0, k1] become [a0, b0,
    // k0, a1, b1, k1].
    for (size_t j = 0; j < c; ++j) {
        float* w = side_weight_buf.data() + j * width;
        if (label_weight != nullptr) std::copy_n(label_weight->data() + j * 2, 2, w);
        w[width - 1] = count_weight[j];
    }
    return {side_values_buf.data(), side_weight_buf.data(), width};
}

// Fills one edge type's aggregate for the given destination slots. Timed sources go through
// prefix_means and, where configured, recent_means; static ones have no time order and take the
// plain mean over their whole list.
void TemporalSAGE::aggregate(const TemporalGraph& graph, size_t layer, const EdgeType& edge,
                             const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& sources,
                             const std::vector<float>& h_src, TemporalAggregate& agg) {
    const size_t c = channels;
    const size_t n = slots.size();
    const bool labels = graph.carries_labels(edge);
    agg.active = true;
    // Zeroed, not just resized: prefix_means leaves the label row of a slot with no visible
    // neighbours unwritten, so an older value would otherwise show through.
    if (labels) agg.label_mean.assign(n * 2, 0.0f);
    if (!graph.timed(edge.src_type)) {
        static_means(adj, slots, sources, h_src, agg);
        return;
    }
    agg.count.resize(n);
    agg.mean.resize(n * c);  // every row is written
    // A timed source is read at its own time, not at the time of the slot asking. Its vector is
    // then the same for all askers, which is what lets prefix_means share one running sum between
    // slots of a row.
    const auto row_at = [&](size_t e) { return h_src.data() + slot_index(sources, adj.src[e], adj.src_time[e]) * c; };
    // With source times 10, 20, 20, 30 and a slot at time 20, the count is 3, or 1 for a strict
    // source type. Label sums are divided by the visible count, not by the number of known labels:
    // with 4 visible and 3 of them labelled, the indicator mean is 0.75.
    prefix_means(adj, slots, graph.strict(edge.src_type), c, row_at, labels ? &graph.label_input : nullptr,
                 agg.mean.data(), agg.count.data(), agg.label_mean.data(), acc_buf, graph.label_delay);
    if (recent_lin[layer].count(edge.key()) == 0) return;
    agg.recent_mean.resize(n * c);
    agg.recent_count.resize(n);
    if (labels) agg.recent_label_mean.resize(n * 2);
    // Has to follow prefix_means, since the window is cut from the visible counts written there.
    // It writes a row for each slot, label pairs included, even when the window is empty, so
    // resizing the buffers is enough.
    recent_means(adj, slots, aggregation.recent, c, row_at, agg.count.data(), agg.recent_count.data(),
                 agg.recent_mean.data(), labels ? &graph.label_input : nullptr, agg.recent_label_mean.data(),
                 graph.label_delay);
}

// Averages all sources of each slot's row, with no cut by time, so the count is the row's full
// degree.
void TemporalSAGE::static_means(const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& sources,
                                const std::vector<float>& h_src, TemporalAggregate& agg) const {
    const size_t c = channels;
    const size_t n = slots.size();
    agg.count.assign(n, 0);
    agg.mean.assign(n * c, 0.0f);
    // A static source is seen as of the destination's time.
    for (size_t i = 0; i < n; ++i) {
        const size_t v = static_cast<size_t>(slots.row[i]);
        const uint64_t lo = adj.offsets[v], hi = adj.offsets[v + 1];
        float* m = agg.mean.data() + i * c;
        for (uint64_t j = lo; j < hi; ++j) {
            // The lookup uses the slot's time, so one static source can be read at a different
            // slot for each querying time, unlike a timed source.
            const size_t k = slot_index(sources, adj.src[j], slots.time[i]);
            sage_kernels::vec_add(h_src.data() + k * c, m, c);
        }
        agg.count[i] = static_cast<int32_t>(hi - lo);
        // The row keeps the zeros it was assigned; dividing would give 0 / 0.
        if (hi == lo) continue;
        const float kf = static_cast<float>(hi - lo);
        for (size_t j = 0; j < c; ++j) m[j] = m[j] / kf;
    }
}

// Hands the depth-0 inputs back to the caller without a copy. backward works from self_inputs, the
// aggregates and pre_act, not from inputs, so they may be taken before it runs. Before any
// forward, or after an unrecorded pass through at least one layer, the result is empty.
FloatMap TemporalSAGE::release_inputs() {
    if (inputs.empty()) return {};
    FloatMap released = std::move(inputs[0]);
    inputs[0].clear();
    return released;
}

// Walks the layers from the top down, adding to parameter gradients and returning the gradient of
// each depth-0 slot. The returned reference holds until the next call. Gradients for given
// first-layer means end up in first_mean_grads and first_recent_grads instead.
const FloatMap& TemporalSAGE::backward(HeteroGraphSAGE& gnn, const TemporalGraph& graph, const FloatMap& grads) {
    const size_t num_layers = gnn.layers.size();
    const size_t c = channels;
    // An unrecorded forward clears the levels, so this check also catches a backward after a pass
    // with record off.
    if (levels.size() != num_layers + 1) throw std::logic_error("TemporalSAGE::backward: no forward pass recorded");
    if (read_known_) throw std::logic_error("TemporalSAGE::backward: the forward pass read known outputs");
    // A type may be missing from grads, which counts as no gradient; one that is present must
    // match its slots exactly.
    for (const auto& [type, slots] : levels[num_layers]) {
        const auto found = grads.find(type);
        if (found != grads.end() && found->second.size() != slots.size() * c) {
            throw std::invalid_argument("TemporalSAGE::backward: gradient of '" + type + "' has the wrong size");
        }
    }
    grad_levels.resize(num_layers + 1);
    // With no layers the output is the input, so the gradient passes through unchanged.
    if (num_layers == 0) grad_levels[0] = grads;
    first_mean_grads.clear();
    first_recent_grads.clear();
    // The test comes before the decrement, so two layers are visited as 1, 0 and the unsigned
    // index does not wrap around inside the body.
    for (size_t layer = num_layers; layer-- > 0;) {
        const SlotLevel& below = levels[layer];
        const FloatMap& g = layer + 1 == num_layers ? grads : grad_levels[layer + 1];
        FloatMap& result = grad_levels[layer];
        for (auto it = result.begin(); it != result.end();) {
            it = below.count(it->first) != 0 ? std::next(it) : result.erase(it);
        }
        // All types below are zeroed before any destination type runs, because the self projection
        // and several edge types add into the same source gradient.
        for (const auto& [type, slots] : below) result[type].assign(slots.size() * c, 0.0f);
        for (const std::string& type : graph.node_types) {
            const auto found = g.find(type);
            if (found == g.end() || levels[layer + 1].count(type) == 0) continue;
            backward_type(gnn.layers[layer], graph, layer, type, found->second);
        }
    }
    return grad_levels[0];
}

// Reverses forward_type. The pre-activation is a sum, so its gradient reaches the self projection,
// the bias and each message unchanged; it is left in grad_pre_buf, where backward_message and
// count_and_recent_backward pick it up.
void TemporalSAGE::backward_type(SAGELayer& sage, const TemporalGraph& graph, size_t layer, const std::string& type,
                                 const std::vector<float>& grad_out) {
    const size_t c = channels;
    const SlotSet& slots = levels[layer + 1].at(type);
    const size_t n = slots.size();
    std::vector<float>& grad_pre = grad_pre_buf;
    grad_pre.resize(n * c);  // written in full below
    sage_kernels::relu_backward_with_bias_grad(
        grad_out.data(), checked_at(pre_act[layer], type, "TemporalSAGE::backward").data(), grad_pre.data(),
        checked_at(sage.bias, type, "TemporalSAGE::backward").grad.data(), n, c, relu[layer]);
    // The self projection read the gathered self rows.
    std::vector<float>& dx = dx_buf;
    Linear& self = checked_at(sage.lin_self, type, "TemporalSAGE::backward");
    self.accumulate_grads(grad_pre.data(), checked_at(self_inputs[layer], type, "TemporalSAGE::backward").data(), n);
    dx.resize(n * c);
    // The self gradient is formed per slot of this depth first, then added through the same slot
    // lookup that gathered the rows in forward_type.
    self.multiply_input_grad(grad_pre.data(), n, dx.data());
    const SlotSet& self_slots = checked_at(levels[layer], type, "TemporalSAGE::backward");
    std::vector<float>& self_grad = grad_levels[layer].at(type);
    for (size_t i = 0; i < n; ++i) {
        const size_t k = slot_index(self_slots, slots.row[i], slots.time[i]);
        sage_kernels::vec_add(dx.data() + i * c, self_grad.data() + k * c, c);
    }
    for (const EdgeType& edge : graph.edge_types) {
        if (edge.dst_type != type) continue;
        const auto recorded = aggregates[layer].find(edge.key());
        // Skips edge types that sent no message in the recorded pass, including those whose
        // buffers remain from an earlier one.
        if (recorded == aggregates[layer].end() || !recorded->second.active) continue;
        backward_message(sage, graph, layer, edge, slots, recorded->second);
    }
}

// Takes grad_pre_buf back through one edge type: to the projection's weights, to the label, count
// and recent weights, and then from the means to the source slots, or to the caller when the means
// were given.
void TemporalSAGE::backward_message(SAGELayer& sage, const TemporalGraph& graph, size_t layer, const EdgeType& edge,
                                    const SlotSet& slots, const TemporalAggregate& agg) {
    const size_t c = channels;
    const size_t n = slots.size();
    const std::string key = edge.key();
    const std::vector<float>& grad_pre = grad_pre_buf;
    std::vector<float>& grad_agg = grad_agg_buf;
    // The projection read the recorded means.
    Linear& lin = checked_at(sage.lin_neigh, key, "TemporalSAGE::backward");
    lin.accumulate_grads(grad_pre.data(), agg.mean.data(), n);
    grad_agg.resize(n * c);
    lin.multiply_input_grad(grad_pre.data(), n, grad_agg.data());
    if (graph.carries_labels(edge)) {
        std::vector<float>& wg = checked_at(label_weight[layer], key, "TemporalSAGE::backward").grad;
        for (size_t i = 0; i < n; ++i) {
            // Label means are data, not the output of a layer, so the weight collects a gradient
            // and nothing flows further back.
            const float a = agg.label_mean[i * 2], b = agg.label_mean[i * 2 + 1];
            for (size_t j = 0; j < c; ++j) {
                wg[j * 2] += grad_pre[i * c + j] * a;
                wg[j * 2 + 1] += grad_pre[i * c + j] * b;
            }
        }
    }
    // This must run before the recent branches below, as it fills recent_grad_buf, which they
    // read.
    count_and_recent_backward(layer, key, agg, n);
    const bool recent = recent_lin[layer].count(key) != 0;
    // Given means were not built from source slots here, so their gradient is kept for the caller
    // per depth-1 slot instead of being scattered.
    if (layer == 0 && graph.given_first_means.count(key) != 0) {
        // A slot without sources had a constant zero mean: nothing flows back from it.
        const auto keep = [&](const std::vector<float>& grad, const std::vector<int32_t>& counts,
                              std::vector<float>& kept) {
            kept.assign(grad.begin(), grad.begin() + static_cast<std::ptrdiff_t>(n * c));
            for (size_t i = 0; i < n; ++i) {
                if (counts[i] == 0) std::fill_n(kept.data() + i * c, c, 0.0f);
            }
        };
        keep(grad_agg, agg.count, first_mean_grads[key]);
        if (recent) keep(recent_grad_buf, agg.recent_count, first_recent_grads[key]);
        return;
    }
    const TemporalAdjacency& adj = checked_at(graph.incoming, key, "TemporalSAGE::backward");
    std::vector<float>& src_grad = grad_levels[layer].at(edge.src_type);
    const SlotSet& src_slots = checked_at(levels[layer], edge.src_type, "TemporalSAGE::backward");
    // Full and recent means read the same source slots, so a neighbour inside the window collects
    // a share from both; the scatter functions add and do not overwrite.
    if (recent) scatter_recent_grads(adj, slots, src_slots, agg, src_grad);
    // The choice must mirror aggregate: timed sources were read at their own time, static ones at
    // the slot's time.
    if (graph.timed(edge.src_type)) {
        scatter_prefix_grads(adj, slots, src_slots, agg.count, src_grad);
    } else {
        scatter_static_grads(adj, slots, src_slots, agg.count, src_grad);
    }
}

// Handles the weights outside the main projection. The forward pass may have packed labels and
// counts side by side, but their terms simply add up, so each weight can collect its gradient
// separately in its own layout.
void TemporalSAGE::count_and_recent_backward(size_t layer, const std::string& key, const TemporalAggregate& agg,
                                             size_t n) {
    const size_t c = channels;
    const std::vector<float>& grad_pre = grad_pre_buf;
    // For channel j and column q the weight gains the sum over slots i of grad_pre[i, j] *
    // values[i, q], the gradient of a linear term without bias.
    const auto weigh = [&](std::vector<float>& wg, const float* values, size_t width) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < c; ++j) {
                for (size_t q = 0; q < width; ++q) wg[j * width + q] += grad_pre[i * c + j] * values[i * width + q];
            }
        }
    };
    // A count weight reads the log counts as a one-wide side input.
    const auto weigh_counts = [&](std::vector<float>& wg, const std::vector<int32_t>& counts) {
        logs_buf.resize(n);
        for (size_t i = 0; i < n; ++i) logs_buf[i] = log_count(counts[i]);
        weigh(wg, logs_buf.data(), 1);
    };
    const auto counted = count_weight[layer].find(key);
    if (counted != count_weight[layer].end()) weigh_counts(counted->second.grad, agg.count);
    const auto labelled = recent_label_weight[layer].find(key);
    if (labelled != recent_label_weight[layer].end()) weigh(labelled->second.grad, agg.recent_label_mean.data(), 2);
    const auto recent_counted = recent_count_weight[layer].find(key);
    if (recent_counted != recent_count_weight[layer].end()) weigh_counts(recent_counted->second.grad, agg.recent_count);
    const auto recent = recent_lin[layer].find(key);
    // Without a recent projection recent_grad_buf keeps whatever it held before, so
    // backward_message tests for the same key before reading it.
    if (recent == recent_lin[layer].end()) return;
    recent->second.accumulate_grads(grad_pre.data(), agg.recent_mean.data(), n);
    recent_grad_buf.resize(n * c);
    recent->second.multiply_input_grad(grad_pre.data(), n, recent_grad_buf.data());
}

void TemporalSAGE::scatter_recent_grads(const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& src_slots,
                                        const TemporalAggregate& agg, std::vector<float>& src_grad) {
    // A recent mean hands g / m to each of the last m visible neighbours.
    const size_t c = channels;
    const std::vector<int32_t>& count = agg.count;
    std::vector<float>& run = run_buf;
    run.assign(c, 0.0f);
    for (size_t i = 0; i < slots.size(); ++i) {
        const int32_t m = agg.recent_count[i];
        if (m == 0) continue;
        const float mf = static_cast<float>(m);
        for (size_t j = 0; j < c; ++j) run[j] = recent_grad_buf[i * c + j] / mf;
        // The window is the end of the visible prefix, not of the whole list: at offset 10 with 5
        // visible neighbours and m = 2 it covers edges 13 and 14, even if later edges exist.
        const size_t first = adj.offsets[static_cast<size_t>(slots.row[i])] + static_cast<size_t>(count[i] - m);
        for (size_t e = first; e < first + static_cast<size_t>(m); ++e) {
            const size_t at = slot_index(src_slots, adj.src[e], adj.src_time[e]);
            sage_kernels::vec_add(run.data(), src_grad.data() + at * c, c);
        }
    }
}

void TemporalSAGE::scatter_prefix_grads(const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& src_slots,
                                        const std::vector<int32_t>& count, std::vector<float>& src_grad) {
    // A prefix mean hands g / k to each of its k neighbours. Over a run of one row's slots at
    // non-decreasing cut-offs, neighbour p receives the sum over the slots that reach past p:
    // a suffix sum walked from the longest prefix down.
    const size_t c = channels;
    const size_t n = slots.size();
    const std::vector<float>& grad_agg = grad_agg_buf;
    std::vector<float>& run = run_buf;
    size_t a = 0;
    run.assign(c, 0.0f);
    while (a < n) {
        // A run ends at a new row or where the count drops; either way the next run starts afresh,
        // so unsorted slots cost time but not correctness.
        size_t b = a + 1;
        while (b < n && slots.row[b] == slots.row[a] && count[b] >= count[b - 1]) ++b;
        const size_t base = adj.offsets[static_cast<size_t>(slots.row[a])];
        std::fill(run.begin(), run.end(), 0.0f);
        size_t next = b;  // slots [next, b) are already in run
        // For counts 2, 3, 5 the walk goes from p = 4 to 0: p = 4 and 3 receive g2 / 5, p = 2
        // receives that plus g1 / 3, and p = 1 and 0 also g0 / 2. That takes 5 additions to
        // sources instead of 10. If the longest count is 0, the loop does not run.
        for (int32_t p = count[b - 1] - 1; p >= 0; --p) {
            // A slot joins once p falls below its count, so its count is at least 1 and the
            // division below is never by zero.
            while (next > a && count[next - 1] > p) {
                --next;
                const float kf = static_cast<float>(count[next]);
                for (size_t j = 0; j < c; ++j) run[j] += grad_agg[next * c + j] / kf;
            }
            const size_t e = base + static_cast<size_t>(p);
            const size_t at = slot_index(src_slots, adj.src[e], adj.src_time[e]);
            sage_kernels::vec_add(run.data(), src_grad.data() + at * c, c);
        }
        a = b;
    }
}

// Gives g / k to each source of the slot's row. Sources are looked up at the slot's own time, so
// slots of one row may point at different source slots and the suffix sums of scatter_prefix_grads
// do not apply.
void TemporalSAGE::scatter_static_grads(const TemporalAdjacency& adj, const SlotSet& slots, const SlotSet& src_slots,
                                        const std::vector<int32_t>& count, std::vector<float>& src_grad) {
    const size_t c = channels;
    const std::vector<float>& grad_agg = grad_agg_buf;
    std::vector<float>& run = run_buf;
    run.assign(c, 0.0f);
    for (size_t i = 0; i < slots.size(); ++i) {
        if (count[i] == 0) continue;
        const float kf = static_cast<float>(count[i]);
        for (size_t j = 0; j < c; ++j) run[j] = grad_agg[i * c + j] / kf;
        const size_t v = static_cast<size_t>(slots.row[i]);
        for (uint64_t e = adj.offsets[v]; e < adj.offsets[v + 1]; ++e) {
            const size_t k = slot_index(src_slots, adj.src[e], slots.time[i]);
            sage_kernels::vec_add(run.data(), src_grad.data() + k * c, c);
        }
    }
}

// Same order as named_parameters, so position i in one list is the same parameter as position i in
// the other.
std::vector<Parameter*> TemporalSAGE::parameters() { return parameter_pointers(named_parameters()); }

// Lists parameters kind by kind, then by layer, then by edge key. The entries point into this
// object's maps, so they hold as long as those map entries do.
std::vector<NamedParameter> TemporalSAGE::named_parameters() {
    std::vector<NamedParameter> named;
    // take(name prefix, value) for every entry of one kind, layer by layer, keys sorted.
    const auto in_key_order = [](auto& layers, const char* kind, auto take) {
        for (size_t i = 0; i < layers.size(); ++i) {
            std::vector<std::string> keys;
            for (const auto& entry : layers[i]) keys.push_back(entry.first);
            // An unordered_map has no dependable iteration order; sorting the keys makes the list
            // the same for equal sets of edge types.
            std::sort(keys.begin(), keys.end());
            for (const std::string& key : keys) {
                // The count weight of edge key K in the first layer is named
                // "temporal.layer0.count_weight.K".
                take("temporal.layer" + std::to_string(i) + "." + kind + "." + key, layers[i].at(key));
            }
        }
    };
    const size_t c = channels;
    // The shape {c, 2} states the pair-per-channel layout that message_side and the gradient loops
    // index by.
    const auto pairs = [&named, c](std::string name, Parameter& p) { named.push_back({std::move(name), {c, 2}, &p}); };
    const auto vector = [&named](std::string name, Parameter& p) {
        named.push_back({std::move(name), {p.size()}, &p});
    };
    in_key_order(label_weight, "label_weight", pairs);
    in_key_order(count_weight, "count_weight", vector);
    in_key_order(recent_lin, "recent_lin",
                 [&named](const std::string& name, Linear& lin) { lin.name_parameters(name, named); });
    in_key_order(recent_label_weight, "recent_label_weight", pairs);
    in_key_order(recent_count_weight, "recent_count_weight", vector);
    return named;
}

}  // namespace tavik
