// The checked hash-map lookup: one message on every standard library, naming the operation and the key.
#pragma once

#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavik {

namespace detail {

inline std::string quote_key(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    out.append(text);
    out.push_back('\'');
    return out;
}

template <typename Key>
std::string describe_key(const Key& key) {
    if constexpr (std::is_convertible_v<const Key&, std::string_view>) {
        return quote_key(std::string_view(key));
    } else if constexpr (requires {
                             { key.key() } -> std::convertible_to<std::string_view>;
                         }) {
        return quote_key(key.key());
    } else if constexpr (std::is_arithmetic_v<Key>) {
        return std::to_string(key);
    } else {
        return "";
    }
}

// Out of line and cold, so that a lookup that finds its key builds no string.
template <typename Key>
[[noreturn, gnu::cold, gnu::noinline]] void throw_key_not_found(const char* operation, const Key& key) {
    std::string message = "unordered_map::at: key not found (";
    message.append(operation);
    const std::string text = describe_key(key);
    if (!text.empty()) message.append(": ").append(text);
    message.push_back(')');
    throw std::out_of_range(message);
}

}  // namespace detail

// Like unordered_map::at, but its error always begins "unordered_map::at: key not found" (libstdc++'s
// own says only "unordered_map::at"; callers match that text), followed by the operation and the key:
// "unordered_map::at: key not found (HeteroEncoder::transform: 'orders')".
template <typename Map, typename Key>
auto& checked_at(Map& map, const Key& key, const char* operation) {
    const auto it = map.find(key);
    if (it == map.end()) detail::throw_key_not_found(operation, key);
    return it->second;
}

}  // namespace tavik
