#pragma once

// Reading the deck's stored JSON. Every value is read strictly: a member of the wrong type, a number that
// does not fit its field or a missing required member fails the whole value with a DeckJsonError that
// names where it happened, and the caller falls back to its default.

#include "VeltoCore/base/VeltoError.h"
#include "VeltoMacKit/deck/UnicodeText.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class DeckJsonError : public VeltoError {
public:
    enum class Kind : uint8_t {
        typeMismatch,  // a value of the wrong JSON type
        valueNotFound, // null where a value is required
        keyNotFound,   // a required member is absent
        dataCorrupted, // a value of the right type that no value of the field can hold
    };

    static DeckJsonError typeMismatch(std::string debugDescription) {
        return {Kind::typeMismatch, {}, std::move(debugDescription)};
    }
    static DeckJsonError valueNotFound(std::string debugDescription) {
        return {Kind::valueNotFound, {}, std::move(debugDescription)};
    }
    static DeckJsonError keyNotFound(const std::string& key) {
        return {Kind::keyNotFound, {key}, "No value associated with key \"" + key + "\"."};
    }
    static DeckJsonError dataCorrupted(std::string debugDescription) {
        return {Kind::dataCorrupted, {}, std::move(debugDescription)};
    }

    Kind kind() const { return kind_; }
    // The member names from the stored value's top down to where reading failed.
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }
    // The same failure seen from the enclosing value, which read it under `key`.
    DeckJsonError within(const std::string& key) const;

private:
    DeckJsonError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription);

    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string debugDescription_;
};

namespace deckjson {

using Json = nlohmann::ordered_json;

// Runs `read` and adds `key` to the path of any failure it throws.
template <class Read> auto within(const std::string& key, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const DeckJsonError& e) {
        throw e.within(key);
    }
}

void requireObject(const Json& value, const char* what);
// The member, or null when it is absent.
const Json* member(const Json& object, const std::string& key);

UnicodeText text(const Json& value);
bool boolean(const Json& value);
std::vector<UnicodeText> textList(const Json& value);
// A whole number from 0 to `maximum`.
uint64_t unsignedNumber(const Json& value, uint64_t maximum);
int64_t signedNumber(const Json& value);

// A text naming one case of an enumeration (`parse` gives none for any other text, which is dataCorrupted).
template <class Parse> auto caseNamed(const Json& value, const char* typeName, Parse parse) {
    const UnicodeText raw = text(value);
    const auto parsed = parse(raw.view());
    if (!parsed)
        throw DeckJsonError::dataCorrupted(std::string("Cannot initialize ") + typeName +
                                           " from invalid String value " + raw.str());
    return *parsed;
}

// A required member read with `read`; absent fails with keyNotFound, errors inside carry the key.
template <class Read> auto required(const Json& object, const std::string& key, Read&& read) {
    const Json* value = member(object, key);
    if (!value) throw DeckJsonError::keyNotFound(key);
    return within(key, [&] { return read(*value); });
}

// An optional member: absent or null give none.
template <class Read>
auto optional(const Json& object, const std::string& key, Read&& read)
    -> std::optional<decltype(read(object))> {
    const Json* value = member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    return within(key, [&] { return read(*value); });
}

} // namespace deckjson

} // namespace velto
