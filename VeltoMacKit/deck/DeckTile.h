#pragma once

// The six places a deck key can put its app's front window: a half of the screen, all of it, or the middle.

#include "VeltoCore/base/Rect.h"

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace velto {

enum class DeckTile : uint8_t { left, right, top, bottom, fill, centre };
inline constexpr std::array<DeckTile, 6> kAllDeckTiles{DeckTile::left,   DeckTile::right, DeckTile::top,
                                                       DeckTile::bottom, DeckTile::fill,  DeckTile::centre};

// The case name, which is also the stored form.
std::string_view rawValue(DeckTile tile);
std::optional<DeckTile> deckTileFromRaw(std::string_view raw);
// "Snap window left" and the like: the editor's presets.
std::string_view title(DeckTile tile);
// "Snap left" and the like: the exit action's title.
std::string_view shortTitle(DeckTile tile);

// The rectangle the window takes inside a screen's visible frame (y grows downward). Only `centre` reads
// the window's current frame, and only its size: it keeps that size when it fits.
Rect frame(DeckTile tile, const Rect& visibleFrame, const std::optional<Rect>& currentFrame);

void to_json(nlohmann::ordered_json& j, DeckTile tile);
// One of the six case names; anything else throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckTile& tile);

} // namespace velto
