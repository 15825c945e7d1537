#pragma once

// Outbound sequence numbers, one counter per message kind, so a receiver can drop stale or repeated frames of
// one kind without being disturbed by the traffic of others.

#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/wire/MessageType.h"
#include "VeltoCore/wire/Payload.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velto {

class OutboundSequencer {
public:
    // 1 for a kind's first packet, then +1 modulo 2^32 (4294967295 is followed by 0).
    uint32_t next(MessageType kind);
    // Every kind starts again at 1.
    void reset();
    // Continues a kind's numbering after `last`, as if `last` had just been handed out.
    void resume(MessageType kind, uint32_t last);
    // A packet for `payload` with its kind's next number, stamped `at`.
    Packet packet(Payload payload, LocalTimestamp at);

private:
    std::mutex mutex_;
    // Indexed by the one-byte wire code; empty for a kind that has handed out nothing yet.
    std::array<std::optional<uint32_t>, 256> last_{};
};

} // namespace velto
