#include "VeltoMacKit/deck/DeckJson.h"

#include <cmath>

namespace velto {
namespace {

std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& key : path) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

const char* kindName(DeckJsonError::Kind kind) {
    switch (kind) {
    case DeckJsonError::Kind::typeMismatch:
        return "typeMismatch";
    case DeckJsonError::Kind::valueNotFound:
        return "valueNotFound";
    case DeckJsonError::Kind::keyNotFound:
        return "keyNotFound";
    case DeckJsonError::Kind::dataCorrupted:
        return "dataCorrupted";
    }
    return "";
}

const char* typeName(const nlohmann::ordered_json& value) {
    return value.type_name();
}

// Null is "no value"; anything else of the wrong type is a mismatch.
[[noreturn]] void wrongType(const nlohmann::ordered_json& value, const char* expected) {
    const std::string description =
        std::string("Expected ") + expected + " but found " + typeName(value) + ".";
    if (value.is_null()) throw DeckJsonError::valueNotFound(description);
    throw DeckJsonError::typeMismatch(description);
}

} // namespace

DeckJsonError::DeckJsonError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription)
    : VeltoError(std::string(kindName(kind)) + "(path: \"" + joined(codingPath) + "\", " + debugDescription +
                 ")")
    , kind_(kind)
    , codingPath_(std::move(codingPath))
    , debugDescription_(std::move(debugDescription)) {}

DeckJsonError DeckJsonError::within(const std::string& key) const {
    std::vector<std::string> path;
    path.reserve(codingPath_.size() + 1);
    path.push_back(key);
    path.insert(path.end(), codingPath_.begin(), codingPath_.end());
    return {kind_, std::move(path), debugDescription_};
}

namespace deckjson {

void requireObject(const Json& value, const char* what) {
    if (!value.is_object()) wrongType(value, what);
}

const Json* member(const Json& object, const std::string& key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

UnicodeText text(const Json& value) {
    if (!value.is_string()) wrongType(value, "a string");
    return UnicodeText(value.get_ref<const std::string&>());
}

bool boolean(const Json& value) {
    if (!value.is_boolean()) wrongType(value, "a boolean");
    return value.get<bool>();
}

std::vector<UnicodeText> textList(const Json& value) {
    if (!value.is_array()) wrongType(value, "an array");
    std::vector<UnicodeText> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        out.push_back(within("Index " + std::to_string(i), [&] { return text(value[i]); }));
    return out;
}

uint64_t unsignedNumber(const Json& value, uint64_t maximum) {
    if (!value.is_number()) wrongType(value, "a number");
    const auto outOfRange = [&] {
        return DeckJsonError::dataCorrupted("Parsed JSON number <" + value.dump() + "> does not fit.");
    };
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > maximum) throw outOfRange();
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < 0 || uint64_t(v) > maximum) throw outOfRange();
        return uint64_t(v);
    }
    // A written-out fraction such as 3.0 still names a whole number; 3.5 does not.
    const double d = value.get<double>();
    if (!(d >= 0 && d <= double(maximum)) || d != std::floor(d)) throw outOfRange();
    return uint64_t(d);
}

int64_t signedNumber(const Json& value) {
    if (!value.is_number()) wrongType(value, "a number");
    const auto outOfRange = [&] {
        return DeckJsonError::dataCorrupted("Parsed JSON number <" + value.dump() + "> does not fit.");
    };
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > uint64_t(INT64_MAX)) throw outOfRange();
        return int64_t(v);
    }
    const double d = value.get<double>();
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) || d != std::floor(d)) throw outOfRange();
    return int64_t(d);
}

} // namespace deckjson

} // namespace velto
