// The time-consistent path of the trainer: embeddings as of each row's time, their backward pass, evaluation and scoring.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "util/checked_at.hpp"
#include "nn/one_hot_input.hpp"
#include "nn/prefix_means.hpp"
#include "training/eval_mode.hpp"
#include "training/temporal_inputs.hpp"
#include "training/trainer.hpp"

namespace tavik {

namespace {

// Builds a view that points into raw and copies no matrix, so raw must outlive its use. The matrix
// holds only the dense columns, hence dense_width rather than width.
OneHotInput slot_input(const RawFeatures& raw) {
    return OneHotInput{raw.matrix.data(), raw.rows, raw.dense_width, &raw.runs, &raw.blocks};
}

// Whether every slot of a timed type holds its row at the row's own time.
bool at_own_times(const TemporalGraph& graph, const std::string& type, const SlotSet& slots) {
    const auto times = graph.row_time.find(type);
    // A type without row times is untimed and takes the slot-by-slot path in embed_plan.
    if (times == graph.row_time.end()) return false;
    for (size_t i = 0; i < slots.size(); ++i) {
        // One slot at another time is enough to rule out the features cached per row.
        if (slots.time[i] != times->second[static_cast<size_t>(slots.row[i])]) return false;
    }
    return true;
}

// Keeps sample order and duplicates, so embedding i belongs to sample i.
std::vector<int64_t> rows_of(const std::vector<TaskSample>& samples) {
    std::vector<int64_t> rows(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) rows[i] = static_cast<int64_t>(samples[i].row);
    return rows;
}

}  // namespace

// Must run before any embedding call. The graph is kept between calls and recognised by the
// addresses of db and graph, plus the row count of each node type; otherwise everything derived is
// dropped and rebuilt.
void Trainer::prepare_temporal(const Database& db, const HeteroGraph& graph) {
    if (temporal_db == &db && temporal_for_graph == &graph) {
        // The same objects: only an in-place change of their sizes would go unnoticed otherwise.
        bool same = true;
        for (const auto& [type, count] : temporal_graph.num_nodes) {
            const auto table = db.tables.find(type);
            // A vanished table counts as a change, just like a different row count.
            same = same && table != db.tables.end() && table->second.num_rows() == count;
        }
        if (same) return;
    }
    // The cached raw rows and means come from the previous database, so they go before the new
    // graph is built.
    invalidate_temporal();
    temporal_graph = build_temporal_graph(db, graph, config.task, config.label_history);
    if (config.project_means && !gnn.layers.empty()) {
        // One-hot columns would turn a mean input row into a vocabulary-wide one: those sources keep the
        // mean of their projections.
        for (const EdgeType& edge : temporal_graph.edge_types) {
            // Under relative_time, own_time_raw looks up the source's row times, which an untimed
            // type does not have.
            if (!temporal_graph.timed(edge.src_type)) continue;
            if (encoder.raw_features(edge.src_type, db.get_table(edge.src_type)).blocks.empty()) {
                // A recorded key makes first_layer_means supply this edge's first-layer mean.
                temporal_graph.given_first_means.insert(edge.key());
            }
        }
    }
    // Set last: if building the graph throws, both pointers are still null and the next call
    // rebuilds instead of trusting a half-made state.
    temporal_db = &db;
    temporal_for_graph = &graph;
}

// temporal_inputs holds pointers to raw features, some of them in temporal_own_raw and
// temporal_raw, so these containers are emptied together.
void Trainer::invalidate_temporal() {
    temporal_db = nullptr;
    temporal_for_graph = nullptr;
    temporal_graph = TemporalGraph{};
    temporal_own_raw.clear();
    temporal_inputs.clear();
    temporal_raw.clear();
    temporal_mean_inputs.clear();
}

// Returns features in which row r is table row r. With relative_time they depend on each row's own
// time, so they are built once per type and kept until invalidate_temporal; without it the
// encoder's features serve directly.
const RawFeatures& Trainer::own_time_raw(const Database& db, const std::string& type) {
    const Table& table = db.get_table(type);
    if (!config.relative_time) return encoder.raw_features(type, table);
    auto own = temporal_own_raw.find(type);
    if (own == temporal_own_raw.end()) {
        SlotSet all;
        all.row.resize(table.num_rows());
        // Slot i is row i, which lets callers index the result by table row.
        std::iota(all.row.begin(), all.row.end(), int64_t{0});
        all.time = checked_at(temporal_graph.row_time, type, "Trainer::own_time_raw");
        own = temporal_own_raw.emplace(type, slot_raw_features(encoder, type, table, all, true)).first;
    }
    return own->second;
}

// Averages the raw source rows first and projects each mean once. As the projection is linear,
// this equals the mean of the projected rows up to rounding: with weight 2 and bias 1, inputs 1
// and 3 project to 3 and 7, mean 5, and their mean 2 also projects to 5.
std::unordered_map<std::string, TemporalAggregate> Trainer::first_layer_means(const Database& db,
                                                                               const SlotLevel& level) {
    std::unordered_map<std::string, TemporalAggregate> means;
    std::vector<float> acc;
    for (const EdgeType& edge : temporal_graph.edge_types) {
        const std::string key = edge.key();
        const auto dst = level.find(edge.dst_type);
        // Skips edges that are not marked for given means and edges whose destination type has no
        // slots at this level.
        if (temporal_graph.given_first_means.count(key) == 0 || dst == level.end()) continue;
        const RawFeatures& raw = own_time_raw(db, edge.src_type);
        Linear& projection = checked_at(encoder.projections, edge.src_type, "Trainer::first_layer_means");
        const size_t width = raw.dense_width;
        // The lambda below does plain pointer arithmetic on the matrix, so its width and size have
        // to be right before that.
        if (!raw.blocks.empty() || width != projection.in_dim || raw.matrix.size() != raw.rows * width) {
            throw std::runtime_error("Trainer::temporal_embed: table '" + edge.src_type +
                                     "' has raw features of another width than its projection");
        }
        const SlotSet& slots = dst->second;
        const size_t n = slots.size();
        const TemporalAdjacency& adj = checked_at(temporal_graph.incoming, key, "Trainer::first_layer_means");
        const bool labels = temporal_graph.carries_labels(edge);
        TemporalAggregate agg;
        agg.count.resize(n);
        // Two floats per slot, allocated only when the edge carries labels.
        if (labels) agg.label_mean.assign(n * 2, 0.0f);
        // Kept in a member because temporal_backward needs the same mean rows again.
        std::vector<float>& mean_input = temporal_mean_inputs[key];
        mean_input.resize(n * width);
        const float* rows = raw.matrix.data();
        prefix_means(adj, slots, edge.src_type == temporal_graph.strict_type, width,
                     [&](size_t e) { return rows + static_cast<size_t>(adj.src[e]) * width; },
                     labels ? &temporal_graph.label_input : nullptr, mean_input.data(), agg.count.data(),
                     agg.label_mean.data(), acc);
        // The projection of the mean row, where there is one; a slot without sources has the zero mean.
        agg.mean.resize(n * projection.out_dim);
        projection.apply(mean_input.data(), n, agg.mean.data());
        // The projection ran over all n rows, including those without sources, so their results
        // are overwritten here.
        for (size_t i = 0; i < n; ++i) {
            if (agg.count[i] == 0) std::fill_n(agg.mean.data() + i * projection.out_dim, projection.out_dim, 0.0f);
        }
        means.emplace(key, std::move(agg));
    }
    return means;
}

// Returns its own copy of the target embeddings, one row per entry of rows, so a later pass cannot
// change it.
std::vector<float> Trainer::temporal_embed(const Database& db, const std::vector<int64_t>& rows) {
    const std::string& target = config.task.target_table;
    return checked_at(embed_plan(db, plan_temporal_slots(temporal_graph, gnn.layers.size(), target, rows)), target, "Trainer::temporal_embed");
}

// Here the caller chooses rows and times itself through queries. The result is a reference to what
// the forward pass returned, not a copy.
const std::unordered_map<std::string, std::vector<float>>& Trainer::temporal_embed_at(const Database& db,
                                                                                      SlotLevel queries) {
    return embed_plan(db, plan_temporal_slots(temporal_graph, gnn.layers.size(), std::move(queries)));
}

// Projects the raw rows of plan[0], the input level, type by type, adds the given first-layer
// means, and runs the graph layers. It records in temporal_inputs what each projection read, which
// temporal_backward relies on.
const std::unordered_map<std::string, std::vector<float>>& Trainer::embed_plan(const Database& db,
                                                                              std::vector<SlotLevel> plan) {
    // Takes back the input buffers held by temporal so that their storage can be reused.
    std::unordered_map<std::string, std::vector<float>> x0 = temporal.release_inputs();
    // A buffer of a type absent from this plan would otherwise go into the forward pass with old
    // contents.
    for (auto it = x0.begin(); it != x0.end();) it = plan[0].count(it->first) != 0 ? std::next(it) : x0.erase(it);
    temporal_inputs.clear();
    for (const auto& [type, slots] : plan[0]) {
        const Table& table = db.get_table(type);
        const RawFeatures* input = nullptr;
        if (at_own_times(temporal_graph, type, slots)) {
            // Timed rows at their own times: the rows built once, gathered (or read whole).
            const RawFeatures* whole = &own_time_raw(db, type);
            // Whole-table slots can read the cached matrix directly; a subset is copied into
            // temporal_raw, leaving the cache untouched.
            if (slots.all_rows && whole->rows == slots.size()) {
                input = whole;
            } else {
                gather_raw_rows(*whole, slots, temporal_raw[type]);
                input = &temporal_raw[type];
            }
        } else {
            RawFeatures& raw = temporal_raw[type];
            // Rows seen at other times, or of untimed types, are built anew for these slots.
            raw = slot_raw_features(encoder, type, table, slots, config.relative_time);
            input = &raw;
        }
        Linear& projection = checked_at(encoder.projections, type, "Trainer::embed_plan");
        // width counts all input columns, while the matrix stores only dense ones: 10 slots with
        // dense_width 4 need 40 floats, even if one-hot columns make width larger.
        if (input->width != projection.in_dim || input->matrix.size() != slots.size() * input->dense_width) {
            throw std::runtime_error("Trainer::temporal_embed: table '" + type +
                                     "' has raw features of another width than its projection");
        }
        temporal_inputs[type] = input;
        // The projection reads the slots' rows in place, until temporal_backward.
        if (input->blocks.empty()) {
            projection.forward_view_into(input->matrix.data(), slots.size(), x0[type]);
        } else {
            one_hot_forward_into(projection, slot_input(*input), x0[type]);
        }
    }
    std::unordered_map<std::string, TemporalAggregate> first_means;
    // plan[1] exists only with at least one layer, and it must be read before the next line moves
    // the plan away.
    if (!temporal_graph.given_first_means.empty() && plan.size() > 1) first_means = first_layer_means(db, plan[1]);
    return temporal.forward(gnn, temporal_graph, std::move(plan), std::move(x0), std::move(first_means));
}

// Must follow the embedding pass whose target gradient it is given, with no other embedding
// between them, since it reuses that pass's inputs and mean rows.
void Trainer::temporal_backward(const std::vector<float>& grad) {
    std::unordered_map<std::string, std::vector<float>> grads;
    grads.emplace(config.task.target_table, grad);
    const std::unordered_map<std::string, std::vector<float>>& input_grads =
        temporal.backward(gnn, temporal_graph, grads);
    for (const auto& [type, g] : input_grads) {
        const auto raw = temporal_inputs.find(type);
        if (raw == temporal_inputs.end()) continue;
        Linear& projection = checked_at(encoder.projections, type, "Trainer::temporal_backward");
        // The same test as in embed_plan, so each projection goes back the way it came forward.
        if (raw->second->blocks.empty()) {
            projection.backward(g, false);
        } else {
            one_hot_backward(projection, slot_input(*raw->second), g);
        }
    }
    // The given first-layer means: their gradients reach the sources' projections through the mean rows.
    for (const EdgeType& edge : temporal_graph.edge_types) {
        const auto found = temporal.first_mean_grads.find(edge.key());
        if (found == temporal.first_mean_grads.end()) continue;
        const std::vector<float>& g = found->second;
        const std::vector<float>& mean_input = checked_at(temporal_mean_inputs, edge.key(), "Trainer::temporal_backward");
        Linear& projection = checked_at(encoder.projections, edge.src_type, "Trainer::temporal_backward");
        // Recovers the row count from the gradient: 12 values with out_dim 4 are 3 rows. The zero
        // test avoids dividing by zero.
        const size_t n = projection.out_dim == 0 ? 0 : g.size() / projection.out_dim;
        if (mean_input.size() != n * projection.in_dim) {
            throw std::logic_error("Trainer::temporal_backward: mean rows of '" + edge.key() +
                                   "' do not match their gradient");
        }
        // The mean rows are passed explicitly, because the projection's own view from embed_plan
        // is of the slot rows. A projection can receive gradients from both loops.
        projection.accumulate_grads(g.data(), mean_input.data(), n);
    }
}

// Expects prepare_temporal to have run for this db.
EvalMetrics Trainer::evaluate_temporal(const std::vector<TaskSample>& samples, const Database& db) {
    EvalMode eval_mode(head);
    const std::vector<float> x = temporal_embed(db, rows_of(samples));
    return score_outputs(head.forward(x, samples.size()), samples);
}

std::vector<float> Trainer::predict_all_temporal(const Database& db) {
    EvalMode eval_mode(head);
    const size_t n = db.get_table(config.task.target_table).num_rows();
    std::vector<int64_t> rows(n);
    // Asks for each row of the target table in order, so result i is the prediction for row i.
    for (size_t i = 0; i < n; ++i) rows[i] = static_cast<int64_t>(i);
    return predictions_from_outputs(head.forward(temporal_embed(db, rows), n).data(), n);
}

}  // namespace tavik
