#pragma once

// The settings of one defaults domain, by key. Values are JSON: a structured setting is kept as its JSON
// record, a flag as a boolean, a text as a string.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// Safe from any thread. A read sees every change made before it at once, whether or not the change is stored
// yet. Writes never fail visibly: a value that cannot be saved stays in effect for the run and the backend
// logs the failure.
class UserDefaults {
public:
    using Value = nlohmann::ordered_json;

    // The domain the hub and its settings live in.
    static constexpr std::string_view standardDomain = "com.velto.mac";

    virtual ~UserDefaults() = default;

    virtual std::optional<Value> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, Value value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Returns once every change made so far is stored; a backend that stores each change at once has nothing
    // to do.
    virtual void flush() {}

    // Typed reads: none when the key is absent or holds another JSON type.
    std::optional<std::string> string(std::string_view key) const;
    // A boolean, or a whole number (0 is false).
    std::optional<bool> boolean(std::string_view key) const;
    // Any number.
    std::optional<double> number(std::string_view key) const;
    // A whole number within the signed 64-bit range.
    std::optional<int64_t> integer(std::string_view key) const;
};

} // namespace velto
