#pragma once

// Which network paths the dialing side has, and since when; a path that just went away is still tried while
// it settles. Times are plain seconds of the owner's monotonic clock.

#include "VeltoCore/wire/LinkAttempt.h"

#include <array>
#include <map>
#include <optional>

namespace velto {

class PathAvailability {
public:
    enum class Kind { wired, other, wifi };
    static constexpr std::array<Kind, 3> allKinds{Kind::wired, Kind::other, Kind::wifi};

    struct Reading {
        bool available = false;
        double sinceSeconds = 0; // when the path entered its current availability
        bool operator==(const Reading&) const = default;
    };

    explicit PathAvailability(double settlingSeconds)
        : settlingSeconds_(settlingSeconds) {}

    double settlingSeconds() const { return settlingSeconds_; }
    std::optional<Reading> reading(Kind kind) const;
    // An unchanged availability keeps its earlier time.
    void record(bool available, Kind kind, double atSeconds);
    bool canAttempt(LinkAttempt attempt, double atSeconds) const;

    bool operator==(const PathAvailability&) const = default;

private:
    double settlingSeconds_;
    std::map<Kind, Reading> readings_;
};

} // namespace velto
