// What shapes a model: the network's sizes, the task, and the options that change its inputs or its passes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "encoding/encoder_state.hpp"
#include "task/label_range.hpp"
#include "task/task_spec.hpp"

namespace tavik {

struct ModelConfig {
    size_t channels = 64;
    size_t gnn_layers = 2;
    size_t hidden = 64;
    float dropout = 0.3f;
    TaskSpec task;
    bool exclude_keys = false;     // key columns link tables but are not encoded
    bool time_consistent = false;  // every row is embedded as of its own time
    bool label_history = false;    // with time_consistent: earlier task rows' labels are message inputs
    bool relative_time = false;    // with time_consistent: timestamps read as ages as of the time seen
    bool project_means = false;    // with time_consistent: first-layer means projected from mean input rows
    bool neighbor_counts = false;  // with time_consistent: log(1 + visible neighbours) enters every message
    size_t recent_neighbors = 0;   // with time_consistent: > 0 adds the mean of this many latest neighbours
    // What the encoders learnt when the model was trained, applied unchanged instead of fitting them on the
    // database (a saved model loaded on a later database).
    std::shared_ptr<const EncoderState> encoder_state;
    // Fit the encoders' statistics on these rows only (those that existed by the end of the training period).
    std::shared_ptr<const VisibleRows> fit_rows;
    // A regression's served predictions and its metrics are held within this range (the training labels' own
    // scale); the loss that trains it is not.
    std::optional<LabelRange> label_range;
};

}  // namespace tavik
