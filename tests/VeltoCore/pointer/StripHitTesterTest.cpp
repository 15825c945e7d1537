#include "VeltoCore/pointer/StripHitTester.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Key = StripHitTester::Key;
using Fire = StripHitTester::Fire;
using Map = StripHitTester::Map;

constexpr uint16_t kTile = StripHitTester::deckTileIdentifier;
constexpr uint16_t kRail = StripHitTester::railIdentifierBase;

// Strip band y 0...40: controls 10 at x 0...50 and 20 at x 50...100 (20 only in its upper half),
// the tile at x 200...300; the dock band x 0...200, y 100...150 with slots 0, 4 and 5 and a control id.
Map sampleMap(uint64_t generation = 1) {
    return Map({Key{10, 0, 50}, Key{20, 50, 100, 0.0, 20.0}}, Key{kTile, 200, 300, 500.0, 600.0}, 0, 40,
               generation,
               {Key{uint16_t(kRail + 0), 0, 40}, Key{uint16_t(kRail + 4), 40, 80},
                Key{uint16_t(kRail + 5), 80, 120}, Key{10, 120, 160}},
               StripHitTester::Rect{0, 100, 200, 50});
}

struct PressCase {
    const char* name;
    double downX, downY;
    double upX, upY;
    std::optional<Fire> fire;
};

TEST(StripHitTesterTest, PressesOfEachKind) {
    const PressCase cases[] = {
        {"control", 10, 20, 40, 39, Fire::control(10)},
        {"control on the band's top edge", 10, 0, 10, 40, Fire::control(10)},
        {"control lifted off its key", 10, 20, 60, 10, std::nullopt},
        {"control lifted outside the band", 10, 20, 10, 41, std::nullopt},
        {"vertical bounds of a control", 60, 5, 99, 19.9, Fire::control(20)},
        {"maxX is outside the key", 100, 5, 100, 5, std::nullopt},
        {"rail slot 0", 5, 120, 35, 149, Fire::railKey(0)},
        {"rail slot 4", 45, 120, 45, 120, Fire::railKey(4)},
        {"rail slot 5 never fires", 85, 120, 85, 120, std::nullopt},
        {"rail key without the dock prefix never fires", 130, 120, 130, 120, std::nullopt},
        {"rail lifted outside the dock band", 5, 120, 5, 150, std::nullopt},
        {"tile press ignores the tile's own vertical bounds", 250, 20, 260, 25, Fire::deckTilePress()},
        {"nothing under the finger", 150, 20, 150, 20, std::nullopt},
    };
    for (const auto& c : cases) {
        StripHitTester s;
        s.adopt(sampleMap());
        const bool armed = s.landed(c.downX, c.downY, 0);
        EXPECT_EQ(s.isEngaged(), armed) << c.name;
        s.moved(c.upX, c.upY);
        EXPECT_EQ(s.lifted(c.upX, c.upY), c.fire) << c.name;
        EXPECT_FALSE(s.isEngaged()) << c.name;
    }
}

TEST(StripHitTesterTest, OnlyALoneFingerArms) {
    StripHitTester s;
    s.adopt(sampleMap());
    EXPECT_FALSE(s.landed(10, 20, 1));
    EXPECT_TRUE(s.landed(10, 20, 0));
    EXPECT_FALSE(s.landed(60, 10, 0)); // already armed
    s.secondContactArrived();
    EXPECT_FALSE(s.isEngaged());
    EXPECT_FALSE(s.lifted(10, 20));
    s.landed(10, 20, 0);
    s.cancelled();
    EXPECT_FALSE(s.lifted(10, 20));
}

TEST(StripHitTesterTest, StripKeyWinsOverARailKeyUnderTheSamePoint) {
    StripHitTester s;
    s.adopt(Map({Key{10, 0, 50}}, std::nullopt, 0, 40, 1, {Key{kRail, 0, 50}},
                StripHitTester::Rect{0, 0, 50, 40}));
    s.landed(5, 5, 0);
    EXPECT_EQ(s.lifted(5, 5), Fire::control(10));
}

TEST(StripHitTesterTest, HighlightFollowsTheFinger) {
    StripHitTester s;
    s.adopt(sampleMap());
    s.landed(10, 20, 0);
    EXPECT_EQ(s.highlighted(), 10);
    s.moved(60, 10); // onto another key: the press stays with key 10
    EXPECT_FALSE(s.highlighted());
    EXPECT_TRUE(s.isEngaged());
    s.moved(20, 20);
    EXPECT_EQ(s.highlighted(), 10);
    EXPECT_FALSE(s.armedTileFlick());
}

struct FlickStep {
    double dx, dy;
    std::optional<DeckFlick> armed;
    bool highlighted;
};

TEST(StripHitTesterTest, TileFlickWithHysteresis) {
    // Tile 100 wide: W = 150, arm at 90, hold down to 52.5, abandoned beyond 390.
    const FlickStep steps[] = {
        {89, 0, std::nullopt, true}, // still on the tile
        {90, 0, DeckFlick::right, true},  {53, 0, DeckFlick::right, true}, {52, 0, std::nullopt, true},
        {-95, 0, DeckFlick::left, true},  {0, 100, DeckFlick::down, true}, {0, -100, DeckFlick::up, true},
        {391, 0, std::nullopt, false}, // beyond reach and off the tile
        {150, 0, DeckFlick::right, true}, {10, 5, std::nullopt, true},
    };
    StripHitTester s;
    s.adopt(Map({}, Key{kTile, 200, 300}, -1000, 1000, 7));
    ASSERT_TRUE(s.landed(210, 0, 0));
    for (const auto& st : steps) {
        s.moved(210 + st.dx, st.dy);
        EXPECT_EQ(s.armedTileFlick(), st.armed) << st.dx << "," << st.dy;
        EXPECT_EQ(s.highlighted().has_value(), st.highlighted) << st.dx << "," << st.dy;
    }
}

struct TileLiftCase {
    const char* name;
    double startX;
    std::vector<std::pair<double, double>> moves;
    std::pair<double, double> lift;
    std::optional<Fire> fire;
};

TEST(StripHitTesterTest, TileLifts) {
    const TileLiftCase cases[] = {
        {"flick fires wherever the finger lifts",
         210,
         {{100, 0}},
         {100, 0},
         Fire::deckTileFlick(DeckFlick::right)},
        {"armed flick holds at the lift", 210, {{100, 0}}, {60, 0}, Fire::deckTileFlick(DeckFlick::right)},
        {"unarmed at 60 is no flick, and off the tile no press", 290, {{10, 0}}, {60, 0}, std::nullopt},
        {"a tie goes sideways", 210, {{100, 100}}, {100, 100}, Fire::deckTileFlick(DeckFlick::right)},
        {"a tie to the left", 210, {{-100, -100}}, {-100, -100}, Fire::deckTileFlick(DeckFlick::left)},
        {"beyond reach gives nothing", 210, {{400, 0}}, {400, 0}, std::nullopt},
        {"beyond reach and back presses", 210, {{400, 0}, {20, 0}}, {20, 0}, Fire::deckTilePress()},
        {"plain press", 210, {}, {0, 0}, Fire::deckTilePress()},
    };
    for (const auto& c : cases) {
        StripHitTester s;
        s.adopt(Map({}, Key{kTile, 200, 300}, -1000, 1000, 7));
        ASSERT_TRUE(s.landed(c.startX, 0, 0));
        for (auto [dx, dy] : c.moves)
            s.moved(c.startX + dx, dy);
        EXPECT_EQ(s.lifted(c.startX + c.lift.first, c.lift.second), c.fire) << c.name;
    }
}

struct AdoptCase {
    const char* name;
    double downX, downY;
    Map next;
    bool survives;
};

TEST(StripHitTesterTest, AdoptKeepsAPressOnlyWhileItsKeyRemains) {
    Map noTile = sampleMap();
    noTile.tile.reset();
    Map noControl = sampleMap();
    noControl.keys.erase(noControl.keys.begin());
    Map noSlot = sampleMap();
    noSlot.rail.erase(noSlot.rail.begin());
    const AdoptCase cases[] = {
        {"same map", 10, 20, sampleMap(), true},    {"new generation", 10, 20, sampleMap(2), false},
        {"tile gone", 250, 20, noTile, false},      {"tile kept", 250, 20, noControl, true},
        {"control gone", 10, 20, noControl, false}, {"rail key gone", 5, 120, noSlot, false},
        {"rail key kept", 5, 120, noControl, true},
    };
    for (const auto& c : cases) {
        StripHitTester s;
        s.adopt(sampleMap());
        ASSERT_TRUE(s.landed(c.downX, c.downY, 0)) << c.name;
        s.adopt(c.next);
        EXPECT_EQ(s.isEngaged(), c.survives) << c.name;
        EXPECT_EQ(s.map(), c.next);
    }
}

TEST(StripHitTesterTest, EmptyMap) {
    StripHitTester s;
    EXPECT_EQ(s.map(), StripHitTester::empty());
    EXPECT_FALSE(s.landed(0, 0, 0));
    EXPECT_FALSE(s.lifted(0, 0));
    EXPECT_EQ(StripHitTester::tileGestureWidthFactor, 1.5);
}

} // namespace
} // namespace velto
