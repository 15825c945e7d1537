#pragma once

// Ranks the applications the user brings to the front, for a trackpad dock that shows the most used apps.
// Each activation adds one to an app's weight, and weights fade by a tenth for every day since the app was
// last used. At most 40 apps are kept, and the ranking is stored in the user defaults after every recorded
// activation, so it survives restarts. Confined to the hub's main executor.

#include "VeltoMacKit/UserDefaults.h"
#include "VeltoMacKit/surfaces/Workspace.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velto {

class AppUsageTracker {
public:
    // Wall-clock time: weights decay across restarts and sleeps.
    using Time = std::chrono::system_clock::time_point;

    static constexpr double dailyDecay = 0.9;
    static constexpr double secondsPerDay = 86400;
    // A weight that has faded below this counts as never used.
    static constexpr double forgottenWeight = 0.05;
    static constexpr std::size_t capacity = 40;
    static constexpr std::size_t shownApps = 5;
    // How far an app must lead a shown one to take its place.
    static constexpr double displacementMargin = 1.15;
    // The stored dates count seconds from 1 January 2001, UTC.
    static constexpr std::chrono::seconds referenceDateFromUnixEpoch{978307200};

    struct Score {
        std::string bundleID;
        // Decayed to the time asked.
        double weight = 0;
        Time lastUsed;
        bool operator==(const Score&) const = default;
    };

    // Whether an activation of an ordinary application with an identifier counts: the desktop can tell more
    // than its windows do (an app it keeps out of its menus, a password prompt among them).
    using Counts = std::function<bool(const RunningApplication&)>;

    // Loads the ranking stored under `storageKey`; absent or unreadable data is an empty ranking. Without
    // `counts` every ordinary application counts.
    AppUsageTracker(std::shared_ptr<UserDefaults> defaults, std::string storageKey, std::string ownBundleID,
                    Counts counts = {});

    // One activation of an ordinary application with an identifier that counts; others are ignored.
    void record(const RunningApplication& app, Time now);
    // One activation: the app's decayed weight plus one, then the ranking is trimmed and saved. The empty
    // identifier and the own one are ignored and write nothing.
    void record(const std::string& bundleID, Time now);

    // The apps with their decayed weights, heaviest first; equal weights in the order of their identifiers.
    std::vector<Score> scores(Time now) const;
    // Up to five apps for the trackpad dock, given the ones it shows now (in key order): the shown apps keep
    // their places unless another app weighs more than 1.15 times the weakest of them. In A-to-Z order of
    // the identifiers.
    std::vector<std::string> mostUsed(Time now, std::span<const std::string> among) const;

    // The weight of a record at `now`: no decay for a time before its last use.
    static double decayed(double weight, Time lastUsed, Time now);

private:
    struct Record {
        double weight = 0;
        Time lastUsed;
    };

    void load();
    void prune(Time now);
    void save();

    std::shared_ptr<UserDefaults> defaults_;
    std::string storageKey_;
    std::string ownBundleID_;
    Counts counts_;
    std::map<std::string, Record> records_;
};

} // namespace velto
