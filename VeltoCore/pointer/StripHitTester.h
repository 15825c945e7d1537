#pragma once

// Decides what one finger does on the strip, the deck tile and the trackpad dock drawn over the trackpad.

#include "VeltoCore/wire/GestureTypes.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace velto {

class StripHitTester {
public:
    struct Key {
        uint16_t identifier = 0;
        double minX = 0;
        double maxX = 0;
        std::optional<double> minY; // either bound absent: the key spans its area's height
        std::optional<double> maxY;

        bool contains(double x, double y) const;
        bool operator==(const Key&) const = default;
    };

    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;

        bool contains(double px, double py) const {
            return x <= px && px < x + width && y <= py && py < y + height;
        }
        bool operator==(const Rect&) const = default;
    };

    struct Map {
        std::vector<Key> keys; // context controls, searched in order
        std::vector<Key> rail; // trackpad-dock keys
        Rect railBand;
        std::optional<Key> tile; // the deck tile
        double bandMinY = 0;
        double bandMaxY = 0;
        uint64_t generation = 0;

        Map() = default;
        Map(std::vector<Key> keys, std::optional<Key> tile, double bandMinY, double bandMaxY,
            uint64_t generation, std::vector<Key> rail, Rect railBand);
        // Without a trackpad dock.
        Map(std::vector<Key> keys, std::optional<Key> tile, double bandMinY, double bandMaxY,
            uint64_t generation);
        bool operator==(const Map&) const = default;
    };

    struct Fire {
        struct Control {
            uint16_t identifier = 0;
            bool operator==(const Control&) const = default;
        };
        struct DeckTileFlick {
            DeckFlick flick = DeckFlick::up;
            bool operator==(const DeckTileFlick&) const = default;
        };
        struct RailKey {
            uint8_t slot = 0;
            bool operator==(const RailKey&) const = default;
        };
        struct DeckTilePress {
            bool operator==(const DeckTilePress&) const = default;
        };
        using Value = std::variant<Control, DeckTileFlick, RailKey, DeckTilePress>;

        Value value;

        static Fire control(uint16_t identifier) { return {Control{identifier}}; }
        static Fire deckTileFlick(DeckFlick f) { return {DeckTileFlick{f}}; }
        static Fire railKey(uint8_t slot) { return {RailKey{slot}}; }
        static Fire deckTilePress() { return {DeckTilePress{}}; }
        bool operator==(const Fire&) const = default;
    };

    static constexpr uint16_t deckTileIdentifier = 0xFFFF;
    static constexpr uint16_t railIdentifierBase = 0xFF00;
    static constexpr double tileGestureWidthFactor = 1.5;

    static const Map& empty();

    StripHitTester() = default;

    void adopt(Map map);
    // Whether the finger armed a key; only a lone finger on a key does.
    bool landed(double x, double y, int existingContacts);
    void moved(double x, double y);
    void secondContactArrived() { armed_.reset(); }
    void cancelled() { armed_.reset(); }
    std::optional<Fire> lifted(double x, double y);

    bool isEngaged() const { return armed_.has_value(); }
    std::optional<uint16_t> highlighted() const;
    std::optional<DeckFlick> armedTileFlick() const;
    const Map& map() const { return map_; }

    bool operator==(const StripHitTester&) const = default;

private:
    struct Armed {
        uint16_t identifier = 0;
        uint64_t generation = 0;
        bool inside = false;
        bool isTile = false;
        bool isRail = false;
        double startX = 0;
        double startY = 0;
        std::optional<DeckFlick> armedFlick;
        bool operator==(const Armed&) const = default;
    };

    const Key* stripKeyAt(double x, double y) const;
    const Key* railKeyAt(double x, double y) const;
    bool tileAt(double x, double y) const;
    double tileGestureWidth() const;

    Map map_;
    std::optional<Armed> armed_;
};

} // namespace velto
