// The trainer: the optimizer, the task's loss and the batch buffers that fit a model to a task split.
#pragma once

#include <memory>
#include <vector>

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/metrics.hpp"
#include "inference/model.hpp"
#include "inference/task_loss.hpp"
#include "nn/dense/adam.hpp"
#include "task/task_split.hpp"
#include "training/train_config.hpp"
#include "training/training_record.hpp"

namespace tavik {

// What of the training settings shapes the model.
ModelConfig model_config(const TrainConfig& config);

// Refuses option combinations that cannot work (see the model's own check), before any weight is drawn.
void check_temporal_options(const TrainConfig& config, const Database& db);

// Refuses a selection_metric the task type does not report and clamp_to_label_range on a task that is no
// regression (std::invalid_argument), before any weight is drawn.
void check_task_options(const TrainConfig& config);

// The model for these settings; the learning rate and the thread count are refused before any layer draws from
// the shared generator, so a refused call leaves the weights of later models in the process unchanged. With a
// seed, the model's weights come from a generator of its own (InitGeneratorScope).
std::unique_ptr<Model> build_model(const TrainConfig& config, const Database& db, const HeteroGraph& graph);

class Trainer {
public:
    // Builds its model (build_model); it is handed out by release_model.
    Trainer(const TrainConfig& config, const Database& db, const HeteroGraph& graph);
    Trainer(const Trainer&) = delete;
    Trainer& operator=(const Trainer&) = delete;

    Model& model() { return *model_; }
    const Model& model() const { return *model_; }
    std::unique_ptr<Model> release_model() { return std::move(model_); }
    const TrainConfig& config() const { return config_; }
    TaskLoss& loss() { return loss_; }
    Adam& optimizer() { return optimizer_; }

    // One batch through the head: its loss, and with backward its embedding gradients added into
    // emb_grads at the batch's rows of the target table.
    float forward_pass_batch(const NodeFeatureMap& emb, const std::vector<TaskSample>& batch, NodeGradMap& emb_grads,
                             bool backward);
    // The head's input gradient of the latest backward batch (batch x channels).
    const std::vector<float>& batch_grad() const { return batch_grad_; }
    // Evaluation with this trainer's loss weights.
    EvalMetrics evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph) {
        return model_->evaluate(samples, db, graph, loss_);
    }

    // The epoch loop; the model keeps the best validation epoch's weights. Throws std::runtime_error
    // when those weights give a non-finite output for a task row.
    EvalMetrics fit(const TaskSplit& split, const Database& db, const HeteroGraph& graph);
    // What the latest fit did: its epochs, the epoch kept, its metrics and its split.
    const TrainingRecord& record() const { return record_; }

private:
    void set_loss_weights(const std::vector<TaskSample>& train);
    void print_settings(size_t n, size_t batch_size, bool steps_each_batch) const;
    void report(const EvalMetrics& best, const TaskSplit& split, const Database& db, const HeteroGraph& graph,
                NodeFeatureMap& features);
    void check_outputs_finite(const Database& db, const HeteroGraph& graph);

    std::unique_ptr<Model> model_;
    TrainConfig config_;
    TaskLoss loss_;
    Adam optimizer_;
    std::vector<float> batch_grad_;
    TrainingRecord record_;
    std::vector<float> batch_input_;
    std::vector<float> batch_output_;
    std::vector<float> batch_labels_;
};

}  // namespace tavik
