#include "tools/PhoneError.h"

#include <fmt/format.h>

namespace velto {
namespace {

std::string describe(PhoneError::Kind kind, const std::string& detail) {
    const std::string name = PhoneError::caseName(kind);
    return detail.empty() ? name : fmt::format("{}({})", name, detail);
}

} // namespace

PhoneError::PhoneError(Kind kind, std::string detail)
    : VeltoError(describe(kind, detail))
    , kind_(kind)
    , detail_(std::move(detail)) {}

std::string PhoneError::caseName(Kind kind) {
    switch (kind) {
    case Kind::invalidCode:
        return "invalidCode";
    case Kind::refused:
        return "refused";
    case Kind::unreachable:
        return "unreachable";
    case Kind::handshakeFailed:
        return "handshakeFailed";
    case Kind::noDesktop:
        return "noDesktop";
    case Kind::badKeyFile:
        return "badKeyFile";
    case Kind::unsafeKeyFile:
        return "unsafeKeyFile";
    case Kind::keyFileNotSaved:
        return "keyFileNotSaved";
    case Kind::gaveUp:
        return "gaveUp";
    case Kind::notConnected:
        return "notConnected";
    }
    return "unknown";
}

} // namespace velto
