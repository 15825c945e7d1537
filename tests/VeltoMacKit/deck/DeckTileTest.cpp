/*
 * Checks the rectangle each window tile takes within a screen's visible frame, and the names and
 * JSON form of the tiles. Halves and fill depend on the visible frame alone, while centre also
 * uses the window's current size when there is one.
 */
#include "VeltoMacKit/deck/DeckTile.h"

#include "VeltoMacKit/deck/DeckJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto {
namespace {

TEST(DeckTileTest, FramesInsideAVisibleFrame) {
    const Rect f = Rect::make(0, 25, 1440, 875);
    struct Case {
        DeckTile tile;
        std::optional<Rect> current;
        Rect expected;
    };
    // The frame starts at y 25, so a result that forgot the origin would fail. Centre without a
    // window takes two thirds of each side: 960 wide at x (1440 - 960) / 2 = 240. An 800 by 600
    // window keeps its size and lands at x 320, y 25 + (875 - 600) / 2 = 162.5; a larger one is
    // cut to the frame.
    const Case cases[] = {
        {DeckTile::left, std::nullopt, Rect::make(0, 25, 720, 875)},
        {DeckTile::right, std::nullopt, Rect::make(720, 25, 720, 875)},
        {DeckTile::top, std::nullopt, Rect::make(0, 25, 1440, 437.5)},
        {DeckTile::bottom, std::nullopt, Rect::make(0, 462.5, 1440, 437.5)},
        {DeckTile::fill, Rect::make(5, 5, 10, 10), f},
        {DeckTile::left, Rect::make(5, 5, 10, 10), Rect::make(0, 25, 720, 875)}, // the window does not matter
        {DeckTile::centre, std::nullopt, Rect::make(240, 25 + 875 / 2.0 - 1750 / 6.0, 960, 1750 / 3.0)},
        {DeckTile::centre, Rect::make(-900, 3000, 800, 600), Rect::make(320, 162.5, 800, 600)},
        {DeckTile::centre, Rect::make(0, 0, 2000, 1000), f},
    };
    for (const auto& c : cases) {
        const Rect r = frame(c.tile, f, c.current);
        EXPECT_DOUBLE_EQ(r.minX(), c.expected.minX()) << rawValue(c.tile);
        EXPECT_DOUBLE_EQ(r.minY(), c.expected.minY()) << rawValue(c.tile);
        EXPECT_DOUBLE_EQ(r.width(), c.expected.width()) << rawValue(c.tile);
        EXPECT_DOUBLE_EQ(r.height(), c.expected.height()) << rawValue(c.tile);
    }
    // Halves of an odd width are not rounded.
    EXPECT_DOUBLE_EQ(frame(DeckTile::right, Rect::make(0, 0, 1441, 900), std::nullopt).width(), 720.5);
    EXPECT_DOUBLE_EQ(frame(DeckTile::right, Rect::make(0, 0, 1441, 900), std::nullopt).minX(), 720.5);
}

TEST(DeckTileTest, NamesAndStoredForm) {
    EXPECT_EQ(title(DeckTile::top), "Snap window to top");
    EXPECT_EQ(shortTitle(DeckTile::centre), "Centre");
    EXPECT_EQ(nlohmann::ordered_json(DeckTile::centre).dump(), "\"centre\"");
    EXPECT_EQ(nlohmann::ordered_json("centre").get<DeckTile>(), DeckTile::centre);
    // Another spelling, another case, an empty string and a number all fail with the same error
    // type.
    for (const char* bad : {"\"center\"", "\"Left\"", "\"\"", "3"})
        EXPECT_THROW(nlohmann::ordered_json::parse(bad).get<DeckTile>(), DeckJsonError) << bad;
    for (const DeckTile t : kAllDeckTiles)
        EXPECT_EQ(deckTileFromRaw(rawValue(t)), t);
}

} // namespace
} // namespace velto
