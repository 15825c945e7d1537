#include "VeltoCore/LinkPreference.h"

#include <nlohmann/json.hpp>

namespace velto {

void to_json(nlohmann::json& json, LinkPreference preference) {
    json = uint8_t(preference);
}

void from_json(const nlohmann::json& json, LinkPreference& preference) {
    if (!json.is_number())
        throw nlohmann::json::type_error::create(302, "link preference is not a number", &json);
    const double number = json.get<double>();
    for (LinkPreference p : kAllLinkPreferences) {
        if (number == double(uint8_t(p))) {
            preference = p;
            return;
        }
    }
    throw nlohmann::json::out_of_range::create(406, "link preference out of range", &json);
}

} // namespace velto
