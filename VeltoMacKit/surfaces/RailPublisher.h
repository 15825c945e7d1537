#pragma once

// Keeps the phone's trackpad dock in step with the desktop. From the trackpad dock layout it works out which
// apps fill the at most five keys (none, the most used apps, or the apps the user chose), gives each an icon
// and publishes them whenever their content changes, each time under a new generation; after every
// recomputation it also publishes which of them run. It remembers the app behind each key for the hub's press
// handling. Made through create(); confined to the main executor; polls once a second until the hub stops
// the poll at the end of a session.

#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "VeltoMacKit/surfaces/AppUsageTracker.h"
#include "VeltoMacKit/surfaces/KeyIconCache.h"
#include "VeltoMacKit/surfaces/RailLayout.h"
#include "VeltoMacKit/surfaces/SurfacePoll.h"
#include "VeltoMacKit/surfaces/SurfacePorts.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velto {

class RailPublisher : public std::enable_shared_from_this<RailPublisher> {
    struct Token {};

public:
    static constexpr int appIconPixels = 128;
    static constexpr int smallAppIconPixels = 64;
    static constexpr std::size_t largestAppIconBytes = DockRailMessage::maximumIconBytes;

    using SendRail = std::function<void(DockRailMessage)>;
    using SendRunning = std::function<void(RailRunningMessage)>;
    using RunningBundleIDs = std::function<std::set<std::string>()>;

    // Publishes nothing yet; starts the poll. Throws std::invalid_argument without an executor, a clock, a
    // workspace, installed applications, icons or the usage ranking.
    static std::shared_ptr<RailPublisher> create(SurfacePorts ports, RailLayout layout,
                                                 std::shared_ptr<AppUsageTracker> usage, SendRail send,
                                                 SendRunning sendRunning, RunningBundleIDs runningBundleIDs);
    RailPublisher(Token, SurfacePorts ports, RailLayout layout, std::shared_ptr<AppUsageTracker> usage,
                  SendRail send, SendRunning sendRunning, RunningBundleIDs runningBundleIDs);
    RailPublisher(const RailPublisher&) = delete;
    RailPublisher& operator=(const RailPublisher&) = delete;

    const RailLayout& layout() const { return layout_; }
    // Refreshes unless the layout equals the current one.
    void setLayout(RailLayout layout);

    // Recomputes the keys: a new generation and the dock when their content (or the position or the
    // orientation) changed; always the running marks.
    void refresh();
    // For a new session: polls, forgets the content hash and refreshes, so the phone gets the dock under a
    // new generation.
    void restart();
    void startPolling();
    // The end of a session; everything else stays.
    void stopPolling() { poll_.stop(); }
    bool isPolling() const { return poll_.isRunning(); }

    uint32_t generation() const { return generation_; }
    // The next change counts on from `value`; lets tests reach the wrap.
    void setGenerationForTesting(uint32_t value) { generation_ = value; }
    const std::vector<DockSlot>& lastSlots() const { return lastSlots_; }
    std::optional<std::string> url(uint8_t slot) const;

    // The bundle identifiers of every running application that has one.
    static std::set<std::string> systemRunningBundleIDs(Workspace& workspace);
    static int64_t contentHash(std::span<const DockSlot> slots, RailPosition position) {
        return slotContentHash(slots, uint8_t(position));
    }

    // The apps of the dock before their icons, in key order, for the publisher and the editor's preview:
    // the most used ones (`shown` being the identifiers the dock shows now) sorted by their names, or the
    // chosen ones that are still installed.
    static std::vector<DeckAppResolver::Resolved> mostUsedApps(AppUsageTracker& usage,
                                                               AppUsageTracker::Time now,
                                                               std::span<const std::string> shown,
                                                               AppBundles& bundles);
    static std::vector<DeckAppResolver::Resolved> chosenApps(const RailLayout& layout, AppBundles& bundles);
    // What fills the dock for the layout's source: none when it is off, else one of the two above.
    static std::vector<DeckAppResolver::Resolved> apps(const RailLayout& layout, AppUsageTracker& usage,
                                                       AppUsageTracker::Time now,
                                                       std::span<const std::string> shown,
                                                       AppBundles& bundles);

    const KeyIconCache& iconCache() const { return iconCache_; }

private:
    std::vector<DeckAppResolver::Resolved> computeApps();
    std::vector<uint8_t> iconPNG(const DeckAppResolver::Resolved& app);

    SurfacePorts ports_;
    std::optional<int64_t> lastHash_;
    uint32_t generation_ = 0;
    std::vector<DockSlot> lastSlots_;
    std::map<uint8_t, std::string> lastURLs_;
    KeyIconCache iconCache_;
    SurfacePoll poll_;
    std::shared_ptr<AppUsageTracker> usage_;
    SendRail send_;
    SendRunning sendRunning_;
    RunningBundleIDs runningBundleIDs_;
    RailLayout layout_;
};

} // namespace velto
