// The two epoch runners: full-graph passes (one optimizer step per epoch, or per batch) and
// time-consistent batches, each embedded as of its samples' times.
#include "training/epoch_runner.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <stdexcept>

#include "inference/time_consistent_embedder.hpp"
#include "training/trainer.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

using Clock = EpochProfile::Clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    return static_cast<double>(ticks) / 1e9 * 1000.0;
}

// The caller's chance to abandon training between steps (Ctrl-C from Python).
void poll(const TrainConfig& config) {
    if (config.poll) config.poll();
}

// Tells the caller how far the epoch has come (a progress bar), when it asked to be told.
void report_progress(const TrainConfig& config, size_t done, size_t total) {
    if (config.progress) config.progress(done, total);
}

// Whether a forward pass of the network over the encoder's output for this database and graph
// passes every check the network makes, reads only rows that exist, and gives every table
// num_rows x channels outputs. Conservative: false sends the caller through a real pass.
bool network_accepts(const Model& model, const Database& db, const HeteroGraph& graph) {
    const size_t channels = model.channels();
    if (model.encoder().channels != channels || model.network().channels != channels) return false;
    // Row counts the BLAS calls cannot take are refused by the layers themselves.
    const auto blas_rows = static_cast<int64_t>(std::numeric_limits<int>::max());
    for (const auto& [node_type, count] : graph.num_nodes) {
        if (count < 0 || count > blas_rows) return false;
    }
    for (const auto& [name, projection] : model.encoder().projections) {
        if (projection.out_dim != channels) return false;
    }
    const auto square = [channels](const Linear& lin) { return lin.in_dim == channels && lin.out_dim == channels; };
    for (const SAGELayer& layer : model.network().layers) {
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
        if (model.network().layers.empty() || db.tables.count(type.src_type) == 0) continue;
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

void EpochProfile::add(const std::array<Clock::time_point, 9>& marks) {
    for (size_t i = 0; i < ms.size(); ++i) ms[i] += ms_between(marks[i], marks[i + 1]);
}

void EpochProfile::print(std::ostream& out, size_t epoch) const {
    static const char* const names[] = {"zero", "enc_fwd", "gnn_fwd", "alloc", "head", "gnn_bwd", "enc_bwd", "opt"};
    out << std::fixed << std::setprecision(3) << "  [profile epoch " << epoch << "] ";
    for (size_t i = 0; i < ms.size(); ++i) out << names[i] << "=" << ms[i] << (i + 1 < ms.size() ? "ms  " : "ms\n");
}

namespace {

class FullGraphEpochs final : public EpochRunner {
public:
    explicit FullGraphEpochs(Trainer& trainer) : trainer_(trainer) {}

    void prepare(const Database& db, const HeteroGraph& graph) override;
    float run(const std::vector<TaskSample>& samples, size_t batch_size, const Database& db, const HeteroGraph& graph,
              EpochProfile& profile) override {
        return trainer_.config().step_per_batch ? run_step_per_batch(samples, batch_size, db, graph, profile)
                                                : run_one_step(samples, batch_size, db, graph, profile);
    }
    bool steps_each_batch() const override { return false; }

private:
    float run_one_step(const std::vector<TaskSample>& samples, size_t batch_size, const Database& db,
                       const HeteroGraph& graph, EpochProfile& profile);
    float run_step_per_batch(const std::vector<TaskSample>& samples, size_t batch_size, const Database& db,
                             const HeteroGraph& graph, EpochProfile& profile);

    Trainer& trainer_;
    NodeGradMap emb_grads_;
    // Whole-graph storage handed from pass to pass (the epoch functions say how).
    NodeGradMap spare_;
    std::vector<TaskSample> batch_;
};

// Stepping per batch computes, and back-propagates, the target table's embeddings only.
void FullGraphEpochs::prepare(const Database& db, const HeteroGraph& graph) {
    Model& model = trainer_.model();
    const TrainConfig& config = trainer_.config();
    if (model.encoder().prepare(db) && network_accepts(model, db, graph)) {
        // The network's output holds one table's rows per node type: the buffers are sized from
        // the tables, and only when an epoch will use them.
        if (config.epochs > 0) {
            for (const auto& [name, table] : db.tables) {
                if (config.step_per_batch && name != config.task.target_table) continue;
                emb_grads_[name].assign(table.num_rows() * config.channels, 0.0f);
            }
        }
        return;
    }
    // Inputs the network would refuse: a pass raises its error here, before the table starts.
    const NodeFeatureMap sizing = model.network().forward(model.encoder().transform(db), graph);
    for (const auto& [node_type, features] : sizing) {
        if (config.step_per_batch && node_type != config.task.target_table) continue;
        emb_grads_[node_type].assign(features.num_nodes * config.channels, 0.0f);
    }
}

// The original epoch: the whole graph forward once, every batch's head gradient accumulated,
// one backward pass and one optimizer step. Returns the mean training loss.
float FullGraphEpochs::run_one_step(const std::vector<TaskSample>& samples, size_t batch_size, const Database& db,
                                    const HeteroGraph& graph, EpochProfile& profile) {
    Trainer& trainer = trainer_;
    Model& model = trainer.model();
    NodeFeatureMap& features = features_;
    NodeGradMap& emb_grads = emb_grads_;
    NodeGradMap& spare = spare_;
    std::vector<TaskSample>& batch = batch_;
    const size_t n = samples.size();
    std::array<Clock::time_point, 9> marks;
    marks[0] = Clock::now();
    for (Parameter* p : model.parameters()) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
    marks[1] = Clock::now();
    model.encoder().transform_into(db, features);
    marks[2] = Clock::now();
    // One whole-graph matrix set passes from epoch to epoch: the network's output, then the input
    // gradients, then the next epoch's output. Its pages are not faulted in and cleared again.
    NodeFeatureMap emb;
    for (auto& [type, storage] : spare) emb[type].x = std::move(storage);
    spare.clear();
    model.network().forward_in_place_into(features, graph, nullptr, emb);
    marks[3] = Clock::now();
    poll(trainer.config());
    for (auto& entry : emb_grads) std::fill(entry.second.begin(), entry.second.end(), 0.0f);
    marks[4] = Clock::now();

    float sum = 0.0f;
    for (size_t start = 0; start < n; start += batch_size) {
        const size_t end = std::min(start + batch_size, n);
        batch.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                     samples.begin() + static_cast<std::ptrdiff_t>(end));
        const float batch_loss = trainer.forward_pass_batch(emb, batch, emb_grads, true);
        sum = std::fma(batch_loss, static_cast<float>(batch.size()), sum);
        poll(trainer.config());
        report_progress(trainer.config(), end, n);
    }

    // The last layer's backward does not read its output: its storage takes the input gradients.
    for (auto& [type, output] : emb) spare[type] = std::move(output.x);
    NodeFeatureMap().swap(emb);
    marks[5] = Clock::now();
    model.network().backward_into(emb_grads, graph, spare);
    marks[6] = Clock::now();
    poll(trainer.config());
    model.encoder().backward(spare);
    marks[7] = Clock::now();
    trainer.optimizer().step(model.parameters());
    marks[8] = Clock::now();
    profile.add(marks);
    return n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

// One optimizer step per batch: each step runs the graph forward with the current weights, the
// last layer for the target table only. Only the target rows of a batch receive a gradient, so
// only they are cleared after its step.
float FullGraphEpochs::run_step_per_batch(const std::vector<TaskSample>& samples, size_t batch_size, const Database& db,
                                          const HeteroGraph& graph, EpochProfile& profile) {
    Trainer& trainer = trainer_;
    Model& model = trainer.model();
    NodeFeatureMap& features = features_;
    NodeGradMap& emb_grads = emb_grads_;
    NodeGradMap& spare = spare_;
    std::vector<TaskSample>& batch = batch_;
    const size_t n = samples.size();
    std::vector<float>& target_grads =
        checked_at(emb_grads, trainer.config().task.target_table, "FullGraphEpochs::run_step_per_batch");
    const size_t channels = trainer.config().channels;
    float sum = 0.0f;
    std::array<Clock::time_point, 9> marks;
    NodeFeatureMap emb;  // the target table's embeddings, storage reused from step to step
    for (size_t start = 0; start < n; start += batch_size) {
        marks[0] = Clock::now();
        // Adam clears the gradients it consumes; only the first step of a call finds stale ones.
        if (start == 0) {
            for (Parameter* p : model.parameters()) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        }
        marks[1] = Clock::now();
        model.encoder().transform_into(db, features);
        marks[2] = Clock::now();
        model.network().forward_in_place_into(features, graph, &trainer.config().task.target_table, emb);
        marks[3] = Clock::now();
        const size_t end = std::min(start + batch_size, n);
        batch.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                     samples.begin() + static_cast<std::ptrdiff_t>(end));
        marks[4] = Clock::now();
        const float batch_loss = trainer.forward_pass_batch(emb, batch, emb_grads, true);
        sum = std::fma(batch_loss, static_cast<float>(batch.size()), sum);
        poll(trainer.config());
        marks[5] = Clock::now();
        // The input gradients are written into the previous step's storage.
        model.network().backward_into(emb_grads, graph, spare);
        marks[6] = Clock::now();
        model.encoder().backward(spare);
        marks[7] = Clock::now();
        trainer.optimizer().step(model.parameters());
        for (const TaskSample& s : batch) {
            std::fill_n(target_grads.begin() + static_cast<std::ptrdiff_t>(s.row * channels), channels, 0.0f);
        }
        marks[8] = Clock::now();
        profile.add(marks);
        poll(trainer.config());
        report_progress(trainer.config(), end, n);
    }
    return n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

class TimeConsistentEpochs final : public EpochRunner {
public:
    TimeConsistentEpochs(Trainer& trainer, TimeConsistentEmbedder& embedder) : trainer_(trainer), embedder_(embedder) {}

    // Each batch is embedded on its own: no whole-graph buffers, only the graph view.
    void prepare(const Database& db, const HeteroGraph& graph) override { embedder_.prepare(db, graph); }
    float run(const std::vector<TaskSample>& samples, size_t batch_size, const Database& db, const HeteroGraph& graph,
              EpochProfile& profile) override;
    bool steps_each_batch() const override { return true; }

private:
    Trainer& trainer_;
    TimeConsistentEmbedder& embedder_;
    std::vector<TaskSample> batch_;
};

// The time-consistent epoch: each batch is embedded on its own, every sample as of its own time, and
// takes its own optimizer step (one batch of all samples: one step per epoch). The embeddings come
// back in batch order, so the head addresses them by position.
float TimeConsistentEpochs::run(const std::vector<TaskSample>& samples, size_t batch_size, const Database& db,
                                const HeteroGraph& /*graph*/, EpochProfile& profile) {
    Trainer& trainer = trainer_;
    Model& model = trainer.model();
    TimeConsistentEmbedder& embedder = embedder_;
    std::vector<TaskSample>& batch = batch_;
    const size_t n = samples.size();
    const size_t channels = trainer.config().channels;
    const std::string& target = trainer.config().task.target_table;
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
        for (Parameter* p : model.parameters()) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        marks[1] = Clock::now();
        marks[2] = marks[1];
        NodeFeatureMap emb;
        emb[target] = NodeFeatures{target, rows, channels, embedder.embed(db, batch_rows)};
        marks[3] = Clock::now();
        NodeGradMap emb_grads;
        emb_grads[target].assign(rows * channels, 0.0f);
        marks[4] = Clock::now();
        const float batch_loss = trainer.forward_pass_batch(emb, batch, emb_grads, true);
        sum = std::fma(batch_loss, static_cast<float>(rows), sum);
        poll(trainer.config());
        marks[5] = Clock::now();
        embedder.backward(emb_grads.at(target));
        marks[6] = Clock::now();
        marks[7] = marks[6];
        trainer.optimizer().step(model.parameters());
        marks[8] = Clock::now();
        profile.add(marks);
        poll(trainer.config());
        report_progress(trainer.config(), end, n);
    }
    return n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

}  // namespace

std::unique_ptr<EpochRunner> make_epoch_runner(Trainer& trainer) {
    if (TimeConsistentEmbedder* embedder = trainer.model().time_consistent()) {
        return std::make_unique<TimeConsistentEpochs>(trainer, *embedder);
    }
    return std::make_unique<FullGraphEpochs>(trainer);
}

}  // namespace tavik
