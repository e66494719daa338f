// The settings of one training run: the network's sizes, the task and the optional behaviours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "encoding/encoder_state.hpp"
#include "task/task_spec.hpp"

namespace tavik {

struct TrainConfig {
    size_t channels = 64;
    size_t gnn_layers = 2;
    size_t hidden = 64;
    float dropout = 0.3f;
    float lr = 0.0003f;
    float pos_weight = 1.0f;  // 1.0 asks the training loop for the automatic value
    size_t epochs = 30;
    size_t batch_size = 0;    // 0: one batch of all training samples
    TaskSpec task;
    // Options beyond the original design; their defaults reproduce it bit for bit.
    bool exclude_keys = false;              // key columns link tables but are not encoded
    bool step_per_batch = false;            // one optimizer step per mini-batch instead of per epoch
    std::optional<uint64_t> shuffle_seed;   // seeded reshuffle of the training samples every epoch
    size_t patience = 0;                    // stop after this many epochs without improvement; 0: never
    // Called between the steps of training; it may throw to abandon the run (an interrupt from
    // the caller, say). Training changes nothing outside the trainer, so nothing is left half-done.
    std::function<void()> poll;
    // What the encoders learnt when the model was trained, applied unchanged instead of fitting them on
    // the database (a saved model loaded on a later database).
    std::shared_ptr<const EncoderState> encoder_state;
    // Fit the encoders' statistics on these rows only (those that existed by the end of the training period).
    std::shared_ptr<const VisibleRows> fit_rows;
    // Each sample sees only rows no later than its time (strictly earlier in the task table), at every depth.
    bool time_consistent = false;
    // With time_consistent: the labels of strictly earlier task rows become inputs of their messages.
    bool label_history = false;
    // With time_consistent: timestamp cells give their age as of the time a row is seen, not a calendar year.
    bool relative_time = false;
    // With time_consistent: the first layer's mean over timed neighbours without one-hot columns is the
    // projection of the mean of their input rows, not the mean of their projections (the same value but
    // for float rounding), so a step no longer projects every row its samples can see.
    bool project_means = false;
};

}  // namespace tavik
