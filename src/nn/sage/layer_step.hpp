// One SAGE layer's step over a set of rows, after the aggregation: projections, their sum, bias and activation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nn/dense/linear.hpp"
#include "nn/dense/row_workers.hpp"
#include "nn/sage/sage_layer.hpp"

namespace tavik {

// Rows per range below which splitting element-wise work over the workers costs more than it saves.
inline constexpr size_t kMinRowsPerRange = 2048;

// fn over [0, rows), split over the workers when there are any, else on this thread.
void by_rows(RowWorkers* workers, size_t rows, const std::function<void(size_t, size_t)>& fn);

// The rows one step computes, and how their products are formed.
struct StepRows {
    size_t count = 0;
    // Null: one product over the `count` rows. Otherwise the rows are these rows of a full pass over
    // full_rows rows, and every product keeps the bits that pass gives them.
    const std::vector<uint32_t>* full_pass_ids = nullptr;
    size_t full_rows = 0;
};

// A narrow extra input of one message, count x width values weighted by a channels x width matrix
// (the label means and their weights).
struct SideInput {
    const float* values = nullptr;
    const float* weight = nullptr;
    size_t width = 0;
};

// The part of a layer that follows the aggregation, for the rows of one node type t:
//   neigh = +0 + m_1 + m_2 + ..., m_e = (W_e mean_e + b_e) [+ side_e], messages in call order;
//   pre = ((W_self[t] x + b_self[t]) + neigh) + bias[t], out = ReLU(pre) or pre.
// Each path aggregates in its own way and hands the means over one edge type at a time, in sorted
// edge-type order; so the full pass holds one edge type's means at a time. A new kind of aggregate
// is one more message (with its own projection) or side input.
class LayerStep {
public:
    // Throws when the layer has no self projection or bias for node_type. Uses scratch.neigh and
    // scratch.proj; the element-wise work runs on `workers` when given.
    LayerStep(const SAGELayer& layer, const std::string& node_type, const StepRows& rows, SageScratch& scratch,
              RowWorkers* workers = nullptr);

    // One edge type's message: `means` (count x channels) through lin, plus the side input if any.
    void add_message(const Linear& lin, const float* means, const SideInput& side = {});

    // The self rows (count x channels) through the self projection, the sum and the activation
    // into out (count x channels); into pre too, when given (its own storage).
    void finish(const float* self_input, bool relu, float* out, float* pre = nullptr);

private:
    void multiply(const Linear& lin, const float* x, float* y) const;

    const Linear& self_;
    const float* bias_;
    StepRows rows_;
    size_t channels_;
    SageScratch& scratch_;
    RowWorkers* workers_;
    bool has_messages_ = false;
};

}  // namespace tavik
