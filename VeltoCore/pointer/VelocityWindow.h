#pragma once

// Velocity over a short trailing window, as the slope between its oldest and newest entry.

#include "VeltoCore/base/InputModel.h"

#include <cstdint>
#include <vector>

namespace velto {

class VelocityWindow {
public:
    struct Entry {
        uint64_t elapsed = 0;
        double x = 0;
        double y = 0;
        bool operator==(const Entry&) const = default;
    };

    // Shortest time span a slope is taken over, so two close samples cannot give a wild speed.
    static constexpr double minimumInterval = 0.005;

    explicit VelocityWindow(uint64_t windowNanoseconds = 0);

    // Entries must come in non-decreasing elapsed order.
    void record(uint64_t elapsedNanoseconds, double x, double y);
    Vec2 velocity() const;
    double speed() const { return velocity().magnitude(); }
    // Back to the origin entry alone; keeps the storage.
    void reset();

    uint64_t windowNanoseconds() const { return windowNanoseconds_; }
    void setWindowNanoseconds(uint64_t n) { windowNanoseconds_ = n; }
    const std::vector<Entry>& history() const { return history_; }

    bool operator==(const VelocityWindow&) const = default;

private:
    uint64_t windowNanoseconds_;
    std::vector<Entry> history_;
};

} // namespace velto

template <> struct std::hash<velto::VelocityWindow> {
    std::size_t operator()(const velto::VelocityWindow& w) const noexcept {
        std::size_t seed = std::hash<uint64_t>{}(w.windowNanoseconds());
        for (const auto& e : w.history()) {
            velto::hashCombine(seed, std::hash<uint64_t>{}(e.elapsed));
            velto::hashCombine(seed, velto::hashDouble(e.x));
            velto::hashCombine(seed, velto::hashDouble(e.y));
        }
        return seed;
    }
};
