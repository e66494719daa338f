// The time-consistent way: every task row embedded as of its own time, over rows no later than it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/embedder.hpp"
#include "nn/temporal/temporal_graph.hpp"
#include "nn/temporal/temporal_sage.hpp"
#include "nn/temporal/temporal_slots.hpp"

namespace tavik {

// One row whose cells a perturbed call has changed in place: its raw features from the cells as they are
// (HeteroEncoder::raw_row), standing in for the row wherever a plan reads it, while the view and the cached
// inputs keep the cells as they were. Only rows without one-hot blocks.
struct ChangedRow {
    std::string type;
    int64_t row = -1;
    std::vector<float> raw;
};

class TimeConsistentEmbedder final : public Embedder {
public:
    // Its own weights (label_history, neighbor_counts, recent_neighbors) start at zero; the node types with
    // row times are read from db's schema.
    TimeConsistentEmbedder(const ModelConfig& config, HeteroEncoder& encoder, HeteroGraphSAGE& gnn, const Database& db,
                           const HeteroGraph& graph);

    std::vector<NamedParameter> named_parameters() override { return temporal_.named_parameters(); }
    // Builds the graph view (row times, labels) for this database and graph unless it is built for them.
    void prepare(const Database& db, const HeteroGraph& graph) override;
    void invalidate() override;
    std::vector<float> embed_samples(const Database& db, const HeteroGraph& graph,
                                     const std::vector<TaskSample>& samples, NodeFeatureMap& features) override;
    std::vector<float> embed_all(const Database& db, const HeteroGraph& graph, size_t& rows) override;
    void describe(std::ostream& out) const override;
    TimeConsistentEmbedder* time_consistent() override { return this; }

    // Embeddings (rows x channels) of task-table rows, each as of its own time; recorded for backward.
    std::vector<float> embed(const Database& db, const std::vector<int64_t>& rows, KnownSlots* own_time = nullptr);
    // Embeddings of arbitrary (row, time) queries per node type, each as of its time; the result
    // is held until the next embedding.
    // With `known` (own-time outputs of a pass over every task row, for these weights and cells), the
    // slots it holds are read instead of computed: the same values.
    const std::unordered_map<std::string, std::vector<float>>& embed_at(const Database& db, SlotLevel queries,
                                                                        const KnownSlots* known = nullptr);
    // embed_all, keeping in own_time the outputs of the timed rows at their own time that the pass computes
    // (every task row and what it reads) at the depths below the top, for embed_at.
    std::vector<float> embed_all(const Database& db, const HeteroGraph& graph, size_t& rows, KnownSlots& own_time);
    // Builds the view and every input row it caches from the cells as they are, so that a later call made
    // while cells are changed in place reads them through a ChangedRow only.
    void warm(const Database& db, const HeteroGraph& graph);
    // Whether warm ran for this database and graph and nothing was dropped since.
    bool is_warm(const Database& db, const HeteroGraph& graph) const {
        return warm_ && view_db_ == &db && view_graph_ == &graph;
    }
    // The time of a row of a timed type (kNoTime for a static type); the view must be built.
    int64_t own_time(const std::string& type, int64_t row) const;
    // embed (own_time empty: each task row at its own time) or embed_at of one task row, with `changed`
    // standing in for its row; the embedding is held until the next one.
    const std::vector<float>& embed_changed(const Database& db, int64_t row, std::optional<int64_t> time,
                                            const ChangedRow& changed);
    // The gradient of the latest embedding's rows into the network, the label weights and the projections.
    void backward(const std::vector<float>& grad);

private:
    // embed for a pass that no backward follows: what only backward reads is freed as the pass goes.
    std::vector<float> embed_without_records(const Database& db, const std::vector<int64_t>& rows,
                                             KnownSlots* own_time = nullptr);
    std::vector<float> embed_all_rows(const Database& db, const HeteroGraph& graph, size_t& rows, KnownSlots* own_time);
    const std::unordered_map<std::string, std::vector<float>>& embed_plan(const Database& db,
                                                                          std::vector<SlotLevel> plan,
                                                                          const ChangedRow* changed = nullptr,
                                                                          const KnownSlots* known = nullptr,
                                                                          KnownSlots* own_time = nullptr);
    // The changed row's raw features as a slot at `time` reads them (ages as of it under relative_time).
    std::vector<float> changed_raw_at(const Database& db, const ChangedRow& changed, int64_t time);
    // The slots' input rows with the changed row's slots replaced, in slot_raw_[changed.type].
    const RawFeatures& with_changed_rows(const Database& db, const SlotSet& slots, const RawFeatures& input,
                                         const ChangedRow& changed);
    // Every row of a timed table at its own time: what a slot of it at that time reads.
    const RawFeatures& own_time_raw(const Database& db, const std::string& type);
    // The first layer's given means over the depth-1 slots of `level` (project_means).
    std::unordered_map<std::string, TemporalAggregate> first_layer_means(const Database& db, const SlotLevel& level,
                                                                         const ChangedRow* changed);
    // The gradient of one edge type's given means (grads) into its sources' projection, through their rows.
    void mean_rows_backward(const EdgeType& edge, const std::unordered_map<std::string, std::vector<float>>& grads,
                            const std::unordered_map<std::string, std::vector<float>>& rows);

    const ModelConfig& config_;
    HeteroEncoder& encoder_;
    HeteroGraphSAGE& gnn_;
    TemporalSAGE temporal_;  // the label weights and the passes
    TemporalGraph graph_view_;
    std::unordered_map<std::string, RawFeatures> slot_raw_;  // slot rows gathered for the latest embed
    // Raw rows of each timed table, all at their own times (ages as of them under relative_time): built
    // once per graph view, so that a step only gathers rows.
    std::unordered_map<std::string, RawFeatures> own_raw_;
    // What each projection of the latest embed reads, until backward.
    std::unordered_map<std::string, const RawFeatures*> inputs_;
    // Under project_means: per edge type, the mean input rows behind its first-layer means, until backward.
    std::unordered_map<std::string, std::vector<float>> mean_inputs_;
    // The same for the recent means (recent_neighbors).
    std::unordered_map<std::string, std::vector<float>> recent_inputs_;
    // Under project_means: per edge type, the running sums of its sources' input rows (and labels) along
    // every time-sorted list, built once per graph view; `rows` is the matrix they were summed from.
    struct FirstLayerSums {
        const float* rows = nullptr;
        PrefixSums sums;
    };
    std::unordered_map<std::string, FirstLayerSums> first_sums_;
    SlotPlanScratch plan_scratch_;  // the slot planner's row marks, kept from step to step
    // What graph_view_ was built from; it is rebuilt when another database or graph comes, or after
    // invalidate (cells of the database were changed in place).
    const Database* view_db_ = nullptr;
    const HeteroGraph* view_graph_ = nullptr;
    bool warm_ = false;  // every cached input is built (warm), until invalidate
};

}  // namespace tavik
