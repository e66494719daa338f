// train_model and load_trained_model: a database, a task and the options in, a ready model out.
#include "training/pipeline.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "graph/fk_detector.hpp"
#include "graph/graph_builder.hpp"
#include "task/label_range.hpp"
#include "task/label_values.hpp"
#include "task/task_split.hpp"
#include "training/label_center.hpp"
#include "training/trainer.hpp"
#include "training/training_period.hpp"

namespace tavik {

namespace {

// The database with the links found in it, and its graph.
ModelParts read_database(Database database, const TaskSpec& task, const TrainConfig& config, bool detect_links) {
    ModelParts parts;
    parts.database = std::move(database);
    if (detect_links) FKDetector::detect(parts.database);
    parts.task = task;
    parts.graph = GraphBuilder::build(parts.database, config.fk_note_ignores_nulls);
    return parts;
}

// stats_from_training_period: the encoders learn from the rows that existed when the training period ended.
void fit_on_training_period(TrainConfig& config, const Database& database, const TaskSplit& split) {
    if (!config.stats_from_training_period) return;
    if (config.task.split_strategy != SplitStrategy::TEMPORAL) {
        throw std::invalid_argument(
            "Trainer: stats_from_training_period needs a temporal split (the training period "
            "is the earliest part of the task rows)");
    }
    config.fit_rows = std::make_shared<const VisibleRows>(rows_of_training_period(config.task, database, split));
}

// The training labels' range a model was trained with, given back to load_model.
void set_label_range(TrainConfig& config, const std::optional<std::pair<float, float>>& given) {
    if (config.clamp_to_label_range && !given) {
        throw std::invalid_argument(
            "load_model: clamp_to_label_range=True needs label_range=(low, high), the "
            "training labels' range (TrainedModel.label_range of the trained model)");
    }
    if (!given) return;
    if (!config.clamp_to_label_range) {
        throw std::invalid_argument("load_model: label_range is given but clamp_to_label_range is False");
    }
    const LabelRange range{given->first, given->second};
    check_label_range(range);
    config.label_range = range;
}

// The options load_model takes; the others keep their defaults, and a loaded model is never fitted.
TrainConfig load_config(const TrainConfig& given, const TaskSpec& task) {
    TrainConfig config;
#define TAVIK_LOAD_OPTION_true(name) config.name = given.name;
#define TAVIK_LOAD_OPTION_false(name)
#define TAVIK_OPTION(name, cpp_type, cpp_default, py_type, py_default, doc, shapes_weights, load, requires, \
                     keyword_only)                                                                          \
    TAVIK_LOAD_OPTION_##load(name)
#include "util/train_options.def"
#undef TAVIK_OPTION
#undef TAVIK_LOAD_OPTION_false
#undef TAVIK_LOAD_OPTION_true
    config.epochs = 0;
    config.task = task;
    config.poll = given.poll;
    return config;
}

}  // namespace

ModelParts train_model(Database database, const TaskSpec& given, TrainConfig config, bool detect_links) {
    ModelParts parts = read_database(std::move(database), given, config, detect_links);
    const Database& db = parts.database;
    // The split stores a normalised label's statistics into the task: the model and its parts get them.
    TaskSpec& task = parts.task;
    const TaskSplit split = task.build_split(db);
    config.task = task;
    check_task_options(config);
    check_temporal_options(config, db);  // before the trainer draws any weight
    if (config.require_labelled_parts) check_labelled_parts(task, split);
    if (config.clamp_to_label_range) config.label_range = training_label_range(task, db, split.train);
    if (config.label_history_values) fit_label_values(config.task, db, split.train);
    fit_on_training_period(config, db, split);
    Trainer trainer(config, db, parts.graph);
    if (config.start_at_label_center) start_at_label_center(trainer.model(), config, split.train);
    trainer.fit(split, db, parts.graph);
    parts.model = trainer.release_model();
    parts.training = trainer.record();
    return parts;
}

ModelParts build_model_to_load(Database database, const TaskSpec& task, const TrainConfig& given,
                               const LoadInputs& inputs, bool detect_links) {
    TrainConfig config = load_config(given, task);
    ModelParts parts = read_database(std::move(database), task, config, detect_links);
    const Database& db = parts.database;
    check_task_options(config);
    check_temporal_options(config, db);
    set_label_range(config, inputs.label_range);
    if (inputs.encoder_state) {
        config.encoder_state = std::make_shared<const EncoderState>(inputs.encoder_state());
    } else if (config.stats_from_training_period) {
        // The weights file brings the label statistics to the model; its parts keep those of this split.
        fit_on_training_period(config, db, parts.task.build_split(db));
    }
    parts.model = build_model(config, db, parts.graph);
    return parts;
}

ModelParts load_trained_model(Database database, const TaskSpec& task, const TrainConfig& config,
                              const std::string& weights_path, const LoadInputs& inputs, bool detect_links) {
    ModelParts parts = build_model_to_load(std::move(database), task, config, inputs, detect_links);
    parts.model->load_weights(weights_path);
    return parts;
}

}  // namespace tavik
