/*
 * Works out the deck's keys, compares them with what was last sent and sends the difference. The
 * poll, the workspace observer and setLayout() lead to refresh(); a page request leads to
 * sendPage(). Both take their keys from computePlacements(), which adds running and lit states to
 * the slower part that placed() keeps. They then replace lastSlots_, lastURLs_ and lastOperations_
 * together, and the lookups by slot read those records instead of computing anew. The generation
 * must be advanced before a page, marks or labels are built, since all of them carry it.
 */
#include "VeltoMacKit/surfaces/DockDeckPublisher.h"

#include "VeltoMacKit/actions/AudioMutes.h"
#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "VeltoMacKit/surfaces/DeviceActivity.h"

#include <algorithm>
#include <stdexcept>

namespace velto {

namespace {

constexpr std::size_t kDockKeys = DeckLayout::keysPerPage;
constexpr int kMarkedSlots = int(DockDeckMessage::maximumTotalSlots);

// Without a way to read other applications' menus, menu items show their stored titles.
class NoMenus final : public MenuTitleLookup {
public:
    std::optional<std::string> presentTitle(const DeckMenuAction&, const std::string&) override {
        return std::nullopt;
    }
};

} // namespace

std::shared_ptr<DockDeckPublisher> DockDeckPublisher::create(SurfacePorts ports, DeckLayout layout,
                                                             DeckGestureBindings gestures, SendPage send,
                                                             SendRunning sendRunning,
                                                             SendBindings sendBindings) {
    // These ports are used later without a test. The dock, menus, audio and capture ports may be
    // missing and are tested where they are used.
    if (!ports.mainExecutor || !ports.clock || !ports.workspace || !ports.bundles || !ports.icons)
        throw std::invalid_argument("the dock deck publisher needs an executor, a clock, the workspace, the "
                                    "installed applications and the key icons");
    auto publisher =
        std::make_shared<DockDeckPublisher>(Token{}, std::move(ports), std::move(layout), std::move(gestures),
                                            std::move(send), std::move(sendRunning), std::move(sendBindings));
    // Both steps need weak_from_this(), which is empty until make_shared has returned, so they
    // cannot move into the constructor.
    publisher->watchWorkspace();
    publisher->startPolling();
    return publisher;
}

DockDeckPublisher::DockDeckPublisher(Token, SurfacePorts ports, DeckLayout layout,
                                     DeckGestureBindings gestures, SendPage send, SendRunning sendRunning,
                                     SendBindings sendBindings)
    : ports_(std::move(ports))
    , layout_(std::move(layout))
    , gestures_(std::move(gestures))
    , send_(std::move(send))
    , sendRunning_(std::move(sendRunning))
    , sendBindings_(std::move(sendBindings))
    , obsCurrentScene_([] { return std::optional<std::string>(); }) {}

DockDeckPublisher::~DockDeckPublisher() {
    // The observer is set by watchWorkspace(), not by the constructor, so there may be none to
    // remove.
    if (observer_) ports_.workspace->removeObserver(*observer_);
}

// Activations are filtered out: they change which application is in front, not which ones run, and
// no key depends on that.
void DockDeckPublisher::watchWorkspace() {
    observer_ = observeOn(
        *ports_.workspace, ports_.mainExecutor, weak_from_this(),
        +[](Workspace::Change change) { return change != Workspace::Change::activated; },
        &DockDeckPublisher::refresh);
}

// While stopped, the new layout is stored but refresh() returns at once; the refresh in start()
// then picks it up.
void DockDeckPublisher::setLayout(DeckLayout layout) {
    if (layout == layout_) return;
    layout_ = std::move(layout);
    refresh();
}

void DockDeckPublisher::setGestures(DeckGestureBindings gestures) {
    // Compared before the move overwrites the old bindings. The keys themselves do not depend on
    // gestures, so only the labels are published.
    const bool changed = !(gestures == gestures_);
    gestures_ = std::move(gestures);
    if (changed) publishBindings();
}

void DockDeckPublisher::setObsCurrentScene(CurrentScene scene) {
    // isLit() calls this function without testing it, and calling an empty std::function throws,
    // so an empty one is replaced by one that reports no scene.
    obsCurrentScene_ = scene ? std::move(scene) : [] { return std::optional<std::string>(); };
}

void DockDeckPublisher::start() {
    // Set first, because refresh() and publishBindings() do nothing while it is false.
    active_ = true;
    startPolling();
    // Without this, labels equal to those of the last session would be held back from the new one.
    // If refresh() already publishes them, the call after it sends nothing unless they have
    // changed again.
    lastBindings_.reset();
    refresh();
    publishBindings();
}

void DockDeckPublisher::stop() {
    // What it would send now is dropped for want of a link; the next start refreshes.
    active_ = false;
    poll_.stop();
}

void DockDeckPublisher::startPolling() {
    poll_.start(ports_.mainExecutor, ports_.clock, weak_from_this(), &DockDeckPublisher::refresh,
                ports_.logger);
}

// Never 0, which sendPage() relies on when it subtracts one to get the last page. A custom layout
// with a count of 0 gives 1, and one above the maximum gives the maximum.
uint8_t DockDeckPublisher::pageCount() const {
    if (layout_.source != DeckSource::custom) return 1;
    return std::clamp<uint8_t>(layout_.pageCount, 1, DeckLayout::maximumPages);
}

// Stamps the marks with the current generation, so callers advance generation_ first.
void DockDeckPublisher::sendMarks(std::span<const DockSlot> slots) {
    sendRunning_(DockRunningMessage::from(generation_, slots, microphoneMask(slots)));
}

// The hash leaves out isRunning, so an application that starts or quits changes the marks but not
// the generation. An action key that lights up shows it through its icon, which is hashed, so a
// different icon brings a new generation and page 0.
void DockDeckPublisher::refresh() {
    if (!active_) return;
    Keys keys = computePlacements();
    const int64_t hash = contentHash(keys.slots);
    const uint8_t pages = pageCount();
    // Replaced even when the hash is unchanged, because it does not cover the paths: an
    // application moved to another folder keeps its identifier, name and icon, yet its key must
    // lead to the new path.
    lastURLs_ = std::move(keys.urls);
    lastOperations_ = std::move(keys.operations);

    if (lastHash_ == hash && lastPageCount_ == pages) {
        // The running flags may differ although the hash does not, and sendPage() compares them
        // too.
        lastSlots_ = std::move(keys.slots);
        // Such a label follows what the app's menu shows at the moment.
        if (gestures_.hasAlternateMenuItems()) publishBindings();
        sendMarks(lastSlots_);
        return;
    }
    lastHash_ = hash;
    lastPageCount_ = pages;
    ++generation_;
    lastSlots_ = std::move(keys.slots);
    // The page goes out first, then the marks and labels that carry its generation.
    send_(message(0, lastSlots_));
    sendMarks(lastSlots_);
    publishBindings();
}

// Compares whole slots instead of hashes, so a changed running flag alone advances the generation.
// The hash is recorded with it, so the next refresh() does not count the same keys as another
// change. With three pages, a request for page 7 is answered with page 2.
void DockDeckPublisher::sendPage(uint8_t page) {
    Keys keys = computePlacements();
    const uint8_t pages = pageCount();
    if (keys.slots != lastSlots_ || !lastHash_ || !lastPageCount_ || pages != *lastPageCount_) {
        lastHash_ = contentHash(keys.slots);
        lastPageCount_ = pages;
        ++generation_;
        lastSlots_ = std::move(keys.slots);
    }
    lastURLs_ = std::move(keys.urls);
    lastOperations_ = std::move(keys.operations);
    // The phone refuses a page beyond the deck's pages (and ends its session): a page it asked for that is
    // gone, say one the user just removed, is answered with the last page.
    send_(message(std::min<uint8_t>(page, pages - 1), lastSlots_));
    sendMarks(lastSlots_);
    publishBindings();
}

// Labels are built from lastSlots_ and generation_, so both must be up to date before the call.
void DockDeckPublisher::publishBindings() {
    if (!active_) return;
    NoMenus noMenus;
    MenuTitleLookup& menus = ports_.menus ? *ports_.menus : noMenus;
    DeckBindingsMessage labels = gestures_.dragLabels(lastSlots_, generation_, menus);
    if (lastBindings_ == labels) return;
    lastBindings_ = labels;
    sendBindings_(std::move(labels));
}

// Slots keep their numbers across the whole deck: page 1 holds slots 15 to 29, not 0 to 14. The
// page is taken as given; sendPage() limits it beforehand.
DockDeckMessage DockDeckPublisher::message(uint8_t page, std::span<const DockSlot> slots) const {
    DockDeckMessage out;
    out.generation = generation_;
    out.page = page;
    out.pageCount = pageCount();
    const int first = int(kDockKeys) * page;
    for (const auto& s : slots)
        if (s.slot >= first && s.slot < first + int(kDockKeys)) out.slots.push_back(s);
    return out;
}

// Returns the stored keys while the installed applications' generation, the layout and the dock
// tiles are all unchanged. Without a generation the keys are rebuilt on each call. The reference
// holds until the next call that rebuilds them.
const DockDeckPublisher::Placed& DockDeckPublisher::placed() {
    // Read before the applications are looked up: if they change meanwhile, the result is stored
    // under the older number and rebuilt next time.
    const auto generation = ports_.bundles->generation();
    std::vector<DesktopDock::Tile> tiles;
    if (layout_.source == DeckSource::dock && ports_.dock) tiles = ports_.dock->tiles();
    if (placed_ && generation && placed_->generation == generation && placed_->layout == layout_ &&
        placed_->tiles == tiles)
        return *placed_;

    Placed fresh{{}, {}, generation, layout_, std::move(tiles)};
    fresh.placements = layout_.source == DeckSource::custom
                           ? customPlacements(layout_.entries, layout_.pageCount)
                           : dockPlacements(fresh.tiles, *ports_.bundles);
    bool undrawn = false;
    for (const auto& p : fresh.placements) {
        // An action key's icon depends on whether it is lit, so computePlacements() fetches it
        // each time.
        if (p.operation) continue;
        auto icon = appIconPNG(p.app);
        undrawn = undrawn || icon.empty();
        fresh.appIcons.emplace(p.slot, std::move(icon));
    }
    placed_ = std::move(fresh);
    // An icon that could not be drawn is tried again at the next refresh.
    if (undrawn) placed_->generation.reset();
    // A cleared generation fails the reuse test above, which is what brings about the new attempt.
    return *placed_;
}

DockDeckPublisher::Keys DockDeckPublisher::computePlacements() {
    // Read once, so all keys of this pass are judged against the same set of running applications.
    const std::set<std::string> running = ports_.workspace->runningBundleIDs();
    const Placed& keysPlaced = placed();
    Keys keys;
    for (const auto& p : keysPlaced.placements) {
        DockSlot slot{p.slot, p.app.bundleID, p.app.name, {}, false};
        if (p.operation) {
            slot.iconPNG = operationIconPNG(p.operation->kind, isLit(*p.operation, running));
            keys.operations.emplace(p.slot, *p.operation);
        } else {
            // at() finds an entry because placed() stores one for every app key, even when the
            // icon is empty.
            slot.iconPNG = keysPlaced.appIcons.at(p.slot);
            slot.isRunning = running.contains(p.app.bundleID);
            keys.urls.emplace(p.slot, p.app.url);
        }
        keys.slots.push_back(std::move(slot));
    }
    return keys;
}

// An invalid operation or an application that cannot be resolved leaves its slot empty, and the
// other keys stay where the user put them: if the app on slot 1 is gone, slots 0 and 2 remain.
std::vector<DockDeckPublisher::Placement>
DockDeckPublisher::customPlacements(const std::vector<DeckEntry>& entries, uint8_t pageCount) const {
    const DeckLayout normal = DeckLayout(DeckSource::custom, entries, pageCount).normalized();
    const DeckAppResolver resolver(*ports_.bundles);
    std::vector<Placement> out;
    for (const auto& e : normal.entries) {
        if (e.operation) {
            if (!e.operation->isValid()) continue;
            out.push_back({e.slot,
                           DockApp{e.bundleID.str(), resolver.displayTitle(*e.operation), operationURL},
                           e.operation});
        } else if (auto app = resolver.resolve(e.path, e.bundleID)) {
            out.push_back({e.slot, DockApp{app->bundleID.str(), app->name.str(), app->url}, std::nullopt});
        }
    }
    return out;
}

bool DockDeckPublisher::isLit(const DeckOperation& operation, const std::set<std::string>& running) {
    switch (operation.kind) {
    case DeckOperation::Kind::launchApps:
        // all_of is true for an empty list, so a key without applications would otherwise be lit
        // all the time. With two applications, both must be running.
        if (operation.appPaths.empty()) return false;
        return std::all_of(operation.appPaths.begin(), operation.appPaths.end(),
                           [&](const UnicodeText& path) {
                               const auto bundle = ports_.bundles->open(path.str());
                               return bundle && bundle->identifier && running.contains(*bundle->identifier);
                           });
    case DeckOperation::Kind::muteMicrophone:
        return ports_.audio && AudioInputMute(ports_.audio).muteState();
    case DeckOperation::Kind::muteOutput:
        return ports_.audio && SystemOutputMute(ports_.audio).muteState();
    case DeckOperation::Kind::obsScene: {
        // Keeps a key without a scene name from matching a current scene whose name is empty.
        if (operation.value.empty()) return false;
        const auto scene = obsCurrentScene_();
        return scene && *scene == operation.value.str();
    }
    default:
        return false;
    }
}

// Bit n stands for slot n, so marks on slots 0 and 3 give 1 + 8 = 9. Slots from kMarkedSlots on
// get no bit.
uint64_t DockDeckPublisher::microphoneMask(std::span<const DockSlot> slots) {
    if (!ports_.capture) return 0;
    const std::set<std::string> recording = DeviceActivity::audioInputBundleIDs(*ports_.capture);
    if (recording.empty()) return 0;
    // Action keys carry this text in place of an application identifier, which lets the loop
    // recognise the mute key by its bundleID.
    const std::string muteKey =
        std::string(DeckEntry::operationPrefix) + std::string(rawValue(DeckOperation::Kind::muteMicrophone));
    uint64_t mask = 0;
    for (const auto& s : slots)
        if (s.slot < kMarkedSlots && (s.bundleID == muteKey || recording.contains(s.bundleID)))
            mask |= uint64_t(1) << s.slot;
    return mask;
}

// Holds app keys only; an action key gives nothing here and is found through operation().
std::optional<std::string> DockDeckPublisher::url(uint8_t slot) const {
    const auto found = lastURLs_.find(slot);
    return found == lastURLs_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::optional<DeckOperation> DockDeckPublisher::operation(uint8_t slot) const {
    const auto found = lastOperations_.find(slot);
    return found == lastOperations_.end() ? std::nullopt : std::optional<DeckOperation>(found->second);
}

std::optional<std::string> DockDeckPublisher::bundleID(uint8_t slot) const {
    const auto found =
        std::find_if(lastSlots_.begin(), lastSlots_.end(), [&](const DockSlot& s) { return s.slot == slot; });
    return found == lastSlots_.end() ? std::nullopt : std::optional<std::string>(found->bundleID);
}

std::optional<DeckExitAction> DockDeckPublisher::exitAction(uint8_t slot, uint8_t gesture) const {
    // Action keys have a bundleID in lastSlots_ as well, so they must be ruled out before the
    // bindings are looked up.
    if (lastOperations_.contains(slot)) return std::nullopt;
    const auto id = bundleID(slot);
    if (!id) return std::nullopt;
    const DeckKeyBindings bindings = gestures_.effectiveBindings(*id);
    const DeckGesture picked = deckGestureFromRaw(gesture).value_or(DeckGesture::right);
    const DeckExitAction& action = bindings.action(picked);
    if (action.isNone()) return std::nullopt;
    return action;
}

// ---- The desktop's dock

std::optional<DockDeckPublisher::DockApp> DockDeckPublisher::dockApp(const DesktopDock::Tile& tile,
                                                                     AppBundles& bundles) {
    // The tile's path takes precedence, and its identifier is used only when there is none. The
    // identifier published comes from the opened bundle, not from the tile.
    std::optional<std::string> path = tile.path;
    if (!path && tile.bundleID) path = bundles.applicationPath(*tile.bundleID);
    if (!path) return std::nullopt;
    const auto bundle = bundles.open(*path);
    if (!bundle || !bundle->identifier) return std::nullopt;
    std::string name = tile.label ? *tile.label : DeckAppResolver(bundles).displayName(*path, bundle);
    return DockApp{*bundle->identifier, std::move(name), *path};
}

// Unlike dockPlacements(), this does not stop after one page of keys.
std::vector<DockDeckPublisher::DockApp> DockDeckPublisher::dockApps(DesktopDock& dock, AppBundles& bundles) {
    std::vector<DockApp> out;
    for (const auto& tile : dock.tiles())
        if (auto app = dockApp(tile, bundles)) out.push_back(std::move(*app));
    return out;
}

std::vector<DockDeckPublisher::Placement> DockDeckPublisher::dockPlacements(DesktopDock& dock,
                                                                            AppBundles& bundles) {
    return dockPlacements(dock.tiles(), bundles);
}

// The slot is the number of keys placed so far, so a tile that leads to no application leaves no
// gap: if the second of three tiles fails, the others get slots 0 and 1. Stopping at a full page
// also spares opening the remaining bundles.
std::vector<DockDeckPublisher::Placement>
DockDeckPublisher::dockPlacements(const std::vector<DesktopDock::Tile>& tiles, AppBundles& bundles) {
    std::vector<Placement> out;
    for (const auto& tile : tiles) {
        if (out.size() == kDockKeys) break;
        if (auto app = dockApp(tile, bundles))
            out.push_back({uint8_t(out.size()), std::move(*app), std::nullopt});
    }
    return out;
}

std::vector<DeckEntry> DockDeckPublisher::dockEntries(DesktopDock& dock, AppBundles& bundles) {
    std::vector<DeckEntry> out;
    for (auto& p : dockPlacements(dock, bundles))
        out.push_back(DeckEntry{p.slot, p.app.url, p.app.bundleID, std::nullopt});
    return out;
}

std::vector<uint8_t> DockDeckPublisher::appIconPNG(const DockApp& app) {
    // The final true keeps an icon that could not be drawn out of the cache, so that the retry in
    // placed() really draws again.
    static constexpr KeyIconCache::AppIconSize size{appIconPixels, smallAppIconPixels, largestAppIconBytes,
                                                    true};
    return iconCache_.appIcon(*ports_.icons, app.bundleID, app.url, size);
}

std::vector<uint8_t> DockDeckPublisher::operationIconPNG(DeckOperation::Kind kind, bool lit) {
    return iconCache_.operationIcon(*ports_.icons, kind, lit);
}

} // namespace velto
