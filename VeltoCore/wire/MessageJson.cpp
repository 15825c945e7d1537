#include "VeltoCore/wire/MessageJson.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velto {

using nlohmann::ordered_json;

namespace {

// The shortest decimal that reads back as the same single-precision value ("0.61", not 0.6100000143…).
double shortestDecimal(float v, const char* key) {
    if (!std::isfinite(v)) throw RecordJsonError::invalidValue(key);
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text - 1, v);
    *result.ptr = '\0';
    return std::strtod(text, nullptr);
}

void requireObject(const ordered_json& j) {
    if (!j.is_object()) throw RecordJsonError::typeMismatch("");
}

float numberValue(const ordered_json& value, const char* key) {
    if (!value.is_number()) throw RecordJsonError::typeMismatch(key);
    const double d = value.get<double>();
    // A number beyond single precision does not fit the field.
    if (!std::isfinite(d) || std::fabs(d) > double(FLT_MAX)) throw RecordJsonError::dataCorrupted(key);
    return float(d);
}

float requiredFloat(const ordered_json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) throw RecordJsonError::keyNotFound(key);
    return numberValue(*it, key);
}

// Absent or null reads as the fallback; anything but a number fails.
float optionalFloat(const ordered_json& j, const char* key, float fallback) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    return numberValue(*it, key);
}

bool optionalBool(const ordered_json& j, const char* key, bool fallback) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw RecordJsonError::typeMismatch(key);
    return it->get<bool>();
}

// A bare number 0...2, as the trackpad dock enumerations are stored.
uint8_t smallRawValue(const ordered_json& j) {
    if (!j.is_number()) throw RecordJsonError::typeMismatch("");
    if (j.is_number_float()) {
        const double d = j.get<double>();
        if (!(d >= 0 && d <= 2) || d != std::floor(d)) throw RecordJsonError::dataCorrupted("");
        return uint8_t(d);
    }
    if (j.is_number_unsigned()) {
        const auto v = j.get<uint64_t>();
        if (v > 2) throw RecordJsonError::dataCorrupted("");
        return uint8_t(v);
    }
    const auto v = j.get<int64_t>();
    if (v < 0 || v > 2) throw RecordJsonError::dataCorrupted("");
    return uint8_t(v);
}

} // namespace

// Every value is converted before `j` is touched: a throw out of to_json must leave `j` unallocated.
void to_json(ordered_json& j, const GestureTuningMessage& m) {
    ordered_json out = ordered_json::object();
    out["singleTapMaximumTravelPoints"] =
        shortestDecimal(m.singleTapMaximumTravelPoints, "singleTapMaximumTravelPoints");
    out["multiTapMaximumTravelPoints"] =
        shortestDecimal(m.multiTapMaximumTravelPoints, "multiTapMaximumTravelPoints");
    out["dragConfirmationPoints"] = shortestDecimal(m.dragConfirmationPoints, "dragConfirmationPoints");
    out["swipeAxisLockPoints"] = shortestDecimal(m.swipeAxisLockPoints, "swipeAxisLockPoints");
    out["swipeFullProgressPoints"] = shortestDecimal(m.swipeFullProgressPoints, "swipeFullProgressPoints");
    out["swipeCommitProgress"] = shortestDecimal(m.swipeCommitProgress, "swipeCommitProgress");
    out["restingTravelPoints"] = shortestDecimal(m.restingTravelPoints, "restingTravelPoints");
    out["dragWindowSeconds"] = shortestDecimal(m.dragWindowSeconds, "dragWindowSeconds");
    out["holdDragDelaySeconds"] = shortestDecimal(m.holdDragDelaySeconds, "holdDragDelaySeconds");
    j = std::move(out);
}

void from_json(const ordered_json& j, GestureTuningMessage& m) {
    requireObject(j);
    GestureTuningMessage read;
    read.singleTapMaximumTravelPoints = requiredFloat(j, "singleTapMaximumTravelPoints");
    read.multiTapMaximumTravelPoints = requiredFloat(j, "multiTapMaximumTravelPoints");
    read.dragConfirmationPoints = requiredFloat(j, "dragConfirmationPoints");
    read.swipeAxisLockPoints = requiredFloat(j, "swipeAxisLockPoints");
    read.swipeFullProgressPoints = requiredFloat(j, "swipeFullProgressPoints");
    read.swipeCommitProgress = requiredFloat(j, "swipeCommitProgress");
    read.restingTravelPoints = requiredFloat(j, "restingTravelPoints");
    read.dragWindowSeconds = requiredFloat(j, "dragWindowSeconds");
    read.holdDragDelaySeconds = optionalFloat(j, "holdDragDelaySeconds", 0.7f);
    m = read;
}

void to_json(ordered_json& j, const DeckAppearanceMessage& m) {
    ordered_json out = ordered_json::object();
    out["refraction"] = shortestDecimal(m.refraction, "refraction");
    out["aberration"] = shortestDecimal(m.aberration, "aberration");
    out["specular"] = shortestDecimal(m.specular, "specular");
    out["bevel"] = shortestDecimal(m.bevel, "bevel");
    out["edgeLight"] = shortestDecimal(m.edgeLight, "edgeLight");
    out["pressBurst"] = m.pressBurst;
    j = std::move(out);
}

void from_json(const ordered_json& j, DeckAppearanceMessage& m) {
    requireObject(j);
    DeckAppearanceMessage read;
    read.refraction = requiredFloat(j, "refraction");
    read.aberration = requiredFloat(j, "aberration");
    read.specular = requiredFloat(j, "specular");
    read.bevel = requiredFloat(j, "bevel");
    read.edgeLight = requiredFloat(j, "edgeLight");
    read.pressBurst = optionalBool(j, "pressBurst", false);
    m = read;
}

void to_json(ordered_json& j, const TrackpadLookMessage& m) {
    j = ordered_json::object();
    j["look"] = m.look;
}

void from_json(const ordered_json& j, TrackpadLookMessage& m) {
    requireObject(j);
    const auto it = j.find("look");
    if (it == j.end()) throw RecordJsonError::keyNotFound("look");
    if (!it->is_string()) throw RecordJsonError::typeMismatch("look");
    m.look = it->get<std::string>();
}

void to_json(ordered_json& j, RailPosition p) {
    j = uint8_t(p);
}
void from_json(const ordered_json& j, RailPosition& p) {
    p = RailPosition(smallRawValue(j));
}

void to_json(ordered_json& j, RailOrientation o) {
    j = uint8_t(o);
}
void from_json(const ordered_json& j, RailOrientation& o) {
    o = RailOrientation(smallRawValue(j));
}

} // namespace velto
