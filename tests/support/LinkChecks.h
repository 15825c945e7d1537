#pragma once

// Small checks shared by the link tests: how a wait ended, and the pieces a byte stream was cut into.

#include "VeltoCore/link/Transport.h"
#include "net/StreamFramer.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace velto::test {

// Whether `error` holds an E equal to `expected`.
template <typename E> bool failsWith(const std::exception_ptr& error, const E& expected) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E& e) {
        return e == expected;
    } catch (...) {
    }
    return false;
}

inline bool failsClosed(const std::exception_ptr& error) {
    return failsWith(error, TransportError::closed());
}

// The length-framed form of a payload on a reliable lane.
inline std::vector<uint8_t> framed(const std::vector<uint8_t>& payload) {
    return StreamFramer::frame(payload);
}

inline std::vector<std::size_t> sizesOf(const std::vector<std::vector<uint8_t>>& pieces) {
    std::vector<std::size_t> sizes;
    for (const auto& p : pieces)
        sizes.push_back(p.size());
    return sizes;
}

inline std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& pieces) {
    std::vector<uint8_t> out;
    for (const auto& p : pieces)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace velto::test
