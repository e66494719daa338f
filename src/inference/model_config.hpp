// What shapes a model: the network's sizes, the task, and the options that change its inputs or its passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "encoding/encoder_state.hpp"
#include "task/label_range.hpp"
#include "task/task_spec.hpp"

namespace tavik {

struct ModelConfig {
    // Every option that shapes the model (shapes_weights in the option table), with its default.
#define TAVIK_MODEL_FIELD_true(name, cpp_type, cpp_default) cpp_type name = cpp_default;
#define TAVIK_MODEL_FIELD_false(name, cpp_type, cpp_default)
#define TAVIK_OPTION(name, cpp_type, cpp_default, py_type, py_default, doc, shapes_weights, load, requires, \
                     keyword_only)                                                                          \
    TAVIK_MODEL_FIELD_##shapes_weights(name, cpp_type, cpp_default)
#include "util/train_options.def"
#undef TAVIK_OPTION
#undef TAVIK_MODEL_FIELD_false
#undef TAVIK_MODEL_FIELD_true
    // The head's dropout while training: the head is the model's, its rate a training option.
    float dropout = 0.3f;
    // Threads of the network's full-graph passes (0: RowWorkers' default); the results do not depend on it.
    size_t num_threads = 0;
    TaskSpec task;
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
