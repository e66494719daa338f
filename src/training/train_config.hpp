// The settings of one training run: the network's sizes, the task and the optional behaviours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "encoding/encoder_state.hpp"
#include "task/label_range.hpp"
#include "task/task_spec.hpp"

namespace tavik {

struct TrainConfig {
    // The training options (sizes, learning settings, and the options beyond the original design, whose
    // defaults reproduce it bit for bit), declared once in train_options.def.
#define TAVIK_OPTION(name, cpp_type, cpp_default, py_type, py_default, doc, shapes_weights, load, requires, \
                     keyword_only)                                                                          \
    cpp_type name = cpp_default;
#include "util/train_options.def"
#undef TAVIK_OPTION
    float pos_weight = 1.0f;  // 1.0 asks the training loop for the automatic value
    TaskSpec task;
    // Called between the steps of training; it may throw to abandon the run (an interrupt from
    // the caller, say). Training changes nothing outside the trainer, so nothing is left half-done.
    std::function<void()> poll;
    // Called after each batch of an epoch's training with the samples done so far in the epoch and the
    // epoch's total, for a progress display; it may throw as poll may. It sees the run and changes nothing.
    std::function<void(size_t done, size_t total)> progress;
    // What the encoders learnt when the model was trained, applied unchanged instead of fitting them on
    // the database (a saved model loaded on a later database).
    std::shared_ptr<const EncoderState> encoder_state;
    // Fit the encoders' statistics on these rows only (those that existed by the end of the training period).
    std::shared_ptr<const VisibleRows> fit_rows;
    // With clamp_to_label_range: the training labels' range (found from the split, or given back to load_model).
    std::optional<LabelRange> label_range;
};

}  // namespace tavik
