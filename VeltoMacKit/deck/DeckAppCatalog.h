#pragma once

// The built-in catalogue of well-known apps, each with ready-made exits for the four drags, the sentence
// that says what they do and, where an exit reads the pin, the prompt for it. Only the deck editor reads
// it: it copies an entry's bindings into the stored ones, so a press never consults the catalogue.

#include "VeltoMacKit/deck/DeckKeyBindings.h"

#include <optional>
#include <vector>

namespace velto {

struct DeckAppCatalog {
    // The prompt for an app's pin.
    struct Pin {
        UnicodeText title;
        UnicodeText placeholder;
        UnicodeText detail;
        bool operator==(const Pin&) const = default;
    };

    struct App {
        // The identity of the entry and the look-up key.
        UnicodeText bundleID;
        UnicodeText name;
        UnicodeText summary;
        // Present exactly when one of the exits reads the pin.
        std::optional<Pin> pin;
        DeckKeyBindings bindings;

        const UnicodeText& id() const { return bundleID; }
        bool operator==(const App&) const = default;
    };

    // The 38 entries in their fixed order; built once and read-only afterwards.
    static const std::vector<App>& apps();
    // The entry whose identifier equals it exactly (letter case counts), or none.
    static std::optional<App> app(const UnicodeText& bundleID);
    // The entry's bindings, or DeckKeyBindings::generic() for an app without one.
    static DeckKeyBindings bindings(const UnicodeText& bundleID);
};

} // namespace velto

template <> struct std::hash<velto::DeckAppCatalog::Pin> {
    std::size_t operator()(const velto::DeckAppCatalog::Pin& p) const noexcept;
};
template <> struct std::hash<velto::DeckAppCatalog::App> {
    std::size_t operator()(const velto::DeckAppCatalog::App& a) const noexcept;
};
