#include "VeltoMacKit/deck/DeckEntry.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

namespace velto {

using deckjson::Json;

DeckEntry DeckEntry::actionKey(uint8_t slot, DeckOperation operation) {
    std::string bundleID(operationPrefix);
    bundleID += rawValue(operation.kind);
    return DeckEntry{slot, UnicodeText{}, UnicodeText(std::move(bundleID)), std::move(operation)};
}

void to_json(Json& j, const DeckEntry& e) {
    Json out = Json::object();
    out["slot"] = e.slot;
    out["path"] = e.path;
    out["bundleID"] = e.bundleID;
    if (e.operation) out["operation"] = *e.operation;
    j = std::move(out);
}

void from_json(const Json& j, DeckEntry& e) {
    using namespace deckjson;
    requireObject(j, "an entry object");
    DeckEntry read;
    read.slot = uint8_t(required(j, "slot", [](const Json& v) { return unsignedNumber(v, UINT8_MAX); }));
    read.path = optional(j, "path", text).value_or(UnicodeText{});
    read.bundleID = optional(j, "bundleID", text).value_or(UnicodeText{});
    read.operation = optional(j, "operation", [](const Json& v) { return v.get<DeckOperation>(); });
    e = std::move(read);
}

std::vector<DeckEntry> deckEntriesFromJson(const Json& array) {
    if (!array.is_array()) throw DeckJsonError::typeMismatch("Expected an array of entries.");
    std::vector<DeckEntry> entries;
    entries.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i)
        entries.push_back(
            deckjson::within("Index " + std::to_string(i), [&] { return array[i].get<DeckEntry>(); }));
    return entries;
}

} // namespace velto

std::size_t std::hash<velto::DeckEntry>::operator()(const velto::DeckEntry& e) const noexcept {
    return velto::hashFields(e.slot, e.path, e.bundleID, e.operation);
}
