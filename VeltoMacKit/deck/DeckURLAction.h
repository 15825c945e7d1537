#pragma once

// Opening a link built from a template, or the key's pin itself as the link.

#include "VeltoMacKit/deck/UnicodeText.h"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct DeckURLAction {
    // Stored as "template"; may hold the pin and clipboard tokens.
    UnicodeText urlTemplate;
    // Open without bringing the opening app to the front.
    bool background = false;
    // The pin is the link; the template is then ignored.
    bool pinIsDestination = false;
    // Open with the key's app rather than the default handler.
    bool inTargetApp = false;
    UnicodeText label;

    // The link to open, or none when the template cannot be filled or the result is no usable link.
    // A pin destination must be an http or https link; so must a filled template whose scheme came from
    // the pin or the clipboard. A template that writes its scheme out (maps://?q={pin:q}) keeps it.
    std::optional<std::string> url(std::string_view pin, std::string_view clipboard) const;
    bool needsPin() const;

    bool operator==(const DeckURLAction&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DeckURLAction& a);
// Every member is required; throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckURLAction& a);

} // namespace velto

template <> struct std::hash<velto::DeckURLAction> {
    std::size_t operator()(const velto::DeckURLAction& a) const noexcept;
};
