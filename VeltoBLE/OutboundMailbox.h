#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace velto {

// Unreliable datagrams waiting for room on the radio, oldest first. When full, a push drops the oldest and
// counts it: for a stream of pointer frames the newest are the ones worth sending. Not synchronised: its
// owner touches it on one executor.
class OutboundMailbox {
public:
    using Bytes = std::vector<uint8_t>;

    // A capacity below 1 stops the process.
    explicit OutboundMailbox(std::size_t capacity);

    void push(Bytes datagram);
    std::optional<Bytes> popFirst();
    // Puts back a datagram popFirst() just returned and the radio then refused; ignores the capacity.
    void pushFront(Bytes datagram);

    bool isEmpty() const { return slots_.empty(); }
    std::size_t count() const { return slots_.size(); }
    std::size_t capacity() const { return capacity_; }
    // Datagrams dropped because the mailbox was full, since it was made.
    int64_t shedCount() const { return shedCount_; }
    const std::deque<Bytes>& slots() const { return slots_; }

    bool operator==(const OutboundMailbox&) const = default;

private:
    int64_t shedCount_ = 0;
    std::deque<Bytes> slots_;
    std::size_t capacity_;
};

} // namespace velto
