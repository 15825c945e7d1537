#include "VeltoMacKit/surfaces/RailPublisher.h"

#include "VeltoMacKit/deck/LocalizedCompare.h"

#include <algorithm>
#include <stdexcept>

namespace velto {

std::shared_ptr<RailPublisher> RailPublisher::create(SurfacePorts ports, RailLayout layout,
                                                     std::shared_ptr<AppUsageTracker> usage, SendRail send,
                                                     SendRunning sendRunning,
                                                     RunningBundleIDs runningBundleIDs) {
    if (!ports.mainExecutor || !ports.clock || !ports.workspace || !ports.bundles || !ports.icons || !usage)
        throw std::invalid_argument("the trackpad dock publisher needs an executor, a clock, the workspace, "
                                    "the installed applications, the key icons and the usage ranking");
    auto publisher =
        std::make_shared<RailPublisher>(Token{}, std::move(ports), std::move(layout), std::move(usage),
                                        std::move(send), std::move(sendRunning), std::move(runningBundleIDs));
    publisher->startPolling();
    return publisher;
}

RailPublisher::RailPublisher(Token, SurfacePorts ports, RailLayout layout,
                             std::shared_ptr<AppUsageTracker> usage, SendRail send, SendRunning sendRunning,
                             RunningBundleIDs runningBundleIDs)
    : ports_(std::move(ports))
    , usage_(std::move(usage))
    , send_(std::move(send))
    , sendRunning_(std::move(sendRunning))
    , runningBundleIDs_(std::move(runningBundleIDs))
    , layout_(std::move(layout)) {
    if (!ports_.wallClock) ports_.wallClock = [] { return std::chrono::system_clock::now(); };
    if (!runningBundleIDs_)
        runningBundleIDs_ = [workspace = ports_.workspace] { return systemRunningBundleIDs(*workspace); };
}

void RailPublisher::setLayout(RailLayout layout) {
    if (layout == layout_) return;
    layout_ = std::move(layout);
    refresh();
}

void RailPublisher::restart() {
    startPolling();
    lastHash_.reset();
    refresh();
}

void RailPublisher::startPolling() {
    poll_.start(ports_.mainExecutor, ports_.clock, weak_from_this(), &RailPublisher::refresh, ports_.logger);
}

void RailPublisher::refresh() {
    const auto apps = computeApps();
    const std::set<std::string> running = runningBundleIDs_();
    std::vector<DockSlot> slots;
    std::map<uint8_t, std::string> urls;
    uint8_t runningMask = 0;
    for (std::size_t i = 0; i < apps.size() && i < RailLayout::maximumKeys; ++i) {
        const auto& app = apps[i];
        slots.push_back(DockSlot{uint8_t(i), app.bundleID.str(), app.name.str(), iconPNG(app), false});
        urls.emplace(uint8_t(i), app.url);
        if (running.contains(app.bundleID.str())) runningMask |= uint8_t(1u << i);
    }
    lastURLs_ = std::move(urls);
    // The orientation joins too, so changing only it publishes the dock again.
    const int64_t hash = contentHash(slots, layout_.position) ^ int64_t(layout_.orientation);
    if (lastHash_ != hash) {
        lastHash_ = hash;
        ++generation_;
        lastSlots_ = std::move(slots);
        send_(DockRailMessage{generation_, layout_.position, layout_.orientation, lastSlots_});
    } else {
        lastSlots_ = std::move(slots);
    }
    sendRunning_(RailRunningMessage{generation_, runningMask});
}

std::vector<DeckAppResolver::Resolved> RailPublisher::computeApps() {
    std::vector<std::string> shown;
    for (const auto& s : lastSlots_)
        shown.push_back(s.bundleID);
    return apps(layout_, *usage_, ports_.wallClock(), shown, *ports_.bundles);
}

std::vector<DeckAppResolver::Resolved> RailPublisher::apps(const RailLayout& layout, AppUsageTracker& usage,
                                                           AppUsageTracker::Time now,
                                                           std::span<const std::string> shown,
                                                           AppBundles& bundles) {
    switch (layout.source) {
    case RailSource::off:
        return {};
    case RailSource::mostUsed:
        return mostUsedApps(usage, now, shown, bundles);
    case RailSource::custom:
        break;
    }
    return chosenApps(layout, bundles);
}

std::vector<DeckAppResolver::Resolved> RailPublisher::mostUsedApps(AppUsageTracker& usage,
                                                                   AppUsageTracker::Time now,
                                                                   std::span<const std::string> shown,
                                                                   AppBundles& bundles) {
    const DeckAppResolver resolver(bundles);
    std::vector<DeckAppResolver::Resolved> out;
    for (const auto& id : usage.mostUsed(now, shown)) {
        const auto path = bundles.applicationPath(id);
        if (!path) continue;
        if (auto app = resolver.resolve(*path, id)) out.push_back(std::move(*app));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return localizedStandardLess(a.name.view(), b.name.view());
    });
    return out;
}

std::vector<DeckAppResolver::Resolved> RailPublisher::chosenApps(const RailLayout& layout,
                                                                 AppBundles& bundles) {
    const DeckAppResolver resolver(bundles);
    std::vector<DeckAppResolver::Resolved> out;
    for (const auto& e : layout.normalized().entries)
        if (auto app = resolver.resolve(e.path, e.bundleID)) out.push_back(std::move(*app));
    return out;
}

std::vector<uint8_t> RailPublisher::iconPNG(const DeckAppResolver::Resolved& app) {
    static constexpr KeyIconCache::AppIconSize size{appIconPixels, smallAppIconPixels, largestAppIconBytes,
                                                    false};
    return iconCache_.appIcon(*ports_.icons, app.bundleID.str(), app.url, size);
}

std::optional<std::string> RailPublisher::url(uint8_t slot) const {
    const auto found = lastURLs_.find(slot);
    return found == lastURLs_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::set<std::string> RailPublisher::systemRunningBundleIDs(Workspace& workspace) {
    return workspace.runningBundleIDs();
}

} // namespace velto
