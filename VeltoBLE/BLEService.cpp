#include "VeltoBLE/BLEService.h"

#include "VeltoCore/base/Precondition.h"

namespace velto {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

BLEUUID mustParse(std::string_view text) {
    auto uuid = BLEUUID::parse(text);
    precondition(uuid.has_value(), "a UUID constant is well-formed");
    return *uuid;
}

} // namespace

std::optional<BLEUUID> BLEUUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    BLEUUID uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        uuid.bytes_[byte++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    return uuid;
}

std::string BLEUUID::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0xF]);
    }
    return out;
}

namespace BLESpec {

const BLEUUID& serviceUUID() {
    static const BLEUUID uuid = mustParse(serviceText);
    return uuid;
}
const BLEUUID& reliableUUID() {
    static const BLEUUID uuid = mustParse(reliableText);
    return uuid;
}
const BLEUUID& unreliableUUID() {
    static const BLEUUID uuid = mustParse(unreliableText);
    return uuid;
}
const BLEUUID& identityUUID() {
    static const BLEUUID uuid = mustParse(identityText);
    return uuid;
}

} // namespace BLESpec

} // namespace velto
