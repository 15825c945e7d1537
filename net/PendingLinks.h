#pragma once

// The half-open links of a listener: control connections waiting for their stream and streams waiting for
// their control, keyed by the nonce the control connection was given.

#include "VeltoCore/runtime/SleepClock.h"
#include "net/RateLimitedLog.h"
#include "net/VeltoLog.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velto {

// Offers and sweeps are serialised by one mutex, so two halves arriving together on different threads pair
// exactly once. Connections are force-cancelled outside the lock. Control and Stream need forceCancel().
//
// A half costs the listener a socket (control) or an association (stream) for as long as it waits, and
// anyone holding a key can make halves at will, so each side holds at most a few per address and a bounded
// number in all: a new half from an address at its share replaces that address's oldest, and a new half that
// finds the side full replaces the oldest of all.
template <typename Control, typename Stream> class BasicPendingLinks {
public:
    static constexpr Duration kExpiry = std::chrono::seconds(20);
    // Per side: a phone needs one half at a time on each, a few more while it retries.
    static constexpr std::size_t kMaximumPerSource = 4;
    static constexpr std::size_t kMaximumWaiting = 64;

    using Address = boost::asio::ip::address;

    template <typename Connection> struct Waiting {
        std::shared_ptr<Connection> connection;
        SleepInstant since;
        Address source;
        uint64_t arrival = 0; // orders halves that arrived at the same instant
    };
    using Pair = std::pair<std::shared_ptr<Control>, std::shared_ptr<Stream>>;

    explicit BasicPendingLinks(SleepClock& clock)
        : clock_(clock) {}

    // The joined pair when the stream with this nonce is waiting; otherwise the connection waits.
    std::optional<Pair> offerControl(std::shared_ptr<Control> connection, uint64_t nonce, Address source) {
        return offer(std::move(connection), nonce, std::move(source), control_, streams_, "control",
                     [](auto mine, auto other) {
                         return Pair{std::move(mine), std::move(other)};
                     });
    }

    // The joined pair when the control connection with this nonce is waiting; otherwise the stream waits.
    std::optional<Pair> offerStream(std::shared_ptr<Stream> connection, uint64_t nonce, Address source) {
        return offer(std::move(connection), nonce, std::move(source), streams_, control_, "stream",
                     [](auto mine, auto other) {
                         return Pair{std::move(other), std::move(mine)};
                     });
    }

    // Force-cancels every half strictly older than kExpiry, as every offer does first. The listener also
    // runs it on its own timer (see nextExpiry()), so halves expire when no further offer comes.
    void expire() {
        Victims victims;
        {
            std::lock_guard lock(mutex_);
            sweep(victims);
        }
        victims.cancel();
    }

    // When the oldest waiting half is due to expire; nothing while nothing waits.
    std::optional<SleepInstant> nextExpiry() const {
        std::lock_guard lock(mutex_);
        std::optional<SleepInstant> oldest;
        const auto consider = [&](const auto& table) {
            for (const auto& [nonce, w] : table)
                if (!oldest || w.since < *oldest) oldest = w.since;
        };
        consider(control_);
        consider(streams_);
        if (!oldest) return std::nullopt;
        return oldest->advanced(kExpiry + Duration(1));
    }

    // Force-cancels every waiting half and forgets it; later offers are force-cancelled at once. Used when
    // the listener stops: nobody would ever take these.
    void cancelAll() {
        Victims victims;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& [nonce, w] : control_)
                victims.controls.push_back(std::move(w.connection));
            for (auto& [nonce, w] : streams_)
                victims.streams.push_back(std::move(w.connection));
            control_.clear();
            streams_.clear();
        }
        victims.cancel();
    }

    std::size_t waitingControls() const {
        std::lock_guard lock(mutex_);
        return control_.size();
    }
    std::size_t waitingStreams() const {
        std::lock_guard lock(mutex_);
        return streams_.size();
    }

private:
    template <typename Mine, typename Other, typename MakePair>
    std::optional<Pair> offer(std::shared_ptr<Mine> connection, uint64_t nonce, Address source,
                              std::map<uint64_t, Waiting<Mine>>& mine,
                              std::map<uint64_t, Waiting<Other>>& other, const char* side,
                              MakePair makePair) {
        Victims victims;
        std::vector<std::shared_ptr<Mine>> dropped;
        std::optional<Pair> pair;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                dropped.push_back(std::move(connection));
            } else {
                sweep(victims);
                if (const auto it = other.find(nonce); it != other.end()) {
                    pair = makePair(std::move(connection), std::move(it->second.connection));
                    other.erase(it);
                } else {
                    // An older half under the same nonce would otherwise stay open with nobody to close it.
                    if (const auto it = mine.find(nonce); it != mine.end()) {
                        dropped.push_back(std::move(it->second.connection));
                        mine.erase(it);
                    }
                    makeRoom(mine, source, side, dropped);
                    mine.emplace(nonce, Waiting<Mine>{std::move(connection), clock_.now(), std::move(source),
                                                      arrivals_++});
                }
            }
        }
        victims.cancel();
        for (auto& c : dropped)
            c->forceCancel();
        return pair;
    }

    // Under the lock: drops the oldest half of `source` when it holds its share, then the oldest of all
    // when the side is full.
    template <typename Connection>
    void makeRoom(std::map<uint64_t, Waiting<Connection>>& table, const Address& source, const char* side,
                  std::vector<std::shared_ptr<Connection>>& dropped) {
        const auto oldestOf = [&](bool sameSourceOnly) {
            auto oldest = table.end();
            std::size_t count = 0;
            for (auto it = table.begin(); it != table.end(); ++it) {
                if (sameSourceOnly && it->second.source != source) continue;
                ++count;
                if (oldest == table.end() || it->second.arrival < oldest->second.arrival) oldest = it;
            }
            return std::pair{oldest, count};
        };
        const auto drop = [&](auto it, const char* why) {
            evictions_(fmt::format("dropping half-open {} link {} from {}: {}", side, it->first % 65'536,
                                   it->second.source.to_string(), why));
            dropped.push_back(std::move(it->second.connection));
            table.erase(it);
        };
        if (auto [oldest, count] = oldestOf(true); count >= kMaximumPerSource)
            drop(oldest, "its address holds too many");
        if (table.size() >= kMaximumWaiting) drop(oldestOf(false).first, "too many are waiting");
    }

    struct Victims {
        std::vector<std::shared_ptr<Control>> controls;
        std::vector<std::shared_ptr<Stream>> streams;
        void cancel() {
            for (auto& c : controls)
                c->forceCancel();
            for (auto& s : streams)
                s->forceCancel();
        }
    };

    // Under the lock; the cancelling happens after it is released.
    void sweep(Victims& victims) {
        const SleepInstant cutoff = clock_.now().advanced(-kExpiry);
        sweepTable(control_, cutoff, "control", victims.controls);
        sweepTable(streams_, cutoff, "stream", victims.streams);
    }

    template <typename Connection>
    static void sweepTable(std::map<uint64_t, Waiting<Connection>>& table, SleepInstant cutoff,
                           const char* side, std::vector<std::shared_ptr<Connection>>& victims) {
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.since < cutoff) {
                VeltoLog::listener(fmt::format("expiring half-open {} link {}", side, it->first % 65'536));
                victims.push_back(std::move(it->second.connection));
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }

    SleepClock& clock_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Waiting<Control>> control_;
    std::map<uint64_t, Waiting<Stream>> streams_;
    bool closed_ = false;
    uint64_t arrivals_ = 0;
    RateLimitedLog evictions_{VeltoLog::listener};
};

class ControlConnection;
class StreamConnection;
using PendingLinks = BasicPendingLinks<ControlConnection, StreamConnection>;

} // namespace velto
