#pragma once

#include "VeltoCore/base/VeltoError.h"

#include <string>

namespace velto {

// Failures of a sealed link's handshake and of its reliable lane. Also raised by the socket dialer when the
// listener does not know its channel identity, so it lives with the link layer.
class SecureLinkError : public VeltoError {
public:
    enum class Case { handshakeGarbled, unknownPeer, keyMismatch, reliableStreamCorrupted };

    explicit SecureLinkError(Case kind)
        : VeltoError(name(kind))
        , kind_(kind) {}

    static SecureLinkError handshakeGarbled() { return SecureLinkError(Case::handshakeGarbled); }
    static SecureLinkError unknownPeer() { return SecureLinkError(Case::unknownPeer); }
    static SecureLinkError keyMismatch() { return SecureLinkError(Case::keyMismatch); }
    static SecureLinkError reliableStreamCorrupted() {
        return SecureLinkError(Case::reliableStreamCorrupted);
    }

    Case kind() const { return kind_; }
    bool operator==(const SecureLinkError& other) const { return kind_ == other.kind_; }

    static std::string name(Case kind) {
        switch (kind) {
        case Case::handshakeGarbled:
            return "handshakeGarbled";
        case Case::unknownPeer:
            return "unknownPeer";
        case Case::keyMismatch:
            return "keyMismatch";
        case Case::reliableStreamCorrupted:
            return "reliableStreamCorrupted";
        }
        return "unknown";
    }

private:
    Case kind_;
};

} // namespace velto
