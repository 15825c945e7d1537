#include "VeltoCore/wire/LinkPreference.h"

#include "VeltoCore/wire/MessageJson.h"

#include <nlohmann/json.hpp>

namespace velto {
namespace {

template <class Json> LinkPreference preferenceFromJson(const Json& json) {
    if (!json.is_number()) throw RecordJsonError::typeMismatch("");
    const double number = json.template get<double>();
    for (LinkPreference p : kAllLinkPreferences)
        if (number == double(uint8_t(p))) return p;
    throw RecordJsonError::dataCorrupted("");
}

} // namespace

void to_json(nlohmann::json& json, LinkPreference preference) {
    json = uint8_t(preference);
}
void from_json(const nlohmann::json& json, LinkPreference& preference) {
    preference = preferenceFromJson(json);
}
void to_json(nlohmann::ordered_json& json, LinkPreference preference) {
    json = uint8_t(preference);
}
void from_json(const nlohmann::ordered_json& json, LinkPreference& preference) {
    preference = preferenceFromJson(json);
}

} // namespace velto
