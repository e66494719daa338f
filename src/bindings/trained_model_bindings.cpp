// Python class TrainedModel.
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/inference_schema_bindings.hpp"
#include "bindings/trained_model.hpp"

namespace py = pybind11;

namespace tavik {

void register_trained_model(py::module_& m) {
    py::class_<TrainedModel, std::shared_ptr<TrainedModel>>(m, "TrainedModel")
        .def("predict_all", &TrainedModel::predict_all,
             "Score every row in the task table. Returns predictions in row order.")
        .def("predict_entity", &TrainedModel::predict_entity, py::arg("entity_refs"))
        .def("predict", &TrainedModel::predict, py::arg("inputs"))
        .def("save", &TrainedModel::save, py::arg("path"), "Save weights to disk.")
        .def("load", &TrainedModel::load, py::arg("path"), "Load weights from disk.")
        .def("get_table_info", &TrainedModel::get_table_info, py::arg("table_name"),
             "Return column metadata for a table in the model's internal database.")
        .def("get_column_values", &TrainedModel::get_column_values, py::arg("table_name"), py::arg("col_name"),
             "Return all values for a column as a Python list.")
        .def("get_row", &TrainedModel::get_row, py::arg("table_name"), py::arg("row_idx"),
             "Return all column values for a single row as a dict.")
        .def("predict_row_perturbed", &TrainedModel::predict_row_perturbed, py::arg("table_name"),
             py::arg("row_idx"), py::arg("overrides"),
             "Run a forward pass with temporary feature overrides for one row, return prediction, then restore "
             "originals. Core primitive for LIME.")
        .def_property_readonly("inference_schema", [](const TrainedModel& model) -> py::object {
            if (!model.inference_schema) return py::none();
            return py::cast(PyInferenceSchema(*model.inference_schema));
        });
}

}  // namespace tavik
