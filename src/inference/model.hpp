// The model for one task: encoder, network, head and their way of embedding; its scoring, its weights
// file and the serving cache kept for prediction calls.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/database.hpp"
#include "encoding/hetero_encoder.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/embedder.hpp"
#include "inference/metrics.hpp"
#include "inference/model_config.hpp"
#include "inference/serving_cache.hpp"
#include "inference/task_loss.hpp"
#include "inference/weights_file.hpp"
#include "nn/dense/mlp_head.hpp"
#include "nn/sage/hetero_graph_sage.hpp"
#include "task/task_spec.hpp"
#include "task/task_split.hpp"

namespace tavik {

// Multiclass labels must be class indices of the task; anything else would index past the
// loss and metric counters. Throws std::runtime_error naming the target column.
void check_class_labels(const TaskSpec& task, const std::vector<TaskSample>& samples);

class Model {
public:
    // Draws, from the shared generator, the network's weights, the head's, the encoder's projections
    // (as the encoder is fitted to db), then the embedder's own. Prints the tensor summary.
    Model(const ModelConfig& config, const Database& db, const HeteroGraph& graph);
    // The parameters and the embedder point into the members: never copied or moved.
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelConfig& config() const { return config_; }
    const TaskSpec& task() const { return config_.task; }
    // The task as the model reads it; its label statistics come with the weights file.
    TaskSpec& task() { return config_.task; }
    size_t channels() const { return config_.channels; }
    HeteroEncoder& encoder() { return encoder_; }
    const HeteroEncoder& encoder() const { return encoder_; }
    HeteroGraphSAGE& network() { return gnn_; }
    const HeteroGraphSAGE& network() const { return gnn_; }
    MLPHead& head() { return head_; }
    const MLPHead& head() const { return head_; }
    Embedder& embedder() { return *embedder_; }
    // The time-consistent embedder, or nullptr for a full-graph model.
    TimeConsistentEmbedder* time_consistent() { return embedder_->time_consistent(); }
    bool is_time_consistent() const { return embedder_->time_consistent() != nullptr; }
    // Encoder, network, head, then the embedder's own: the order of the weights file.
    const std::vector<Parameter*>& parameters() const { return params_; }
    // The same tensors with their names and shapes (encoder.projection.<table>.*, gnn.layer<i>.*, head.*,
    // then temporal.layer<i>.* of a time-consistent model), what a reader of the weights file is told.
    const std::vector<NamedParameter>& tensors() const { return tensors_; }
    LabelStats label_stats() const { return {config_.task.label_transform.mean, config_.task.label_transform.std}; }

    void gather_into(const NodeFeatures& emb, const std::vector<TaskSample>& samples, std::vector<float>& out) const;
    std::vector<float> gather(const NodeFeatures& emb, const std::vector<TaskSample>& samples) const;
    float apply_output_transform(float raw) const;
    // One row of head output in user form: the arg-max class (ties to the lower index, 0 with a
    // single output) for multiclass tasks, apply_output_transform of its value otherwise, held within the
    // label range when the model has one. Every prediction the model serves comes from here.
    float prediction_from_output(const float* row) const;
    // prediction_from_output of each of `rows` consecutive head-output rows.
    std::vector<float> predictions_from_outputs(const float* out, size_t rows) const;

    // Metrics of labelled samples, the loss weighted as `loss` weighs it.
    EvalMetrics evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph,
                         const TaskLoss& loss);
    // The same, with the encoder's output written into features: passes over one database reuse its storage.
    EvalMetrics evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph,
                         NodeFeatureMap& features, const TaskLoss& loss);
    // Loss and metrics of head outputs for these samples, in evaluation's terms; with a label range, of the
    // outputs held within it (in the scale the head is trained in).
    EvalMetrics score_outputs(const std::vector<float>& out, const std::vector<TaskSample>& samples,
                              const TaskLoss& loss) const;
    std::vector<float> predict_all(const Database& db, const HeteroGraph& graph);
    // Raw head outputs (rows x output_dim) of every task-table row, as predict_all scores them; a
    // time-consistent model keeps in own_time, when given, what the pass computed of rows at their own time.
    std::vector<float> head_outputs_all(const Database& db, const HeteroGraph& graph, size_t& rows,
                                        KnownSlots* own_time = nullptr);
    // Whether every prediction predict_all would give is a number: regression outputs finite, class
    // scores not NaN. Where the serving cache serves the model, the pass is the cache's, kept for the
    // prediction calls that follow.
    bool outputs_finite(const Database& db, const HeteroGraph& graph);

    void save_weights(const std::string& path) const;
    // Nothing changes when the file is refused; the serving cache is dropped.
    void load_weights(const std::string& path);

    // The serving cache holds one pass over the cells as they are between calls: calls made while cells
    // are overridden see the cells as they are.
    bool cache_usable() const { return perturbations_ == 0; }
    // Built on first use and whenever it no longer matches the weights or the tables' sizes.
    ServingCache& serving(const Database& db, const HeteroGraph& graph);
    // The cache as it is, if it still matches this model and these tables.
    ServingCache* current_serving_cache(const Database& db);
    void drop_serving_cache() { serving_cache_.reset(); }
    bool has_serving_cache() const { return serving_cache_.has_value(); }

    // Perturbed calls under way: cells of the database are overridden in place meanwhile.
    void begin_perturbation() { ++perturbations_; }
    void end_perturbation() { --perturbations_; }
    size_t perturbations() const { return perturbations_; }
    // A call made while cells are overridden reads them as they are: the time-consistent view is rebuilt.
    void fresh_view() {
        if (perturbations_ > 0) embedder_->invalidate();
    }
    // Forgets everything derived from the cells (encoded rows, the time-consistent view).
    void forget_cells() {
        encoder_.clear_raw_cache();
        embedder_->invalidate();
    }

private:
    size_t total_floats() const;

    ModelConfig config_;
    HeteroEncoder encoder_;
    HeteroGraphSAGE gnn_;
    MLPHead head_;
    std::unique_ptr<Embedder> embedder_;
    std::vector<NamedParameter> tensors_;
    std::vector<Parameter*> params_;
    std::optional<ServingCache> serving_cache_;
    size_t perturbations_ = 0;
};

}  // namespace tavik
