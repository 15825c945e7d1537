#pragma once

// Keeps the phone's deck of keys in step with the desktop. Turns the deck layout (following the desktop's
// dock, or custom app and action keys on up to four pages of fifteen) into published key slots with PNG
// icons, and sends one page of them, the running and microphone marks, and the app keys' drag labels. It is
// also the hub's record of what the phone was last shown: a press names a slot and a generation, and the
// publisher answers which app, operation or exit action lies behind it.
//
// The generation grows (wrapping at 32 bits) only when the published content or the page count changes;
// page 0 is pushed then, other pages only when the phone asks. The marks go out on every refresh. Made
// through create(); confined to the main executor; polls once a second from construction on and refreshes
// on every application launch and termination, until stop(): between sessions it does nothing at all, and the
// next start() catches up. The keys' apps, names and icons are worked out again only when the layout, the
// dock or the installed applications changed (where the installed applications can tell); each refresh
// otherwise only looks at what runs and what is lit.

#include "VeltoCore/wire/GestureTypes.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/deck/DeckExitAction.h"
#include "VeltoMacKit/deck/DeckGestureBindings.h"
#include "VeltoMacKit/deck/DeckLayout.h"
#include "VeltoMacKit/surfaces/KeyIconCache.h"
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

class DockDeckPublisher : public std::enable_shared_from_this<DockDeckPublisher> {
    struct Token {};

public:
    static constexpr int appIconPixels = 256;
    static constexpr int smallAppIconPixels = 128;
    static constexpr std::size_t largestAppIconBytes = 262144;
    // The file an action key stands on.
    static constexpr const char* operationURL = "/";

    // The app shown on a key.
    struct DockApp {
        // For an action key, "velto.operation." and the kind.
        std::string bundleID;
        std::string name;
        // The application's file; "/" for an action key.
        std::string url;
        bool operator==(const DockApp&) const = default;
    };
    // One key before its icon and running state are known.
    struct Placement {
        uint8_t slot = 0;
        DockApp app;
        // Present for an action key.
        std::optional<DeckOperation> operation;
        bool operator==(const Placement&) const = default;
    };
    // The keys as they are now, with the app behind every app key and the operation behind every action key.
    struct Keys {
        std::vector<DockSlot> slots;
        std::map<uint8_t, std::string> urls;
        std::map<uint8_t, DeckOperation> operations;
    };

    using SendPage = std::function<void(DockDeckMessage)>;
    using SendRunning = std::function<void(DockRunningMessage)>;
    using SendBindings = std::function<void(DeckBindingsMessage)>;
    using CurrentScene = std::function<std::optional<std::string>()>;

    // Publishes nothing yet; starts the poll and watches launches and terminations. Throws
    // std::invalid_argument without an executor, a clock, a workspace, installed applications or icons.
    static std::shared_ptr<DockDeckPublisher> create(SurfacePorts ports, DeckLayout layout,
                                                     DeckGestureBindings gestures, SendPage send,
                                                     SendRunning sendRunning, SendBindings sendBindings);
    DockDeckPublisher(Token, SurfacePorts ports, DeckLayout layout, DeckGestureBindings gestures,
                      SendPage send, SendRunning sendRunning, SendBindings sendBindings);
    ~DockDeckPublisher();
    DockDeckPublisher(const DockDeckPublisher&) = delete;
    DockDeckPublisher& operator=(const DockDeckPublisher&) = delete;

    const DeckLayout& layout() const { return layout_; }
    // Refreshes unless source, entries and page count all stay as they were.
    void setLayout(DeckLayout layout);
    const DeckGestureBindings& gestures() const { return gestures_; }
    // Republishes the drag labels when the bindings changed.
    void setGestures(DeckGestureBindings gestures);
    // The streaming studio's current scene, which lights a scene key; none until the hub installs one.
    void setObsCurrentScene(CurrentScene scene);

    // For a new session: polls, forgets the labels sent, refreshes and sends the labels. The content hash
    // stays, so page 0 goes out only when the keys changed since the last refresh.
    void start();
    // The session ended: no poll, and launches, terminations and layout changes are only noted.
    void stop();
    void startPolling();
    bool isPolling() const { return poll_.isRunning(); }

    // Recomputes the keys: a new generation and page 0 when the content changed; always the marks.
    void refresh();
    // Answers the phone's request for a page (one beyond the deck's pages with the last page); a new
    // generation first when the keys differ in any way from the last computation, running flags included.
    void sendPage(uint8_t page);
    // Sends the drag labels when they differ from the last ones sent.
    void publishBindings();

    DockDeckMessage message(uint8_t page, std::span<const DockSlot> slots) const;
    Keys computePlacements();
    std::vector<Placement> customPlacements(const std::vector<DeckEntry>& entries, uint8_t pageCount) const;
    bool isLit(const DeckOperation& operation, const std::set<std::string>& running);
    uint64_t microphoneMask(std::span<const DockSlot> slots);
    static int64_t contentHash(std::span<const DockSlot> slots) { return slotContentHash(slots); }

    // ---- What the phone was last shown
    uint32_t generation() const { return generation_; }
    // The next change counts on from `value`; lets tests reach the wrap.
    void setGenerationForTesting(uint32_t value) { generation_ = value; }
    const std::vector<DockSlot>& lastSlots() const { return lastSlots_; }
    std::optional<std::string> url(uint8_t slot) const;
    std::optional<DeckOperation> operation(uint8_t slot) const;
    std::optional<std::string> bundleID(uint8_t slot) const;
    // The app key's exit action for a gesture index (0 tap, 1 long press, 2 to 5 the drags up, down, left,
    // right; any higher index the right drag); none for an action key, an empty slot or nothing bound.
    std::optional<DeckExitAction> exitAction(uint8_t slot, uint8_t gesture) const;
    std::optional<DeckExitAction> exitAction(uint8_t slot, DeckFlick flick) const {
        return exitAction(slot, uint8_t(deckGesture(flick)));
    }

    // ---- The desktop's dock and the key icons
    // Every kept app of the dock that leads to an installed application with an identifier, in dock order.
    static std::vector<DockApp> dockApps(DesktopDock& dock, AppBundles& bundles);
    static std::optional<DockApp> dockApp(const DesktopDock::Tile& tile, AppBundles& bundles);
    // The first fifteen dock apps on slots 0, 1, 2 ...
    static std::vector<Placement> dockPlacements(DesktopDock& dock, AppBundles& bundles);
    // The same, of these tiles.
    static std::vector<Placement> dockPlacements(const std::vector<DesktopDock::Tile>& tiles,
                                                 AppBundles& bundles);
    // The same as app entries, for seeding a custom layout.
    static std::vector<DeckEntry> dockEntries(DesktopDock& dock, AppBundles& bundles);
    std::vector<uint8_t> appIconPNG(const DockApp& app);
    std::vector<uint8_t> operationIconPNG(DeckOperation::Kind kind, bool lit);
    const KeyIconCache& iconCache() const { return iconCache_; }

private:
    // The keys before their running and lit states: app keys with their icons.
    struct Placed {
        std::vector<Placement> placements;
        std::map<uint8_t, std::vector<uint8_t>> appIcons;
        // What they were worked out from.
        std::optional<uint64_t> generation;
        DeckLayout layout;
        std::vector<DesktopDock::Tile> tiles;
    };

    void watchWorkspace();
    const Placed& placed();
    uint8_t pageCount() const;
    void sendMarks(std::span<const DockSlot> slots);

    SurfacePorts ports_;
    std::optional<int64_t> lastHash_;
    std::optional<uint8_t> lastPageCount_;
    uint32_t generation_ = 0;
    std::vector<DockSlot> lastSlots_;
    std::map<uint8_t, std::string> lastURLs_;
    std::map<uint8_t, DeckOperation> lastOperations_;
    KeyIconCache iconCache_;
    DeckLayout layout_;
    DeckGestureBindings gestures_;
    std::optional<DeckBindingsMessage> lastBindings_;
    SurfacePoll poll_;
    bool active_ = true;
    // Kept while nothing it was worked out from changed.
    std::optional<Placed> placed_;
    std::optional<Workspace::ObserverID> observer_;
    SendPage send_;
    SendRunning sendRunning_;
    SendBindings sendBindings_;
    CurrentScene obsCurrentScene_;
};

} // namespace velto
