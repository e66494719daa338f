// Python classes InferenceField, InferenceOutput and InferenceSchema.
#include "bindings/inference_schema_bindings.hpp"

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/refuse_uninitialised.hpp"

namespace py = pybind11;

namespace tavik {

// Makes the schema structs constructible and editable from Python. The field and output classes
// are registered before the schema class, whose constructor and properties take them, so pybind11
// can show their Python names in its signatures. Reads of a schema hand out references into it,
// while construction and assignment copy values in. The closing calls run once all three classes
// are registered.
void register_inference_schema(py::module_& m) {
    py::class_<InferenceField>(m, "InferenceField")
        .def(py::init([](std::string field, std::string role, std::string type, bool required, std::string references,
                         std::string description) {
                 // Aggregate initialisation goes by position, and five of the six members are
                 // given strings, so a reordering of the struct's members could compile and still
                 // swap values silently.
                 return InferenceField{std::move(field), std::move(role),       std::move(type),
                                       required,         std::move(references), std::move(description)};
             }),
             py::arg("field"), py::arg("role"), py::arg("type"), py::arg("required") = true, py::arg("references") = "",
             py::arg("description") = "")
        .def_readwrite("field", &InferenceField::field)
        .def_readwrite("role", &InferenceField::role)
        .def_readwrite("type", &InferenceField::type)
        .def_readwrite("required", &InferenceField::required)
        .def_readwrite("references", &InferenceField::references)
        .def_readwrite("description", &InferenceField::description)
        .def("__repr__", &InferenceField::repr);

    py::class_<InferenceOutput>(m, "InferenceOutput")
        .def(py::init([](std::string type, std::string description, uint64_t num_classes) {
                 // A negative num_classes never gets here: pybind11 refuses it for uint64_t and
                 // raises TypeError.
                 return InferenceOutput{std::move(type), std::move(description), num_classes};
             }),
             py::arg("type"), py::arg("description") = "", py::arg("num_classes") = 0)
        .def_readwrite("type", &InferenceOutput::type)
        .def_readwrite("description", &InferenceOutput::description)
        .def_readwrite("num_classes", &InferenceOutput::num_classes)
        .def("__repr__", &InferenceOutput::repr);

    // Reading inputs builds a new Python list whose items refer to the schema's own fields:
    // s.inputs[0].required = False edits the schema, but s.inputs.append(f) changes only that
    // temporary list. reference_internal keeps the schema alive while such an item exists. After
    // s.inputs = [...], items read earlier refer to the retired fields, so edits to them no longer
    // reach the schema. Assigning output copies into the same member instead, so an earlier view
    // of it shows the new values.
    py::class_<PyInferenceSchema>(m, "InferenceSchema")
        .def(py::init([](std::vector<InferenceField> inputs, InferenceOutput output) {
                 // The arguments are already copies made by pybind11, so later edits to the Python
                 // objects passed in do not reach the schema.
                 return PyInferenceSchema(InferenceSchema{std::move(inputs), std::move(output)});
             }),
             py::arg("inputs"), py::arg("output"))
        .def_property(
            "inputs", [](PyInferenceSchema& s) -> std::vector<InferenceField>& { return s.inputs; },
            [](PyInferenceSchema& s, std::vector<InferenceField> fields) { s.replace_inputs(std::move(fields)); },
            py::return_value_policy::reference_internal)
        .def_property(
            "output", [](PyInferenceSchema& s) -> InferenceOutput& { return s.output; },
            [](PyInferenceSchema& s, const InferenceOutput& output) { s.output = output; },
            py::return_value_policy::reference_internal)
        .def("required_fields", &InferenceSchema::required_fields)
        .def("entity_keys", &InferenceSchema::entity_keys)
        .def("temporal_keys", &InferenceSchema::temporal_keys)
        .def("context_fields", &InferenceSchema::context_fields)
        .def("display", &InferenceSchema::display)
        .def("__repr__", &InferenceSchema::display);

    refuse_uninitialised_instances<InferenceField>();
    refuse_uninitialised_instances<InferenceOutput>();
    refuse_uninitialised_instances<PyInferenceSchema>();
}

}  // namespace tavik
