#include "VeltoBLE/OutboundMailbox.h"

#include "VeltoCore/base/Precondition.h"

namespace velto {

OutboundMailbox::OutboundMailbox(std::size_t capacity)
    : capacity_(capacity) {
    precondition(capacity >= 1, "a mailbox holds at least one datagram");
}

void OutboundMailbox::push(Bytes datagram) {
    if (slots_.size() >= capacity_) {
        slots_.pop_front();
        ++shedCount_;
    }
    slots_.push_back(std::move(datagram));
}

std::optional<OutboundMailbox::Bytes> OutboundMailbox::popFirst() {
    if (slots_.empty()) return std::nullopt;
    Bytes first = std::move(slots_.front());
    slots_.pop_front();
    return first;
}

void OutboundMailbox::pushFront(Bytes datagram) {
    slots_.push_front(std::move(datagram));
}

} // namespace velto
