// The time-consistent path of the trainer: embeddings as of each row's time, its epoch loop, evaluation and scoring.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>

#include "data/checked_at.hpp"
#include "training/eval_mode.hpp"
#include "training/temporal_inputs.hpp"
#include "training/trainer.hpp"

namespace tavik {

namespace {

using Clock = std::chrono::steady_clock;

// While an object lives, std::cout flushes after each output operation, so progress lines appear
// as they are written. The destructor clears the flag only if it was clear before, and copying is
// deleted so that it is restored once.
class FlushEveryWrite {
public:
    FlushEveryWrite() : was_set_((std::cout.flags() & std::ios::unitbuf) != 0) { std::cout << std::unitbuf; }
    FlushEveryWrite(const FlushEveryWrite&) = delete;
    FlushEveryWrite& operator=(const FlushEveryWrite&) = delete;
    ~FlushEveryWrite() {
        if (!was_set_) std::cout << std::nounitbuf;
    }

private:
    bool was_set_;
};

// The columns must stay in the order in which fit_temporal prints the metrics of each task type.
const char* header_for(TaskType type) {
    switch (type) {
        case TaskType::MULTICLASS_CLASSIFICATION:
            return " Epoch |  Train Loss  |   Val Acc  |   Val F1  |           | Time (s)";
        case TaskType::REGRESSION: return " Epoch |  Train Loss  |  Val RMSE  |  Val MAE   |  Val R\xc2\xb2  | Time (s)";
        default: return " Epoch |  Train Loss  |   Val AP  |  Val AUC  |  Val Acc | Time (s)";
    }
}

bool improves(TaskType type, const EvalMetrics& val, const EvalMetrics& best) {
    switch (type) {
        // Strict comparison: a later epoch with an equal score does not replace the earlier one,
        // and a score of 0 does not beat the initial record.
        case TaskType::BINARY_CLASSIFICATION: return val.average_precision > best.average_precision;
        case TaskType::MULTICLASS_CLASSIFICATION: return val.accuracy > best.accuracy;
        case TaskType::REGRESSION: return best.rmse == 0.0f || val.rmse < best.rmse;
        default: return false;
    }
}

// Appends the parameters' values back to back in params order: sizes 6 and 2 give 8 floats, the
// second parameter starting at offset 6. Clearing keeps the capacity, so later snapshots can reuse
// the storage.
void copy_data_out(const std::vector<Parameter*>& params, std::vector<float>& snapshot) {
    snapshot.clear();
    for (const Parameter* p : params) snapshot.insert(snapshot.end(), p->data.begin(), p->data.end());
}

// Needs a snapshot taken from the same parameters, in the same order and with the same sizes,
// because only the running offset tells where each one starts.
void copy_data_in(const std::vector<float>& snapshot, const std::vector<Parameter*>& params) {
    auto it = snapshot.begin();
    for (Parameter* p : params) {
        std::copy_n(it, p->data.size(), p->data.begin());
        it += static_cast<std::ptrdiff_t>(p->data.size());
    }
}

// Keeps order and duplicates, so that embedding i can be matched with sample i.
std::vector<int64_t> rows_of(const std::vector<TaskSample>& samples) {
    std::vector<int64_t> rows(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) rows[i] = static_cast<int64_t>(samples[i].row);
    return rows;
}

}  // namespace

// Has to run before the first temporal_embed, which plans its slots on this graph.
void Trainer::prepare_temporal(const Database& db, const HeteroGraph& graph) {
    temporal_graph = build_temporal_graph(db, graph, config.task, config.label_history);
}

// Plans which rows are needed at which times, projects the raw rows of the input level plan[0],
// and runs the graph layers over them. The result has one embedding per entry of rows, in that
// order.
std::vector<float> Trainer::temporal_embed(const Database& db, const std::vector<int64_t>& rows) {
    const std::string& target = config.task.target_table;
    std::vector<SlotLevel> plan = plan_temporal_slots(temporal_graph, gnn.layers.size(), target, rows);
    std::unordered_map<std::string, std::vector<float>> x0;
    temporal_raw.clear();
    for (const auto& [type, slots] : plan[0]) {
        const Table& table = db.get_table(type);
        // The rows are held in a member, not a local, because the projection is given a pointer to
        // them and temporal_backward runs after this function has returned.
        std::vector<float>& raw = temporal_raw[type];
        raw = slot_raw_features(encoder, type, table, slots, config.relative_time);
        Linear& projection = checked_at(encoder.projections, type);
        // Each slot must supply in_dim values: 5 slots with in_dim 8 need exactly 40 floats.
        if (raw.size() != slots.size() * projection.in_dim) {
            throw std::runtime_error("Trainer::temporal_embed: table '" + type +
                                     "' has raw features of another width than its projection");
        }
        x0[type] = projection.forward_view(raw.data(), slots.size());
    }
    std::unordered_map<std::string, std::vector<float>> out = temporal.forward(gnn, temporal_graph, std::move(plan),
                                                                               std::move(x0));
    // out is local, so the target's vector can be moved out rather than copied.
    return std::move(checked_at(out, target));
}

// Goes with the latest temporal_embed: it carries the gradient of the target embeddings down to
// the input level and then into each type's projection. Another embedding in between would replace
// the rows and the state it needs.
void Trainer::temporal_backward(const std::vector<float>& grad) {
    std::unordered_map<std::string, std::vector<float>> grads;
    grads.emplace(config.task.target_table, grad);
    const std::unordered_map<std::string, std::vector<float>> input_grads =
        temporal.backward(gnn, temporal_graph, grads);
    for (const auto& [type, g] : input_grads) {
        // Only types whose raw rows were projected in the forward pass have a projection to
        // update.
        if (temporal_raw.count(type) == 0) continue;
        checked_at(encoder.projections, type).backward(g, false);
    }
}

// Embeds through temporal_embed and so overwrites temporal_raw; it must not be called between a
// training batch's embedding and its backward pass.
EvalMetrics Trainer::evaluate_temporal(const std::vector<TaskSample>& samples, const Database& db) {
    EvalMode eval_mode(head);
    const std::vector<float> x = temporal_embed(db, rows_of(samples));
    const std::vector<float> out = head.forward(x, samples.size());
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
            // The metrics take probabilities, whereas the loss above was computed from the raw
            // outputs.
            for (size_t i = 0; i < out.size(); ++i) p[i] = apply_output_transform(out[i]);
            metrics = compute_metrics(p, y, 0.5f);
            break;
        }
        default: break;
    }
    // Set last, because the switch replaces the whole record.
    metrics.loss = loss;
    return metrics;
}

std::vector<float> Trainer::predict_all_temporal(const Database& db) {
    EvalMode eval_mode(head);
    const size_t n = db.get_table(config.task.target_table).num_rows();
    std::vector<int64_t> rows(n);
    // Rows are requested in table order, so result i belongs to row i.
    for (size_t i = 0; i < n; ++i) rows[i] = static_cast<int64_t>(i);
    const std::vector<float> out = head.forward(temporal_embed(db, rows), n);
    std::vector<float> result(n);
    const size_t k = config.task.output_dim();
    // Each row has k outputs, so row i starts at i * k.
    for (size_t i = 0; i < n; ++i) result[i] = prediction_from_output(out.data() + i * k);
    return result;
}

// Derives class weights from the training part where none are set, trains batch by batch,
// validates after each epoch and keeps a copy of the best weights. Those weights are put back
// before the test part is scored, and the returned metrics are the best validation ones.
EvalMetrics Trainer::fit_temporal(const TaskSplit& split, const Database& db, const HeteroGraph& graph) {
    const TaskSpec& task = config.task;
    // Comes first because the class count below uses each label directly as an index.
    check_class_labels(task, split.train);
    check_class_labels(task, split.val);
    check_class_labels(task, split.test);
    const size_t n = split.train.size();
    std::ostream& out = std::cout;

    // A configured weight of exactly 1 is treated as unset. The automatic one is negatives over
    // positives: 20 positives and 80 negatives give 4.
    if (task.task_type == TaskType::BINARY_CLASSIFICATION && config.pos_weight == 1.0f && n > 0) {
        size_t positives = 0;
        for (const TaskSample& s : split.train) positives += s.label > 0.5f ? 1 : 0;
        const size_t negatives = n - positives;
        // Without positives the ratio would divide by zero, and without negatives it would be 0
        // and cancel the positive term.
        if (positives > 0 && negatives > 0) {
            bce_loss.pos_weight = static_cast<float>(negatives) / static_cast<float>(positives);
            out << "  pos_weight auto: " << std::fixed << std::setprecision(3) << bce_loss.pos_weight << "\n";
        }
    }
    if (task.task_type == TaskType::MULTICLASS_CLASSIFICATION && ce_loss.class_weights.empty()) {
        const size_t k = task.output_dim();
        std::vector<size_t> count(k, 0);
        for (const TaskSample& s : split.train) ++count[static_cast<size_t>(s.label)];
        // The sample count of a perfectly balanced class. With 100 samples and 4 classes it is 25,
        // so a class with 50 samples gets weight 0.5 and one with 10 gets 2.5; a class without
        // samples gets 1.
        const float per_class = static_cast<float>(n) / static_cast<float>(k);
        ce_loss.class_weights.resize(k);
        out << "  class_weights auto (home/draw/away): " << std::fixed << std::setprecision(3);
        for (size_t c = 0; c < k; ++c) {
            ce_loss.class_weights[c] = count[c] > 0 ? per_class / static_cast<float>(count[c]) : 1.0f;
            out << (c == 0 ? "" : "  ") << ce_loss.class_weights[c];
        }
        out << "\n";
    }

    prepare_temporal(db, graph);
    EvalMetrics best;
    std::vector<float> snapshot;
    // Taken before training, so there are valid weights to put back even if no epoch improves or
    // config.epochs is 0.
    copy_data_out(params, snapshot);
    head.training = true;

    // A batch size of 0, or one not below the sample count, means a single batch with all samples.
    // With 1000 samples and size 256 there are four batches, the last holding 232.
    const bool minibatch = config.batch_size != 0 && config.batch_size < n;
    const size_t batch_size = minibatch ? config.batch_size : n;
    if (minibatch) out << "  Mini-batch training: batch_size=" << batch_size << ", one step per batch\n";
    out << "  Time-consistent message passing" << (config.label_history ? ", label history" : "")
        << (config.relative_time ? ", relative time" : "") << "\n";

    // Lives until the function returns or throws, so the table and the final summary are both
    // flushed as written.
    FlushEveryWrite flush_every_write;
    const std::string rule(88, '-');
    out << "\n" << rule << "\n" << header_for(task.task_type) << "\n" << rule << "\n";

    // Every batch is embedded on its own (the embeddings come back in batch order, so the head addresses
    // them by position) and takes its own optimizer step; batches are reshuffled every epoch by a
    // fixed-seed generator, so a temporally ordered split does not feed the months one after another.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // The state must not be zero, as the shift and xor steps would then yield zero for good. It
    // restarts at the same value in each call, so the sequence of shuffles repeats for an equal
    // sample count.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    std::vector<TaskSample> batch;
    std::vector<int64_t> batch_rows;
    bool improved = false;
    for (size_t epoch = 1; epoch <= config.epochs; ++epoch) {
        const auto t0 = Clock::now();
        if (minibatch) {
            // Fisher-Yates from the back: position m - 1 is swapped with one of the positions 0 to
            // m - 1. order is not reset, so each epoch shuffles the previous arrangement further.
            // A single full batch keeps the original order.
            for (size_t m = n; m >= 2; --m) {
                state ^= state >> 12;
                state ^= state << 25;
                state ^= state >> 27;
                std::swap(order[m - 1], order[(state * 0x2545f4914f6cdd1dull) % m]);
            }
        }
        float sum = 0.0f;
        for (size_t start = 0; start < n; start += batch_size) {
            const size_t end = std::min(start + batch_size, n);
            const size_t rows = end - start;
            batch.resize(rows);
            batch_rows.resize(rows);
            for (size_t i = 0; i < rows; ++i) {
                const TaskSample& sample = split.train[order[start + i]];
                // The batch's embedding matrix holds only its own rows, so a sample from table row
                // 812 at position 3 becomes row 3 here, while batch_rows[3] keeps 812 for the
                // embedding.
                batch[i] = TaskSample{i, sample.label};
                batch_rows[i] = static_cast<int64_t>(sample.row);
            }
            // Cleared for each batch, so that a step uses only that batch's gradients.
            for (Parameter* p : params) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
            NodeFeatureMap emb;
            emb[task.target_table] =
                NodeFeatures{task.target_table, rows, config.channels, temporal_embed(db, batch_rows)};
            NodeGradMap emb_grads;
            // Same shape as the embeddings. It carries the gradient from the head's pass to
            // temporal_backward.
            emb_grads[task.target_table].assign(rows * config.channels, 0.0f);
            const float batch_loss = forward_pass_batch(emb, batch, emb_grads, true);
            // Weighted by batch size so that a short last batch does not count too much: losses
            // 0.5 over 4 rows and 0.8 over 2 sum to 3.6, which over 6 samples is 0.6, not 0.65.
            sum = std::fma(batch_loss, static_cast<float>(rows), sum);
            // Must come before the optimizer step, which needs the gradients of the graph layers
            // and projections as well as the head's.
            temporal_backward(emb_grads.at(task.target_table));
            optimizer.step(params);
        }
        // With no training samples the batch loop does not run, and the test avoids dividing by
        // zero.
        const float train_loss = n > 0 ? sum / static_cast<float>(n) : 0.0f;
        // Read before validation, so the time column covers shuffling and training only.
        const auto t9 = Clock::now();

        const EvalMetrics val = evaluate_temporal(split.val, db);
        out << std::right << std::setw(5) << epoch << "  | " << std::fixed << std::setprecision(6) << train_loss << "   | "
            << std::setprecision(4);
        switch (task.task_type) {
            case TaskType::MULTICLASS_CLASSIFICATION:
                out << val.accuracy << "    | " << val.f1 << "    |           | ";
                break;
            case TaskType::REGRESSION:
                out << val.rmse << "      | " << val.mae << "     | " << val.r2 << " | ";
                break;
            default:
                out << val.average_precision << "    | " << val.roc_auc << "    | " << val.accuracy << " | ";
                break;
        }
        out << std::setprecision(2) << std::chrono::duration<double>(t9 - t0).count() << "\n";
        // The metrics and the weights are replaced together, so best describes the snapshot.
        if (improves(task.task_type, val, best)) {
            best = val;
            copy_data_out(params, snapshot);
            improved = true;
        }
    }

    // Restores the best epoch's weights, or the initial ones if none improved. The test evaluation
    // below depends on this being done first.
    copy_data_in(snapshot, params);
    if (task.task_type == TaskType::BINARY_CLASSIFICATION && !improved && config.epochs > 0) {
        std::cerr << "Warning: no epoch improved the validation average precision (the validation part has no "
                     "positive label); the initial weights are kept\n";
    }
    out << rule << "\n\nBest val:\n";
    best.print("  ");
    const EvalMetrics test = evaluate_temporal(split.test, db);
    out << "Test:\n";
    test.print("  ");
    return best;
}

}  // namespace tavik
