#pragma once

// Reading an unsigned number from text the strict way: ASCII digits of the radix only (either case for
// letters), one optional leading "+", a leading "-" only before a value of 0, at least one digit, no
// whitespace, and the value must fit the type.

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace velto {

template <std::unsigned_integral T>
constexpr std::optional<T> parseUnsigned(std::string_view text, unsigned radix = 10) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'z')
            digit = unsigned(c - 'a') + 10;
        else if (c >= 'A' && c <= 'Z')
            digit = unsigned(c - 'A') + 10;
        else
            return std::nullopt;
        if (digit >= radix) return std::nullopt;
        if (value > (std::numeric_limits<T>::max() - digit) / radix) return std::nullopt;
        value = T(value * radix + digit);
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

} // namespace velto
