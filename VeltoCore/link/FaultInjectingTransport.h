#pragma once

// A link that misbehaves on purpose, reproducibly from a seed: it drops, duplicates and reorders unreliable
// datagrams as a lossy radio would, and never touches the reliable lane. For simulations; the product never
// creates one.

#include "VeltoCore/base/SplitMix64.h"
#include "VeltoCore/link/Transport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velto {

// Probabilities, not validated: at or below 0 never, at or above 1 always.
struct FaultProfile {
    double dropProbability = 0;
    double duplicateProbability = 0;
    double reorderProbability = 0;

    static constexpr FaultProfile perfect() { return {0, 0, 0}; }
    static constexpr FaultProfile hostile() { return {0.2, 0.1, 0.2}; }
    static constexpr FaultProfile lossy(double p) { return {p, 0, 0}; }

    bool operator==(const FaultProfile&) const = default;
};

struct FaultStatistics {
    int64_t offered = 0;
    // Handed to the wrapped link, duplicates and late flushes included.
    int64_t delivered = 0;
    int64_t dropped = 0;
    int64_t duplicated = 0;
    // Held back to go out after the next one.
    int64_t reordered = 0;

    bool operator==(const FaultStatistics&) const = default;
};

class FaultInjectingTransport final : public Transport {
public:
    FaultInjectingTransport(std::shared_ptr<Transport> wrapping, FaultProfile profile, uint64_t seed);

    FaultStatistics statistics() const;

    // Reliable datagrams pass untouched. An unreliable one is dropped, held back until the next unreliable
    // one has been decided, or delivered (and perhaps duplicated); draws in that order, only as far as
    // reached. For reproducible faults send from one task.
    asio::awaitable<void> sendDatagram(Datagram datagram) override;
    asio::awaitable<Datagram> receive() override;
    // Sends a held-back datagram first (a failure of that send is ignored), then closes the wrapped link.
    asio::awaitable<void> close() override;
    // Discards a held-back datagram, then aborts the wrapped link.
    asio::awaitable<void> abort() override;

private:
    std::optional<Datagram> takeHeldBack();
    void count(int64_t FaultStatistics::*counter);

    const std::shared_ptr<Transport> base_;
    const FaultProfile profile_;
    LockedGenerator generator_;
    mutable std::mutex mutex_;
    std::optional<Datagram> heldBack_;
    FaultStatistics stats_;
};

} // namespace velto

template <> struct std::hash<velto::FaultProfile> {
    std::size_t operator()(const velto::FaultProfile& p) const noexcept {
        std::size_t h = 0;
        for (double v : {p.dropProbability, p.duplicateProbability, p.reorderProbability})
            h ^= std::hash<double>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
template <> struct std::hash<velto::FaultStatistics> {
    std::size_t operator()(const velto::FaultStatistics& s) const noexcept {
        std::size_t h = 0;
        for (int64_t v : {s.offered, s.delivered, s.dropped, s.duplicated, s.reordered})
            h ^= std::hash<int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
