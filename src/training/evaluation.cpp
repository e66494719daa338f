// Read-only passes over the whole graph: metrics of labelled samples, and scores of every target row.
#include <stdexcept>

#include "util/checked_at.hpp"
#include "nn/class_index.hpp"
#include "training/eval_mode.hpp"
#include "training/trainer.hpp"

namespace tavik {

// Labels are checked only for multiclass tasks; other task types return at once. The index that
// class_index returns is dropped, so the call matters only for how it treats an unfit label, and
// it is given the target column and the sample's position to report.
void check_class_labels(const TaskSpec& task, const std::vector<TaskSample>& samples) {
    if (task.task_type != TaskType::MULTICLASS_CLASSIFICATION) return;
    const std::string operation = "Trainer: target column '" + task.target_column + "'";
    for (size_t i = 0; i < samples.size(); ++i) class_index(samples[i].label, task.output_dim(), operation.c_str(), i);
}

EvalMetrics Trainer::evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph) {
    // The map lives for this call only. A caller that evaluates repeatedly can pass its own map to
    // the other overload and reuse the encoder's output storage.
    NodeFeatureMap features;
    return evaluate(samples, db, graph, features);
}

EvalMetrics Trainer::evaluate(const std::vector<TaskSample>& samples, const Database& db, const HeteroGraph& graph,
                              NodeFeatureMap& features) {
    // Runs before the branch, so both the time-consistent and the full-graph pass have their
    // labels checked before any embedding work.
    check_class_labels(config.task, samples);
    if (config.time_consistent) {
        prepare_temporal(db, graph);
        return evaluate_temporal(samples, db);
    }
    // A named object, so it stays in force until the return and covers head.forward.
    EvalMode eval_mode(head);
    encoder.transform_into(db, features);
    const NodeFeatureMap emb = gnn.forward_inference(features, graph, &config.task.target_table);
    const NodeFeatures& target = checked_at(emb, config.task.target_table, "Trainer::evaluate");
    const std::vector<float> x = gather(target, samples);
    return score_outputs(head.forward(x, samples.size()), samples);
}

// The loss is computed from the raw outputs. Regression and multiclass metrics read those outputs
// too, while binary metrics need them turned into probabilities first.
EvalMetrics Trainer::score_outputs(const std::vector<float>& out, const std::vector<TaskSample>& samples) const {
    const std::vector<float> y = labels(samples);
    const float loss = compute_loss(out, y).loss;

    EvalMetrics metrics;
    switch (config.task.task_type) {
        case TaskType::REGRESSION: metrics = compute_regression_metrics(out, y); break;
        case TaskType::MULTICLASS_CLASSIFICATION:
            metrics = compute_multiclass_metrics(out, y, config.task.output_dim());
            break;
        case TaskType::BINARY_CLASSIFICATION: {
            std::vector<float> p(out.size());
            for (size_t i = 0; i < out.size(); ++i) p[i] = apply_output_transform(out[i]);  // the sigmoid
            metrics = compute_metrics(p, y, 0.5f);
            break;
        }
        default: break;
    }
    // Set after the switch, because each case assigns the whole record and would overwrite an
    // earlier loss.
    metrics.loss = loss;
    return metrics;
}

// For multiclass this is the index of the largest output, and a tie keeps the lower index: {0.2,
// 1.5, 1.5} gives 1. Other task types transform the single output.
float Trainer::prediction_from_output(const float* row) const {
    if (config.task.task_type != TaskType::MULTICLASS_CLASSIFICATION) return apply_output_transform(row[0]);
    const size_t k = config.task.output_dim();
    size_t best = 0;
    for (size_t j = 1; j < k; ++j) {
        if (row[j] > row[best]) best = j;
    }
    return k > 1 ? static_cast<float>(best) : 0.0f;
}

std::vector<float> Trainer::predict_all(const Database& db, const HeteroGraph& graph) {
    if (config.time_consistent) {
        prepare_temporal(db, graph);
        return predict_all_temporal(db);
    }
    EvalMode eval_mode(head);
    const NodeFeatureMap emb = gnn.forward_inference(encoder.transform(db), graph, &config.task.target_table);
    const NodeFeatures& target = checked_at(emb, config.task.target_table, "Trainer::predict_all");
    const size_t n = target.num_nodes;
    std::vector<TaskSample> samples(n);
    // Sample i stands for table row i, so the result is in row order. The zero label is a filler,
    // as no loss is computed here.
    for (size_t i = 0; i < n; ++i) samples[i] = TaskSample{i, 0.0f};
    return predictions_from_outputs(head.forward(gather(target, samples), n).data(), n);
}

// Outputs are row-major with output_dim values per row: with 3 classes, row 2 starts at out[6].
std::vector<float> Trainer::predictions_from_outputs(const float* out, size_t rows) const {
    std::vector<float> result(rows);
    const size_t k = config.task.output_dim();
    for (size_t i = 0; i < rows; ++i) result[i] = prediction_from_output(out + i * k);
    return result;
}

}  // namespace tavik
