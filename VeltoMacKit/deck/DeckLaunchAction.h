#pragma once

// Opening a new instance of the key's app with arguments.

#include "VeltoMacKit/deck/UnicodeText.h"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct DeckLaunchAction {
    // Each may hold "{pin}".
    std::vector<UnicodeText> arguments;
    UnicodeText label;

    // The arguments with the pin filled in, or none (see DeckPin::expandArguments).
    std::optional<std::vector<std::string>> expandedArguments(std::string_view pin) const;
    bool needsPin() const;

    bool operator==(const DeckLaunchAction&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckLaunchAction& a);
// Every member is required; throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckLaunchAction& a);

} // namespace velto

template <> struct std::hash<velto::DeckLaunchAction> {
    std::size_t operator()(const velto::DeckLaunchAction& a) const noexcept;
};
