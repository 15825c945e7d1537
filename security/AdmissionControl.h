#pragma once

#include "security/TrustStore.h"

#include <memory>
#include <string>
#include <variant>

namespace velto {

// Admits a stored phone whatever the window; says why an unknown one is turned away, and turns away none
// while the store cannot tell.
struct AdmissionControl {
    struct Decision {
        struct Admit {
            PairedPeer peer;
            bool operator==(const Admit&) const = default;
        };
        struct RejectUnpaired {
            bool operator==(const RejectUnpaired&) const = default;
        };
        struct RejectPairingClosed {
            bool operator==(const RejectPairingClosed&) const = default;
        };
        // The store cannot tell whether the phone is paired: it is neither admitted nor told it is unknown.
        struct Undecided {
            std::string why;
            bool operator==(const Undecided&) const = default;
        };
        std::variant<Admit, RejectUnpaired, RejectPairingClosed, Undecided> value;
        bool operator==(const Decision&) const = default;
    };

    std::shared_ptr<TrustStore> store;
    bool pairingWindowOpen = false;

    Decision evaluate(const IdempotencyKey& deviceID) const;
};

} // namespace velto
