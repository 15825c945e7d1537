#include "VeltoCore/pointer/StripHitTester.h"

#include <algorithm>

namespace velto {

namespace {

bool holds(const std::vector<StripHitTester::Key>& keys, uint16_t identifier) {
    return std::ranges::any_of(keys, [identifier](const auto& k) { return k.identifier == identifier; });
}

} // namespace

bool StripHitTester::Key::contains(double x, double y) const {
    if (!(minX <= x && x < maxX)) return false;
    if (!minY || !maxY) return true;
    return *minY <= y && y < *maxY;
}

StripHitTester::Map::Map(std::vector<Key> keys, std::optional<Key> tile, double bandMinY, double bandMaxY,
                         uint64_t generation, std::vector<Key> rail, Rect railBand)
    : keys(std::move(keys))
    , rail(std::move(rail))
    , railBand(railBand)
    , tile(std::move(tile))
    , bandMinY(bandMinY)
    , bandMaxY(bandMaxY)
    , generation(generation) {}

StripHitTester::Map::Map(std::vector<Key> keys, std::optional<Key> tile, double bandMinY, double bandMaxY,
                         uint64_t generation)
    : Map(std::move(keys), std::move(tile), bandMinY, bandMaxY, generation, {}, Rect{}) {}

const StripHitTester::Map& StripHitTester::empty() {
    static const Map map;
    return map;
}

const StripHitTester::Key* StripHitTester::stripKeyAt(double x, double y) const {
    if (!(map_.bandMinY <= y && y <= map_.bandMaxY)) return nullptr;
    for (const Key& k : map_.keys) {
        if (k.contains(x, y)) return &k;
    }
    return nullptr;
}

const StripHitTester::Key* StripHitTester::railKeyAt(double x, double y) const {
    if (!map_.railBand.contains(x, y)) return nullptr;
    for (const Key& k : map_.rail) {
        if (k.contains(x, y)) return &k;
    }
    return nullptr;
}

// The tile's own vertical bounds are not consulted: it lives in the strip's band.
bool StripHitTester::tileAt(double x, double y) const {
    return map_.tile && map_.bandMinY <= y && y <= map_.bandMaxY && map_.tile->minX <= x &&
           x < map_.tile->maxX;
}

double StripHitTester::tileGestureWidth() const {
    if (!map_.tile) return 0;
    return (map_.tile->maxX - map_.tile->minX) * tileGestureWidthFactor;
}

void StripHitTester::adopt(Map map) {
    map_ = std::move(map);
    if (!armed_) return;
    bool stillThere;
    if (armed_->isTile) {
        stillThere = map_.tile && map_.tile->identifier == armed_->identifier;
    } else if (armed_->isRail) {
        stillThere = holds(map_.rail, armed_->identifier);
    } else {
        stillThere = holds(map_.keys, armed_->identifier);
    }
    if (!stillThere || armed_->generation != map_.generation) armed_.reset();
}

bool StripHitTester::landed(double x, double y, int existingContacts) {
    if (existingContacts != 0 || armed_) return false;
    if (tileAt(x, y)) {
        armed_ = Armed{map_.tile->identifier, map_.generation, true, true, false, x, y, std::nullopt};
        return true;
    }
    bool isRail = false;
    const Key* key = stripKeyAt(x, y);
    if (!key) {
        key = railKeyAt(x, y);
        isRail = key != nullptr;
    }
    if (!key) return false;
    armed_ = Armed{key->identifier, map_.generation, true, false, isRail, 0, 0, std::nullopt};
    return true;
}

void StripHitTester::moved(double x, double y) {
    if (!armed_) return;
    Armed& a = *armed_;
    if (a.isTile) {
        a.inside = tileAt(x, y);
        a.armedFlick =
            DeckFlickRule::classify(x - a.startX, y - a.startY, tileGestureWidth(), a.armedFlick.has_value());
        return;
    }
    const Key* key = a.isRail ? railKeyAt(x, y) : stripKeyAt(x, y);
    a.inside = key && key->identifier == a.identifier;
}

std::optional<StripHitTester::Fire> StripHitTester::lifted(double x, double y) {
    if (!armed_) return std::nullopt;
    const Armed a = *armed_;
    armed_.reset();
    if (a.generation != map_.generation) return std::nullopt;
    if (a.isTile) {
        if (!map_.tile || map_.tile->identifier != a.identifier) return std::nullopt;
        // A flick fires wherever the finger lifts, unless it went beyond the key's reach.
        if (auto flick = DeckFlickRule::classify(x - a.startX, y - a.startY, tileGestureWidth(),
                                                 a.armedFlick.has_value())) {
            return Fire::deckTileFlick(*flick);
        }
        if (tileAt(x, y)) return Fire::deckTilePress();
        return std::nullopt;
    }
    if (a.isRail) {
        const Key* key = railKeyAt(x, y);
        if (!key || key->identifier != a.identifier) return std::nullopt;
        const uint16_t slot = uint16_t(a.identifier - railIdentifierBase);
        if ((a.identifier & 0xFF00) != railIdentifierBase || slot > 4) return std::nullopt;
        return Fire::railKey(uint8_t(slot));
    }
    const Key* key = stripKeyAt(x, y);
    if (!key || key->identifier != a.identifier) return std::nullopt;
    return Fire::control(a.identifier);
}

std::optional<uint16_t> StripHitTester::highlighted() const {
    if (!armed_) return std::nullopt;
    if (armed_->inside || (armed_->isTile && armed_->armedFlick)) return armed_->identifier;
    return std::nullopt;
}

std::optional<DeckFlick> StripHitTester::armedTileFlick() const {
    if (!armed_ || !armed_->isTile) return std::nullopt;
    return armed_->armedFlick;
}

} // namespace velto
