#include "VeltoCore/pairing/PairingSecret.h"

#include "VeltoCore/base/ConstantTime.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <ostream>
#include <string_view>
#include <vector>

namespace velto {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The value of one upper-cased symbol, aliases included; -1 for anything else.
int symbolValue(char c) {
    if (c == 'I' || c == 'L') return 1;
    if (c == 'O') return 0;
    const auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : int(at);
}

} // namespace

PairingSecret::PairingSecret(std::span<const uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

PairingSecret::~PairingSecret() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::optional<PairingSecret> PairingSecret::fromBytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != byteCount) return std::nullopt;
    return PairingSecret(bytes);
}

std::string PairingSecret::displayString() const {
    std::string symbols;
    uint32_t accumulator = 0;
    int bits = 0;
    for (uint8_t byte : bytes_) {
        accumulator = (accumulator << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            symbols += kAlphabet[(accumulator >> bits) & 0x1F];
        }
    }
    if (bits > 0) symbols += kAlphabet[(accumulator << (5 - bits)) & 0x1F];

    std::string text;
    for (std::size_t i = 0; i < symbols.size(); i += 4) {
        if (i > 0) text += '-';
        text += symbols.substr(i, 4);
    }
    return text;
}

std::optional<PairingSecret> PairingSecret::parse(std::string_view text) {
    std::vector<uint8_t> out;
    uint32_t accumulator = 0;
    int bits = 0;
    for (char raw : text) {
        const char c = (raw >= 'a' && raw <= 'z') ? char(raw - 'a' + 'A') : raw;
        if (c == '-' || c == ' ') continue;
        const int value = symbolValue(c);
        if (value < 0) return std::nullopt;
        accumulator = (accumulator << 5) | uint32_t(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(accumulator >> bits));
            if (out.size() > byteCount) return std::nullopt;
        }
        accumulator &= (1u << bits) - 1;
    }
    // Fewer than five bits may be left over, and they must be zero.
    const bool cleanEnd = bits < 5 && accumulator == 0;
    auto secret = cleanEnd ? fromBytes(out) : std::nullopt;
    OPENSSL_cleanse(out.data(), out.size());
    return secret;
}

bool PairingSecret::operator==(const PairingSecret& other) const {
    return ConstantTime::equal(bytes_, other.bytes_);
}

void PrintTo(const PairingSecret&, std::ostream* os) {
    *os << "<redacted>";
}
std::ostream& operator<<(std::ostream& os, const PairingSecret&) {
    return os << "<redacted>";
}

} // namespace velto

std::size_t std::hash<velto::PairingSecret>::operator()(const velto::PairingSecret& s) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(s.bytes().data()), s.bytes().size()));
}
