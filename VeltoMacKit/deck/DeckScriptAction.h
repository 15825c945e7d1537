#pragma once

// Running an AppleScript source with the key's pin and the clipboard filled in.

#include "VeltoMacKit/deck/UnicodeText.h"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct DeckScriptAction {
    UnicodeText source;
    UnicodeText label;
    // Set: a press while the key's app is not running does nothing.
    bool requiresRunning = false;

    // The source with "{pin}" and "{clipboard}" filled in as escaped string-literal text, or none when a
    // token it uses has nothing to fill it.
    std::optional<std::string> expandedSource(std::string_view pin, std::string_view clipboard) const;
    bool needsPin() const;

    bool operator==(const DeckScriptAction&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckScriptAction& a);
// Every member is required; throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckScriptAction& a);

} // namespace velto

template <> struct std::hash<velto::DeckScriptAction> {
    std::size_t operator()(const velto::DeckScriptAction& a) const noexcept;
};
