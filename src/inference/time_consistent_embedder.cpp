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

OneHotInput slot_input(const RawFeatures& raw) {
    return OneHotInput{raw.matrix.data(), raw.rows, raw.dense_width, &raw.runs, &raw.blocks};
}

// Whether every slot of a timed type holds its row at the row's own time.
bool at_own_times(const TemporalGraph& graph, const std::string& type, const SlotSet& slots) {
    const auto times = graph.row_time.find(type);
    if (times == graph.row_time.end()) return false;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots.time[i] != times->second[static_cast<size_t>(slots.row[i])]) return false;
    }
    return true;
}

// out = the projection of each mean row, and the zero mean where a slot saw no source.
void project_mean_rows(const Linear& projection, const std::vector<float>& mean_rows,
                       const std::vector<int32_t>& counts, std::vector<float>& out) {
    const size_t n = counts.size();
    out.resize(n * projection.out_dim);
    projection.apply(mean_rows.data(), n, out.data());
    for (size_t i = 0; i < n; ++i) {
        if (counts[i] == 0) std::fill_n(out.data() + i * projection.out_dim, projection.out_dim, 0.0f);
    }
}

// Checkpoints of the first layer's running sums: every so many sources of a list. A prefix costs
// fewer row additions than this; the sums hold about one row in this many of the input.
constexpr size_t kFirstLayerStride = 16;

// A window of days in whole seconds (checked finite and non-negative by the options).
int64_t recent_seconds(float days) { return static_cast<int64_t>(std::llround(static_cast<double>(days) * 86400.0)); }

std::vector<int64_t> rows_of(const std::vector<TaskSample>& samples) {
    std::vector<int64_t> rows(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) rows[i] = static_cast<int64_t>(samples[i].row);
    return rows;
}

}  // namespace

TimeConsistentEmbedder::TimeConsistentEmbedder(const ModelConfig& config, HeteroEncoder& encoder, HeteroGraphSAGE& gnn,
                                               const Database& db, const HeteroGraph& graph)
    : config_(config),
      encoder_(encoder),
      gnn_(gnn),
      temporal_(config.channels, config.gnn_layers, graph.edge_types(), config.task.target_table,
                timed_types(db, graph, config.task),
                TemporalAggregation{config.label_history, config.neighbor_counts,
                                    RecentWindow{config.recent_neighbors, recent_seconds(config.recent_days)}}) {}

void TimeConsistentEmbedder::prepare(const Database& db, const HeteroGraph& graph) {
    if (view_db_ == &db && view_graph_ == &graph) {
        // The same objects: only an in-place change of their sizes would go unnoticed otherwise.
        bool same = true;
        for (const auto& [type, count] : graph_view_.num_nodes) {
            const auto table = db.tables.find(type);
            same = same && table != db.tables.end() && table->second.num_rows() == count;
        }
        if (same) return;
    }
    invalidate();
    graph_view_ = build_temporal_graph(db, graph, config_.task, config_.label_history);
    if (config_.project_means && !gnn_.layers.empty()) {
        // One-hot columns would turn a mean input row into a vocabulary-wide one: those sources keep the
        // mean of their projections.
        for (const EdgeType& edge : graph_view_.edge_types) {
            if (!graph_view_.timed(edge.src_type)) continue;
            if (encoder_.raw_features(edge.src_type, db.get_table(edge.src_type)).blocks.empty()) {
                graph_view_.given_first_means.insert(edge.key());
            }
        }
    }
    view_db_ = &db;
    view_graph_ = &graph;
}

void TimeConsistentEmbedder::invalidate() {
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

const RawFeatures& TimeConsistentEmbedder::own_time_raw(const Database& db, const std::string& type) {
    const Table& table = db.get_table(type);
    if (!config_.relative_time) return encoder_.raw_features(type, table);
    auto own = own_raw_.find(type);
    if (own == own_raw_.end()) {
        SlotSet all;
        all.row.resize(table.num_rows());
        std::iota(all.row.begin(), all.row.end(), int64_t{0});
        all.time = checked_at(graph_view_.row_time, type, "TimeConsistentEmbedder::own_time_raw");
        own = own_raw_.emplace(type, slot_raw_features(encoder_, type, table, all, true)).first;
    }
    return own->second;
}

std::unordered_map<std::string, TemporalAggregate> TimeConsistentEmbedder::first_layer_means(const Database& db,
                                                                                             const SlotLevel& level) {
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
        if (labels) agg.label_mean.assign(n * 2, 0.0f);
        // The mean rows stay for backward only when there will be one.
        std::vector<float> unrecorded;
        std::vector<float>& mean_input = temporal_.record ? mean_inputs_[key] : unrecorded;
        mean_input.resize(n * width);
        const float* rows = raw.matrix.data();
        const auto row_at = [&](size_t e) { return rows + static_cast<size_t>(adj.src[e]) * width; };
        const std::vector<float>* label_input = labels ? &graph_view_.label_input : nullptr;
        // The input rows do not change from step to step: their running sums are built once.
        FirstLayerSums& sums = first_sums_[key];
        if (sums.rows != rows || sums.sums.width != width || sums.sums.first.size() != adj.offsets.size()) {
            sums.rows = nullptr;
            sums.sums = prefix_sums(adj, width, row_at, label_input, kFirstLayerStride);
            sums.rows = rows;
        }
        prefix_means(adj, sums.sums, slots, edge.src_type == graph_view_.strict_type, row_at, label_input,
                     mean_input.data(), agg.count.data(), agg.label_mean.data(), acc);
        // The projection of the mean row, where there is one; a slot without sources has the zero mean.
        project_mean_rows(projection, mean_input, agg.count, agg.mean);
        if (temporal_.recent_lin[0].count(key) != 0) {
            std::vector<float> recent_unrecorded;
            std::vector<float>& recent_input = temporal_.record ? recent_inputs_[key] : recent_unrecorded;
            recent_input.resize(n * width);
            if (labels) agg.recent_label_mean.resize(n * 2);
            agg.recent_count.resize(n);
            recent_means(
                adj, slots, temporal_.aggregation.recent, width,
                [&](size_t e) { return rows + static_cast<size_t>(adj.src[e]) * width; }, agg.count.data(),
                agg.recent_count.data(), recent_input.data(), labels ? &graph_view_.label_input : nullptr,
                agg.recent_label_mean.data());
            project_mean_rows(projection, recent_input, agg.recent_count, agg.recent_mean);
        }
        means.emplace(key, std::move(agg));
    }
    return means;
}

std::vector<float> TimeConsistentEmbedder::embed(const Database& db, const std::vector<int64_t>& rows) {
    const std::string& target = config_.task.target_table;
    return checked_at(
        embed_plan(db, plan_temporal_slots(graph_view_, gnn_.layers.size(), target, rows, &plan_scratch_)), target,
        "TimeConsistentEmbedder::embed");
}

const std::unordered_map<std::string, std::vector<float>>& TimeConsistentEmbedder::embed_at(const Database& db,
                                                                                            SlotLevel queries) {
    return embed_plan(db, plan_temporal_slots(graph_view_, gnn_.layers.size(), std::move(queries)));
}

const std::unordered_map<std::string, std::vector<float>>& TimeConsistentEmbedder::embed_plan(
    const Database& db, std::vector<SlotLevel> plan) {
    std::unordered_map<std::string, std::vector<float>> x0 = temporal_.release_inputs();
    for (auto it = x0.begin(); it != x0.end();) it = plan[0].count(it->first) != 0 ? std::next(it) : x0.erase(it);
    inputs_.clear();
    for (const auto& [type, slots] : plan[0]) {
        const Table& table = db.get_table(type);
        const RawFeatures* input = nullptr;
        if (at_own_times(graph_view_, type, slots)) {
            // Timed rows at their own times: the rows built once, gathered (or read whole).
            const RawFeatures* whole = &own_time_raw(db, type);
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
        Linear& projection = checked_at(encoder_.projections, type, "TimeConsistentEmbedder::embed_plan");
        if (input->width != projection.in_dim || input->matrix.size() != slots.size() * input->dense_width) {
            throw std::runtime_error("Trainer::temporal_embed: table '" + type +
                                     "' has raw features of another width than its projection");
        }
        inputs_[type] = input;
        // The projection reads the slots' rows in place, until backward.
        if (input->blocks.empty()) {
            projection.forward_view_into(input->matrix.data(), slots.size(), x0[type]);
        } else {
            one_hot_forward_into(projection, slot_input(*input), x0[type]);
        }
    }
    std::unordered_map<std::string, TemporalAggregate> first_means;
    if (!graph_view_.given_first_means.empty() && plan.size() > 1) first_means = first_layer_means(db, plan[1]);
    return temporal_.forward(gnn_, graph_view_, std::move(plan), std::move(x0), std::move(first_means));
}

void TimeConsistentEmbedder::backward(const std::vector<float>& grad) {
    std::unordered_map<std::string, std::vector<float>> grads;
    grads.emplace(config_.task.target_table, grad);
    const std::unordered_map<std::string, std::vector<float>>& input_grads =
        temporal_.backward(gnn_, graph_view_, grads);
    for (const auto& [type, g] : input_grads) {
        const auto raw = inputs_.find(type);
        if (raw == inputs_.end()) continue;
        Linear& projection = checked_at(encoder_.projections, type, "TimeConsistentEmbedder::backward");
        if (raw->second->blocks.empty()) {
            projection.backward(g, false);
        } else {
            one_hot_backward(projection, slot_input(*raw->second), g);
        }
    }
    // The given first-layer means: their gradients reach the sources' projections through the mean rows.
    for (const EdgeType& edge : graph_view_.edge_types) {
        mean_rows_backward(edge, temporal_.first_mean_grads, mean_inputs_);
        mean_rows_backward(edge, temporal_.first_recent_grads, recent_inputs_);
    }
}

void TimeConsistentEmbedder::mean_rows_backward(const EdgeType& edge,
                                                const std::unordered_map<std::string, std::vector<float>>& grads,
                                                const std::unordered_map<std::string, std::vector<float>>& rows) {
    const auto found = grads.find(edge.key());
    if (found == grads.end()) return;
    const std::vector<float>& g = found->second;
    const std::vector<float>& mean_input = checked_at(rows, edge.key(), "TimeConsistentEmbedder::backward");
    Linear& projection = checked_at(encoder_.projections, edge.src_type, "TimeConsistentEmbedder::backward");
    const size_t n = projection.out_dim == 0 ? 0 : g.size() / projection.out_dim;
    if (mean_input.size() != n * projection.in_dim) {
        throw std::logic_error("TimeConsistentEmbedder::backward: mean rows of '" + edge.key() +
                               "' do not match their gradient");
    }
    projection.accumulate_grads(g.data(), mean_input.data(), n);
}

std::vector<float> TimeConsistentEmbedder::embed_without_records(const Database& db, const std::vector<int64_t>& rows) {
    struct RecordsOff {
        TemporalSAGE& engine;
        explicit RecordsOff(TemporalSAGE& e) : engine(e) { engine.record = false; }
        RecordsOff(const RecordsOff&) = delete;
        RecordsOff& operator=(const RecordsOff&) = delete;
        ~RecordsOff() { engine.record = true; }
    } records_off(temporal_);
    std::vector<float> out = embed(db, rows);
    // The gathered input rows were kept for the projections' backward.
    inputs_.clear();
    slot_raw_.clear();
    return out;
}

std::vector<float> TimeConsistentEmbedder::embed_samples(const Database& db, const HeteroGraph& graph,
                                                         const std::vector<TaskSample>& samples,
                                                         NodeFeatureMap& /*features*/) {
    prepare(db, graph);
    return embed_without_records(db, rows_of(samples));
}

std::vector<float> TimeConsistentEmbedder::embed_all(const Database& db, const HeteroGraph& graph, size_t& rows) {
    prepare(db, graph);
    rows = db.get_table(config_.task.target_table).num_rows();
    std::vector<int64_t> all(rows);
    for (size_t i = 0; i < rows; ++i) all[i] = static_cast<int64_t>(i);
    return embed_without_records(db, all);
}

void TimeConsistentEmbedder::describe(std::ostream& out) const {
    out << "  Time-consistent message passing" << (config_.label_history ? ", label history" : "")
        << (config_.relative_time ? ", relative time" : "")
        << (config_.project_means ? ", first-layer means projected from input rows" : "")
        << (config_.neighbor_counts ? ", neighbour counts" : "");
    if (config_.recent_neighbors > 0) out << ", means of the " << config_.recent_neighbors << " latest neighbours";
    out << "\n";
}

}  // namespace tavik
