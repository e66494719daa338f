// Python class TrainedModel.
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/inference_schema_bindings.hpp"
#include "bindings/refuse_uninitialised.hpp"
#include "bindings/trained_model.hpp"

namespace py = pybind11;

namespace tavik {

void register_trained_model(py::module_& m) {
    py::class_<TrainedModel, std::shared_ptr<TrainedModel>>(m, "TrainedModel")
        .def("predict_all", &TrainedModel::predict_all,
             "Score every row in the task table. Returns predictions in row order.")
        .def("save", &TrainedModel::save, py::arg("path"), "Save weights to disk.")
        .def("load", &TrainedModel::load, py::arg("path"), "Load weights from disk.")
        .def_property_readonly("inference_schema", [](const TrainedModel& model) -> py::object {
            if (!model.inference_schema) return py::none();
            return py::cast(PyInferenceSchema(*model.inference_schema));
        });
    refuse_uninitialised_instances<TrainedModel>();
}

}  // namespace tavik
