/*
 * Presents the trackpad dock's layout to QML as cells, titles and appearance, and turns clicks and
 * drops into edits of it. The model keeps no layout of its own: reads fetch the hub's current one,
 * edits write a changed copy back, and the hub's notice then makes QML read again. Drags and picks
 * also go through the shared pane state, whose markers tell a reorder from a new app.
 */
#include "VeltoMac/editor/RailSectionModel.h"

#include "VeltoMac/editor/DeckPaneState.h"
#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMac/looks/GlassCap.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/icons/SymbolIcons.h"

namespace velto {
namespace {

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The path of a dropped file; none for anything that is not a local file.
std::optional<std::string> localPath(const QUrl& url) {
    if (!url.isLocalFile()) return std::nullopt;
    return url.toLocalFile().toStdString();
}

} // namespace

QString RailSettingsCell::toolTip() const {
    if (app) return qText(app->name.view());
    return editable ? QStringLiteral("Choose or drop an app here") : QStringLiteral("No app yet");
}

QString RailSettingsCell::accessibleLabel() const {
    if (app) return qText(app->name.view());
    // Slots count from 0 but labels from 1, so slot 0 reads as key 1.
    return QStringLiteral("Empty dock key %1").arg(slot + 1);
}

QString RailSettingsCell::pickLabel() const {
    return QStringLiteral("Choose app for dock key %1").arg(slot + 1);
}

QString RailSettingsCell::removeLabel() const {
    return app ? QStringLiteral("Remove %1 from the trackpad dock").arg(qText(app->name.view())) : QString();
}

// The path goes out as plain text and fileUrl as a percent-encoded URL, where a space becomes %20.
// Without an app both are empty strings.
QVariantMap RailSettingsCell::toMap() const {
    return {{"slot", slot},
            {"hasApp", app.has_value()},
            {"name", app ? qText(app->name.view()) : QString()},
            {"path", app ? qText(app->url) : QString()},
            {"fileUrl", app ? QUrl::fromLocalFile(qText(app->url)).toString(QUrl::FullyEncoded) : QString()},
            {"editable", editable},
            {"toolTip", toolTip()},
            {"accessibleLabel", accessibleLabel()},
            {"pickLabel", pickLabel()},
            {"removeLabel", removeLabel()}};
}

RailSectionModel::RailSectionModel(QObject* parent)
    : QObject(parent) {}

RailSectionModel::~RailSectionModel() = default;

void RailSectionModel::setHub(EditorHub* hub) {
    if (hub_ == hub) return;
    // Without this the previous hub's changes would still be announced here after the switch.
    if (hubConnection_) disconnect(hubConnection_);
    hub_ = hub;
    if (hub_)
        hubConnection_ = connect(hub_, &EditorHub::hubChanged, this, &RailSectionModel::hubPropertyChanged);
    // Layout, cells and appearance are all read through the hub, so a new hub makes each of them
    // stale.
    Q_EMIT hubChanged();
    Q_EMIT layoutChanged();
    Q_EMIT cellsChanged();
    Q_EMIT appearanceChanged();
}

void RailSectionModel::setPaneState(DeckPaneState* state) {
    if (paneState_ == state) return;
    paneState_ = state;
    Q_EMIT paneStateChanged();
}

void RailSectionModel::hubPropertyChanged(int property) {
    switch (VeltoServer::Property(property)) {
    case VeltoServer::Property::railLayout:
        Q_EMIT layoutChanged();
        Q_EMIT cellsChanged();
        break;
    case VeltoServer::Property::railUsageRevision:
        // The most used apps may have changed.
        if (layout().source == RailSource::mostUsed) Q_EMIT cellsChanged();
        break;
    case VeltoServer::Property::deckAppearance:
        Q_EMIT appearanceChanged();
        break;
    default:
        break;
    }
}

RailLayout RailSectionModel::layout() const {
    // Without a hub, readers still get a usable layout, while edit and cellValues do nothing with
    // it.
    if (!hub_ || !hub_->hub()) return RailLayout::defaultLayout();
    return hub_->hub()->railLayout();
}

// The change works on a copy and is called at most once, before the comparison that decides
// whether to write.
void RailSectionModel::edit(const std::function<void(RailLayout&)>& change) {
    if (!hub_ || !hub_->hub()) return;
    const RailLayout current = layout();
    RailLayout next = current;
    change(next);
    // An edit that changes nothing (its key already empty, a move onto itself) writes nothing.
    if (next == current) return;
    hub_->hub()->setRailLayout(next);
}

void RailSectionModel::setSource(int source) {
    // The number is an index into the same list sourceTitles walks, so a picker's row can be
    // passed straight in. An index outside the list is ignored.
    if (source < 0 || source >= int(kAllRailSources.size())) return;
    // Only the source changes: the chosen apps stay stored whatever fills the dock.
    edit([&](RailLayout& l) { l.source = kAllRailSources[std::size_t(source)]; });
}

void RailSectionModel::setPosition(int position) {
    if (position < 0 || position >= int(kAllRailPositions.size())) return;
    edit([&](RailLayout& l) { l.position = kAllRailPositions[std::size_t(position)]; });
}

QStringList RailSectionModel::sourceTitles() const {
    QStringList out;
    for (const RailSource s : kAllRailSources)
        out << qText(title(s));
    return out;
}

QStringList RailSectionModel::positionTitles() const {
    QStringList out;
    for (const RailPosition p : kAllRailPositions)
        out << qText(displayName(p));
    return out;
}

QVariantMap RailSectionModel::appearance() const {
    const auto& hub = hub_ ? hub_->hub() : nullptr;
    return GlassCap::toMap(hub ? hub->deckAppearance() : DeckAppearanceMessage::shipped());
}

std::vector<RailSettingsCell> RailSectionModel::cellValues() const {
    const RailLayout current = layout();
    // An empty list means no keys at all, which differs from the row of empty keys that a dock
    // without apps gives.
    if (current.source == RailSource::off || !hub_ || !hub_->hub()) return {};
    std::vector<RailSettingsCell> cells;
    // The hub picks these apps, so the cells are not editable. The row keeps its full length: with
    // three apps, slots 0 to 2 are filled and the later ones stay empty.
    if (current.source == RailSource::mostUsed) {
        auto apps = hub_->hub()->railPreviewApps();
        for (int slot = 0; slot < keyCount; ++slot) {
            RailSettingsCell cell{slot, std::nullopt, false};
            if (std::size_t(slot) < apps.size()) cell.app = std::move(apps[std::size_t(slot)]);
            cells.push_back(std::move(cell));
        }
        return cells;
    }
    const auto& bundles = hub_->bundles();
    for (int slot = 0; slot < keyCount; ++slot) {
        RailSettingsCell cell{slot, std::nullopt, true};
        // A stored app that is no longer installed shows as an empty key, ready to be replaced.
        if (const auto* entry = current.entry(uint8_t(slot)); entry && bundles)
            cell.app = DeckAppResolver(*bundles).resolve(entry->path, entry->bundleID);
        cells.push_back(std::move(cell));
    }
    return cells;
}

QVariantList RailSectionModel::cells() const {
    QVariantList out;
    for (const auto& cell : cellValues())
        out.push_back(cell.toMap());
    return out;
}

// Flips one orientation's switch while keeping at least one on. From both, switching portrait
// leaves landscape; from landscape, switching portrait gives both; from portrait, switching
// portrait gives nothing, because it is the last one on.
std::optional<RailOrientation> RailSectionModel::toggled(RailOrientation now, bool portrait) {
    switch (now) {
    case RailOrientation::both:
        return portrait ? RailOrientation::landscape : RailOrientation::portrait;
    case RailOrientation::portrait:
        return portrait ? std::nullopt : std::optional(RailOrientation::both);
    case RailOrientation::landscape:
        break;
    }
    // Landscape is answered after the switch so that every path through the function returns a
    // value.
    return portrait ? std::optional(RailOrientation::both) : std::nullopt;
}

void RailSectionModel::toggleRailOrientation(bool portrait) {
    const auto next = toggled(layout().orientation, portrait);
    if (!next) return;
    edit([&](RailLayout& l) { l.orientation = *next; });
}

void RailSectionModel::removeEntry(int slot) {
    if (slot < 0 || slot >= keyCount) return;
    edit([&](RailLayout& l) { l.removeEntry(uint8_t(slot)); });
}

void RailSectionModel::pick(int slot) {
    if (paneState_ && slot >= 0 && slot < keyCount) paneState_->chooseAppForDockKey(slot);
}

void RailSectionModel::beginRailDrag(int slot) {
    if (!paneState_) return;
    // The two drag markers exclude each other; a leftover deck marker would make this drag look
    // like one that began on the grid.
    paneState_->setDraggingSlot(DeckPaneState::none);
    paneState_->setDraggingRailSlot(slot);
}

bool RailSectionModel::dropOnRail(const QList<QUrl>& urls, int slot) {
    if (slot < 0 || slot >= keyCount) return false;
    // Each outcome below clears the marker, since one left behind could make a later drop of the
    // same app count as a reorder.
    const auto clearMarker = [this] {
        if (paneState_) paneState_->setDraggingRailSlot(DeckPaneState::none);
    };
    // Only the first URL counts, and one that is not a local file leaves this empty, so the drop
    // is refused further down.
    const std::optional<std::string> first = urls.isEmpty() ? std::nullopt : localPath(urls.front());

    // A key dragged from the dock, still where the drag began: a reorder.
    const int from = paneState_ ? paneState_->draggingRailSlot() : DeckPaneState::none;
    if (from >= 0 && from < keyCount && first) {
        const RailLayout current = layout();
        // The marker alone does not prove a reorder; the dropped file must also be the app stored
        // on that key. With marker 1 and a drop on slot 3, a matching path moves key 1 to 3, while
        // another path falls through and is placed as a new app.
        if (const auto* dragged = current.entry(uint8_t(from)); dragged && dragged->path == *first) {
            edit([&](RailLayout& l) { l.moveEntry(uint8_t(from), uint8_t(slot)); });
            clearMarker();
            return true;
        }
    }

    std::optional<DeckEntry> entry;
    if (first && hub_ && hub_->bundles())
        entry = DeckAppResolver(*hub_->bundles()).entryForDroppedFile(*first, uint8_t(slot));
    if (!entry) {
        clearMarker();
        return false;
    }
    // The entry can be moved out because edit runs the change no more than once and nothing reads
    // it afterwards.
    edit([&](RailLayout& l) { l.place(std::move(*entry), uint8_t(slot)); });
    // A placed app also ends any wait for a pick, so the next app clicked in the library no longer
    // goes to a dock key.
    if (paneState_) paneState_->setRailPickerSlot(DeckPaneState::none);
    clearMarker();
    return true;
}

QString RailSectionModel::symbolIcon(const QString& symbol) {
    // A symbol without a known icon name gives an empty string, which QML can test for.
    const auto name = SymbolIcons::iconName(symbol.toStdString());
    return name ? qText(*name) : QString();
}

} // namespace velto
