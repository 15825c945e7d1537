#pragma once

// Hashing of a value's fields in order: a list as its length then its elements, an optional as a presence
// flag then its value, so that the hash agrees with field-by-field equality.

#include "VeltoCore/base/InputModel.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace velto {

template <class T> std::size_t hashField(const T& value) {
    return std::hash<T>{}(value);
}

template <class T> std::size_t hashField(const std::vector<T>& values) {
    std::size_t seed = std::hash<std::size_t>{}(values.size());
    for (const auto& v : values)
        hashCombine(seed, hashField(v));
    return seed;
}

template <class T> std::size_t hashField(const std::optional<T>& value) {
    std::size_t seed = std::hash<bool>{}(value.has_value());
    if (value) hashCombine(seed, hashField(*value));
    return seed;
}

template <class First, class... Rest> std::size_t hashFields(const First& first, const Rest&... rest) {
    std::size_t seed = hashField(first);
    (hashCombine(seed, hashField(rest)), ...);
    return seed;
}

} // namespace velto
