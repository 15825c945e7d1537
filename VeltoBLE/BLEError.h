#pragma once

#include "VeltoCore/base/VeltoError.h"

#include <cstdint>
#include <string>

namespace velto {

// Failures of the Bluetooth LE layer, raised only by the central dialer: the radio refused (off, not
// allowed, absent) or the wait for a link was given up.
class BLEError : public VeltoError {
public:
    enum class Case : uint8_t {
        bluetoothOff,
        notAuthorized,
        unsupported,
        peerNotFound,
        serviceMissing,
        linkDied
    };

    explicit BLEError(Case kind)
        : VeltoError(name(kind))
        , kind_(kind) {}

    Case kind() const { return kind_; }
    bool operator==(const BLEError& other) const { return kind_ == other.kind_; }

    static std::string name(Case kind);

private:
    Case kind_;
};

} // namespace velto
