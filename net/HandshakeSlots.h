#pragma once

// Who may hold a listener's handshake slots. A handshake costs the listener a socket or a DTLS association
// until it finishes or its deadline passes, and anyone on the network can start one without a key, so one
// address gets only a few slots, and when every slot is taken the oldest handshake makes room for the
// newcomer instead of the newcomer being turned away: a flood then cannot keep a phone out, since a phone
// on the local network finishes long before a few dozen newer handshakes push it out.

#include "VeltoCore/base/Timestamp.h"
#include "net/RateLimitedLog.h"
#include "net/VeltoLog.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace velto {

struct HandshakeLimits {
    // A phone on the local network needs a fraction of this, retransmissions included.
    Duration deadline = std::chrono::seconds(3);
    // Handshakes in progress at once from one address.
    std::size_t perSource = 4;
    // Handshakes in progress at once in all.
    std::size_t overall = 32;
};

// The handshakes in progress on one listener, oldest first, each with the handle that ends it. Not
// synchronised: the listener keeps it on its strand.
template <typename Handle> class HandshakeSlots {
public:
    HandshakeSlots(HandshakeLimits limits, std::string channel)
        : limits_(sanitised(limits))
        , channel_(std::move(channel)) {}

    const HandshakeLimits& limits() const { return limits_; }

    // Whether `source` may start one more handshake; a refusal is logged (rate-limited).
    bool admits(const boost::asio::ip::address& source) {
        const auto fromSource = std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
            return entry.second.source == source;
        });
        if (std::size_t(fromSource) < limits_.perSource) return true;
        refusals_(fmt::format("{} handshake refused: {} already has {} in progress", channel_,
                              source.to_string(), fromSource));
        return false;
    }

    struct Taken {
        uint64_t id;
        // The oldest handshake's handle when it had to give up its slot: the caller ends that handshake.
        std::optional<Handle> evicted;
    };

    // Takes a slot for a handshake from `source` that admits() let in.
    Taken take(const boost::asio::ip::address& source, Handle handle) {
        std::optional<Handle> evicted;
        if (entries_.size() >= limits_.overall) {
            const auto oldest = entries_.begin();
            evictions_(fmt::format("{} handshake from {} evicted: all {} slots in use, {} is waiting",
                                   channel_, oldest->second.source.to_string(), limits_.overall,
                                   source.to_string()));
            evicted = std::move(oldest->second.handle);
            entries_.erase(oldest);
        }
        const uint64_t id = next_++;
        entries_.emplace(id, Entry{source, std::move(handle)});
        return {id, std::move(evicted)};
    }

    // The handshake ended (finished, failed or timed out); nothing when it was evicted before.
    void release(uint64_t id) { entries_.erase(id); }

private:
    struct Entry {
        boost::asio::ip::address source;
        Handle handle;
    };

    static HandshakeLimits sanitised(HandshakeLimits limits) {
        limits.perSource = std::max<std::size_t>(limits.perSource, 1);
        limits.overall = std::max<std::size_t>(limits.overall, 1);
        return limits;
    }

    const HandshakeLimits limits_;
    const std::string channel_;
    // Ids grow with every handshake, so the first entry is the oldest.
    std::map<uint64_t, Entry> entries_;
    uint64_t next_ = 0;
    RateLimitedLog refusals_{VeltoLog::listener};
    RateLimitedLog evictions_{VeltoLog::listener};
};

} // namespace velto
