// Helpers shared by the console printouts.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace tavik {

// Left-justified field that never cuts a longer text and leaves the stream's flags alone.
inline void write_padded(std::ostream& out, const std::string& text, size_t width) {
    out << text;
    for (size_t i = text.size(); i < width; ++i) out << ' ';
}

}  // namespace tavik
