// Training a model on a database, and rebuilding a saved one: the one assembly that the Python module and the
// native tests share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "data/database.hpp"
#include "encoding/encoder_state.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/model.hpp"
#include "task/task_spec.hpp"
#include "training/train_config.hpp"
#include "training/training_record.hpp"

namespace tavik {

// A ready model and what it reads: the database (with the links found in it) and its graph, the task as given,
// and what training did (none for a model built to be loaded). The model holds no reference to the others (it
// only compares their addresses to know when to rebuild what it keeps of them), so they may be moved.
struct ModelParts {
    Database database;
    HeteroGraph graph;
    TaskSpec task;
    std::unique_ptr<Model> model;
    std::optional<TrainingRecord> training;
};

// What a saved model brings beside its options and weights.
struct LoadInputs {
    // What the encoders learnt in training, applied unchanged; without it they are fitted on the database.
    // Called once the options are checked, so that their faults are reported first.
    std::function<EncoderState()> encoder_state;
    // The training labels' range: given with clamp_to_label_range and only with it, since the weights file
    // does not hold it.
    std::optional<std::pair<float, float>> label_range;
};

// The graph of the database, the split of the task, the options checked, then training. Links that
// FKDetector finds from the values join the declared ones unless detect_links is false. Throws
// std::invalid_argument for options that cannot work, before any weight is drawn.
ModelParts train_model(Database database, const TaskSpec& task, TrainConfig config, bool detect_links = true);

// The model a saved one is loaded into, untrained: built from the options load_model takes (the others keep
// their defaults), with the frozen preprocessing and label range of `inputs`.
ModelParts build_model_to_load(Database database, const TaskSpec& task, const TrainConfig& config,
                               const LoadInputs& inputs = {}, bool detect_links = true);

// build_model_to_load, then the weights file at weights_path (std::runtime_error when it does not fit).
ModelParts load_trained_model(Database database, const TaskSpec& task, const TrainConfig& config,
                              const std::string& weights_path, const LoadInputs& inputs = {}, bool detect_links = true);

}  // namespace tavik
