#pragma once

// The stored JSON forms of the records the hub keeps in its settings: gesture tuning, deck appearance,
// trackpad look, and the trackpad dock's position and orientation (as bare numbers). Found by argument-
// dependent lookup, so `j.get<GestureTuningMessage>()` and `ordered_json(tuning)` work. Reading makes no
// range check; use isWireValid() on the result to treat a value the wire cannot carry as unreadable.

#include "VeltoCore/base/VeltoError.h"
#include "VeltoCore/wire/Messages.h"

#include <nlohmann/json.hpp>
#include <string>

namespace velto {

class RecordJsonError : public VeltoError {
public:
    enum class Kind : uint8_t {
        keyNotFound,   // a required key is absent
        typeMismatch,  // a key holds the wrong JSON type (null included)
        dataCorrupted, // a number that no value of the field can hold
        invalidValue,  // writing: a value JSON cannot hold (an infinity or NaN)
    };

    static RecordJsonError keyNotFound(std::string key) {
        return {Kind::keyNotFound, "keyNotFound", std::move(key)};
    }
    static RecordJsonError typeMismatch(std::string key) {
        return {Kind::typeMismatch, "typeMismatch", std::move(key)};
    }
    static RecordJsonError dataCorrupted(std::string key) {
        return {Kind::dataCorrupted, "dataCorrupted", std::move(key)};
    }
    static RecordJsonError invalidValue(std::string key) {
        return {Kind::invalidValue, "invalidValue", std::move(key)};
    }

    Kind kind() const { return kind_; }
    // The key concerned; empty for the record itself.
    const std::string& key() const { return key_; }

private:
    RecordJsonError(Kind kind, const char* name, std::string key)
        : VeltoError(std::string(name) + "(\"" + key + "\")")
        , kind_(kind)
        , key_(std::move(key)) {}

    Kind kind_;
    std::string key_;
};

void to_json(nlohmann::ordered_json& j, const GestureTuningMessage& m);
void from_json(const nlohmann::ordered_json& j, GestureTuningMessage& m);

void to_json(nlohmann::ordered_json& j, const DeckAppearanceMessage& m);
void from_json(const nlohmann::ordered_json& j, DeckAppearanceMessage& m);

void to_json(nlohmann::ordered_json& j, const TrackpadLookMessage& m);
void from_json(const nlohmann::ordered_json& j, TrackpadLookMessage& m);

void to_json(nlohmann::ordered_json& j, RailPosition p);
void from_json(const nlohmann::ordered_json& j, RailPosition& p);

void to_json(nlohmann::ordered_json& j, RailOrientation o);
void from_json(const nlohmann::ordered_json& j, RailOrientation& o);

} // namespace velto
