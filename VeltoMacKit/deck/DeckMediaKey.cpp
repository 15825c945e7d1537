#include "VeltoMacKit/deck/DeckMediaKey.h"

#include "VeltoMacKit/deck/DeckJson.h"

namespace velto {

std::string_view title(DeckMediaKey key) {
    switch (key) {
    case DeckMediaKey::playPause:
        return "Play / pause";
    case DeckMediaKey::next:
        return "Next track";
    case DeckMediaKey::previous:
        return "Previous track";
    case DeckMediaKey::mute:
        return "Mute";
    }
    return {};
}

void to_json(nlohmann::ordered_json& j, DeckMediaKey key) {
    j = uint8_t(key);
}

void from_json(const nlohmann::ordered_json& j, DeckMediaKey& key) {
    const auto raw = deckjson::unsignedNumber(j, UINT8_MAX);
    const auto parsed = deckMediaKeyFromRaw(raw);
    if (!parsed)
        throw DeckJsonError::dataCorrupted("Cannot initialize DeckMediaKey from invalid UInt8 value " +
                                           std::to_string(raw));
    key = *parsed;
}

} // namespace velto
