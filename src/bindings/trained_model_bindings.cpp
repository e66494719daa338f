// Python class TrainedModel.
#include <pybind11/stl.h>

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

template <>
struct type_caster<EntityRefs> {
    PYBIND11_TYPE_CASTER(EntityRefs, const_name("dict[str, str]"));

    bool load(handle src, bool convert) {
        if (!PyDict_Check(src.ptr())) return false;
        make_caster<std::unordered_map<std::string, std::string>> map;
        if (!map.load(src, convert)) return false;
        value.refs = cast_op<std::unordered_map<std::string, std::string>&&>(std::move(map));
        return true;
    }
};

}  // namespace pybind11::detail

namespace tavik {

void register_trained_model(py::module_& m) {
    py::class_<TrainedModel, std::shared_ptr<TrainedModel>>(m, "TrainedModel")
        .def("predict_all", &TrainedModel::predict_all, py::call_guard<PythonStreams>(),
             "Score every row in the task table. Returns predictions in row order.")
        .def(
            "predict_entity",
            [](TrainedModel& model, const EntityRefs& entity_refs, std::optional<int64_t> as_of, bool match_text) {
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
                return encoder_state_to_dict(capture_encoder_state(model.model->encoder()));
            },
            "What the feature encoders learnt from the training data (statistics, vocabularies), as plain values "
            "that load_model(encoder_state=...) applies unchanged to another database.")
        .def_property_readonly("inference_schema", [](const TrainedModel& model) -> py::object {
            if (!model.inference_schema) return py::none();
            return py::cast(PyInferenceSchema(*model.inference_schema));
        });
    refuse_uninitialised_instances<TrainedModel>();
}

}  // namespace tavik
