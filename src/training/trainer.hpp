// The trainer: one complete model for one task, its training step, evaluation and scoring.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/database.hpp"
#include "encoding/hetero_encoder.hpp"
#include "graph/hetero_graph.hpp"
#include "nn/adam.hpp"
#include "nn/hetero_graph_sage.hpp"
#include "nn/loss.hpp"
#include "nn/mlp_head.hpp"
#include "nn/temporal_sage.hpp"
#include "task/task_spec.hpp"
#include "task/task_split.hpp"
#include "training/metrics.hpp"
#include "training/train_config.hpp"

namespace tavik {

// Multiclass labels must be class indices of the task; anything else would index past the
// loss and metric counters. Throws std::runtime_error naming the target column.
void check_class_labels(const TaskSpec& task, const std::vector<TaskSample>& samples);

class Trainer {
public:
    HeteroEncoder encoder;
    HeteroGraphSAGE gnn;
    MLPHead head;
    BCELoss bce_loss;
    MSELoss mse_loss;
    CrossEntropyLoss ce_loss;
    Adam optimizer;
    TrainConfig config;
    std::vector<Parameter*> params;  // encoder, then network, then head
    std::vector<float> batch_grad;
    std::vector<float> batch_input;
    std::vector<float> batch_output;
    std::vector<float> batch_labels;
    // The time-consistent path (config.time_consistent): its label weights, graph view and depth-0 rows.
    TemporalSAGE temporal;
    TemporalGraph temporal_graph;
    std::unordered_map<std::string, RawFeatures> temporal_raw;  // slot rows gathered for the latest embed
    // Raw rows of each timed table, all at their own times (ages as of them under relative_time): built
    // once per graph view, so that a step only gathers rows.
    std::unordered_map<std::string, RawFeatures> temporal_own_raw;
    // What each projection of the latest embed reads, until temporal_backward.
    std::unordered_map<std::string, const RawFeatures*> temporal_inputs;
    // Under project_means: per edge type, the mean input rows behind its first-layer means, until
    // temporal_backward.
    std::unordered_map<std::string, std::vector<float>> temporal_mean_inputs;
    // What temporal_graph was built from; it is rebuilt when another database or graph comes, or
    // after invalidate_temporal (cells of the database were changed in place).
    const Database* temporal_db = nullptr;
    const HeteroGraph* temporal_for_graph = nullptr;

    Trainer(const TrainConfig& cfg, const Database& db, const HeteroGraph& graph);
    // params point into the members: never copied or moved.
    Trainer(const Trainer&) = delete;
    Trainer& operator=(const Trainer&) = delete;

    void gather_into(const NodeFeatures& emb, const std::vector<TaskSample>& samples, std::vector<float>& out) const;
    std::vector<float> gather(const NodeFeatures& emb, const std::vector<TaskSample>& samples) const;
    void labels_into(const std::vector<TaskSample>& samples, std::vector<float>& out) const;
    std::vector<float> labels(const std::vector<TaskSample>& samples) const;
    LossResult compute_loss(const std::vector<float>& preds, const std::vector<float>& labels) const;
    float forward_pass_batch(const NodeFeatureMap& emb, const std::vector<TaskSample>& batch, NodeGradMap& emb_grads,
                             bool backward);
    float apply_output_transform(float raw) const;
    // One row of head output in user form: the arg-max class (ties to the lower index, 0 with a
    // single output) for multiclass tasks, apply_output_transform of its value otherwise.
    float prediction_from_output(const float* row) const;
    // prediction_from_output of each of `rows` consecutive head-output rows.
    std::vector<float> predictions_from_outputs(const float* out, size_t rows) const;

    EvalMetrics fit(const TaskSplit& split, const Database& db, const HeteroGraph& graph);
    EvalMetrics evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph);
    // The same, with the encoder's output written into features: passes over one database reuse its storage.
    EvalMetrics evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph,
                         NodeFeatureMap& features);
    // Loss and metrics of head outputs for these samples, in evaluation's terms.
    EvalMetrics score_outputs(const std::vector<float>& out, const std::vector<TaskSample>& samples) const;
    std::vector<float> predict_all(const Database& db, const HeteroGraph& graph);

    // The time-consistent path: fit runs its epochs through temporal_embed and temporal_backward, and
    // evaluate and predict_all dispatch to their counterparts below.
    // Builds temporal_graph for this database and graph unless it is already built for them.
    void prepare_temporal(const Database& db, const HeteroGraph& graph);
    void invalidate_temporal();
    // Embeddings (rows x channels) of task-table rows, each as of its own time; recorded for backward.
    std::vector<float> temporal_embed(const Database& db, const std::vector<int64_t>& rows);
    // Embeddings of arbitrary (row, time) queries per node type, each as of its time; the result
    // is held until the next embedding.
    const std::unordered_map<std::string, std::vector<float>>& temporal_embed_at(const Database& db,
                                                                                SlotLevel queries);
    void temporal_backward(const std::vector<float>& grad);
    EvalMetrics evaluate_temporal(const std::vector<TaskSample>& samples, const Database& db);
    std::vector<float> predict_all_temporal(const Database& db);

    void save_weights(const std::string& path) const;
    void load_weights(const std::string& path);

private:
    size_t total_floats() const;
    const std::unordered_map<std::string, std::vector<float>>& embed_plan(const Database& db,
                                                                         std::vector<SlotLevel> plan);
    // Every row of a timed table at its own time: what a slot of it at that time reads.
    const RawFeatures& own_time_raw(const Database& db, const std::string& type);
    // The first layer's given means over the depth-1 slots of `level` (project_means).
    std::unordered_map<std::string, TemporalAggregate> first_layer_means(const Database& db, const SlotLevel& level);
};

}  // namespace tavik
