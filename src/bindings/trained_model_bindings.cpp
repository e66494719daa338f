// Python class TrainedModel.
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "bindings/encoder_state_dict.hpp"
#include "bindings/inference_schema_bindings.hpp"
#include "bindings/python_streams.hpp"
#include "bindings/refuse_uninitialised.hpp"
#include "bindings/trained_model.hpp"

namespace py = pybind11;

namespace {

// The entity references of predict_entity. Only a dict of strings is accepted: any
// other mapping fails the signature (TypeError) before anything runs, as does a
// key or value that is not str, bytes or bytearray.
struct EntityRefs {
    std::unordered_map<std::string, std::string> refs;
};

}  // namespace

namespace pybind11::detail {

// Teaches pybind11 to turn a Python argument into an EntityRefs. The specialisation has to be seen
// before register_trained_model binds the lambda that takes this type; otherwise the generic
// caster, which looks for a registered Python class, would be chosen.
template <>
struct type_caster<EntityRefs> {
    // Declares the member value that load fills, and the type name that Python signatures and
    // TypeError messages show for this argument.
    PYBIND11_TYPE_CASTER(EntityRefs, const_name("dict[str, str]"));

    // Checks the container first, then leaves keys and values to the string map caster. A false
    // return means that the argument does not match the signature; no exception is set here.
    bool load(handle src, bool convert) {
        // Subclasses of dict pass this test too.
        if (!PyDict_Check(src.ptr())) return false;
        make_caster<std::unordered_map<std::string, std::string>> map;
        if (!map.load(src, convert)) return false;
        // The rvalue cast moves the finished map out of the local caster, so the strings are not
        // copied a second time.
        value.refs = cast_op<std::unordered_map<std::string, std::string>&&>(std::move(map));
        return true;
    }
};

}  // namespace pybind11::detail

namespace tavik {

namespace {

// Writes the same eight keys whatever the task, so Python code can read an epoch's validation
// metrics, the best validation and the test metrics in one way.
py::dict metrics_dict(const EvalMetrics& m) {
    py::dict out;
    out["loss"] = m.loss;
    out["average_precision"] = m.average_precision;
    out["roc_auc"] = m.roc_auc;
    out["accuracy"] = m.accuracy;
    out["f1"] = m.f1;
    out["rmse"] = m.rmse;
    out["mae"] = m.mae;
    out["r2"] = m.r2;
    return out;
}

// Keeps just the row index of each sample, in the order in which the split holds them.
py::list sample_rows(const std::vector<TaskSample>& samples) {
    py::list rows;
    for (const TaskSample& sample : samples) rows.append(sample.row);
    return rows;
}

// Copies the record into new Python objects at each read of the property, so a caller who edits
// the returned dict leaves the model's record as it was.
py::object training_record_dict(const TrainedModel& model) {
    if (!model.training) return py::none();
    const TrainingRecord& record = *model.training;
    py::list epochs;
    for (const EpochRecord& epoch : record.epochs) {
        py::dict entry;
        entry["epoch"] = epoch.epoch;
        entry["train_loss"] = epoch.train_loss;
        entry["val"] = metrics_dict(epoch.val);
        entry["seconds"] = epoch.seconds;
        epochs.append(std::move(entry));
    }
    py::dict split;
    split["train"] = sample_rows(record.split.train);
    split["val"] = sample_rows(record.split.val);
    split["test"] = sample_rows(record.split.test);
    py::dict out;
    out["epochs"] = std::move(epochs);
    out["best_epoch"] = record.best_epoch;
    out["selection_metric"] = record.selection_metric;
    out["best_val"] = metrics_dict(record.best_val);
    out["test"] = metrics_dict(record.test);
    out["split"] = std::move(split);
    // The function returns py::object while out is a py::dict; the explicit move hands its
    // reference over in that conversion.
    return std::move(out);
}

// The weights file's tensors in its order: name, shape, where its floats start among all the floats, and
// how many it holds.
py::list tensors_list(const TrainedModel& model) {
    py::list tensors;
    // Counted in floats, not bytes, and advanced after the entry is written, so each entry gets
    // the total before it. Tensors of 12, 3 and 8 floats get the offsets 0, 12 and 15.
    size_t offset = 0;
    for (const NamedParameter& tensor : model.model->tensors()) {
        py::dict entry;
        entry["name"] = tensor.name;
        entry["shape"] = py::cast(tensor.shape);
        entry["offset"] = offset;
        entry["floats"] = tensor.param->size();
        offset += tensor.param->size();
        tensors.append(std::move(entry));
    }
    return tensors;
}

// Per table (sorted), the width of each encoded column's block in the order of its raw feature row.
py::dict encoder_widths_dict(const TrainedModel& model) {
    // The names are sorted because the table map has no fixed order, while a Python dict keeps the
    // order of insertion.
    std::vector<std::string> names;
    for (const auto& entry : model.database.tables) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    py::dict widths;
    for (const std::string& name : names) {
        py::dict columns;
        // encoded_blocks gives the blocks in column order and skips those of width 0, so they do
        // not appear here. Widths 1, 12 and 5 add up to a projection input of 18; a table without
        // blocks gets an empty dict, although its projection still takes one input.
        for (const EncodedBlock& block : model.model->encoder().encoded_blocks(name, model.database.get_table(name))) {
            columns[py::str(block.column->name)] = block.width;
        }
        widths[py::str(name)] = std::move(columns);
    }
    return widths;
}

}  // namespace

// Binds the class with a shared_ptr holder, so Python and C++ code can share one model. No
// constructor is bound here, so instances have to come from C++ code. The calls that run the model
// hold a PythonStreams object for as long as they last, also when they throw; weight files, table
// lookups and the descriptive getters go without it.
void register_trained_model(py::module_& m) {
    py::class_<TrainedModel, std::shared_ptr<TrainedModel>>(m, "TrainedModel")
        .def("predict_all", &TrainedModel::predict_all, py::call_guard<PythonStreams>(),
             "Score every row in the task table. Returns predictions in row order.")
        .def(
            "predict_entity",
            [](TrainedModel& model, const EntityRefs& entity_refs, std::optional<int64_t> as_of, bool match_text) {
                // The wrapper type exists just to make the argument check strict; the call itself
                // gets the plain map. as_of and match_text are keyword-only, so a bare number or
                // bool cannot land in the wrong one, and None for as_of arrives as an empty
                // optional.
                return model.predict_entity(entity_refs.refs, as_of, match_text);
            },
            py::arg("entity_refs"), py::kw_only(), py::arg("as_of") = py::none(), py::arg("match_text") = false,
            py::call_guard<PythonStreams>())
        .def("predict", &TrainedModel::predict, py::arg("inputs"), py::call_guard<PythonStreams>())
        .def("save", &TrainedModel::save, py::arg("path"), "Save weights to disk.")
        .def("load", &TrainedModel::load, py::arg("path"), "Load weights from disk.")
        .def("get_table_info", &TrainedModel::get_table_info, py::arg("table_name"),
             "Return column metadata for a table in the model's internal database.")
        .def("get_column_values", &TrainedModel::get_column_values, py::arg("table_name"), py::arg("col_name"),
             "Return all values for a column as a Python list.")
        .def("get_row", &TrainedModel::get_row, py::arg("table_name"), py::arg("row_idx"),
             "Return all column values for a single row as a dict.")
        .def("predict_row_perturbed", &TrainedModel::predict_row_perturbed, py::arg("table_name"), py::arg("row_idx"),
             py::arg("overrides"), py::kw_only(), py::arg("as_of") = py::none(), py::call_guard<PythonStreams>(),
             "Run a forward pass with temporary feature overrides for one row, return prediction, then restore "
             "originals. Core primitive for LIME.")
        .def(
            "encoder_state",
            [](const TrainedModel& model) {
                // The state is captured at the time of the call, so the returned dict does not
                // follow a later change of the encoders.
                return encoder_state_to_dict(capture_encoder_state(model.model->encoder()));
            },
            "What the feature encoders learnt from the training data (statistics, vocabularies), as plain values "
            "that load_model(encoder_state=...) applies unchanged to another database.")
        .def(
            "label_statistics",
            [](const TrainedModel& model) {
                const LabelStats stats = model.model->label_stats();
                return py::make_tuple(stats.mean, stats.std);
            },
            "(mean, std) of the labels that a normalised regression's outputs are scaled back with, as the weights "
            "file keeps them; (0.0, 1.0) for every other task.")
        .def("tensors", &tensors_list,
             "The tensors of the weights file in its order, each a dict: name, shape ([rows, cols] of a matrix, a "
             "layer's weight out x in; [n] of a vector), offset (floats before it) and floats.")
        .def("encoder_widths", &encoder_widths_dict,
             "{table: {column: width}}: the width of each encoded column's block of its table's raw features, in "
             "their order (the input width of the table's projection is their sum, at least 1). Columns that "
             "encode to no feature (keys, text, the target) are left out.")
        .def("predict_all_outputs", &TrainedModel::predict_all_outputs, py::call_guard<PythonStreams>(),
             "The head's raw outputs of every row of the task table, row after row (output_dim values each: "
             "class logits, or the value before the label transform), from the same pass as predict_all.")
        .def_property_readonly("training_record", &training_record_dict,
                               "What training did: each epoch's loss and validation metrics, the epoch kept, the "
                               "best validation and the test metrics, the validation metric that picked the epoch, "
                               "and the rows of each part; None after load_model.")
        .def_property_readonly(
            "label_range",
            [](const TrainedModel& model) -> py::object {
                const std::optional<LabelRange>& range = model.model->config().label_range;
                // None is distinct from a range whose ends coincide: labels that are all 3 would
                // be reported as (3.0, 3.0).
                if (!range) return py::none();
                return py::make_tuple(range->low, range->high);
            },
            "The training labels' range (low, high) that regression predictions are held within "
            "(clamp_to_label_range), or None; load_model(label_range=...) takes it back.")
        .def_property_readonly("inference_schema", [](const TrainedModel& model) -> py::object {
            if (!model.inference_schema) return py::none();
            // The wrapper is a temporary, so py::cast moves it into an object that Python owns,
            // and each read of the property gives a new one.
            return py::cast(PyInferenceSchema(*model.inference_schema));
        });
    refuse_uninitialised_instances<TrainedModel>();
}

}  // namespace tavik
