#pragma once

// Running a program with arguments (directly, never through a shell).

#include "VeltoMacKit/deck/UnicodeText.h"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct DeckCommandAction {
    // The program's full path.
    UnicodeText executable;
    // Each may hold "{pin}".
    std::vector<UnicodeText> arguments;
    UnicodeText label;
    // Kept and stored; a press opens the key's app whenever the program is missing, whatever it says.
    bool fallbackToActivate = false;

    // The arguments with the pin filled in, or none (see DeckPin::expandArguments).
    std::optional<std::vector<std::string>> expandedArguments(std::string_view pin) const;
    bool needsPin() const;

    bool operator==(const DeckCommandAction&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckCommandAction& a);
// Every member is required; throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckCommandAction& a);

} // namespace velto

template <> struct std::hash<velto::DeckCommandAction> {
    std::size_t operator()(const velto::DeckCommandAction& a) const noexcept;
};
