#include "VeltoMacKit/deck/DeckTile.h"

#include "VeltoMacKit/deck/DeckJson.h"

#include <algorithm>

namespace velto {
namespace {

struct TileNames {
    std::string_view raw, title, shortTitle;
};

constexpr std::array<TileNames, 6> kNames{{
    {"left", "Snap window left", "Snap left"},
    {"right", "Snap window right", "Snap right"},
    {"top", "Snap window to top", "Snap top"},
    {"bottom", "Snap window to bottom", "Snap bottom"},
    {"fill", "Fill the screen", "Fill"},
    {"centre", "Centre the window", "Centre"},
}};

} // namespace

std::string_view rawValue(DeckTile tile) {
    return kNames[std::size_t(tile)].raw;
}

std::optional<DeckTile> deckTileFromRaw(std::string_view raw) {
    for (const DeckTile tile : kAllDeckTiles)
        if (rawValue(tile) == raw) return tile;
    return std::nullopt;
}

std::string_view title(DeckTile tile) {
    return kNames[std::size_t(tile)].title;
}

std::string_view shortTitle(DeckTile tile) {
    return kNames[std::size_t(tile)].shortTitle;
}

Rect frame(DeckTile tile, const Rect& f, const std::optional<Rect>& current) {
    const double midX = f.minX() + f.width() * 0.5;
    const double midY = f.minY() + f.height() * 0.5;
    switch (tile) {
    case DeckTile::left:
        return Rect::make(f.minX(), f.minY(), f.width() * 0.5, f.height());
    case DeckTile::right:
        return Rect::make(midX, f.minY(), f.width() * 0.5, f.height());
    case DeckTile::top:
        return Rect::make(f.minX(), f.minY(), f.width(), f.height() * 0.5);
    case DeckTile::bottom:
        return Rect::make(f.minX(), midY, f.width(), f.height() * 0.5);
    case DeckTile::fill:
        return f;
    case DeckTile::centre:
        break;
    }
    const Size2 preferred =
        current ? current->size : Size2{(f.width() + f.width()) / 3, (f.height() + f.height()) / 3};
    const double w = std::min(f.width(), preferred.width);
    const double h = std::min(f.height(), preferred.height);
    return Rect::make(midX - w * 0.5, midY - h * 0.5, w, h);
}

void to_json(nlohmann::ordered_json& j, DeckTile tile) {
    j = std::string(rawValue(tile));
}

void from_json(const nlohmann::ordered_json& j, DeckTile& tile) {
    tile = deckjson::caseNamed(j, "DeckTile", deckTileFromRaw);
}

} // namespace velto
