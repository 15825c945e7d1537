#pragma once

#include "security/TrustStore.h"

#include <memory>
#include <variant>

namespace velto {

// Admits a stored phone whatever the window; says why an unknown one is turned away.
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
        std::variant<Admit, RejectUnpaired, RejectPairingClosed> value;
        bool operator==(const Decision&) const = default;
    };

    std::shared_ptr<TrustStore> store;
    bool pairingWindowOpen = false;

    Decision evaluate(const IdempotencyKey& deviceID) const;
};

} // namespace velto
