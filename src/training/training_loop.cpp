// The epoch loop: automatic loss weights, full-graph forward, mini-batched head, one Adam step per epoch
// (or per batch), optional reshuffling and early stopping, and a stop on a non-finite loss.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>

#include "util/checked_at.hpp"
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

// One row of the progress table; seconds covers training only, not the validation pass.
void print_epoch_row(std::ostream& out, size_t epoch, float train_loss, TaskType type, const EvalMetrics& val,
                     double seconds) {
    out << std::right << std::setw(5) << epoch << "  | " << std::fixed << std::setprecision(6) << train_loss << "   | "
        << std::setprecision(4);
    switch (type) {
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
    out << std::setprecision(2) << seconds << "\n";
}

bool improves(TaskType type, const EvalMetrics& val, const EvalMetrics& best) {
    switch (type) {
        case TaskType::BINARY_CLASSIFICATION: return val.average_precision > best.average_precision;
        case TaskType::MULTICLASS_CLASSIFICATION: return val.accuracy > best.accuracy;
        // An overflowing model must not become the best just because it came first.
        case TaskType::REGRESSION: return std::isfinite(val.rmse) && (best.rmse == 0.0f || val.rmse < best.rmse);
        default: return false;
    }
}

bool all_finite(const std::vector<Parameter*>& params) {
    for (const Parameter* p : params) {
        for (const float v : p->data) {
            if (!std::isfinite(v)) return false;
        }
    }
    return true;
}

// Seeded reshuffling of the training samples: xorshift64* Fisher-Yates, its state started from
// the seed through splitmix64 so that nearby seeds give unrelated orders. Each epoch shuffles
// the previous epoch's order further.
class SampleShuffler {
public:
    explicit SampleShuffler(uint64_t seed) {
        uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        state_ = z ^ (z >> 31);
        if (state_ == 0) state_ = 0x9e3779b97f4a7c15ULL;  // xorshift never leaves 0
    }

    void shuffle(std::vector<TaskSample>& samples) {
        for (size_t m = samples.size(); m >= 2; --m) {
            state_ ^= state_ >> 12;
            state_ ^= state_ << 25;
            state_ ^= state_ >> 27;
            std::swap(samples[m - 1], samples[(state_ * 0x2545f4914f6cdd1dULL) % m]);
        }
    }

private:
    uint64_t state_;
};

// Phase durations of one epoch in milliseconds, summed over its optimizer steps.
struct EpochProfile {
    // zero, enc_fwd, gnn_fwd, alloc, head, gnn_bwd, enc_bwd, opt
    std::array<double, 8> ms{};

    // marks: the nine instants that bound the eight phases of one step.
    void add(const std::array<Clock::time_point, 9>& marks) {
        for (size_t i = 0; i < ms.size(); ++i) ms[i] += ms_between(marks[i], marks[i + 1]);
    }

    void print(std::ostream& out, size_t epoch) const {
        static const char* const names[] = {"zero", "enc_fwd", "gnn_fwd", "alloc", "head", "gnn_bwd", "enc_bwd", "opt"};
        out << std::fixed << std::setprecision(3) << "  [profile epoch " << epoch << "] ";
        for (size_t i = 0; i < ms.size(); ++i) out << names[i] << "=" << ms[i] << (i + 1 < ms.size() ? "ms  " : "ms\n");
    }
};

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

// The caller's chance to abandon training between steps (Ctrl-C from Python).
void poll(const TrainConfig& config) {
    if (config.poll) config.poll();
}

// The original epoch: the whole graph forward once, every batch's head gradient accumulated,
// one backward pass and one optimizer step. Returns the mean training loss.
float run_epoch_one_step(Trainer& trainer, const std::vector<TaskSample>& samples, size_t batch_size,
                         const Database& db, const HeteroGraph& graph, NodeFeatureMap& features,
                         NodeGradMap& emb_grads, NodeGradMap& spare, std::vector<TaskSample>& batch,
                         EpochProfile& profile) {
    const size_t n = samples.size();
    std::array<Clock::time_point, 9> marks;
    marks[0] = Clock::now();
    for (Parameter* p : trainer.params) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
    marks[1] = Clock::now();
    trainer.encoder.transform_into(db, features);
    marks[2] = Clock::now();
    // One whole-graph matrix set passes from epoch to epoch: the network's output, then the input
    // gradients, then the next epoch's output. Its pages are not faulted in and cleared again.
    NodeFeatureMap emb;
    for (auto& [type, storage] : spare) emb[type].x = std::move(storage);
    spare.clear();
    trainer.gnn.forward_in_place_into(features, graph, nullptr, emb);
    marks[3] = Clock::now();
    poll(trainer.config);
    for (auto& entry : emb_grads) std::fill(entry.second.begin(), entry.second.end(), 0.0f);
    marks[4] = Clock::now();

    float sum = 0.0f;
    for (size_t start = 0; start < n; start += batch_size) {
        const size_t end = std::min(start + batch_size, n);
        batch.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                     samples.begin() + static_cast<std::ptrdiff_t>(end));
        const float batch_loss = trainer.forward_pass_batch(emb, batch, emb_grads, true);
        sum = std::fma(batch_loss, static_cast<float>(batch.size()), sum);
        poll(trainer.config);
    }

    // The last layer's backward does not read its output: its storage takes the input gradients.
    for (auto& [type, output] : emb) spare[type] = std::move(output.x);
    NodeFeatureMap().swap(emb);
    marks[5] = Clock::now();
    trainer.gnn.backward_into(emb_grads, graph, spare);
    marks[6] = Clock::now();
    poll(trainer.config);
    trainer.encoder.backward(spare);
    marks[7] = Clock::now();
    trainer.optimizer.step(trainer.params);
    marks[8] = Clock::now();
    profile.add(marks);
    return n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

// One optimizer step per batch: each step runs the graph forward with the current weights, the
// last layer for the target table only. Only the target rows of a batch receive a gradient, so
// only they are cleared after its step.
float run_epoch_step_per_batch(Trainer& trainer, const std::vector<TaskSample>& samples, size_t batch_size,
                               const Database& db, const HeteroGraph& graph, NodeFeatureMap& features,
                               NodeGradMap& emb_grads, NodeGradMap& spare, std::vector<TaskSample>& batch,
                               EpochProfile& profile) {
    const size_t n = samples.size();
    std::vector<float>& target_grads = checked_at(emb_grads, trainer.config.task.target_table, "run_epoch_step_per_batch");
    const size_t channels = trainer.config.channels;
    float sum = 0.0f;
    std::array<Clock::time_point, 9> marks;
    NodeFeatureMap emb;  // the target table's embeddings, storage reused from step to step
    for (size_t start = 0; start < n; start += batch_size) {
        marks[0] = Clock::now();
        // Adam clears the gradients it consumes; only the first step of a call finds stale ones.
        if (start == 0) {
            for (Parameter* p : trainer.params) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        }
        marks[1] = Clock::now();
        trainer.encoder.transform_into(db, features);
        marks[2] = Clock::now();
        trainer.gnn.forward_in_place_into(features, graph, &trainer.config.task.target_table, emb);
        marks[3] = Clock::now();
        const size_t end = std::min(start + batch_size, n);
        batch.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                     samples.begin() + static_cast<std::ptrdiff_t>(end));
        marks[4] = Clock::now();
        const float batch_loss = trainer.forward_pass_batch(emb, batch, emb_grads, true);
        sum = std::fma(batch_loss, static_cast<float>(batch.size()), sum);
        poll(trainer.config);
        marks[5] = Clock::now();
        // The input gradients are written into the previous step's storage.
        trainer.gnn.backward_into(emb_grads, graph, spare);
        marks[6] = Clock::now();
        trainer.encoder.backward(spare);
        marks[7] = Clock::now();
        trainer.optimizer.step(trainer.params);
        for (const TaskSample& s : batch) {
            std::fill_n(target_grads.begin() + static_cast<std::ptrdiff_t>(s.row * channels), channels, 0.0f);
        }
        marks[8] = Clock::now();
        profile.add(marks);
        poll(trainer.config);
    }
    return n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

// The time-consistent epoch: each batch is embedded on its own, every sample as of its own time, and
// takes its own optimizer step (one batch of all samples: one step per epoch). The embeddings come
// back in batch order, so the head addresses them by position.
float run_epoch_time_consistent(Trainer& trainer, const std::vector<TaskSample>& samples, size_t batch_size,
                                const Database& db, std::vector<TaskSample>& batch, EpochProfile& profile) {
    const size_t n = samples.size();
    const size_t channels = trainer.config.channels;
    const std::string& target = trainer.config.task.target_table;
    std::vector<int64_t> batch_rows;
    float sum = 0.0f;
    std::array<Clock::time_point, 9> marks;
    for (size_t start = 0; start < n; start += batch_size) {
        marks[0] = Clock::now();
        const size_t end = std::min(start + batch_size, n);
        const size_t rows = end - start;
        batch.resize(rows);
        batch_rows.resize(rows);
        for (size_t i = 0; i < rows; ++i) {
            batch[i] = TaskSample{i, samples[start + i].label};
            batch_rows[i] = static_cast<int64_t>(samples[start + i].row);
        }
        for (Parameter* p : trainer.params) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        marks[1] = Clock::now();
        marks[2] = marks[1];
        NodeFeatureMap emb;
        emb[target] = NodeFeatures{target, rows, channels, trainer.temporal_embed(db, batch_rows)};
        marks[3] = Clock::now();
        NodeGradMap emb_grads;
        emb_grads[target].assign(rows * channels, 0.0f);
        marks[4] = Clock::now();
        const float batch_loss = trainer.forward_pass_batch(emb, batch, emb_grads, true);
        sum = std::fma(batch_loss, static_cast<float>(rows), sum);
        poll(trainer.config);
        marks[5] = Clock::now();
        trainer.temporal_backward(emb_grads.at(target));
        marks[6] = Clock::now();
        marks[7] = marks[6];
        trainer.optimizer.step(trainer.params);
        marks[8] = Clock::now();
        profile.add(marks);
        poll(trainer.config);
    }
    return n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

// Whether a forward pass of the network over the encoder's output for this database and graph
// passes every check the network makes, reads only rows that exist, and gives every table
// num_rows x channels outputs. Conservative: false sends the caller through a real pass.
bool network_accepts(const Trainer& trainer, const Database& db, const HeteroGraph& graph) {
    const size_t channels = trainer.config.channels;
    if (trainer.encoder.channels != channels || trainer.gnn.channels != channels) return false;
    // Row counts the BLAS calls cannot take are refused by the layers themselves.
    const auto blas_rows = static_cast<int64_t>(std::numeric_limits<int>::max());
    for (const auto& [node_type, count] : graph.num_nodes) {
        if (count < 0 || count > blas_rows) return false;
    }
    for (const auto& [name, projection] : trainer.encoder.projections) {
        if (projection.out_dim != channels) return false;
    }
    const auto square = [channels](const Linear& lin) { return lin.in_dim == channels && lin.out_dim == channels; };
    for (const SAGELayer& layer : trainer.gnn.layers) {
        if (layer.channels != channels) return false;
        for (const auto& [name, table] : db.tables) {
            const auto nodes = graph.num_nodes.find(name);
            if (nodes == graph.num_nodes.end() || static_cast<size_t>(nodes->second) != table.num_rows()) return false;
            const auto self = layer.lin_self.find(name);
            const auto own_bias = layer.bias.find(name);
            if (self == layer.lin_self.end() || !square(self->second)) return false;
            if (own_bias == layer.bias.end() || own_bias->second.data.size() != channels) return false;
        }
        for (const auto& [type, index] : graph.edges) {
            const auto lin = layer.lin_neigh.find(type.key());
            if (lin != layer.lin_neigh.end() && !square(lin->second)) return false;
        }
    }
    // Messages flow along the edges whose source is a table: every index must name an existing row.
    for (const auto& [type, index] : graph.edges) {
        if (trainer.gnn.layers.empty() || db.tables.count(type.src_type) == 0) continue;
        const auto src = graph.num_nodes.find(type.src_type);
        const auto dst = graph.num_nodes.find(type.dst_type);
        if (src == graph.num_nodes.end() || dst == graph.num_nodes.end()) return false;
        if (index.src.size() != index.dst.size()) return false;
        for (size_t e = 0; e < index.src.size(); ++e) {
            if (index.src[e] < 0 || index.src[e] >= src->second || index.dst[e] < 0 || index.dst[e] >= dst->second) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

EvalMetrics Trainer::fit(const TaskSplit& split, const Database& db, const HeteroGraph& graph) {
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

    // Stepping per batch computes, and back-propagates, the target table's embeddings only; the
    // time-consistent path embeds each batch on its own and needs no whole-graph buffers.
    NodeGradMap emb_grads;
    if (config.time_consistent) {
        prepare_temporal(db, graph);
    } else if (encoder.prepare(db) && network_accepts(*this, db, graph)) {
        // The network's output holds one table's rows per node type: the buffers are sized from
        // the tables, and only when an epoch will use them.
        if (config.epochs > 0) {
            for (const auto& [name, table] : db.tables) {
                if (config.step_per_batch && name != task.target_table) continue;
                emb_grads[name].assign(table.num_rows() * config.channels, 0.0f);
            }
        }
    } else {
        // Inputs the network would refuse: a pass raises its error here, before the table starts.
        const NodeFeatureMap sizing = gnn.forward(encoder.transform(db), graph);
        for (const auto& [node_type, features] : sizing) {
            if (config.step_per_batch && node_type != task.target_table) continue;
            emb_grads[node_type].assign(features.num_nodes * config.channels, 0.0f);
        }
    }

    const bool minibatch = config.batch_size != 0 && config.batch_size < n;
    const size_t batch_size = minibatch ? config.batch_size : n;
    if (minibatch) out << "  Mini-batch training: batch_size=" << batch_size << "\n";
    if (config.time_consistent) {
        out << "  Time-consistent message passing" << (config.label_history ? ", label history" : "")
            << (config.relative_time ? ", relative time" : "")
            << (config.project_means ? ", first-layer means projected from input rows" : "") << "\n";
    }
    if (config.step_per_batch || (config.time_consistent && minibatch)) {
        const size_t steps = batch_size == 0 ? 0 : (n + batch_size - 1) / batch_size;
        out << "  Optimizer steps per epoch: " << steps << "\n";
    }
    if (config.shuffle_seed) out << "  Training samples reshuffled every epoch, seed " << *config.shuffle_seed << "\n";
    if (config.patience > 0) out << "  Early stopping patience: " << config.patience << " epochs\n";

    const bool profile = profiling_enabled();
    FlushEveryWrite flush_every_write;
    const std::string rule(88, '-');
    out << "\n" << rule << "\n" << header_for(task.task_type) << "\n" << rule << "\n";

    // The samples in training order: stored order, reshuffled every epoch when a seed is given.
    std::vector<TaskSample> samples = split.train;
    std::optional<SampleShuffler> shuffler;
    if (config.shuffle_seed) shuffler.emplace(*config.shuffle_seed);

    // The encoder's output: every epoch and every evaluation writes it into the same storage.
    NodeFeatureMap features;
    // Whole-graph storage handed from pass to pass (the epoch functions say how).
    NodeGradMap spare;
    std::vector<TaskSample> batch;
    bool improved = false;
    bool stopped_non_finite = false;
    size_t epochs_since_best = 0;
    size_t epochs_run = 0;
    for (size_t epoch = 1; epoch <= config.epochs; ++epoch) {
        if (shuffler) shuffler->shuffle(samples);
        EpochProfile profile_times;
        const auto start_time = Clock::now();
        const float train_loss =
            config.time_consistent   ? run_epoch_time_consistent(*this, samples, batch_size, db, batch, profile_times)
            : config.step_per_batch ? run_epoch_step_per_batch(*this, samples, batch_size, db, graph, features,
                                                               emb_grads, spare, batch, profile_times)
                                    : run_epoch_one_step(*this, samples, batch_size, db, graph, features, emb_grads,
                                                         spare, batch, profile_times);
        const auto end_time = Clock::now();
        epochs_run = epoch;

        // A non-finite loss, or weights it has already ruined, ends training; the snapshot holds
        // the best finite epoch (or the initial weights).
        if (!std::isfinite(train_loss) || !all_finite(params)) {
            std::cerr << "Warning: training stopped at epoch " << epoch << ": "
                      << (std::isfinite(train_loss) ? "the weights are no longer finite"
                                                    : "the training loss is not finite")
                      << "; the weights of the best finite epoch are kept\n";
            stopped_non_finite = true;
            break;
        }

        if (profile) profile_times.print(out, epoch);

        const EvalMetrics val = evaluate(split.val, db, graph, features);
        poll(config);
        print_epoch_row(out, epoch, train_loss, task.task_type, val,
                        std::chrono::duration<double>(end_time - start_time).count());

        if (improves(task.task_type, val, best)) {
            best = val;
            copy_data_out(params, snapshot);
            improved = true;
            epochs_since_best = 0;
        } else if (config.patience > 0 && ++epochs_since_best >= config.patience) {
            break;
        }
    }

    copy_data_in(snapshot, params);
    if (!stopped_non_finite && epochs_run < config.epochs) {
        out << "  Early stopping after epoch " << epochs_run << ": no validation improvement in " << config.patience
            << " epochs\n";
    }
    if (task.task_type == TaskType::BINARY_CLASSIFICATION && !improved && config.epochs > 0 && !stopped_non_finite) {
        std::cerr << "Warning: no epoch improved the validation average precision (the validation part has no "
                     "positive label); the initial weights are kept\n";
    }
    out << rule << "\n\nBest val:\n";
    best.print("  ");
    const EvalMetrics test = evaluate(split.test, db, graph, features);
    out << "Test:\n";
    test.print("  ");
    return best;
}

}  // namespace tavik
