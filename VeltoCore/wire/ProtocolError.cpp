#include "VeltoCore/wire/ProtocolError.h"

#include <fmt/format.h>

namespace velto {

std::string_view name(ProtocolError::Kind kind) {
    switch (kind) {
    case ProtocolError::Kind::truncated:
        return "truncated";
    case ProtocolError::Kind::badMagic:
        return "badMagic";
    case ProtocolError::Kind::unsupportedVersion:
        return "unsupportedVersion";
    case ProtocolError::Kind::unknownMessageType:
        return "unknownMessageType";
    case ProtocolError::Kind::malformedField:
        return "malformedField";
    case ProtocolError::Kind::trailingBytes:
        return "trailingBytes";
    case ProtocolError::Kind::wrongChannel:
        return "wrongChannel";
    }
    return "unknown";
}

ProtocolError ProtocolError::truncated(int64_t needed, int64_t available) {
    return {Kind::truncated,
            fmt::format("truncated(needed: {}, available: {})", needed, available),
            needed,
            available,
            0,
            {}};
}

ProtocolError ProtocolError::badMagic(uint16_t found) {
    return {Kind::badMagic, fmt::format("badMagic({})", found), found, 0, 0, {}};
}

ProtocolError ProtocolError::unsupportedVersion(uint8_t version) {
    return {Kind::unsupportedVersion, fmt::format("unsupportedVersion({})", version), version, 0, 0, {}};
}

ProtocolError ProtocolError::unknownMessageType(uint8_t code) {
    return {Kind::unknownMessageType, fmt::format("unknownMessageType({})", code), code, 0, 0, {}};
}

ProtocolError ProtocolError::malformedField(std::string label) {
    auto description = fmt::format("malformedField(\"{}\")", label);
    return {Kind::malformedField, std::move(description), 0, 0, 0, std::move(label)};
}

ProtocolError ProtocolError::trailingBytes(int64_t count) {
    return {Kind::trailingBytes, fmt::format("trailingBytes({})", count), count, 0, 0, {}};
}

ProtocolError ProtocolError::wrongChannel(MessageType type, Channel actual, Channel expected) {
    return {
        Kind::wrongChannel,
        fmt::format("wrongChannel({}, actual: {}, expected: {})", name(type), name(actual), name(expected)),
        uint8_t(type),
        uint8_t(actual),
        uint8_t(expected),
        {}};
}

EncodeError EncodeError::fieldTooLong(std::string label, uint64_t length, uint64_t limit) {
    auto description = fmt::format("fieldTooLong(\"{}\", length: {}, limit: {})", label, length, limit);
    return {std::move(description), std::move(label), length, limit};
}

} // namespace velto
