// The binary weights file: parameter values in parameter order plus the label statistics.
#pragma once

#include <string>
#include <vector>

#include "nn/dense/parameter.hpp"

namespace tavik {

struct LabelStats {
    float mean = 0.0f;
    float std = 1.0f;
};

// Layout (native little-endian, no header beyond this): u64 P, f32 mean, f32 std,
// then per parameter u64 n and n f32 values. The file appears at `path` only once
// it is complete: it is written beside it and renamed into place.
void save_weights_file(const std::string& path, const std::vector<Parameter*>& params, LabelStats stats);

// Reads and checks the whole file before changing anything: on any error the
// parameters and `stats` are exactly as before.
void load_weights_file(const std::string& path, const std::vector<Parameter*>& params, LabelStats& stats);

}  // namespace tavik
