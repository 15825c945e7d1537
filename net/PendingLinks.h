#pragma once

// The half-open links of a listener: control connections waiting for their stream and streams waiting for
// their control, keyed by the nonce the control connection was given.

#include "VeltoCore/runtime/SleepClock.h"
#include "net/VeltoLog.h"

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
template <typename Control, typename Stream> class BasicPendingLinks {
public:
    static constexpr Duration kExpiry = std::chrono::seconds(20);

    template <typename Connection> struct Waiting {
        std::shared_ptr<Connection> connection;
        SleepInstant since;
    };
    using Pair = std::pair<std::shared_ptr<Control>, std::shared_ptr<Stream>>;

    explicit BasicPendingLinks(SleepClock& clock)
        : clock_(clock) {}

    // The joined pair when the stream with this nonce is waiting; otherwise the connection waits.
    std::optional<Pair> offerControl(std::shared_ptr<Control> connection, uint64_t nonce) {
        return offer(std::move(connection), nonce, control_, streams_, [](auto mine, auto other) {
            return Pair{std::move(mine), std::move(other)};
        });
    }

    // The joined pair when the control connection with this nonce is waiting; otherwise the stream waits.
    std::optional<Pair> offerStream(std::shared_ptr<Stream> connection, uint64_t nonce) {
        return offer(std::move(connection), nonce, streams_, control_, [](auto mine, auto other) {
            return Pair{std::move(other), std::move(mine)};
        });
    }

    // Force-cancels every waiting half and forgets it; later offers are force-cancelled at once. Used when
    // the listener stops: nobody would ever take these.
    void cancelAll() {
        std::vector<std::shared_ptr<Control>> controls;
        std::vector<std::shared_ptr<Stream>> streams;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& [nonce, w] : control_)
                controls.push_back(std::move(w.connection));
            for (auto& [nonce, w] : streams_)
                streams.push_back(std::move(w.connection));
            control_.clear();
            streams_.clear();
        }
        for (auto& c : controls)
            c->forceCancel();
        for (auto& s : streams)
            s->forceCancel();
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
    std::optional<Pair> offer(std::shared_ptr<Mine> connection, uint64_t nonce,
                              std::map<uint64_t, Waiting<Mine>>& mine,
                              std::map<uint64_t, Waiting<Other>>& other, MakePair makePair) {
        Victims victims;
        std::shared_ptr<Mine> replaced;
        std::optional<Pair> pair;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                replaced = std::move(connection);
            } else {
                sweep(victims);
                if (const auto it = other.find(nonce); it != other.end()) {
                    pair = makePair(std::move(connection), std::move(it->second.connection));
                    other.erase(it);
                } else {
                    auto& slot = mine[nonce];
                    // An older half under the same nonce would otherwise stay open with nobody to close it.
                    replaced = std::move(slot.connection);
                    slot = Waiting<Mine>{std::move(connection), clock_.now()};
                }
            }
        }
        victims.cancel();
        if (replaced) replaced->forceCancel();
        return pair;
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
};

class ControlConnection;
class StreamConnection;
using PendingLinks = BasicPendingLinks<ControlConnection, StreamConnection>;

} // namespace velto
