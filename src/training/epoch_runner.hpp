// One training epoch, as the model's way of embedding runs it: full-graph passes or time-consistent batches.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"
#include "nn/sage/sage_layer.hpp"
#include "task/task_split.hpp"

namespace tavik {

class Trainer;

// Phase durations of one epoch in milliseconds, summed over its optimizer steps.
struct EpochProfile {
    using Clock = std::chrono::steady_clock;
    // zero, enc_fwd, gnn_fwd, alloc, head, gnn_bwd, enc_bwd, opt
    std::array<double, 8> ms{};

    // marks: the nine instants that bound the eight phases of one step.
    void add(const std::array<Clock::time_point, 9>& marks);
    void print(std::ostream& out, size_t epoch) const;
};

class EpochRunner {
public:
    virtual ~EpochRunner() = default;
    // Readies the buffers an epoch uses; raises, before the progress table starts, what a pass over
    // these inputs would raise.
    virtual void prepare(const Database& db, const HeteroGraph& graph) = 0;
    // One epoch over the samples in this order; returns the mean training loss.
    virtual float run(const std::vector<TaskSample>& samples, size_t batch_size, const Database& db,
                      const HeteroGraph& graph, EpochProfile& profile) = 0;
    // Whether each mini-batch takes an optimizer step of its own without step_per_batch.
    virtual bool steps_each_batch() const = 0;
    // The encoder's output storage, shared with the evaluation passes over the same database.
    NodeFeatureMap& features() { return features_; }

protected:
    NodeFeatureMap features_;
};

// The runner for the trainer's model: full-graph or time-consistent, as its embedder is.
std::unique_ptr<EpochRunner> make_epoch_runner(Trainer& trainer);

}  // namespace tavik
