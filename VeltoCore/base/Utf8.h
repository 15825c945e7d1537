#pragma once

// Strict UTF-8 for wire texts: validation, clipping at a whole scalar, and repair of text that is not UTF-8.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto::utf8 {

// Length of the well-formed scalar at the start of `s` (1...4), or 0 when it is not well-formed; then
// `*invalidRun` (when given) is the length of the maximal ill-formed subpart to replace (at least 1).
inline std::size_t scalarLength(std::span<const uint8_t> s, std::size_t* invalidRun = nullptr) {
    const std::size_t n = s.size();
    const uint8_t b0 = s[0];
    if (b0 < 0x80) return 1;
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xBF; // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF)
        need = 2;
    else if (b0 == 0xE0)
        need = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC)
        need = 3;
    else if (b0 == 0xED)
        need = 3, hi = 0x9F; // no surrogates
    else if (b0 >= 0xEE && b0 <= 0xEF)
        need = 3;
    else if (b0 == 0xF0)
        need = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
        need = 4;
    else if (b0 == 0xF4)
        need = 4, hi = 0x8F; // nothing above U+10FFFF
    else {
        if (invalidRun) *invalidRun = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < need; ++i) {
        if (i >= n) break;
        const uint8_t b = s[i];
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
    }
    if (i == need) return need;
    if (invalidRun) *invalidRun = i;
    return 0;
}

inline bool isValid(std::span<const uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = scalarLength(s.subspan(i));
        if (len == 0) return false;
        i += len;
    }
    return true;
}

inline std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline bool isValid(std::string_view s) {
    return isValid(bytesOf(s));
}

// The longest prefix of well-formed `s` that fits `limit` bytes and ends on a whole scalar.
inline std::string_view clipped(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t cut = limit;
    while (cut > 0 && (uint8_t(s[cut]) & 0xC0) == 0x80)
        --cut;
    return s.substr(0, cut);
}

// `s` with every maximal ill-formed subpart replaced by U+FFFD, so that anything sent is well-formed.
inline std::string repaired(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    const auto bytes = bytesOf(s);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t run = 0;
        const std::size_t len = scalarLength(bytes.subspan(i), &run);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += run;
        }
    }
    return out;
}

// Appends the scalar `code` (at most U+10FFFF) to `out` in UTF-8. `out` is any container of bytes with
// push_back, a wiped one too.
template <class Bytes> void appendScalar(Bytes& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

} // namespace velto::utf8
