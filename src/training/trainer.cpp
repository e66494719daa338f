// Trainer construction, the model's settings, and the per-batch step.
#include "training/trainer.hpp"

#include <stdexcept>

#include "inference/temporal_inputs.hpp"
#include "nn/dense/row_workers.hpp"
#include "training/selection_metric.hpp"
#include "util/checked_at.hpp"

namespace tavik {

// Turns the training settings into a model and its trainer, and runs single batches through the
// model's head. train_model calls the option checks first; the Trainer constructor then has
// build_model narrow the settings with model_config and construct the model, and sets up the loss
// and optimizer around it. forward_pass_batch reads embeddings computed beforehand and adds
// gradients into the caller's map. Its batch buffers are members that the next call overwrites.
ModelConfig model_config(const TrainConfig& config) {
    ModelConfig model;
// The option's shapes_weights column, true or false, is pasted into the macro name, so a true
// option becomes an assignment and a false one expands to nothing.
#define TAVIK_MODEL_COPY_true(name) model.name = config.name;
#define TAVIK_MODEL_COPY_false(name)
#define TAVIK_OPTION(name, cpp_type, cpp_default, py_type, py_default, doc, shapes_weights, load, requires, \
                     keyword_only)                                                                          \
    TAVIK_MODEL_COPY_##shapes_weights(name)
#include "util/train_options.def"
#undef TAVIK_OPTION
#undef TAVIK_MODEL_COPY_false
#undef TAVIK_MODEL_COPY_true
    model.dropout = config.dropout;
    model.num_threads = config.num_threads;
    model.task = config.task;
    model.encoder_state = config.encoder_state;
    model.fit_rows = config.fit_rows;
    model.label_range = config.label_range;
    return model;
}

void check_task_options(const TrainConfig& config) {
    // Called only for its exception on a name the task type does not report; the metric itself is
    // resolved again in fit.
    resolve_selection_metric(config.selection_metric, config.task.task_type);
    if (config.regression_loss && *config.regression_loss != "mse" && *config.regression_loss != "mae") {
        throw std::invalid_argument("Trainer: regression_loss must be None, 'mse' or 'mae', got '" +
                                    *config.regression_loss + "'");
    }
    if (config.regression_loss && config.task.task_type != TaskType::REGRESSION) {
        throw std::invalid_argument("Trainer: regression_loss applies to regression tasks only");
    }
    if (config.clamp_to_label_range && config.task.task_type != TaskType::REGRESSION) {
        throw std::invalid_argument("Trainer: clamp_to_label_range=True applies to regression tasks only");
    }
}

void check_temporal_options(const TrainConfig& config, const Database& db) {
    check_temporal_options(model_config(config), db);
}

std::unique_ptr<Model> build_model(const TrainConfig& config, const Database& db, const HeteroGraph& graph) {
    Adam::check_lr(config.lr);
    check_thread_count(config.num_threads);
    // With a seed, every draw of the construction comes from the model's own generator.
    const InitGeneratorScope draws(config.seed);
    return std::make_unique<Model>(model_config(config), db, graph);
}

// model_ is declared first and so initialised first: build_model refuses a bad learning rate
// before optimizer_ receives it.
Trainer::Trainer(const TrainConfig& config, const Database& db, const HeteroGraph& graph)
    : model_(build_model(config, db, graph)), config_(config), optimizer_(config.lr, 0.9f, 0.999f, 1e-8f) {
    // A starting value: for a binary task left at 1, fit replaces it when the training labels hold
    // both classes.
    loss_.bce.pos_weight = config_.pos_weight;
    loss_.mse.absolute = config_.regression_loss.value_or("mse") == "mae";
}

float Trainer::forward_pass_batch(const NodeFeatureMap& emb, const std::vector<TaskSample>& batch,
                                  NodeGradMap& emb_grads, bool backward) {
    const std::string& target_table = config_.task.target_table;
    const NodeFeatures& target = checked_at(emb, target_table, "Trainer::forward_pass_batch");
    model_->gather_into(target, batch, batch_input_);
    if (batch_labels_.size() != batch.size()) batch_labels_.assign(batch.size(), 0.0f);
    for (size_t i = 0; i < batch.size(); ++i) batch_labels_[i] = batch[i].label;
    batch_output_ = model_->head().forward(batch_input_, batch.size());
    LossResult result = loss_.forward_backward(config_.task, batch_output_, batch_labels_);
    // Returning here leaves batch_grad_ untouched, so batch_grad() still belongs to the latest
    // backward batch.
    if (!backward) return result.loss;

    model_->head().backward_into(result.grad, batch_grad_);
    std::vector<float>& g = checked_at(emb_grads, target_table, "Trainer::forward_pass_batch");
    const size_t channels = config_.channels;
    for (size_t i = 0; i < batch.size(); ++i) {
        // Rows lie end to end, channels floats each: with 64 channels, row 5 starts at float 320.
        float* dst = g.data() + batch[i].row * channels;
        const float* src = batch_grad_.data() + i * channels;
        // Adds rather than assigns, since samples sharing a row must sum their gradients; nothing
        // here clears emb_grads, so zeroing it is up to the caller.
        for (size_t k = 0; k < channels; ++k) dst[k] += src[k];
    }
    return result.loss;
}

}  // namespace tavik
