#pragma once

// The editor's one handle on what it reads and writes: the server hub, the streaming-studio client, the
// reading of application files, and the installed-application scan. QML reaches it as the singleton
// `EditorHub` of "Velto.Editor 1.0"; every model of the editor is given it and follows the hub from there.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMacKit/deck/AppBundles.h"
#include "VeltoMacKit/deck/DeckEntry.h"
#include "VeltoMacKit/deck/DeckOperation.h"
#include "VeltoMacKit/surfaces/InstalledApps.h"
#endif

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class OBSClient;
class VeltoServer;

class EditorHub : public QObject {
    Q_OBJECT

public:
    struct Ports {
        std::shared_ptr<VeltoServer> hub;
        // None leaves the studio fields without a client.
        std::shared_ptr<OBSClient> studio;
        // How an application file opens; the resolver's and the drop rule's reading.
        std::shared_ptr<AppBundles> bundles;
        // The installed applications, sorted by name; runs on the calling thread.
        std::function<std::vector<InstalledApps::App>()> scanApps;
        // The desktop dock's apps as deck keys from slot 0, for a deck that follows the dock; none when the
        // desktop keeps no dock that can be read. No function reads as an empty dock.
        std::function<std::optional<std::vector<DeckEntry>>()> dockEntries;
        // What this computer lacks for a key of the kind (a camera app, a screen recorder), as a clause; none
        // when it has it. No function lacks nothing.
        std::function<std::optional<std::string>(DeckOperation::Kind)> missingTool;
    };

    // Follows the hub until destroyed. A hub-less editor (a test of a lone view) reports no changes.
    explicit EditorHub(Ports ports, QObject* parent = nullptr);
    ~EditorHub() override;

    const std::shared_ptr<VeltoServer>& hub() const { return ports_.hub; }
    const std::shared_ptr<OBSClient>& studio() const { return ports_.studio; }
    const std::shared_ptr<AppBundles>& bundles() const { return ports_.bundles; }
    std::vector<InstalledApps::App> scanApps() const;
    // The scan itself, for a thread that may outlive this hub; none when there is none.
    const std::function<std::vector<InstalledApps::App>()>& appScan() const { return ports_.scanApps; }
    std::optional<std::vector<DeckEntry>> dockEntries() const;
    // What this computer lacks to carry out a key of the kind, or to open the app whose file is at `path` (a
    // terminal for an app that runs in one), as a clause for DeckDesktopWays::missingHelp; none when nothing
    // is lacking. Looked at afresh at each call.
    std::optional<std::string> missing(DeckOperation::Kind kind) const;
    std::optional<std::string> missing(const std::string& path) const;

Q_SIGNALS:
    // After every change the hub reports; `property` is the hub's VeltoServer::Property.
    void hubChanged(int property);

private:
    Ports ports_;
    uint64_t observer_ = 0;
};

} // namespace velto
