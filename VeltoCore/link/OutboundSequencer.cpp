#include "VeltoCore/link/OutboundSequencer.h"

namespace velto {

uint32_t OutboundSequencer::next(MessageType kind) {
    std::lock_guard lock(mutex_);
    auto& last = last_[rawValue(kind)];
    last = last ? uint32_t(*last + 1u) : 1u;
    return *last;
}

void OutboundSequencer::reset() {
    std::lock_guard lock(mutex_);
    last_.fill(std::nullopt);
}

void OutboundSequencer::resume(MessageType kind, uint32_t last) {
    std::lock_guard lock(mutex_);
    last_[rawValue(kind)] = last;
}

Packet OutboundSequencer::packet(Payload payload, LocalTimestamp at) {
    const uint32_t sequence = next(payloadType(payload));
    return Packet{sequence, at.wireValue(), std::move(payload)};
}

} // namespace velto
