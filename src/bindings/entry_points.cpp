// The module functions train and load_model: dictionaries in, a ready TrainedModel out.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/database_from_dict.hpp"
#include "bindings/encoder_state_dict.hpp"
#include "bindings/inference_schema_bindings.hpp"
#include "bindings/python_streams.hpp"
#include "bindings/task_from_dict.hpp"
#include "bindings/trained_model.hpp"
#include "graph/fk_detector.hpp"
#include "graph/graph_builder.hpp"
#include "task/label_values.hpp"
#include "training/trainer.hpp"
#include "training/training_period.hpp"

namespace py = pybind11;

// The parameter lists below are assembled from the option table by macros, laid out by hand.
// clang-format off
namespace tavik {

namespace {

// The entry points' parameters, py::args and settings come from train_options.def: each use defines
// TAVIK_OPTION_ROW and includes the table. The TAVIK_IF_ macros keep their tokens for the rows of one list (by the
// table's flags, true or false); every parameter and py::arg carries its own leading comma, so a list may be empty.
#define TAVIK_OPTION(name, cpp_type, cpp_default, py_type, py_default, doc, shapes_weights, load, requires, \
                     keyword_only)                                                                           \
    TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only)
#define TAVIK_IF(flag, ...) TAVIK_IF_EXPANDED(flag, __VA_ARGS__)
#define TAVIK_IF_EXPANDED(flag, ...) TAVIK_IF_##flag(__VA_ARGS__)
#define TAVIK_IF_true(...) __VA_ARGS__
#define TAVIK_IF_false(...)
#define TAVIK_NOT_true false
#define TAVIK_NOT_false true
#define TAVIK_IF_LOAD(load, ...) TAVIK_IF(load, __VA_ARGS__)
#define TAVIK_IF_KEYWORD(keyword_only, ...) TAVIK_IF(keyword_only, __VA_ARGS__)
#define TAVIK_IF_POSITIONAL(keyword_only, ...) TAVIK_IF(TAVIK_NOT_##keyword_only, __VA_ARGS__)

// Ctrl-C reaches Python as KeyboardInterrupt between training steps; the model under construction is then
// dropped whole.
void poll_python_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

Database ingest(const py::dict& db_tables, bool skip_fk_detection) {
    Database database = database_from_dict(db_tables);
    if (!skip_fk_detection) FKDetector::detect(database);
    return database;
}

std::shared_ptr<TrainedModel> make_model(Database& database, HeteroGraph& graph, const TaskSpec& task,
                                         std::unique_ptr<Model> trained, const py::object& inference_schema) {
    auto model = std::make_shared<TrainedModel>();
    model->database = std::move(database);
    model->graph = std::move(graph);
    model->task = task;
    model->model = std::move(trained);
    if (!inference_schema.is_none()) {
        model->inference_schema = static_cast<const InferenceSchema&>(inference_schema.cast<const PyInferenceSchema&>());
    }
    return model;
}

// stats_from_training_period: the encoders learn from the rows that existed when the training period ended.
void fit_on_training_period(TrainConfig& config, const Database& database, const TaskSplit& split) {
    if (!config.stats_from_training_period) return;
    if (config.task.split_strategy != SplitStrategy::TEMPORAL) {
        throw std::invalid_argument("Trainer: stats_from_training_period needs a temporal split (the training period "
                                    "is the earliest part of the task rows)");
    }
    config.fit_rows = std::make_shared<const VisibleRows>(rows_of_training_period(config.task, database, split));
}

// The training labels' range a model was trained with, given back to load_model: it comes with
// clamp_to_label_range and only with it, since the weights file does not hold it.
void set_label_range(TrainConfig& config, const std::optional<std::pair<float, float>>& given) {
    if (config.clamp_to_label_range && !given) {
        throw std::invalid_argument("load_model: clamp_to_label_range=True needs label_range=(low, high), the "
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

std::shared_ptr<TrainedModel> train(const py::dict& db_tables, const py::dict& task_dict
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_POSITIONAL(keyword_only, , cpp_type name)
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
                                    , const py::object& inference_schema, bool skip_fk_detection
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_KEYWORD(keyword_only, , cpp_type name)
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
) {
    Database database = ingest(db_tables, skip_fk_detection);
    TaskSpec task = task_from_dict(task_dict);
    HeteroGraph graph = GraphBuilder::build(database, fk_note_ignores_nulls);
    const TaskSplit split = task.build_split(database);
    TrainConfig config;
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    config.name = name;
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
    config.task = task;
    config.poll = poll_python_signals;
    check_task_options(config);
    check_temporal_options(config, database);  // before the trainer draws any weight
    if (config.require_labelled_parts) check_labelled_parts(task, split);
    if (config.clamp_to_label_range) config.label_range = training_label_range(task, database, split.train);
    if (config.label_history_values) fit_label_values(config.task, database, split.train);
    fit_on_training_period(config, database, split);
    auto trainer = std::make_unique<Trainer>(config, database, graph);
    trainer->fit(split, database, graph);
    std::shared_ptr<TrainedModel> model = make_model(database, graph, task, trainer->release_model(), inference_schema);
    model->training = trainer->record();
    return model;
}

std::shared_ptr<TrainedModel> load_model(const py::dict& db_tables, const py::dict& task_dict,
                                         const std::string& weights_path
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_LOAD(load, TAVIK_IF_POSITIONAL(keyword_only, , cpp_type name))
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
                                         , const py::object& inference_schema, bool skip_fk_detection
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_LOAD(load, TAVIK_IF_KEYWORD(keyword_only, , cpp_type name))
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
                                         , const py::object& encoder_state,
                                         const std::optional<std::pair<float, float>>& label_range) {
    Database database = ingest(db_tables, skip_fk_detection);
    TaskSpec task = task_from_dict(task_dict);
    HeteroGraph graph = GraphBuilder::build(database, fk_note_ignores_nulls);
    // The options load_model takes rebuild the model; the others keep their defaults.
    TrainConfig config;
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_LOAD(load, config.name = name;)
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
    config.epochs = 0;  // a loaded model is never fitted
    config.task = task;
    config.poll = poll_python_signals;
    check_task_options(config);
    check_temporal_options(config, database);
    set_label_range(config, label_range);
    if (!encoder_state.is_none()) {
        // What the encoders learnt in training, applied unchanged to this database.
        config.encoder_state = std::make_shared<const EncoderState>(encoder_state_from_dict(encoder_state));
    } else if (config.stats_from_training_period) {
        fit_on_training_period(config, database, task.build_split(database));
    }
    std::unique_ptr<Model> model = build_model(config, database, graph);
    model->load_weights(weights_path);
    return make_model(database, graph, task, std::move(model), inference_schema);
}

}  // namespace

void register_entry_points(py::module_& m) {
    m.def("train", &train, py::arg("db_tables"), py::arg("task_dict")
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_POSITIONAL(keyword_only, , py::arg(#name) = cpp_type(cpp_default))
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
          , py::arg("inference_schema") = py::none(), py::arg("skip_fk_detection") = false, py::kw_only()
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_KEYWORD(keyword_only, , py::arg(#name) = cpp_type(cpp_default))
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
          , py::call_guard<PythonStreams>());
    m.def("load_model", &load_model, py::arg("db_tables"), py::arg("task_dict"), py::arg("weights_path")
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_LOAD(load, TAVIK_IF_POSITIONAL(keyword_only, , py::arg(#name) = cpp_type(cpp_default)))
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
          , py::arg("inference_schema") = py::none(), py::arg("skip_fk_detection") = false, py::kw_only()
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_LOAD(load, TAVIK_IF_KEYWORD(keyword_only, , py::arg(#name) = cpp_type(cpp_default)))
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
          , py::arg("encoder_state") = py::none(), py::arg("label_range") = py::none(),
          py::call_guard<PythonStreams>());
}

#undef TAVIK_OPTION

}  // namespace tavik
// clang-format on
