// The _tavik_core extension module: registers the Python-facing names in their fixed order.
#include <pybind11/pybind11.h>

#include "bindings/bindings.hpp"

PYBIND11_MODULE(_tavik_core, m) {
    m.doc() = "Tavik: relational deep learning core bindings";
    tavik::register_inference_schema(m);
    tavik::register_trained_model(m);
    tavik::register_entry_points(m);
}
