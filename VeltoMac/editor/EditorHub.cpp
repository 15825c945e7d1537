/*
 * Relays the server hub's property notices as a Qt signal for as long as the object lives, and
 * answers scans and lookups through the ports it was given. A port that is absent yields an empty
 * list or nothing lacking.
 */
#include "VeltoMac/editor/EditorHub.h"

#include "VeltoMacKit/VeltoServer.h"

#include <QPointer>

namespace velto {

EditorHub::EditorHub(Ports ports, QObject* parent)
    : QObject(parent)
    , ports_(std::move(ports)) {
    if (!ports_.hub) return;
    // The callback holds a QPointer, not a bare this, so a notice that finds the object gone emits
    // nothing.
    observer_ = ports_.hub->addObserver([self = QPointer<EditorHub>(this)](VeltoServer::Property property) {
        if (self) Q_EMIT self->hubChanged(int(property));
    });
}

EditorHub::~EditorHub() {
    if (ports_.hub) ports_.hub->removeObserver(observer_);
}

std::vector<InstalledApps::App> EditorHub::scanApps() const {
    return ports_.scanApps ? ports_.scanApps() : std::vector<InstalledApps::App>{};
}

std::optional<std::vector<DeckEntry>> EditorHub::dockEntries() const {
    return ports_.dockEntries ? ports_.dockEntries() : std::vector<DeckEntry>{};
}

std::optional<std::string> EditorHub::missing(DeckOperation::Kind kind) const {
    return ports_.missingTool ? ports_.missingTool(kind) : std::nullopt;
}

std::optional<std::string> EditorHub::missing(const std::string& path) const {
    // An empty path, or a file the reader cannot open, counts as nothing lacking.
    if (!ports_.bundles || path.empty()) return std::nullopt;
    const auto bundle = ports_.bundles->open(path);
    return bundle ? bundle->cannotOpen : std::nullopt;
}

} // namespace velto
