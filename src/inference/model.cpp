// Model construction, scoring of head outputs, evaluation and whole-table prediction, weights and serving cache.
#include "inference/model.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "inference/eval_mode.hpp"
#include "inference/temporal_inputs.hpp"
#include "inference/time_consistent_embedder.hpp"
#include "nn/dense/class_index.hpp"

namespace tavik {

// Tasks other than multiclass pass untouched. For multiclass, class_index is called for its check
// against the number of classes and its result is dropped; the sample's position goes along to
// identify the label.
void check_class_labels(const TaskSpec& task, const std::vector<TaskSample>& samples) {
    if (task.task_type != TaskType::MULTICLASS_CLASSIFICATION) return;
    const std::string operation = "Trainer: target column '" + task.target_column + "'";
    for (size_t i = 0; i < samples.size(); ++i) class_index(samples[i].label, task.output_dim(), operation.c_str(), i);
}

namespace {

// One line naming the columns, sorted; nothing when there are none.
void print_columns(const char* heading, std::vector<std::string> columns) {
    // The list is taken by value, so sorting it leaves the encoder's own list in its order.
    if (columns.empty()) return;
    std::sort(columns.begin(), columns.end());
    std::cout << heading;
    for (size_t i = 0; i < columns.size(); ++i) std::cout << (i == 0 ? " " : ", ") << columns[i];
    std::cout << "\n";
}

}  // namespace

Model::Model(const ModelConfig& config, const Database& db, const HeteroGraph& graph)
    // Member order fixes the draw order from the shared generator: network, head, then projections.
    : config_(config),
      encoder_(config.channels),
      gnn_(config.channels, config.gnn_layers, graph.node_types(), graph.edge_types(), config.num_threads),
      head_(config.channels, config.hidden, config.dropout, config.task.output_dim()) {
    // The encoder's settings must be in place before one of the fits below runs, because fitting
    // works from them.
    encoder_.target_table = config_.task.target_table;
    encoder_.target_column = config_.task.target_column;
    encoder_.exclude_key_columns = config_.exclude_keys;
    encoder_.clip_numeric = config_.clip_numeric_inputs;
    encoder_.hold_time_proxies = config_.hold_time_proxies;
    encoder_.hold_unseen = config_.hold_unseen_columns;
    if (config_.task.time_col) {
        encoder_.task_time_table = config_.task.target_table;
        encoder_.task_time_column = *config_.task.time_col;
    }
    // The options are checked against the database before the encoder is fitted, so a refused
    // configuration costs no fitting.
    check_temporal_options(config_, db);
    // A given encoder state takes precedence over given rows, and rows over a fit to the whole
    // database; exactly one of the three runs.
    if (config_.encoder_state) {
        encoder_.fit_frozen(db, *config_.encoder_state);
    } else if (config_.fit_rows) {
        encoder_.fit_visible(db, *config_.fit_rows);
    } else {
        encoder_.fit(db);
    }
    print_columns("  Held at their means, as they follow their rows' times:", encoder_.held_columns);
    print_columns("  Held as nulls, as they have no value in the training data:", encoder_.unseen_columns);
    // The embedder keeps working with this encoder and network, so it is made once the encoder is
    // fitted.
    embedder_ = make_embedder(config_, encoder_, gnn_, db, graph);
    if (is_time_consistent()) {
        // As the embedder's layers: a head output's bits do not depend on how many rows are scored with it.
        head_.fc1.row_independent = true;
        head_.fc2.row_independent = true;
    }
    const auto take = [this](std::vector<NamedParameter> part) {
        for (NamedParameter& entry : part) tensors_.push_back(std::move(entry));
    };
    // This order is the order of the tensors in the weights file, since saving and loading both go
    // through params_. Reordering these calls would make existing files load into the wrong
    // tensors or fail.
    take(encoder_.named_parameters());
    take(gnn_.named_parameters());
    take(head_.named_parameters());
    // The embedder's own (label weights) come last, so the tensors of a model without them keep their places.
    take(embedder_->named_parameters());
    params_ = parameter_pointers(tensors_);
    std::cout << "  Trainable tensors: " << params_.size() << "  total floats: " << total_floats() << "\n";
}

size_t Model::total_floats() const {
    size_t total = 0;
    for (const Parameter* p : params_) total += p->data.size();
    return total;
}

void Model::gather_into(const NodeFeatures& emb, const std::vector<TaskSample>& samples,
                        std::vector<float>& out) const {
    gather_rows_into(emb, samples, config_.channels, out);
}

std::vector<float> Model::gather(const NodeFeatures& emb, const std::vector<TaskSample>& samples) const {
    std::vector<float> out;
    gather_into(emb, samples, out);
    return out;
}

// A raw output of 0 gives the probability 0.5; a very negative one makes the exponential infinite
// and the result 0. A normalised regression is taken back to label units: raw 1.5 with std 2 and
// mean 10 gives 13. Multiclass scores pass through unchanged.
float Model::apply_output_transform(float raw) const {
    switch (config_.task.task_type) {
        case TaskType::BINARY_CLASSIFICATION: return 1.0f / (std::exp(-raw) + 1.0f);
        case TaskType::REGRESSION:
            if (config_.task.label_transform.kind == LabelTransformKind::NORMALIZE) {
                return std::fma(raw, config_.task.label_transform.std, config_.task.label_transform.mean);
            }
            return raw;
        default: return raw;
    }
}

float Model::prediction_from_output(const float* row) const {
    if (config_.task.task_type != TaskType::MULTICLASS_CLASSIFICATION) {
        const float prediction = apply_output_transform(row[0]);
        // The range is applied after the transform, so its bounds are in the units of the served
        // prediction.
        return config_.label_range ? config_.label_range->clamp(prediction) : prediction;
    }
    const size_t k = config_.task.output_dim();
    size_t best = 0;
    for (size_t j = 1; j < k; ++j) {
        // The strict comparison lets the lowest index win a tie: scores 0.2, 1.5 and 1.5 give
        // class 1.
        if (row[j] > row[best]) best = j;
    }
    return k > 1 ? static_cast<float>(best) : 0.0f;
}

std::vector<float> Model::predictions_from_outputs(const float* out, size_t rows) const {
    std::vector<float> result(rows);
    const size_t k = config_.task.output_dim();
    // Outputs are packed by row with k values each, so with k = 3 row 2 starts at float 6. The
    // result has one value per row whatever k is.
    for (size_t i = 0; i < rows; ++i) result[i] = prediction_from_output(out + i * k);
    return result;
}

EvalMetrics Model::evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph,
                            const TaskLoss& loss) {
    // The feature storage lasts for this call alone; a caller that evaluates repeatedly over one
    // database can pass its own to the other overload and have it reused.
    NodeFeatureMap features;
    return evaluate(samples, db, graph, features, loss);
}

EvalMetrics Model::evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph,
                            NodeFeatureMap& features, const TaskLoss& loss) {
    // Labels are checked before the costly pass, so a bad class label stops the evaluation early.
    check_class_labels(config_.task, samples);
    embedder_->prepare(db, graph);
    EvalMode eval_mode(head_);
    const std::vector<float> x = embedder_->embed_samples(db, graph, samples, features);
    return score_outputs(head_.forward(x, samples.size()), samples, loss);
}

EvalMetrics Model::score_outputs(const std::vector<float>& raw_out, const std::vector<TaskSample>& samples,
                                 const TaskLoss& loss) const {
    // The metrics are those of the predictions served: within the range, taken to the labels' scale here.
    std::vector<float> held;
    // A copy is made just when a range is set; otherwise the raw outputs are read in place.
    if (config_.label_range) {
        const LabelRange range = config_.label_range->transformed(config_.task.label_transform);
        held.resize(raw_out.size());
        for (size_t i = 0; i < raw_out.size(); ++i) held[i] = range.clamp(raw_out[i]);
    }
    const std::vector<float>& out = config_.label_range ? held : raw_out;
    std::vector<float> y(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) y[i] = samples[i].label;
    // The loss takes the outputs before any sigmoid, and of its result only the value is used
    // here, not the gradients.
    const float loss_value = loss.forward_backward(config_.task, out, y).loss;

    EvalMetrics metrics;
    switch (config_.task.task_type) {
        // Outputs and labels are compared as they stand, without undoing the label transform, so
        // the errors are on the scale of the samples' labels.
        case TaskType::REGRESSION: metrics = compute_regression_metrics(out, y); break;
        case TaskType::MULTICLASS_CLASSIFICATION:
            metrics = compute_multiclass_metrics(out, y, config_.task.output_dim());
            break;
        case TaskType::BINARY_CLASSIFICATION: {
            std::vector<float> p(out.size());
            for (size_t i = 0; i < out.size(); ++i) p[i] = apply_output_transform(out[i]);  // the sigmoid
            metrics = compute_metrics(p, y, 0.5f);
            break;
        }
        default: break;
    }
    // Set after the switch, because the scorers return a whole record that would overwrite it.
    metrics.loss = loss_value;
    return metrics;
}

// Gives the head's raw outputs for the whole task table, before any transform or range, and sets
// the row count. A caller that passes own_time also has the embedder's own-time outputs collected
// there; a model that is not time-consistent leaves it untouched.
std::vector<float> Model::head_outputs_all(const Database& db, const HeteroGraph& graph, size_t& rows,
                                           KnownSlots* own_time) {
    embedder_->prepare(db, graph);
    EvalMode eval_mode(head_);
    TimeConsistentEmbedder* temporal = time_consistent();
    // Embedding sets the row count, so it has to finish before the head reads it.
    const std::vector<float> x = own_time != nullptr && temporal != nullptr
                                     ? temporal->embed_all(db, graph, rows, *own_time)
                                     : embedder_->embed_all(db, graph, rows);
    return head_.forward(x, rows);
}

std::vector<float> Model::predict_all(const Database& db, const HeteroGraph& graph) {
    size_t rows = 0;
    const std::vector<float> out = head_outputs_all(db, graph, rows);
    return predictions_from_outputs(out.data(), rows);
}

bool Model::outputs_finite(const Database& db, const HeteroGraph& graph) {
    // A regression's output is its prediction; a class score of +-inf still gives a finite probability
    // or class (a saturated sigmoid, an arg-max), but NaN gives none.
    const bool regression = config_.task.task_type == TaskType::REGRESSION;
    const auto finite = [regression](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(),
                           [regression](float x) { return regression ? std::isfinite(x) : !std::isnan(x); });
    };
    // A usable cache is built here if it is missing or outdated, and stays for later predictions.
    // The test looks at head outputs rather than served predictions, where a label range could
    // hide an infinite value.
    if (cache_usable()) return finite(serving(db, graph).head_output);
    size_t rows = 0;
    return finite(head_outputs_all(db, graph, rows));
}

void Model::save_weights(const std::string& path) const { save_weights_file(path, params_, label_stats()); }

void Model::load_weights(const std::string& path) {
    // The cache goes first, so even a load that fails midway leaves no outputs computed from the
    // earlier weights.
    serving_cache_.reset();
    const LabelStats held = label_stats();
    LabelStats stats = held;
    load_weights_file(path, params_, stats);
    // The statistics reach the configuration after the load has returned, so a load that throws
    // leaves the label transform as it was.
    config_.task.label_transform.mean = stats.mean;
    config_.task.label_transform.std = stats.std;
    // A label history read through these statistics (a normalised regression's labels, or label values):
    // other ones rebuild the view (a NaN never compares equal, so it rebuilds too).
    if (held.mean != stats.mean || held.std != stats.std) embedder_->invalidate();
}

// The reference holds until the cache is next rebuilt or weights are loaded. If building throws,
// the model is left without a cache and the next call tries again.
ServingCache& Model::serving(const Database& db, const HeteroGraph& graph) {
    if (!serving_cache_ || !serving_cache_matches(*serving_cache_, *this, db)) {
        serving_cache_.reset();  // never two at once
        serving_cache_ = build_serving_cache(*this, db, graph);
    }
    return *serving_cache_;
}

// Unlike serving, this does not build, and it leaves an outdated cache in place; callers must
// handle nullptr.
ServingCache* Model::current_serving_cache(const Database& db) {
    if (!serving_cache_ || !serving_cache_matches(*serving_cache_, *this, db)) return nullptr;
    return &*serving_cache_;
}

}  // namespace tavik
