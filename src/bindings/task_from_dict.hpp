// Conversion of the Python task dictionary into a TaskSpec.
#pragma once

#include <pybind11/pybind11.h>

#include "task/task_spec.hpp"

namespace tavik {

// Checks only what the conversion needs: a missing required key raises KeyError,
// a value of the wrong Python type a cast error (RuntimeError), and an unknown
// enumeration text leaves its field at the default.
TaskSpec task_from_dict(const pybind11::dict& task_dict);

}  // namespace tavik
