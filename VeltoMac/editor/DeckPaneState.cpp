/*
 * Turns the hub's deck layout into the rows, page controls and side-panel selection the deck pane
 * shows, and carries the user's edits back to the hub. No deck is stored here: each reader takes a
 * fresh copy of the hub's layout, and layout edits change such a copy and write it back whole. A
 * relevant hub change comes in through hubChanged, which emits deckChanged, and that rebuilds the
 * key rows and updates the page controls. What is held here is view state: the shown page,
 * selection, drag marks, search and the scanned application list. That list is read on a detached
 * thread, and its result is posted back to this object.
 */
#include "VeltoMac/editor/DeckPaneState.h"

#include "VeltoMac/looks/GlassCap.h"
#include "VeltoMac/settings/SettingsHub.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/deck/DeckDesktopWays.h"
#include "VeltoMacKit/deck/UnicodeText.h"
#include "VeltoMacKit/surfaces/RailLayout.h"

#include <QFile>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace velto {
namespace {

constexpr int kLastSlot = DeckLayout::maximumPages * DeckLayout::keysPerPage - 1;
const QString kNoDockProblem = "This desktop keeps no favourites Velto can read (it reads GNOME’s and KDE "
                               "Plasma’s), so there is nothing "
                               "to follow and your deck stays as it is.";

// Has to pass before a slot is cast to uint8_t: a cast of -1 would give 255 instead of failing.
bool isDeckSlot(int slot) {
    return slot >= 0 && slot <= kLastSlot;
}

// The file a dropped URL names; empty for anything but a local file.
std::string localPath(const QUrl& url) {
    return url.isLocalFile() ? url.toLocalFile().toStdString() : std::string();
}

// -1 stands for a column without a slider, the same tag the "None" option carries.
int tagOf(const std::optional<SliderSetMessage::Kind>& kind) {
    return kind ? int(*kind) : -1;
}

// The range check comes before the cast, so -1 and tags above musicVolume become no slider instead
// of an invalid enum value. A kind added after musicVolume needs this bound moved.
std::optional<SliderSetMessage::Kind> kindOfTag(int tag) {
    if (tag < 0 || tag > int(SliderSetMessage::Kind::musicVolume)) return std::nullopt;
    return SliderSetMessage::Kind(tag);
}

} // namespace

// Apart from -1, the tags are the integer values of SliderSetMessage::Kind, since tagOf and
// kindOfTag cast straight between the two. Reordering that enum means changing these numbers too.
const std::vector<DeckPaneState::SliderOption>& DeckPaneState::sliderOptions() {
    static const std::vector<SliderOption> options{
        {"None", -1}, {"Volume", 0}, {"Brightness", 1}, {"Microphone gain", 2}, {"Music volume", 3}};
    return options;
}

// Shared by the state and its scan threads, so a thread that outlives the state still has a valid
// mutex to lock and a pointer to check. The pointer is only to be read or changed under the mutex
// once threads are running.
struct DeckPaneState::ScanDelivery {
    std::mutex mutex;
    // Null once the state is gone.
    DeckPaneState* state = nullptr;
};

DeckPaneState::DeckPaneState(QObject* parent)
    : QObject(parent)
    , scans_(std::make_shared<ScanDelivery>()) {
    scans_->state = this;
    // Everything the grid and the page controls show follows the state and the hub's deck.
    connect(this, &DeckPaneState::changed, this, &DeckPaneState::refreshKeys);
    // Direct connections run in the order they were made, so for each signal the key rows are
    // rebuilt before the page controls are announced.
    connect(this, &DeckPaneState::deckChanged, this, &DeckPaneState::refreshKeys);
    connect(this, &DeckPaneState::changed, this, &DeckPaneState::pageControlsChanged);
    connect(this, &DeckPaneState::deckChanged, this, &DeckPaneState::pageControlsChanged);
    // Filled directly, without keysChanged. No editor is set yet, so these are the rows of a
    // default layout, and refreshKeys has something to compare with.
    keys_ = buildKeys();
}

DeckPaneState::~DeckPaneState() {
    // A result posted before this is dropped with the state's posted events.
    std::lock_guard lock(scans_->mutex);
    // Taking the lock waits for a scan thread that is just posting its result. A thread that gets
    // the lock later finds null and drops its result.
    scans_->state = nullptr;
}

void DeckPaneState::setLibrary(std::vector<InstalledApps::App> apps) {
    library_ = std::move(apps);
    Q_EMIT libraryChanged();
}

// Null is accepted and leaves the pane with a default layout. The old editor's connection is cut
// first so that its hub can no longer refresh this state. Setting an editor does not start a scan;
// loadLibrary does that.
void DeckPaneState::setEditor(EditorHub* editor) {
    if (editor_ == editor) return;
    disconnect(editorConnection_);
    editor_ = editor;
    if (editor_)
        editorConnection_ = connect(editor_, &EditorHub::hubChanged, this, &DeckPaneState::hubChanged);
    Q_EMIT editorChanged();
    Q_EMIT deckChanged();
}

// Only properties the pane draws from lead to a refresh. A new hub property shown here needs its
// own case, or the pane stays stale until something else changes.
void DeckPaneState::hubChanged(int property) {
    switch (VeltoServer::Property(property)) {
    case VeltoServer::Property::deckLayout:
    case VeltoServer::Property::sliderChoice:
    case VeltoServer::Property::lastSliderState:
    case VeltoServer::Property::deckAppearance:
        Q_EMIT deckChanged();
        break;
    default:
        break;
    }
}

// Null without an editor or while the editor has no hub. The pointer is borrowed, so methods ask
// for it again on each call instead of keeping it. A non-null result also proves that editor_ is
// set, which several methods below rely on.
VeltoServer* DeckPaneState::hub() const {
    return editor_ ? editor_->hub().get() : nullptr;
}

DeckLayout DeckPaneState::layout() const {
    const auto* server = hub();
    return server ? server->deckLayout() : DeckLayout{};
}

// The edit works on a copy and is not run at all without a hub. Comparing afterwards lets an edit
// give up simply by leaving the copy as it was.
template <typename Edit> void DeckPaneState::editLayout(Edit&& edit) {
    auto* server = hub();
    if (!server) return;
    DeckLayout copy = server->deckLayout();
    edit(copy);
    // An edit that changes nothing (its key has gone) writes nothing.
    if (copy != server->deckLayout()) server->setDeckLayout(std::move(copy));
}

// Starts the pick mode: while railPickerSlot_ is set, the next app chosen from the library goes to
// that dock key instead of the deck. The highlight is switched off here and the pulse starts from
// the event loop, so the view can register the off state before the first flash.
void DeckPaneState::chooseAppForDockKey(int slot) {
    setRailPickerSlot(slot);
    setLibraryTab(apps);
    setSearch({});
    setAppsSearchFocused(true);
    setSearchHighlight(false);
    QTimer::singleShot(0, this, &DeckPaneState::pulseSearchHighlight);
}

// Flashes twice and ends switched off: on for 180 ms, off for 120 ms, on for 180 ms, 480 ms in
// all.
void DeckPaneState::pulseSearchHighlight() {
    using namespace std::chrono_literals;
    setSearchHighlight(true);
    // Each step runs only while the state lives (the timers are its children).
    QTimer::singleShot(180ms, this, [this] {
        setSearchHighlight(false);
        QTimer::singleShot(120ms, this, [this] {
            setSearchHighlight(true);
            QTimer::singleShot(180ms, this, [this] { setSearchHighlight(false); });
        });
    });
}

// With no source key marked, dropOnDeck treats the drop as a new app to place and not as a key to
// move.
void DeckPaneState::beginLibraryDrag() {
    setDraggingSlot(none);
    setDraggingRailSlot(none);
}

// ---- The installed applications

void DeckPaneState::loadLibrary() {
    if (!editor_) return;
    // Numbers the scans so that only the newest one counts. If scan 1 finishes after scan 2 was
    // started, its 1 no longer matches 2: its list is dropped and scanning_ stays true until scan
    // 2 reports.
    const int generation = ++scanGeneration_;
    scanning_ = true;
    Q_EMIT libraryChanged();
    // Reading the application folders can take a while, or stall on a network mount: the window keeps
    // answering meanwhile. Owner: none - the thread is detached, owns a copy of the scan and shares only
    // the delivery, and posts its result to this state only while it lives (under the delivery's lock).
    std::thread([scan = editor_->appScan(), generation, delivery = scans_] {
        auto apps = scan ? scan() : std::vector<InstalledApps::App>{};
        // Held until the result is posted, so the state cannot be destroyed between the null check
        // and invokeMethod. The scan itself runs before the lock, so a stalled folder does not
        // block the destructor.
        std::lock_guard lock(delivery->mutex);
        if (!delivery->state) return;
        QMetaObject::invokeMethod(
            delivery->state,
            [state = delivery->state, generation, apps = std::move(apps)]() mutable {
                // Runs on the state's own thread through the queued call, so the generation and
                // the library need no lock.
                if (generation != state->scanGeneration_) return;
                // Cleared before setLibrary, whose libraryChanged then announces both the new list
                // and the end of the scan.
                state->scanning_ = false;
                state->setLibrary(std::move(apps));
            },
            Qt::QueuedConnection);
    }).detach();
}

// ---- Library edits

void DeckPaneState::addFromLibrary(const InstalledApps::App& app) {
    // Outside the pick mode the app goes to the deck; in it, to the dock key being picked for.
    if (railPickerSlot_ == none) {
        addAppToDeck(app);
        return;
    }
    const auto slot = uint8_t(railPickerSlot_);
    auto* server = hub();
    // A non-null server means editor_ is set, so it can be used here without its own check.
    if (server && editor_->bundles()) {
        if (const auto entry = DeckAppResolver(*editor_->bundles()).entryForDroppedFile(app.url, slot)) {
            RailLayout rail = server->railLayout();
            rail.place(*entry, slot);
            server->setRailLayout(std::move(rail));
        }
    }
    // The pick mode ends whether or not the app could be placed.
    setRailPickerSlot(none);
    setAppsSearchFocused(false);
}

// The first app with this bundle ID is used; an ID that is not in the library does nothing.
void DeckPaneState::addFromLibrary(const QString& bundleID) {
    const std::string id = bundleID.toStdString();
    for (const auto& app : library_)
        if (app.bundleID == id) {
            // A copy: the edit may replace the library meanwhile.
            addFromLibrary(InstalledApps::App(app));
            return;
        }
}

// When no slot is free the copy stays unchanged, so nothing is written.
void DeckPaneState::addAppToDeck(const InstalledApps::App& app) {
    editLayout([&](DeckLayout& deck) {
        if (const auto slot = deck.firstFreeSlot(editPage_))
            deck.place(DeckEntry{*slot, app.url, app.bundleID, std::nullopt});
    });
}

// The slot is found before the edit so that the new key can be selected afterwards, which makes
// selectedActionSlot report it. The hub is checked as well, since without one the selection would
// move to a slot that received no key. The operation starts with its fields empty, to be filled in
// later.
void DeckPaneState::addAction(DeckOperation::Kind kind) {
    const auto slot = layout().firstFreeSlot(editPage_);
    if (!slot || !hub()) return;
    editLayout([&](DeckLayout& deck) {
        deck.place(DeckEntry::actionKey(*slot, DeckOperation{kind, "", {}, ""}));
    });
    setSelectedSlot(*slot);
}

void DeckPaneState::addAction(const QString& kind) {
    if (const auto found = deckOperationKindFromRaw(kind.toStdString())) addAction(*found);
}

bool DeckPaneState::isOnDeck(const InstalledApps::App& app) const {
    return isOnDeck(QString::fromStdString(app.bundleID));
}

bool DeckPaneState::isOnDeck(const QString& bundleID) const {
    const auto* server = hub();
    if (!server) return false;
    const std::string id = bundleID.toStdString();
    for (const auto& entry : server->deckLayout().entries)
        if (entry.bundleID.str() == id) return true;
    return false;
}

// The search ignores case and surrounding white space, and matches a kind by its title or its
// summary; an empty search lets each offered kind of the group through. velto::group is qualified
// because the parameter of the same name hides it.
std::vector<DeckOperation::Kind> DeckPaneState::actionKinds(DeckOperation::Group group) const {
    const std::string query = unicode::lowercased(unicode::trimmingWhitespace(search_.toStdString()));
    std::vector<DeckOperation::Kind> out;
    for (const auto kind : allDeckOperationKinds()) {
        // A kind this desktop cannot run is not offered; a key of it already stored stays.
        if (velto::group(kind) != group || DeckDesktopWays::whyUnavailable(kind) ||
            (editor_ && editor_->missing(kind)))
            continue;
        if (query.empty() || unicode::contains(unicode::lowercased(title(kind)), query) ||
            unicode::contains(unicode::lowercased(summary(kind)), query))
            out.push_back(kind);
    }
    return out;
}

void DeckPaneState::setLibraryTab(int tab) {
    // Checked each time the dock tab is chosen, and before the tab switches, so the message is
    // already current when the tab appears.
    if (tab == dock && editor_) set(dockProblem_, editor_->dockEntries() ? QString() : kNoDockProblem);
    set(libraryTab_, tab);
}

void DeckPaneState::seedDeckFromDock() {
    auto* server = hub();
    if (!server) return;
    const auto entries = editor_->dockEntries();
    // Nothing to follow: emptying the deck would only lose the user's keys.
    set(dockProblem_, entries ? QString() : kNoDockProblem);
    if (!entries) return;
    // Replaces the whole deck, including action keys and keys on other pages. A list that was read
    // but is empty is still written; only a missing list stops above. The old page and selection
    // refer to the replaced keys, so both are reset.
    server->setDeckLayout(DeckLayout(DeckSource::custom, *entries, 1));
    setEditPage(0);
    setSelectedSlot(none);
}

// ---- The grid

std::optional<DeckAppResolver::Resolved> DeckPaneState::resolvedApp(int slot) const {
    if (!isDeckSlot(slot) || !editor_ || !editor_->bundles()) return std::nullopt;
    // Kept in a local variable because the entry pointer refers into it; calling entry on a
    // temporary layout would leave the pointer dangling.
    const auto deck = layout();
    const DeckEntry* entry = deck.entry(uint8_t(slot));
    if (!entry) return std::nullopt;
    return DeckAppResolver(*editor_->bundles()).resolve(entry->path, entry->bundleID);
}

// Acts as a toggle: with slot 5 selected, tapping 5 clears the selection and tapping a filled 7
// moves it there. A key whose application does not resolve counts as empty, so tapping it clears
// the selection too.
void DeckPaneState::tapKey(int slot) {
    const auto deck = layout();
    const DeckEntry* entry = isDeckSlot(slot) ? deck.entry(uint8_t(slot)) : nullptr;
    const bool filled = entry && (entry->operation || resolvedApp(slot));
    setSelectedSlot(filled && selectedSlot_ != slot ? slot : none);
}

void DeckPaneState::beginDeckDrag(int slot) {
    setDraggingRailSlot(none);
    setDraggingSlot(slot);
}

// Only the first URL is used. The drop is a move when it carries the path of the key marked by
// beginDeckDrag; otherwise the file is resolved and placed as a new entry. Returns false when
// nothing could be done with the drop.
bool DeckPaneState::dropOnDeck(const QList<QUrl>& urls, int slot) {
    const int marked = draggingSlot_;
    // Cleared before any early return, so a refused drop leaves no mark behind for the next one.
    setDraggingSlot(none);
    if (urls.isEmpty() || !isDeckSlot(slot)) return false;
    const std::string path = localPath(urls.front());
    const auto deck = layout();
    if (marked != none && !path.empty()) {
        const DeckEntry* entry = isDeckSlot(marked) ? deck.entry(uint8_t(marked)) : nullptr;
        // The mark alone is not enough: it may remain from an abandoned drag, and a different file
        // dropped afterwards must be placed, not move the old key.
        if (entry && entry->path.str() == path) {
            editLayout([&](DeckLayout& d) { d.moveEntry(uint8_t(marked), uint8_t(slot)); });
            return true;
        }
    }
    if (path.empty() || !hub() || !editor_->bundles()) return false;
    const auto entry = DeckAppResolver(*editor_->bundles()).entryForDroppedFile(path, uint8_t(slot));
    if (!entry) return false;
    editLayout([&](DeckLayout& d) { d.place(*entry); });
    return true;
}

void DeckPaneState::clearKey(int slot) {
    if (isDeckSlot(slot)) editLayout([&](DeckLayout& d) { d.removeEntry(uint8_t(slot)); });
}

void DeckPaneState::removeActionKey(int slot) {
    clearKey(slot);
    // Otherwise the next key put into this slot would at once show as selected.
    setSelectedSlot(none);
}

// ---- Page controls

int DeckPaneState::pageCount() const {
    return layout().pageCount;
}

QString DeckPaneState::pageCounter() const {
    // Pages are counted from 0 inside: editPage_ 0 of three pages reads "Page 1 of 3".
    return QStringLiteral("Page %1 of %2").arg(editPage_ + 1).arg(pageCount());
}

bool DeckPaneState::lastPageHoldsEntry() const {
    const auto deck = layout();
    // The first slot of the last page; with three pages that is 2 * keysPerPage, and an entry at
    // or above it keeps the page from being removed.
    const int first = (int(deck.pageCount) - 1) * DeckLayout::keysPerPage;
    for (const auto& entry : deck.entries)
        if (entry.slot >= first) return true;
    return false;
}

QString DeckPaneState::removePageHelp() const {
    return lastPageHoldsEntry() ? QStringLiteral("Empty the last page to remove it.")
                                : QStringLiteral("Remove the last page.");
}

void DeckPaneState::showPreviousPage() {
    if (canShowPreviousPage()) setEditPage(editPage_ - 1);
}

void DeckPaneState::showNextPage() {
    if (canShowNextPage()) setEditPage(editPage_ + 1);
}

void DeckPaneState::addPage() {
    if (!hub() || !showsAddPage()) return;
    editLayout([](DeckLayout& d) { ++d.pageCount; });
    // pageCount reads the hub again after the write, so this opens the page just added.
    setEditPage(pageCount() - 1);
}

void DeckPaneState::removeLastPage() {
    // Never drops a page that holds keys.
    if (!hub() || !showsRemovePage() || lastPageHoldsEntry()) return;
    editLayout([](DeckLayout& d) { --d.pageCount; });
    // Steps back if the removed page was the one shown: with three pages and editPage_ 2, two
    // remain and min(1, 2) shows page 1. An earlier page stays open.
    setEditPage(std::min(pageCount() - 1, editPage_));
}

// ---- Slider columns

int DeckPaneState::leftSliderTag() const {
    const auto* server = hub();
    return server ? tagOf(server->sliderChoice().first) : -1;
}

int DeckPaneState::rightSliderTag() const {
    const auto* server = hub();
    return server ? tagOf(server->sliderChoice().second) : -1;
}

// NaN means there is no value to show: no hub, no state received, no entry at this index, or an
// entry that cannot be set. Zero could not say that, being a possible reading. Test for it with
// std::isnan, as NaN never equals itself.
double DeckPaneState::sliderValue(std::size_t index) const {
    const auto* server = hub();
    const auto& state = server ? server->lastSliderState() : std::nullopt;
    if (!state || state->entries.size() <= index || !state->entries[index].settable)
        return std::numeric_limits<double>::quiet_NaN();
    return state->entries[index].value;
}

// Side 0 is the left column and 1 the right; other sides are ignored. The pair is read, changed on
// one side and written back, so the other column keeps its slider. Tag -1 empties the column.
void DeckPaneState::chooseSlider(int side, int tag) {
    auto* server = hub();
    if (!server || (side != 0 && side != 1)) return;
    auto choice = server->sliderChoice();
    (side == 0 ? choice.first : choice.second) = kindOfTag(tag);
    server->setSliderChoice(choice);
}

QVariantList DeckPaneState::sliderOptionList() const {
    QVariantList out;
    for (const auto& option : sliderOptions())
        out.push_back(QVariantMap{{"title", QString::fromUtf8(option.title)}, {"tag", option.tag}});
    return out;
}

// ---- What the grid and the side panel show

void DeckPaneState::refreshKeys() {
    // The rows are rebuilt in full and compared, so the many signals leading here cause
    // keysChanged only when something the grid shows differs.
    auto keys = buildKeys();
    if (keys == keys_) return;
    keys_ = std::move(keys);
    Q_EMIT keysChanged();
}

// Builds rows for the shown page only, one per key, including empty ones. Whatever the grid needs
// must be in these maps, because refreshKeys detects changes by comparing them.
QVariantList DeckPaneState::buildKeys() const {
    QVariantList out;
    const auto deck = layout();
    const auto resolver =
        editor_ && editor_->bundles() ? std::optional<DeckAppResolver>(*editor_->bundles()) : std::nullopt;
    for (int index = 0; index < DeckLayout::keysPerPage; ++index) {
        DeckCell cell;
        // Slots run on across pages, so index 0 on page 1 is slot keysPerPage.
        cell.slot = uint8_t(editPage_ * DeckLayout::keysPerPage + index);
        if (const DeckEntry* entry = deck.entry(cell.slot)) {
            cell.operation = entry->operation;
            if (resolver) {
                cell.app = resolver->resolve(entry->path, entry->bundleID);
                if (cell.operation) cell.operationTitle = resolver->displayTitle(*cell.operation);
            }
            // An action key is checked by its kind and an app key by its file, so a key with an
            // operation is never judged by an application path.
            if (editor_ && cell.operation)
                cell.missing = editor_->missing(cell.operation->kind);
            else if (editor_ && cell.app)
                cell.missing = editor_->missing(cell.app->url);
        }
        // Guards the kind row below, which dereferences cell.operation.
        const bool action = cell.face() == DeckCell::Face::action;
        out.push_back(QVariantMap{
            {"slot", int(cell.slot)},
            {"identifier", toQString(cell.identifier())},
            {"face", toQString(DeckCell::rawValue(cell.face()))},
            {"filled", cell.filled()},
            {"selected", cell.filled() && selectedSlot_ == int(cell.slot)},
            {"help", toQString(cell.helpText())},
            {"label", toQString(cell.accessibilityLabel())},
            {"removeLabel", toQString(cell.removeButtonLabel())},
            {"incomplete", cell.incomplete()},
            {"kind", action ? toQString(rawValue(cell.operation->kind)) : QString()},
            {"path", cell.app ? toQString(cell.app->url) : QString()},
            // What a drag of the key carries: only a key whose application resolves can be dragged.
            {"url", cell.app ? QUrl::fromLocalFile(toQString(cell.app->url)).toString() : QString()},
        });
    }
    return out;
}

QVariantMap DeckPaneState::appearance() const {
    const auto* server = hub();
    return GlassCap::toMap(server ? server->deckAppearance() : DeckAppearanceMessage::shipped());
}

// Describes the selection only when it is an application that still resolves. Action keys are left
// to selectedActionSlot, so at most one of the two has a result for a given selection.
std::optional<DeckPaneState::SelectedApp> DeckPaneState::selectedApp() const {
    if (!isDeckSlot(selectedSlot_)) return std::nullopt;
    const auto deck = layout();
    const DeckEntry* entry = deck.entry(uint8_t(selectedSlot_));
    if (!entry || entry->operation) return std::nullopt;
    const auto app = resolvedApp(selectedSlot_);
    if (!app) return std::nullopt;
    return SelectedApp{entry->bundleID.str(), app->name.str()};
}

int DeckPaneState::selectedActionSlot() const {
    if (!isDeckSlot(selectedSlot_)) return none;
    const auto deck = layout();
    const DeckEntry* entry = deck.entry(uint8_t(selectedSlot_));
    return entry && entry->operation ? selectedSlot_ : none;
}

QString DeckPaneState::selectionBundleID() const {
    const auto app = selectedApp();
    return app ? toQString(app->bundleID) : QString();
}

QString DeckPaneState::selectionName() const {
    const auto app = selectedApp();
    return app ? toQString(app->name) : QString();
}

// Returns an empty URL when the resource is not built in, so the caller can leave that section
// out. The two prefixes name the same resource: QFile takes ":/" and a QUrl needs "qrc:/".
QUrl DeckPaneState::component(const QString& fileName) const {
    // The side panel's editors and the dock section are built apart from the pane.
    if (!QFile::exists(":/velto/editor/" + fileName)) return {};
    return QUrl("qrc:/velto/editor/" + fileName);
}

} // namespace velto
