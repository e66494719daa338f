// The frozen encoder state as a Python dict, and back: what a saved model keeps of its preprocessing.
#pragma once

#include <pybind11/pybind11.h>

#include "encoding/encoder_state.hpp"

namespace tavik {

// {"columns": [{"table", "column", "type", and "mean"/"std", "vocabulary" or "year_mean"/"year_std"}]};
// floats are the exact single-precision values.
pybind11::dict encoder_state_to_dict(const EncoderState& state);
// Refuses (std::invalid_argument naming the entry and field) anything encoder_state_to_dict would not
// give: a missing or mistyped field, an unknown type, a non-finite statistic, a non-positive spread.
EncoderState encoder_state_from_dict(const pybind11::handle& state);

}  // namespace tavik
