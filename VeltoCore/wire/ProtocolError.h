#pragma once

// Failures of decoding and of receiving packets, and the one failure of encoding.

#include "VeltoCore/base/VeltoError.h"
#include "VeltoCore/wire/MessageType.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velto {

class ProtocolError : public VeltoError {
public:
    enum class Kind : uint8_t {
        truncated,
        badMagic,
        unsupportedVersion,
        unknownMessageType,
        malformedField,
        trailingBytes,
        wrongChannel,
    };

    static ProtocolError truncated(int64_t needed, int64_t available);
    static ProtocolError badMagic(uint16_t found);
    static ProtocolError unsupportedVersion(uint8_t version);
    static ProtocolError unknownMessageType(uint8_t code);
    static ProtocolError malformedField(std::string label);
    static ProtocolError trailingBytes(int64_t count);
    static ProtocolError wrongChannel(MessageType type, Channel actual, Channel expected);

    Kind kind() const { return kind_; }
    // truncated
    int64_t needed() const { return a_; }
    int64_t available() const { return b_; }
    // badMagic: the 16-bit value found; unsupportedVersion: the version byte; unknownMessageType: the code
    // byte
    uint32_t value() const { return uint32_t(a_); }
    // malformedField
    const std::string& label() const { return label_; }
    // trailingBytes
    int64_t count() const { return a_; }
    // wrongChannel
    MessageType messageType() const { return MessageType(uint8_t(a_)); }
    Channel actual() const { return Channel(uint8_t(b_)); }
    Channel expected() const { return Channel(uint8_t(c_)); }

    bool operator==(const ProtocolError& o) const {
        return kind_ == o.kind_ && a_ == o.a_ && b_ == o.b_ && c_ == o.c_ && label_ == o.label_;
    }

private:
    ProtocolError(Kind kind, std::string description, int64_t a, int64_t b, int64_t c, std::string label)
        : VeltoError(std::move(description))
        , kind_(kind)
        , a_(a)
        , b_(b)
        , c_(c)
        , label_(std::move(label)) {}

    Kind kind_;
    int64_t a_ = 0;
    int64_t b_ = 0;
    int64_t c_ = 0;
    std::string label_;
};

std::string_view name(ProtocolError::Kind kind);

// A producer handed the encoder a field whose length its length prefix cannot hold (a nonce or proof over
// 65,535 bytes, an icon over 4,294,967,295). Refused before anything is written, so no length is ever cut.
class EncodeError : public VeltoError {
public:
    enum class Kind : uint8_t { fieldTooLong };

    static EncodeError fieldTooLong(std::string label, uint64_t length, uint64_t limit);

    Kind kind() const { return kind_; }
    const std::string& label() const { return label_; }
    uint64_t length() const { return length_; }
    uint64_t limit() const { return limit_; }

    bool operator==(const EncodeError& o) const {
        return kind_ == o.kind_ && label_ == o.label_ && length_ == o.length_ && limit_ == o.limit_;
    }

private:
    EncodeError(std::string description, std::string label, uint64_t length, uint64_t limit)
        : VeltoError(std::move(description))
        , label_(std::move(label))
        , length_(length)
        , limit_(limit) {}

    Kind kind_ = Kind::fieldTooLong;
    std::string label_;
    uint64_t length_ = 0;
    uint64_t limit_ = 0;
};

} // namespace velto
