// The epoch loop: automatic loss weights, full-graph forward, mini-batched head, one Adam step per epoch
// (or per batch), optional reshuffling and early stopping, and a stop on a non-finite loss.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "training/epoch_runner.hpp"
#include "training/selection_metric.hpp"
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

bool profiling_enabled() {
    const char* value = std::getenv("TAVIK_PROFILE_EPOCH");
    return value != nullptr && value[0] == '1';
}

const char* header_for(TaskType type) {
    switch (type) {
        case TaskType::MULTICLASS_CLASSIFICATION:
            return " Epoch |  Train Loss  |   Val Acc  |   Val F1  |           | Time (s)";
        case TaskType::REGRESSION:
            return " Epoch |  Train Loss  |  Val RMSE  |  Val MAE   |  Val R\xc2\xb2  | Time (s)";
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
        case TaskType::REGRESSION: out << val.rmse << "      | " << val.mae << "     | " << val.r2 << " | "; break;
        default: out << val.average_precision << "    | " << val.roc_auc << "    | " << val.accuracy << " | "; break;
    }
    out << std::setprecision(2) << seconds << "\n";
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

// Where the epoch loop ended, and the best validation epoch it saw.
struct LoopResult {
    EvalMetrics best;
    size_t best_epoch = 0;
    bool improved = false;
    bool stopped_non_finite = false;
    size_t epochs_run = 0;
};

// Whether training must stop after an epoch with this loss: a non-finite loss, or weights it has
// already ruined. Warns once; the snapshot holds the best finite epoch (or the initial weights).
bool stop_non_finite(size_t epoch, float train_loss, const std::vector<Parameter*>& params) {
    if (std::isfinite(train_loss) && all_finite(params)) return false;
    std::cerr << "Warning: training stopped at epoch " << epoch << ": "
              << (std::isfinite(train_loss) ? "the weights are no longer finite" : "the training loss is not finite")
              << "; the weights of the best finite epoch are kept\n";
    return true;
}

// The epochs: run, check, validate, print a row, keep the best weights in `snapshot`, stop early.
LoopResult run_epochs(Trainer& trainer, EpochRunner& runner, const TaskSplit& split, size_t batch_size,
                      SelectionMetric metric, const Database& db, const HeteroGraph& graph,
                      std::vector<float>& snapshot, TrainingRecord& record) {
    const TrainConfig& config = trainer.config();
    Model& model = trainer.model();
    const bool profile = profiling_enabled();
    // The samples in training order: stored order, reshuffled every epoch when a seed is given.
    std::vector<TaskSample> samples = split.train;
    std::optional<SampleShuffler> shuffler;
    if (config.shuffle_seed) shuffler.emplace(*config.shuffle_seed);
    LoopResult result;
    size_t epochs_since_best = 0;
    for (size_t epoch = 1; epoch <= config.epochs; ++epoch) {
        if (shuffler) shuffler->shuffle(samples);
        EpochProfile profile_times;
        const auto start_time = Clock::now();
        const float train_loss = runner.run(samples, batch_size, db, graph, profile_times);
        const auto end_time = Clock::now();
        result.epochs_run = epoch;
        if (stop_non_finite(epoch, train_loss, model.parameters())) {
            result.stopped_non_finite = true;
            break;
        }
        if (profile) profile_times.print(std::cout, epoch);

        const EvalMetrics val = model.evaluate(split.val, db, graph, runner.features(), trainer.loss());
        poll(config);
        const double seconds = std::chrono::duration<double>(end_time - start_time).count();
        print_epoch_row(std::cout, epoch, train_loss, config.task.task_type, val, seconds);
        record.epochs.push_back(EpochRecord{epoch, train_loss, val, seconds});
        if (improves(metric, val, result.best, result.improved)) {
            result.best = val;
            result.best_epoch = epoch;
            copy_data_out(model.parameters(), snapshot);
            result.improved = true;
            epochs_since_best = 0;
        } else if (config.patience > 0 && ++epochs_since_best >= config.patience) {
            break;
        }
    }
    return result;
}

}  // namespace

// Automatic loss weights from the training labels: negatives per positive for a binary task left at
// pos_weight 1, inverse class frequencies for a multiclass task without class weights.
void Trainer::set_loss_weights(const std::vector<TaskSample>& train) {
    const TaskSpec& task = config_.task;
    const size_t n = train.size();
    std::ostream& out = std::cout;
    if (task.task_type == TaskType::BINARY_CLASSIFICATION && config_.pos_weight == 1.0f && n > 0) {
        size_t positives = 0;
        for (const TaskSample& s : train) positives += s.label > 0.5f ? 1 : 0;
        const size_t negatives = n - positives;
        if (positives > 0 && negatives > 0) {
            loss_.bce.pos_weight = static_cast<float>(negatives) / static_cast<float>(positives);
            out << "  pos_weight auto: " << std::fixed << std::setprecision(3) << loss_.bce.pos_weight << "\n";
        }
    }
    if (task.task_type == TaskType::MULTICLASS_CLASSIFICATION && loss_.ce.class_weights.empty() &&
        !config_.unweighted_classes) {
        const size_t k = task.output_dim();
        std::vector<size_t> count(k, 0);
        for (const TaskSample& s : train) ++count[static_cast<size_t>(s.label)];  // checked by the caller
        const float per_class = static_cast<float>(n) / static_cast<float>(k);
        loss_.ce.class_weights.resize(k);
        out << "  class_weights auto (home/draw/away): " << std::fixed << std::setprecision(3);
        for (size_t c = 0; c < k; ++c) {
            loss_.ce.class_weights[c] = count[c] > 0 ? per_class / static_cast<float>(count[c]) : 1.0f;
            out << (c == 0 ? "" : "  ") << loss_.ce.class_weights[c];
        }
        out << "\n";
    }
}

void Trainer::print_settings(size_t n, size_t batch_size, bool steps_each_batch) const {
    std::ostream& out = std::cout;
    const bool minibatch = batch_size < n;
    if (minibatch) out << "  Mini-batch training: batch_size=" << batch_size << "\n";
    model_->embedder().describe(out);
    if (config_.step_per_batch || (steps_each_batch && minibatch)) {
        const size_t steps = batch_size == 0 ? 0 : (n + batch_size - 1) / batch_size;
        out << "  Optimizer steps per epoch: " << steps << "\n";
    }
    if (config_.shuffle_seed) {
        out << "  Training samples reshuffled every epoch, seed " << *config_.shuffle_seed << "\n";
    }
    if (config_.patience > 0) out << "  Early stopping patience: " << config_.patience << " epochs\n";
    if (config_.selection_metric) {
        out << "  Epoch kept by validation "
            << selection_metric_name(resolve_selection_metric(config_.selection_metric, config_.task.task_type))
            << "\n";
    }
}

void Trainer::report(const EvalMetrics& best, const TaskSplit& split, const Database& db, const HeteroGraph& graph,
                     NodeFeatureMap& features) {
    std::ostream& out = std::cout;
    out << std::string(88, '-') << "\n\nBest val:\n";
    best.print("  ");
    const EvalMetrics test = model_->evaluate(split.test, db, graph, features, loss_);
    out << "Test:\n";
    test.print("  ");
    record_.test = test;
}

// The weights kept can still overflow on rows the validation part does not hold: a model whose
// outputs are not all finite is never handed out.
void Trainer::check_outputs_finite(const Database& db, const HeteroGraph& graph) {
    if (model_->outputs_finite(db, graph)) return;
    std::ostringstream message;
    message << "Trainer::fit: training diverged: the weights kept give a non-finite output for a row of table '"
            << config_.task.target_table << "'; try a lower learning rate than lr=" << config_.lr;
    throw std::runtime_error(message.str());
}

EvalMetrics Trainer::fit(const TaskSplit& split, const Database& db, const HeteroGraph& graph) {
    // Reject unusable labels before anything changes.
    check_class_labels(config_.task, split.train);
    check_class_labels(config_.task, split.val);
    check_class_labels(config_.task, split.test);
    const SelectionMetric metric = resolve_selection_metric(config_.selection_metric, config_.task.task_type);
    const size_t n = split.train.size();
    set_loss_weights(split.train);

    std::vector<float> snapshot;
    copy_data_out(model_->parameters(), snapshot);
    model_->head().training = true;
    std::unique_ptr<EpochRunner> runner = make_epoch_runner(*this);
    runner->prepare(db, graph);
    const size_t batch_size = config_.batch_size != 0 && config_.batch_size < n ? config_.batch_size : n;
    print_settings(n, batch_size, runner->steps_each_batch());

    FlushEveryWrite flush_every_write;
    const std::string rule(88, '-');
    std::cout << "\n" << rule << "\n" << header_for(config_.task.task_type) << "\n" << rule << "\n";
    record_ = TrainingRecord{};
    record_.split = split;
    const LoopResult loop = run_epochs(*this, *runner, split, batch_size, metric, db, graph, snapshot, record_);
    record_.best_epoch = loop.best_epoch;
    record_.selection_metric = selection_metric_name(metric);
    record_.best_val = loop.best;
    copy_data_in(snapshot, model_->parameters());
    if (!loop.stopped_non_finite && loop.epochs_run < config_.epochs) {
        std::cout << "  Early stopping after epoch " << loop.epochs_run << ": no validation improvement in "
                  << config_.patience << " epochs\n";
    }
    if (!loop.improved && config_.epochs > 0 && !loop.stopped_non_finite) {
        if (metric == SelectionMetric::AVERAGE_PRECISION) {
            std::cerr << "Warning: no epoch improved the validation average precision (the validation part has no "
                         "positive label); the initial weights are kept\n";
        } else if (config_.selection_metric) {
            std::cerr << "Warning: no epoch improved the validation " << selection_metric_name(metric)
                      << "; the initial weights are kept\n";
        }
    }
    report(loop.best, split, db, graph, runner->features());
    runner.reset();  // the training buffers go before the check's pass
    check_outputs_finite(db, graph);
    return loop.best;
}

}  // namespace tavik
