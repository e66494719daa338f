// The class index named by a multiclass label, refused when it names no class.
#pragma once

#include <cstddef>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tavik {

// Labels carry class indices as floats and are truncated towards zero. A label
// that truncates to no class in 0 .. num_classes - 1 (including NaN) would index
// past a per-class row or counter, so it is refused instead of converted.
inline size_t class_index(float label, size_t num_classes, const char* operation, size_t sample) {
    if (!(label > -1.0f && static_cast<double>(label) < static_cast<double>(num_classes))) {
        std::ostringstream message;
        message << operation << ": label " << std::setprecision(9) << label << " of sample " << sample
                << " does not name one of the " << num_classes << " classes";
        throw std::runtime_error(message.str());
    }
    return static_cast<size_t>(label);
}

}  // namespace tavik
