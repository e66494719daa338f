// The epoch loop: automatic loss weights, full-graph forward, mini-batched head, one Adam step per epoch.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>

#include "training/trainer.hpp"

namespace tavik {

namespace {

using Clock = std::chrono::steady_clock;

// Progress must be visible while training runs: flush after every write, until the call ends.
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

double ms_between(Clock::time_point a, Clock::time_point b) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    return static_cast<double>(ticks) / 1e9 * 1000.0;
}

bool profiling_enabled() {
    const char* value = std::getenv("TAVIK_PROFILE_EPOCH");
    return value != nullptr && value[0] == '1';
}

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
        case TaskType::BINARY_CLASSIFICATION: return val.average_precision > best.average_precision;
        case TaskType::MULTICLASS_CLASSIFICATION: return val.accuracy > best.accuracy;
        case TaskType::REGRESSION: return best.rmse == 0.0f || val.rmse < best.rmse;
        default: return false;
    }
}

void copy_data_out(const std::vector<Parameter*>& params, std::vector<float>& snapshot) {
    snapshot.clear();
    for (const Parameter* p : params) snapshot.insert(snapshot.end(), p->data.begin(), p->data.end());
}

void copy_data_in(const std::vector<float>& snapshot, const std::vector<Parameter*>& params) {
    auto it = snapshot.begin();
    for (Parameter* p : params) {
        std::copy_n(it, p->data.size(), p->data.begin());
        it += static_cast<std::ptrdiff_t>(p->data.size());
    }
}

}  // namespace

EvalMetrics Trainer::fit(const TaskSplit& split, const Database& db, const HeteroGraph& graph) {
    if (config.time_consistent) return fit_temporal(split, db, graph);
    const TaskSpec& task = config.task;
    // Reject unusable labels before anything changes.
    check_class_labels(task, split.train);
    check_class_labels(task, split.val);
    check_class_labels(task, split.test);
    const size_t n = split.train.size();
    std::ostream& out = std::cout;

    if (task.task_type == TaskType::BINARY_CLASSIFICATION && config.pos_weight == 1.0f && n > 0) {
        size_t positives = 0;
        for (const TaskSample& s : split.train) positives += s.label > 0.5f ? 1 : 0;
        const size_t negatives = n - positives;
        if (positives > 0 && negatives > 0) {
            bce_loss.pos_weight = static_cast<float>(negatives) / static_cast<float>(positives);
            out << "  pos_weight auto: " << std::fixed << std::setprecision(3) << bce_loss.pos_weight << "\n";
        }
    }
    if (task.task_type == TaskType::MULTICLASS_CLASSIFICATION && ce_loss.class_weights.empty()) {
        const size_t k = task.output_dim();
        std::vector<size_t> count(k, 0);
        for (const TaskSample& s : split.train) ++count[static_cast<size_t>(s.label)];  // checked above
        const float per_class = static_cast<float>(n) / static_cast<float>(k);
        ce_loss.class_weights.resize(k);
        out << "  class_weights auto (home/draw/away): " << std::fixed << std::setprecision(3);
        for (size_t c = 0; c < k; ++c) {
            ce_loss.class_weights[c] = count[c] > 0 ? per_class / static_cast<float>(count[c]) : 1.0f;
            out << (c == 0 ? "" : "  ") << ce_loss.class_weights[c];
        }
        out << "\n";
    }

    EvalMetrics best;
    std::vector<float> snapshot;
    copy_data_out(params, snapshot);
    head.training = true;

    NodeGradMap emb_grads;
    {
        const NodeFeatureMap sizing = gnn.forward(encoder.transform(db), graph);
        for (const auto& [node_type, features] : sizing) {
            emb_grads[node_type].assign(features.num_nodes * config.channels, 0.0f);
        }
    }

    const bool minibatch = config.batch_size != 0 && config.batch_size < n;
    const size_t batch_size = minibatch ? config.batch_size : n;
    if (minibatch) out << "  Mini-batch training: batch_size=" << batch_size << "\n";

    const bool profile = profiling_enabled();
    FlushEveryWrite flush_every_write;
    const std::string rule(88, '-');
    out << "\n" << rule << "\n" << header_for(task.task_type) << "\n" << rule << "\n";

    std::vector<TaskSample> batch;
    bool improved = false;
    for (size_t epoch = 1; epoch <= config.epochs; ++epoch) {
        const auto t0 = Clock::now();
        for (Parameter* p : params) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        const auto t1 = Clock::now();
        const NodeFeatureMap features = encoder.transform(db);
        const auto t2 = Clock::now();
        const NodeFeatureMap emb = gnn.forward(features, graph);
        const auto t3 = Clock::now();
        for (auto& entry : emb_grads) std::fill(entry.second.begin(), entry.second.end(), 0.0f);
        const auto t4 = Clock::now();

        float sum = 0.0f;
        for (size_t start = 0; start < n; start += batch_size) {
            const size_t end = std::min(start + batch_size, n);
            batch.assign(split.train.begin() + static_cast<std::ptrdiff_t>(start),
                         split.train.begin() + static_cast<std::ptrdiff_t>(end));
            const float batch_loss = forward_pass_batch(emb, batch, emb_grads, true);
            sum = std::fma(batch_loss, static_cast<float>(batch.size()), sum);
        }
        const float train_loss = n > 0 ? sum / static_cast<float>(n) : 0.0f;

        const auto t5 = Clock::now();
        const NodeGradMap grads = gnn.backward(emb_grads, graph);
        const auto t6 = Clock::now();
        encoder.backward(grads);
        const auto t7 = Clock::now();
        optimizer.step(params);
        const auto t8 = Clock::now();
        const auto t9 = Clock::now();

        if (profile) {
            out << std::fixed << std::setprecision(3) << "  [profile epoch " << epoch << "] "
                << "zero=" << ms_between(t0, t1) << "ms  "
                << "enc_fwd=" << ms_between(t1, t2) << "ms  "
                << "gnn_fwd=" << ms_between(t2, t3) << "ms  "
                << "alloc=" << ms_between(t3, t4) << "ms  "
                << "head=" << ms_between(t4, t5) << "ms  "
                << "gnn_bwd=" << ms_between(t5, t6) << "ms  "
                << "enc_bwd=" << ms_between(t6, t7) << "ms  "
                << "opt=" << ms_between(t7, t8) << "ms\n";
        }

        const EvalMetrics val = evaluate(split.val, db, graph);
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

        if (improves(task.task_type, val, best)) {
            best = val;
            copy_data_out(params, snapshot);
            improved = true;
        }
    }

    copy_data_in(snapshot, params);
    if (task.task_type == TaskType::BINARY_CLASSIFICATION && !improved && config.epochs > 0) {
        std::cerr << "Warning: no epoch improved the validation average precision (the validation part has no "
                     "positive label); the initial weights are kept\n";
    }
    out << rule << "\n\nBest val:\n";
    best.print("  ");
    const EvalMetrics test = evaluate(split.test, db, graph);
    out << "Test:\n";
    test.print("  ");
    return best;
}

}  // namespace tavik
