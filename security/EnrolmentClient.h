#pragma once

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/pairing/PairingSecret.h"
#include "VeltoCore/wire/Payload.h"
#include "security/SymmetricKey.h"

#include <iosfwd>
#include <optional>
#include <variant>
#include <vector>

namespace velto {

// The phone's side of the enrolment handshake: answers the Mac's challenge with a proof and reads its
// verdict. A secret read from the Mac's code takes precedence over a stored key, so a remembered phone can
// pair again.
class EnrolmentClient {
public:
    struct Step {
        struct Reply {
            Payload payload;
            bool operator==(const Reply&) const = default;
        };
        // The key to store for this Mac and use from now on.
        struct Paired {
            SecretBytes psk;
            bool operator==(const Paired&) const = default;
        };
        struct Resumed {
            bool operator==(const Resumed&) const = default;
        };
        struct Refused {
            bool operator==(const Refused&) const = default;
        };

        std::variant<Reply, Paired, Resumed, Refused> value;
        bool operator==(const Step&) const = default;

        friend void PrintTo(const Step& step, std::ostream* os);
    };

    EnrolmentClient(IdempotencyKey macDeviceID, IdempotencyKey phoneDeviceID,
                    std::optional<PairingSecret> secret, std::optional<SymmetricKey> storedKey);

    // Keeps no state between calls.
    std::vector<Step> handle(const Payload& payload) const;

private:
    IdempotencyKey macDeviceID_;
    IdempotencyKey phoneDeviceID_;
    std::optional<PairingSecret> secret_;
    std::optional<SymmetricKey> storedKey_;
};

} // namespace velto
