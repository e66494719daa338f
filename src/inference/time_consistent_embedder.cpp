// The time-consistent way of embedding: embeddings as of each row's time, their backward pass, the graph view.
#include "inference/time_consistent_embedder.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <stdexcept>

#include "inference/temporal_inputs.hpp"
#include "nn/dense/one_hot_input.hpp"
#include "nn/temporal/prefix_means.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

// The returned view points into raw and owns nothing, so raw must outlive it and keep its buffers
// while it is in use.
OneHotInput slot_input(const RawFeatures& raw) {
    return OneHotInput{raw.matrix.data(), raw.rows, raw.dense_width, &raw.runs, &raw.blocks};
}

// Whether every slot of a timed type holds its row at the row's own time.
bool at_own_times(const TemporalGraph& graph, const std::string& type, const SlotSet& slots) {
    const auto times = graph.row_time.find(type);
    // A type without row times has no own time to compare with, so embed_plan builds its rows for
    // the slots instead of taking the shared ones.
    if (times == graph.row_time.end()) return false;
    for (size_t i = 0; i < slots.size(); ++i) {
        // One slot at another time is enough to rule out the shared rows, since with relative time
        // the age cells of that slot would differ.
        if (slots.time[i] != times->second[static_cast<size_t>(slots.row[i])]) return false;
    }
    return true;
}

// out = the projection of each mean row, and the zero mean where a slot saw no source.
void project_mean_rows(const Linear& projection, const std::vector<float>& mean_rows,
                       const std::vector<int32_t>& counts, std::vector<float>& out) {
    const size_t n = counts.size();
    out.resize(n * projection.out_dim);
    // Every row is projected in one call, including those of slots without sources; their results
    // are overwritten below.
    projection.apply(mean_rows.data(), n, out.data());
    for (size_t i = 0; i < n; ++i) {
        // Projecting an empty mean need not give zeros, for instance when the projection has a
        // bias, so these rows are cleared explicitly.
        if (counts[i] == 0) std::fill_n(out.data() + i * projection.out_dim, projection.out_dim, 0.0f);
    }
}

// Checkpoints of the first layer's running sums: every so many sources of a list. A prefix costs
// fewer row additions than this; the sums hold about one row in this many of the input.
constexpr size_t kFirstLayerStride = 16;

// A window of days in whole seconds (checked finite and non-negative by the options).
int64_t recent_seconds(float days) { return static_cast<int64_t>(std::llround(static_cast<double>(days) * 86400.0)); }

// Order and repeats are kept, so embedding i belongs to sample i.
std::vector<int64_t> rows_of(const std::vector<TaskSample>& samples) {
    std::vector<int64_t> rows(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) rows[i] = static_cast<int64_t>(samples[i].row);
    return rows;
}

}  // namespace

// The temporal layers get their timed types from timed_types with the same inherit_row_times
// setting that prepare passes to build_temporal_graph. If the two differed, the layers would
// disagree with the view about which sources have times.
TimeConsistentEmbedder::TimeConsistentEmbedder(const ModelConfig& config, HeteroEncoder& encoder, HeteroGraphSAGE& gnn,
                                               const Database& db, const HeteroGraph& graph)
    : config_(config),
      encoder_(encoder),
      gnn_(gnn),
      temporal_(config.channels, config.gnn_layers, graph.edge_types(), config.task.target_table,
                timed_types(db, graph, config.task, config.inherit_row_times),
                TemporalAggregation{config.label_history, config.neighbor_counts,
                                    RecentWindow{config.recent_neighbors, recent_seconds(config.recent_days)}}) {
    // Rows are scored a few at a time (as of a request's time) as well as a whole table at once; a row's
    // bits must not depend on which.
    for (auto& [type, projection] : encoder_.projections) projection.row_independent = true;
    for (SAGELayer& layer : gnn_.layers) {
        for (auto& [type, lin] : layer.lin_self) lin.row_independent = true;
        for (auto& [key, lin] : layer.lin_neigh) lin.row_independent = true;
    }
    // The projections of the recent means belong to the same per-row results, so they need the
    // flag as much as the shared layers do.
    for (auto& by_edge : temporal_.recent_lin) {
        for (auto& [key, lin] : by_edge) lin.row_independent = true;
    }
}

// Every embedding needs the view built here, so the entry points that take a graph call this
// first. embed, embed_at and embed_changed do not, and rely on an earlier prepare or warm.
void TimeConsistentEmbedder::prepare(const Database& db, const HeteroGraph& graph) {
    if (view_db_ == &db && view_graph_ == &graph) {
        // The same objects: only an in-place change of their sizes would go unnoticed otherwise.
        bool same = true;
        // The comparison covers row counts only. After cell values have changed in place,
        // invalidate must be called, or the view and the cached rows built from the old values
        // stay in use.
        for (const auto& [type, count] : graph_view_.num_nodes) {
            const auto table = db.tables.find(type);
            same = same && table != db.tables.end() && table->second.num_rows() == count;
        }
        if (same) return;
    }
    // The old view is dropped before the new one is built, and the two pointers are set only at
    // the end. If a step in between throws, the next call builds again instead of accepting a
    // half-filled view.
    invalidate();
    graph_view_ = build_temporal_graph(db, graph, config_.task, config_.label_history, config_.label_history_values,
                                       config_.inherit_row_times);
    // The cast keeps the value because check_temporal_options caps the delay far below the int64
    // limit.
    graph_view_.label_delay = static_cast<int64_t>(config_.label_delay);
    if (config_.strict_linked_rows)
        graph_view_.strict_types = timed_types_linking_to(graph_view_, graph_view_.strict_type);
    if (config_.project_means && !gnn_.layers.empty()) {
        // One-hot columns would turn a mean input row into a vocabulary-wide one: those sources keep the
        // mean of their projections.
        for (const EdgeType& edge : graph_view_.edge_types) {
            // Only timed sources qualify, since first_layer_means reads each source row as of its
            // own time through own_time_raw.
            if (!graph_view_.timed(edge.src_type)) continue;
            if (encoder_.raw_features(edge.src_type, db.get_table(edge.src_type)).blocks.empty()) {
                // An edge in this set gets its first-layer mean from first_layer_means, and the
                // forward pass receives it ready made.
                graph_view_.given_first_means.insert(edge.key());
            }
        }
    }
    view_db_ = &db;
    view_graph_ = &graph;
}

// These caches hang together and must be dropped as one. inputs_ holds pointers to rows in the
// other caches, and first_sums_ recognises its rows by address, which a new buffer could happen to
// reuse.
void TimeConsistentEmbedder::invalidate() {
    warm_ = false;
    view_db_ = nullptr;
    view_graph_ = nullptr;
    graph_view_ = TemporalGraph{};
    own_raw_.clear();
    inputs_.clear();
    slot_raw_.clear();
    mean_inputs_.clear();
    recent_inputs_.clear();
    first_sums_.clear();
    plan_scratch_ = SlotPlanScratch{};
}

// Gives the raw rows of a whole table, each as of its own time, with row r of the result being
// table row r. With relative time it may be called only for timed types, as it throws for a type
// that has no row times.
const RawFeatures& TimeConsistentEmbedder::own_time_raw(const Database& db, const std::string& type) {
    const Table& table = db.get_table(type);
    // Without relative time no cell depends on when a row is seen, so the encoder's own rows are
    // returned without a copy.
    if (!config_.relative_time) return encoder_.raw_features(type, table);
    auto own = own_raw_.find(type);
    if (own == own_raw_.end()) {
        SlotSet all;
        all.row.resize(table.num_rows());
        // One slot per table row, in row order and paired with that row's own time, turns the slot
        // routine into a pass over the whole table.
        std::iota(all.row.begin(), all.row.end(), int64_t{0});
        all.time = checked_at(graph_view_.row_time, type, "TimeConsistentEmbedder::own_time_raw");
        own = own_raw_.emplace(type, slot_raw_features(encoder_, type, table, all, true)).first;
    }
    return own->second;
}

// Computes the first layer's neighbour means for the edges chosen in prepare. Because the
// projection is linear, projecting the mean of the input rows gives the mean of the projected rows
// up to rounding, so each slot costs one projection however many sources it has.
std::unordered_map<std::string, TemporalAggregate> TimeConsistentEmbedder::first_layer_means(
    const Database& db, const SlotLevel& level, const ChangedRow* changed) {
    std::unordered_map<std::string, TemporalAggregate> means;
    std::vector<float> acc;
    for (const EdgeType& edge : graph_view_.edge_types) {
        const std::string key = edge.key();
        const auto dst = level.find(edge.dst_type);
        if (graph_view_.given_first_means.count(key) == 0 || dst == level.end()) continue;
        const RawFeatures& raw = own_time_raw(db, edge.src_type);
        Linear& projection =
            checked_at(encoder_.projections, edge.src_type, "TimeConsistentEmbedder::first_layer_means");
        const size_t width = raw.dense_width;
        // The mean rows are handed to the projection as plain dense rows, so hot-position blocks
        // cannot be present and the dense width must be the projection's whole input.
        if (!raw.blocks.empty() || width != projection.in_dim || raw.matrix.size() != raw.rows * width) {
            throw std::runtime_error("Trainer::temporal_embed: table '" + edge.src_type +
                                     "' has raw features of another width than its projection");
        }
        const SlotSet& slots = dst->second;
        const size_t n = slots.size();
        const TemporalAdjacency& adj =
            checked_at(graph_view_.incoming, key, "TimeConsistentEmbedder::first_layer_means");
        const bool labels = graph_view_.carries_labels(edge);
        TemporalAggregate agg;
        agg.count.resize(n);
        // Two floats per slot, matching the label and indicator pairs in label_input.
        if (labels) agg.label_mean.assign(n * 2, 0.0f);
        // The mean rows stay for backward only when there will be one.
        std::vector<float> unrecorded;
        // When recording, the buffer lives in mean_inputs_, where mean_rows_backward looks it up
        // by the same edge key. Otherwise a local one is enough.
        std::vector<float>& mean_input = temporal_.record ? mean_inputs_[key] : unrecorded;
        mean_input.resize(n * width);
        const float* rows = raw.matrix.data();
        // A changed source row is read as the row it now is, at its own time.
        std::vector<float> changed_own;
        // No source number is negative, so -1 means that nothing is replaced and row_at needs no
        // extra flag.
        int64_t changed_src = -1;
        if (changed != nullptr && changed->type == edge.src_type) {
            changed_own = changed_raw_at(db, *changed, own_time(edge.src_type, changed->row));
            if (changed_own.size() != width) {
                throw std::logic_error("TimeConsistentEmbedder: a changed row of '" + changed->type +
                                       "' does not fit its table's raw rows");
            }
            changed_src = changed->row;
        }
        const auto row_at = [&](size_t e) {
            const uint32_t u = adj.src[e];
            // Source numbers are widened to int64 for the comparison, so -1 cannot match the
            // largest 32-bit number.
            return static_cast<int64_t>(u) == changed_src ? changed_own.data() : rows + static_cast<size_t>(u) * width;
        };
        const std::vector<float>* label_input = labels ? &graph_view_.label_input : nullptr;
        const bool strict = graph_view_.strict(edge.src_type);
        if (changed_src >= 0) {
            // The running sums hold the row as it was: every prefix is summed afresh.
            prefix_means(adj, slots, strict, width, row_at, label_input, mean_input.data(), agg.count.data(),
                         agg.label_mean.data(), acc, graph_view_.label_delay);
        } else {
            // The input rows do not change from step to step: their running sums are built once.
            FirstLayerSums& sums = first_sums_[key];
            // The cached sums are kept while the input rows have the same address and width and
            // the list offsets the same length; any difference rebuilds them.
            if (sums.rows != rows || sums.sums.width != width || sums.sums.first.size() != adj.offsets.size()) {
                // The address is cleared during the rebuild and set again only after it, so sums
                // left half built by an exception are not mistaken for valid ones.
                sums.rows = nullptr;
                // With a checkpoint every 16 sources, a prefix of 37 needs the sum stored at 32
                // and five more rows, not 37 additions.
                sums.sums = prefix_sums(adj, width, row_at, label_input, kFirstLayerStride);
                sums.rows = rows;
            }
            prefix_means(adj, sums.sums, slots, strict, row_at, label_input, mean_input.data(), agg.count.data(),
                         agg.label_mean.data(), acc, graph_view_.label_delay);
        }
        // The projection of the mean row, where there is one; a slot without sources has the zero mean.
        project_mean_rows(projection, mean_input, agg.count, agg.mean);
        // Index 0 is the first layer. An edge without a projection for recent means there skips
        // this part and leaves the recent fields empty.
        if (temporal_.recent_lin[0].count(key) != 0) {
            std::vector<float> recent_unrecorded;
            std::vector<float>& recent_input = temporal_.record ? recent_inputs_[key] : recent_unrecorded;
            recent_input.resize(n * width);
            if (labels) agg.recent_label_mean.resize(n * 2);
            agg.recent_count.resize(n);
            // Takes the prefix counts as an argument, so it must run after prefix_means has filled
            // agg.count.
            recent_means(adj, slots, temporal_.aggregation.recent, width, row_at, agg.count.data(),
                         agg.recent_count.data(), recent_input.data(), labels ? &graph_view_.label_input : nullptr,
                         agg.recent_label_mean.data(), graph_view_.label_delay);
            // The same projection serves both means, so the source type's weights get gradients
            // from both kinds of mean rows in backward.
            project_mean_rows(projection, recent_input, agg.recent_count, agg.recent_mean);
        }
        means.emplace(key, std::move(agg));
    }
    return means;
}

// Plans the slots that the given rows need, runs the plan and returns a copy of the target type's
// vectors. own_time is passed on to the forward pass; no known slots are used.
std::vector<float> TimeConsistentEmbedder::embed(const Database& db, const std::vector<int64_t>& rows,
                                                 KnownSlots* own_time) {
    const std::string& target = config_.task.target_table;
    return checked_at(embed_plan(db, plan_temporal_slots(graph_view_, gnn_.layers.size(), target, rows, &plan_scratch_),
                                 nullptr, nullptr, own_time),
                      target, "TimeConsistentEmbedder::embed");
}

// The caller supplies the slots itself, so rows can be seen at times other than their own. known
// goes both to the planner and to the forward pass, so the two work from the same set. The result
// is a reference passed through from the forward pass, not a copy as in embed.
const std::unordered_map<std::string, std::vector<float>>& TimeConsistentEmbedder::embed_at(const Database& db,
                                                                                            SlotLevel queries,
                                                                                            const KnownSlots* known) {
    return embed_plan(db,
                      plan_temporal_slots(graph_view_, gnn_.layers.size(), std::move(queries), &plan_scratch_, known),
                      nullptr, known);
}

// Does ahead of time the work that the first embedding would otherwise have to do: the graph view,
// the encoder's rows and the rows at their own times.
void TimeConsistentEmbedder::warm(const Database& db, const HeteroGraph& graph) {
    prepare(db, graph);
    for (const std::string& type : graph_view_.node_types) {
        const auto table = db.tables.find(type);
        // A type without a projection is skipped, since its raw rows would have nothing to feed.
        if (table == db.tables.end() || encoder_.projections.count(type) == 0) continue;
        encoder_.raw_features(type, table->second);
        // Untimed types are left out because own_time_raw needs row times when relative time is
        // on.
        if (graph_view_.timed(type)) own_time_raw(db, type);
    }
    // Set last, because prepare may call invalidate, which clears the flag.
    warm_ = true;
}

// A type without times gives kNoTime for any row number; the range is checked only for timed
// types.
int64_t TimeConsistentEmbedder::own_time(const std::string& type, int64_t row) const {
    const auto times = graph_view_.row_time.find(type);
    if (times == graph_view_.row_time.end()) return kNoTime;
    if (row < 0 || static_cast<size_t>(row) >= times->second.size()) {
        throw std::out_of_range("TimeConsistentEmbedder::own_time: row " + std::to_string(row) + " is outside '" +
                                type + "'");
    }
    return times->second[static_cast<size_t>(row)];
}

// Embeds one target row as if the changed row had its new raw values. With a time the row is seen
// at that time, without one the planner is given just the row. No known slots are passed, since
// stored embeddings may have been computed from the unchanged row.
const std::vector<float>& TimeConsistentEmbedder::embed_changed(const Database& db, int64_t row,
                                                                std::optional<int64_t> time,
                                                                const ChangedRow& changed) {
    const std::string& target = config_.task.target_table;
    std::vector<SlotLevel> plan =
        time ? plan_temporal_slots(graph_view_, gnn_.layers.size(),
                                   SlotLevel{{target, SlotSet{{row}, {*time}, false, {}}}}, &plan_scratch_)
             : plan_temporal_slots(graph_view_, gnn_.layers.size(), target, {row}, &plan_scratch_);
    return checked_at(embed_plan(db, std::move(plan), &changed), target, "TimeConsistentEmbedder::embed_changed");
}

// Works on a copy, because one changed row may be needed at several times, each with other age
// cells.
std::vector<float> TimeConsistentEmbedder::changed_raw_at(const Database& db, const ChangedRow& changed, int64_t time) {
    std::vector<float> raw = changed.raw;
    if (!config_.relative_time) return raw;
    const Table& table = db.get_table(changed.type);
    const size_t r = static_cast<size_t>(changed.row);
    // An empty list of runs makes each position equal to its place in the full input. That fits
    // the callers here, which work on tables without hot-position blocks, where the dense row is
    // the whole input.
    for (const AgePosition& age : age_positions(encoder_, changed.type, table, {})) {
        const Column& column = *age.column;
        // The timestamps come from the table's cells at the changed row, not from changed.raw. The
        // checked access throws if the given raw row is too short to hold the age cell.
        raw.at(age.position) = column.is_null(r) ? 0.0f : relative_age(time, column.get_timestamp(r));
    }
    return raw;
}

const RawFeatures& TimeConsistentEmbedder::with_changed_rows(const Database& db, const SlotSet& slots,
                                                             const RawFeatures& input, const ChangedRow& changed) {
    RawFeatures& out = slot_raw_[changed.type];
    // input may be a cache shared with later embeddings, so it is copied before it is patched. If
    // it already is this type's slot buffer, it is patched in place.
    if (&out != &input) out = input;
    const size_t width = out.dense_width;
    // The rows are replaced as plain floats, so a table with hot-position blocks is refused, as is
    // a raw row of another width.
    if (!out.blocks.empty() || changed.raw.size() != width || out.matrix.size() != slots.size() * width) {
        throw std::logic_error("TimeConsistentEmbedder: a changed row of '" + changed.type +
                               "' does not fit its table's raw rows");
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        // The search goes on after a match, because the same row can fill several slots at
        // different times, and its ages are worked out for each.
        if (slots.row[i] != changed.row) continue;
        const std::vector<float> raw = changed_raw_at(db, changed, slots.time[i]);
        std::copy(raw.begin(), raw.end(), out.matrix.begin() + static_cast<ptrdiff_t>(i * width));
    }
    return out;
}

const std::unordered_map<std::string, std::vector<float>>& TimeConsistentEmbedder::embed_plan(
    const Database& db, std::vector<SlotLevel> plan, const ChangedRow* changed, const KnownSlots* known,
    KnownSlots* own_time) {
    // The input buffers of the previous pass are taken back so their memory can be reused. Types
    // missing from this plan's first level are removed, or the forward pass would be given inputs
    // that belong to no slot.
    std::unordered_map<std::string, std::vector<float>> x0 = temporal_.release_inputs();
    for (auto it = x0.begin(); it != x0.end();) it = plan[0].count(it->first) != 0 ? std::next(it) : x0.erase(it);
    inputs_.clear();
    for (const auto& [type, slots] : plan[0]) {
        const Table& table = db.get_table(type);
        const RawFeatures* input = nullptr;
        if (at_own_times(graph_view_, type, slots)) {
            // Timed rows at their own times: the rows built once, gathered (or read whole).
            const RawFeatures* whole = &own_time_raw(db, type);
            // When the slots are the whole table, the cached rows are used in place; otherwise the
            // rows are gathered into this type's slot buffer.
            if (slots.all_rows && whole->rows == slots.size()) {
                input = whole;
            } else {
                gather_raw_rows(*whole, slots, slot_raw_[type]);
                input = &slot_raw_[type];
            }
        } else {
            RawFeatures& raw = slot_raw_[type];
            raw = slot_raw_features(encoder_, type, table, slots, config_.relative_time);
            input = &raw;
        }
        // The replacement comes after the rows are chosen, so it works the same for shared,
        // gathered and newly built rows.
        if (changed != nullptr && type == changed->type) input = &with_changed_rows(db, slots, *input, *changed);
        Linear& projection = checked_at(encoder_.projections, type, "TimeConsistentEmbedder::embed_plan");
        // Two widths are compared on purpose: the projection takes the full input width, one-hot
        // columns included, while the matrix stores only the dense columns.
        if (input->width != projection.in_dim || input->matrix.size() != slots.size() * input->dense_width) {
            throw std::runtime_error("Trainer::temporal_embed: table '" + type +
                                     "' has raw features of another width than its projection");
        }
        // Only a pointer is kept. The rows it refers to must stay unchanged until backward, which
        // reads them again for the projection's gradient.
        inputs_[type] = input;
        // The projection reads the slots' rows in place, until backward.
        if (input->blocks.empty()) {
            projection.forward_view_into(input->matrix.data(), slots.size(), x0[type]);
        } else {
            one_hot_forward_into(projection, slot_input(*input), x0[type]);
        }
    }
    std::unordered_map<std::string, TemporalAggregate> first_means;
    // The given means belong to the first layer's output slots in plan[1], so a plan with just the
    // input level has no use for them.
    if (!graph_view_.given_first_means.empty() && plan.size() > 1)
        first_means = first_layer_means(db, plan[1], changed);
    // The changed row is not passed on: it has already entered through the projected inputs and
    // the given means.
    return temporal_.forward(gnn_, graph_view_, std::move(plan), std::move(x0), std::move(first_means), known,
                             own_time);
}

// Needs a preceding embedding made with recording on, since it relies on the input rows and mean
// rows kept by it. grad holds the gradient of the target type's embeddings, and it travels back
// through the layers to the table projections.
void TimeConsistentEmbedder::backward(const std::vector<float>& grad) {
    std::unordered_map<std::string, std::vector<float>> grads;
    grads.emplace(config_.task.target_table, grad);
    const std::unordered_map<std::string, std::vector<float>>& input_grads =
        temporal_.backward(gnn_, graph_view_, grads);
    for (const auto& [type, g] : input_grads) {
        const auto raw = inputs_.find(type);
        if (raw == inputs_.end()) continue;
        Linear& projection = checked_at(encoder_.projections, type, "TimeConsistentEmbedder::backward");
        // The choice mirrors embed_plan, so each projection goes backward by the same dense or
        // one-hot route it took forward.
        if (raw->second->blocks.empty()) {
            projection.backward(g, false);
        } else {
            one_hot_backward(projection, slot_input(*raw->second), g);
        }
    }
    // The given first-layer means: their gradients reach the sources' projections through the mean rows.
    for (const EdgeType& edge : graph_view_.edge_types) {
        // An edge can have a gradient for its plain mean, its recent mean, both or neither; each
        // is paired with the rows that produced it.
        mean_rows_backward(edge, temporal_.first_mean_grads, mean_inputs_);
        mean_rows_backward(edge, temporal_.first_recent_grads, recent_inputs_);
    }
}

void TimeConsistentEmbedder::mean_rows_backward(const EdgeType& edge,
                                                const std::unordered_map<std::string, std::vector<float>>& grads,
                                                const std::unordered_map<std::string, std::vector<float>>& rows) {
    const auto found = grads.find(edge.key());
    // No gradient is stored for an edge whose mean was not given, so there is nothing to pass on.
    if (found == grads.end()) return;
    const std::vector<float>& g = found->second;
    const std::vector<float>& mean_input = checked_at(rows, edge.key(), "TimeConsistentEmbedder::backward");
    Linear& projection = checked_at(encoder_.projections, edge.src_type, "TimeConsistentEmbedder::backward");
    // The row count follows from the gradient: 12 values with an output width of 4 make 3 rows, so
    // with an input width of 10 the mean rows must hold 30 floats. The test for zero avoids a
    // division by zero.
    const size_t n = projection.out_dim == 0 ? 0 : g.size() / projection.out_dim;
    if (mean_input.size() != n * projection.in_dim) {
        throw std::logic_error("TimeConsistentEmbedder::backward: mean rows of '" + edge.key() +
                               "' do not match their gradient");
    }
    // Several edges can share a source type, and its slots may have sent gradients already, so
    // this adds to the projection's gradients and must not replace them.
    projection.accumulate_grads(g.data(), mean_input.data(), n);
}

std::vector<float> TimeConsistentEmbedder::embed_without_records(const Database& db, const std::vector<int64_t>& rows,
                                                                 KnownSlots* own_time) {
    // Recording is switched back on by the destructor, so it is restored even when embed throws.
    // It is set to true, not to its earlier value.
    struct RecordsOff {
        TemporalSAGE& engine;
        explicit RecordsOff(TemporalSAGE& e) : engine(e) { engine.record = false; }
        RecordsOff(const RecordsOff&) = delete;
        RecordsOff& operator=(const RecordsOff&) = delete;
        ~RecordsOff() { engine.record = true; }
    } records_off(temporal_);
    std::vector<float> out = embed(db, rows, own_time);
    // The gathered input rows were kept for the projections' backward.
    inputs_.clear();
    // These buffers go after inputs_, whose pointers may refer to them. The embeddings in out are
    // a separate copy and are not affected.
    slot_raw_.clear();
    return out;
}

std::vector<float> TimeConsistentEmbedder::embed_samples(const Database& db, const HeteroGraph& graph,
                                                         const std::vector<TaskSample>& samples,
                                                         NodeFeatureMap& /*features*/) {
    // embed reads the graph view but does not build it, so prepare has to come first.
    prepare(db, graph);
    return embed_without_records(db, rows_of(samples));
}

std::vector<float> TimeConsistentEmbedder::embed_all(const Database& db, const HeteroGraph& graph, size_t& rows) {
    return embed_all_rows(db, graph, rows, nullptr);
}

std::vector<float> TimeConsistentEmbedder::embed_all(const Database& db, const HeteroGraph& graph, size_t& rows,
                                                     KnownSlots& own_time) {
    return embed_all_rows(db, graph, rows, &own_time);
}

// rows is an output: it receives the target table's row count, and the embeddings come back in
// table order. An optional own_time is passed down to the forward pass.
std::vector<float> TimeConsistentEmbedder::embed_all_rows(const Database& db, const HeteroGraph& graph, size_t& rows,
                                                          KnownSlots* own_time) {
    prepare(db, graph);
    rows = db.get_table(config_.task.target_table).num_rows();
    std::vector<int64_t> all(rows);
    for (size_t i = 0; i < rows; ++i) all[i] = static_cast<int64_t>(i);
    return embed_without_records(db, all, own_time);
}

void TimeConsistentEmbedder::describe(std::ostream& out) const {
    out << "  Time-consistent message passing" << (config_.label_history ? ", label history" : "")
        << (config_.relative_time ? ", relative time" : "")
        << (config_.project_means ? ", first-layer means projected from input rows" : "")
        << (config_.neighbor_counts ? ", neighbour counts" : "");
    // Zero means the option is off, so the number is printed only when it limits the neighbours.
    if (config_.recent_neighbors > 0) out << ", means of the " << config_.recent_neighbors << " latest neighbours";
    out << "\n";
}

}  // namespace tavik
