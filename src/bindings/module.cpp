// The _tavik_core extension module: registers the Python-facing names in their fixed order.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(_tavik_core, m) {
    m.doc() = "Tavik: relational deep learning core bindings";
}
