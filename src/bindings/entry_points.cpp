// The module functions train and load_model: dictionaries converted for the core's pipeline, its model wrapped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/database_from_dict.hpp"
#include "bindings/encoder_state_dict.hpp"
#include "bindings/inference_schema_bindings.hpp"
#include "bindings/python_streams.hpp"
#include "bindings/task_from_dict.hpp"
#include "bindings/trained_model.hpp"
#include "training/pipeline.hpp"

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

// progress(done, total) of a Python callable, called after each batch of an epoch; None asks for no call. What it
// raises ends training as an interrupt does.
std::function<void(size_t, size_t)> progress_callback(const py::object& progress) {
    if (progress.is_none()) return {};
    if (!PyCallable_Check(progress.ptr())) {
        throw py::type_error("train: progress must be a callable (done, total) or None, got " +
                             std::string(py::str(py::type::of(progress).attr("__name__"))));
    }
    return [progress](size_t done, size_t total) { progress(done, total); };
}

// The pipeline's parts as the Python object; the schema is converted last, as the model is complete.
std::shared_ptr<TrainedModel> wrap(ModelParts parts, const py::object& inference_schema) {
    auto model = std::make_shared<TrainedModel>();
    model->database = std::move(parts.database);
    model->graph = std::move(parts.graph);
    model->task = std::move(parts.task);
    model->model = std::move(parts.model);
    model->training = std::move(parts.training);
    if (!inference_schema.is_none()) {
        model->inference_schema = static_cast<const InferenceSchema&>(inference_schema.cast<const PyInferenceSchema&>());
    }
    return model;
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
                                    , const py::object& progress) {
    Database database = database_from_dict(db_tables);
    TaskSpec task = task_from_dict(task_dict);
    TrainConfig config;
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    config.name = name;
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
    config.poll = poll_python_signals;
    config.progress = progress_callback(progress);
    return wrap(train_model(std::move(database), task, std::move(config), !skip_fk_detection), inference_schema);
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
    Database database = database_from_dict(db_tables);
    TaskSpec task = task_from_dict(task_dict);
    TrainConfig config;
#define TAVIK_OPTION_ROW(name, cpp_type, cpp_default, load, keyword_only) \
    TAVIK_IF_LOAD(load, config.name = name;)
#include "util/train_options.def"
#undef TAVIK_OPTION_ROW
    config.poll = poll_python_signals;
    LoadInputs inputs;
    inputs.label_range = label_range;
    if (!encoder_state.is_none()) {
        inputs.encoder_state = [&encoder_state] { return encoder_state_from_dict(encoder_state); };
    }
    return wrap(load_trained_model(std::move(database), task, config, weights_path, inputs, !skip_fk_detection),
                inference_schema);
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
          , py::arg("progress") = py::none(), py::call_guard<PythonStreams>());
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
