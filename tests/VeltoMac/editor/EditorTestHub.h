#pragma once

// A hub on a virtual clock with fakes for every port (tests/support/HubHarness.h) and the editor's handle on
// it. Tests adjust `harness` (installed applications, stored settings, the dock) and the editor's ports
// before make(); the editor's models and panes then read and write that hub.

#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMacKit/surfaces/DockDeckPublisher.h"
#include "tests/support/HubHarness.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

struct EditorTestHub {
    // Makes the hub and the editor's handle; `bundles` replaces the fake application files when given.
    EditorHub& make(std::shared_ptr<AppBundles> bundles = {}) {
        harness.make();
        EditorHub::Ports ports;
        ports.hub = harness.hub;
        ports.studio = studio;
        ports.bundles = bundles ? std::move(bundles) : std::shared_ptr<AppBundles>(harness.bundles);
        ports.scanApps = [this] { return installedApps; };
        ports.dockEntries = [this]() -> std::optional<std::vector<DeckEntry>> {
            if (!harness.desktopDock->readable()) return std::nullopt;
            return DockDeckPublisher::dockEntries(*harness.desktopDock, *harness.bundles);
        };
        ports.missingTool = missingTool;
        editor = std::make_unique<EditorHub>(std::move(ports));
        return *editor;
    }
    VeltoServer& hub() { return *harness.hub; }
    // Lets the hub's deferred work (stores, pushes) run.
    void run() { harness.run(); }

    HubHarness harness;
    // What the installed-application scan finds.
    std::vector<InstalledApps::App> installedApps;
    // The streaming-studio client the editor is given; none by default.
    std::shared_ptr<OBSClient> studio;
    // What the desktop lacks for a kind of key; none lacks nothing.
    std::function<std::optional<std::string>(DeckOperation::Kind)> missingTool;
    std::unique_ptr<EditorHub> editor;
};

} // namespace velto::test
