/*
 * Fetches a JSON setting through value() and turns it into a plain C++ type, answering none when
 * the key is absent or the stored type does not fit.
 */
#include "VeltoMacKit/UserDefaults.h"

#include <limits>

namespace velto {

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
    if (v->is_number_integer()) return v->get<int64_t>() != 0;
    return std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<int64_t> UserDefaults::integer(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    // The unsigned case comes first because is_number_integer() is true for unsigned values too;
    // 9223372036854775808, one above the signed maximum, gives none instead of turning negative.
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

} // namespace velto
