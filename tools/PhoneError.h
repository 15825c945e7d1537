#pragma once

#include "VeltoCore/base/VeltoError.h"

#include <string>

namespace velto {

// What the simulated phone reports when it cannot pair, connect or keep its key. The description is the
// case name with its values, e.g. "refused(incorrect)" or "unsafeKeyFile(path: /x, reason: symlink)".
class PhoneError : public VeltoError {
public:
    enum class Kind {
        // The typed code is not a pairing code.
        invalidCode,
        // The desktop answered with a refusal, or its link layer did not know our key; `detail` names it
        // where it is known ("unknownPeer", "notAccepted").
        refused,
        // The link could not be built: nothing listens there, the secure handshake failed or timed out. The
        // detail is the link error's description.
        unreachable,
        // The desktop's answer did not come within the handshake deadline, or the link ended mid-handshake.
        handshakeFailed,
        // Discovery found no desktop that matches.
        noDesktop,
        // The key file is missing, unreadable or malformed.
        badKeyFile,
        // The key file is a symlink or readable by others: it is never used.
        unsafeKeyFile,
        // The key file could not be written.
        keyFileNotSaved,
        // Reconnecting gave up after its bounded attempts.
        gaveUp,
        // The simulator is not connected.
        notConnected,
    };

    PhoneError(Kind kind, std::string detail = {});

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

    static std::string caseName(Kind kind);

private:
    Kind kind_;
    std::string detail_;
};

} // namespace velto
