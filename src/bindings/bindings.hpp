// Registration functions of the extension module, called in order by the module definition.
#pragma once

#include <pybind11/pybind11.h>

namespace tavik {

// InferenceField, InferenceOutput, InferenceSchema.
void register_inference_schema(pybind11::module_& m);
// TrainedModel.
void register_trained_model(pybind11::module_& m);
// train, load_model.
void register_entry_points(pybind11::module_& m);

}  // namespace tavik
