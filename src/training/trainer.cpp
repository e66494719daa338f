// Trainer construction, the per-batch step, and the weights-file operations.
#include "training/trainer.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "util/checked_at.hpp"
#include "training/temporal_inputs.hpp"
#include "training/weights_file.hpp"

namespace tavik {

namespace {

// Refused before any layer draws from the shared generator, so a refused call leaves the
// weights of later models in the process unchanged.
const TrainConfig& checked(const TrainConfig& cfg) {
    Adam::check_lr(cfg.lr);
    return cfg;
}

}  // namespace

Trainer::Trainer(const TrainConfig& cfg, const Database& db, const HeteroGraph& graph)
    // Member order fixes the draw order from the shared generator: network, head, then projections.
    : encoder(checked(cfg).channels),
      gnn(cfg.channels, cfg.gnn_layers, graph.node_types(), graph.edge_types()),
      head(cfg.channels, cfg.hidden, cfg.dropout, cfg.task.output_dim()),
      optimizer(cfg.lr, 0.9f, 0.999f, 1e-8f),
      config(cfg) {
    bce_loss.pos_weight = config.pos_weight;
    encoder.target_table = config.task.target_table;
    encoder.target_column = config.task.target_column;
    encoder.exclude_key_columns = config.exclude_keys;
    if (config.task.time_col) {
        encoder.task_time_table = config.task.target_table;
        encoder.task_time_column = *config.task.time_col;
    }
    check_temporal_options(config, db);
    encoder.fit(db);
    if (config.time_consistent) {
        temporal = TemporalSAGE(config.channels, config.gnn_layers, graph.edge_types(), config.task.target_table,
                                config.label_history);
    }
    for (Parameter* p : encoder.parameters()) params.push_back(p);
    for (Parameter* p : gnn.parameters()) params.push_back(p);
    for (Parameter* p : head.parameters()) params.push_back(p);
    // Label weights come last, so the tensors of a model without them keep their places.
    for (Parameter* p : temporal.parameters()) params.push_back(p);
    std::cout << "  Trainable tensors: " << params.size() << "  total floats: " << total_floats() << "\n";
}

size_t Trainer::total_floats() const {
    size_t total = 0;
    for (const Parameter* p : params) total += p->data.size();
    return total;
}

void Trainer::gather_into(const NodeFeatures& emb, const std::vector<TaskSample>& samples,
                          std::vector<float>& out) const {
    const size_t channels = config.channels;
    if (out.size() != samples.size() * channels) out.assign(samples.size() * channels, 0.0f);
    if (emb.dim != channels || emb.x.size() != emb.num_nodes * channels) {
        throw std::runtime_error("Trainer::gather: embeddings of '" + emb.node_type + "' are not " +
                                 std::to_string(channels) + " wide");
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        const size_t row = samples[i].row;
        if (row >= emb.num_nodes) {
            throw std::runtime_error("Trainer::gather: sample row " + std::to_string(row) + " is outside table '" +
                                     emb.node_type + "' (" + std::to_string(emb.num_nodes) + " rows)");
        }
        std::copy_n(emb.x.begin() + static_cast<std::ptrdiff_t>(row * channels), channels,
                    out.begin() + static_cast<std::ptrdiff_t>(i * channels));
    }
}

std::vector<float> Trainer::gather(const NodeFeatures& emb, const std::vector<TaskSample>& samples) const {
    std::vector<float> out;
    gather_into(emb, samples, out);
    return out;
}

void Trainer::labels_into(const std::vector<TaskSample>& samples, std::vector<float>& out) const {
    if (out.size() != samples.size()) out.assign(samples.size(), 0.0f);
    for (size_t i = 0; i < samples.size(); ++i) out[i] = samples[i].label;
}

std::vector<float> Trainer::labels(const std::vector<TaskSample>& samples) const {
    std::vector<float> out;
    labels_into(samples, out);
    return out;
}

LossResult Trainer::compute_loss(const std::vector<float>& preds, const std::vector<float>& labels) const {
    switch (config.task.task_type) {
        case TaskType::MULTICLASS_CLASSIFICATION:
            return ce_loss.forward_backward(preds, labels, config.task.output_dim());
        case TaskType::REGRESSION: return mse_loss.forward_backward(preds, labels);
        default: return bce_loss.forward_backward(preds, labels);
    }
}

float Trainer::forward_pass_batch(const NodeFeatureMap& emb, const std::vector<TaskSample>& batch,
                                  NodeGradMap& emb_grads, bool backward) {
    const NodeFeatures& target = checked_at(emb, config.task.target_table, "Trainer::forward_pass_batch");
    gather_into(target, batch, batch_input);
    labels_into(batch, batch_labels);
    batch_output = head.forward(batch_input, batch.size());
    LossResult result = compute_loss(batch_output, batch_labels);
    if (!backward) return result.loss;

    head.backward_into(result.grad, batch_grad);
    std::vector<float>& g = checked_at(emb_grads, config.task.target_table, "Trainer::forward_pass_batch");
    const size_t channels = config.channels;
    for (size_t i = 0; i < batch.size(); ++i) {
        float* dst = g.data() + batch[i].row * channels;
        const float* src = batch_grad.data() + i * channels;
        for (size_t k = 0; k < channels; ++k) dst[k] += src[k];
    }
    return result.loss;
}

float Trainer::apply_output_transform(float raw) const {
    switch (config.task.task_type) {
        case TaskType::BINARY_CLASSIFICATION: return 1.0f / (std::exp(-raw) + 1.0f);
        case TaskType::REGRESSION:
            if (config.task.label_transform.kind == LabelTransformKind::NORMALIZE) {
                return std::fma(raw, config.task.label_transform.std, config.task.label_transform.mean);
            }
            return raw;
        default: return raw;
    }
}

void Trainer::save_weights(const std::string& path) const {
    save_weights_file(path, params, LabelStats{config.task.label_transform.mean, config.task.label_transform.std});
}

void Trainer::load_weights(const std::string& path) {
    LabelStats stats{config.task.label_transform.mean, config.task.label_transform.std};
    load_weights_file(path, params, stats);
    config.task.label_transform.mean = stats.mean;
    config.task.label_transform.std = stats.std;
}

}  // namespace tavik
