// The checked hash-map lookup, with one message on every standard library.
#pragma once

#include <stdexcept>

namespace tavik {

// Like unordered_map::at, but its error reads "unordered_map::at: key not found"
// everywhere (libstdc++'s own says only "unordered_map::at"): callers see that text.
template <typename Map, typename Key>
auto& checked_at(Map& map, const Key& key) {
    const auto it = map.find(key);
    if (it == map.end()) throw std::out_of_range("unordered_map::at: key not found");
    return it->second;
}

}  // namespace tavik
