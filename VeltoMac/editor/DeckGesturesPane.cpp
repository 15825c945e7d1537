/*
 * Holds the state behind an editor for gestures and the exits they trigger: the default set, or
 * one app's own set while an app is selected. An edit copies the whole bindings value, changes the
 * copy and passes it to write(), which gives it to the hub or, without one, keeps it in detached_.
 * A change then leads to rebuild(), which renews countedKeys_ and rows_ and emits changed(). Row
 * and entry numbers come back through choose() and record(), so they must mean the same there as
 * in buildRows() and pickerEntries().
 */
#include "VeltoMac/editor/DeckGesturesPane.h"

#include "VeltoMac/editor/DeckPaneIcons.h"
#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMac/editor/ShortcutRecorder.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/deck/DeckDesktopWays.h"
#include "VeltoMacKit/deck/UnicodeText.h"
#include "platform/linux/apps/AppAliases.h"

#include <algorithm>
#include <array>
#include <set>

namespace velto {
namespace {

// noneForAllApps is the title of the first picker entry in the default set, where leaving a
// gesture unset has nothing further to fall back to.
struct GestureLook {
    DeckGesture gesture;
    const char* name;
    const char* glyph;
    const char* noneForAllApps;
};

// The order must follow the values of DeckGesture: look() indexes the table by them, and the row
// numbers that buildRows() produces from it are read back as raw gesture values in choose() and
// record().
constexpr std::array<GestureLook, 6> kGestures{{
    {DeckGesture::tap, "tap", "\u2022", "Open the app"},
    {DeckGesture::longPress, "longPress", "\u25C9", "Show its windows"},
    {DeckGesture::up, "up", "\u2191", "Nothing"},
    {DeckGesture::down, "down", "\u2193", "Nothing"},
    {DeckGesture::left, "left", "\u2190", "Nothing"},
    {DeckGesture::right, "right", "\u2192", "Nothing"},
}};

constexpr const char* kSameAsAllApps = "Same as all apps";
constexpr int kIconPixels = 36;

const GestureLook& look(DeckGesture gesture) {
    return kGestures[size_t(gesture)];
}

QString text(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// What the catalogue gives an app here: its exits that can run on this desktop.
DeckKeyBindings catalogueBindings(const std::string& bundleID) {
    // An app the catalogue does not know gets the generic set, so setting it up still writes
    // something.
    const auto app = DeckGesturesPaneModel::catalogueApp(bundleID);
    return app ? DeckDesktopWays::offeredBindings(app->bindings) : DeckKeyBindings::generic();
}

// The words of a stored value, each quoted, joined by spaces.
std::string quoted(const std::vector<UnicodeText>& words) {
    std::string out;
    for (const auto& word : words)
        out += (out.empty() ? "\u201C" : " \u201C") + word.str() + "\u201D";
    return out;
}

// An exit as the picker names it: its title, or, for one stored without a label, what it does.
std::string pickerTitle(const DeckExitAction& exit) {
    // The stored label comes first; the branches below describe the exit by its payload, and the
    // case name is the last resort for the remaining kinds.
    if (auto title = exit.title(); !title.empty()) return title;
    if (const auto* shortcut = exit.payload<DeckShortcutAction>())
        return shortcut->name.empty() ? "Run Shortcut" : "Run Shortcut " + quoted({shortcut->name});
    if (const auto* link = exit.payload<DeckURLAction>())
        return link->pinIsDestination ? "Open this key's value as a link" : "Open " + link->urlTemplate.str();
    if (exit.payload<DeckScriptAction>()) return "Run an AppleScript script";
    if (const auto* menu = exit.payload<DeckMenuAction>())
        return "Menu " + menu->menu.str() + " \u25B8 " + menu->item.str();
    if (const auto* launch = exit.payload<DeckLaunchAction>())
        return launch->arguments.empty() ? "Open a new instance"
                                         : "Open a new instance with " + quoted(launch->arguments);
    if (const auto* command = exit.payload<DeckCommandAction>()) {
        const std::string_view path = command->executable.view();
        // "/usr/bin/foo" is shown as "foo". Without a slash rfind gives npos, and npos + 1 wraps
        // to 0, so the whole text stays.
        return "Run " + std::string(path.substr(path.rfind('/') + 1));
    }
    return std::string(exit.caseName());
}

void appendItems(std::vector<DeckGesturesPaneModel::PickerEntry>& entries,
                 const std::vector<DeckActionPreset::Item>& items) {
    // A section starts with a divider that has no title and a default action. It takes up an index
    // like other entries, which is why choose() has to refuse dividers.
    entries.push_back({{}, {}, true});
    for (const auto& item : items)
        entries.push_back({item.name.str(), item.action});
}

} // namespace

std::optional<DeckAppCatalog::App> DeckGesturesPaneModel::catalogueApp(const std::string& bundleID) {
    // The identifier is tried as it stands before its alias, so a direct catalogue match wins.
    if (auto app = DeckAppCatalog::app(bundleID)) return app;
    if (const auto identifier = AppAliases::builtIn().catalogueIdentifier(bundleID))
        return DeckAppCatalog::app(*identifier);
    return std::nullopt;
}

// Tells whether the picker's fixed sections already list the action, by comparing whole values.
// catalogueItems() and unlistedExit() rely on it to avoid listing an exit twice.
bool DeckGesturesPaneModel::isPresetAction(const DeckExitAction& action) {
    for (const auto* list : {&DeckActionPreset::appCommands(), &DeckActionPreset::behaviours(),
                             &DeckActionPreset::windowPlacement()})
        for (const auto& item : *list)
            if (item.action == action) return true;
    return false;
}

std::vector<DeckActionPreset::Item> DeckGesturesPaneModel::catalogueItems(const DeckAppCatalog::App& app) {
    std::vector<DeckActionPreset::Item> items;
    for (const auto flick : kAllDeckFlicks) {
        const auto& exit = app.bindings.action(flick);
        // Skips unset flicks, exits the fixed sections already offer and exits that cannot run on
        // this desktop.
        if (exit.isNone() || isPresetAction(exit) || DeckDesktopWays::whyUnavailable(exit)) continue;
        // An app may bind the same exit to two flicks; the first one in flick order gives the
        // single item.
        if (std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.action == exit; }))
            continue;
        items.push_back({exit.title(), exit});
    }
    return items;
}

DeckGesturesPaneModel::DeckGesturesPaneModel(QObject* parent)
    : QObject(parent) {
    // Fills the rows from detached_, so they exist before an editor is set.
    rebuild();
}

void DeckGesturesPaneModel::setEditor(EditorHub* editor) {
    if (editor_ == editor) return;
    // The old editor's signal must be cut before the pointer changes, or its hub would go on
    // rebuilding this pane. With a null editor no new connection is made.
    disconnect(hubConnection_);
    editor_ = editor;
    if (editor_)
        hubConnection_ = connect(editor_, &EditorHub::hubChanged, this, [this](int property) {
            const auto changed = VeltoServer::Property(property);
            // The layout matters as well as the gestures, because keysToSetUp() reads its source
            // and entries.
            if (changed == VeltoServer::Property::deckGestures ||
                changed == VeltoServer::Property::deckLayout)
                rebuild();
        });
    Q_EMIT editorChanged();
    rebuild();
}

QString DeckGesturesPaneModel::selectionBundleID() const {
    return selection_ ? text(selection_->bundleID) : QString();
}

void DeckGesturesPaneModel::setSelectionBundleID(const QString& bundleID) {
    if (bundleID.isEmpty()) {
        setSelection(std::nullopt);
        return;
    }
    // The previous name is kept until setSelectionName() replaces it. Set the identifier first
    // when nothing is selected, since a name without a selection is ignored.
    setSelection(Selection{bundleID.toStdString(), selection_ ? selection_->name : std::string()});
}

QString DeckGesturesPaneModel::selectionName() const {
    return selection_ ? text(selection_->name) : QString();
}

void DeckGesturesPaneModel::setSelectionName(const QString& name) {
    if (!selection_ || selection_->name == name.toStdString()) return;
    // No rebuild here: the rows depend on the selected identifier, not on its name.
    selection_->name = name.toStdString();
    Q_EMIT selectionChanged();
}

void DeckGesturesPaneModel::setSelection(std::optional<Selection> selection) {
    // Equal selections stop here, which saves a rebuild and keeps a two-way binding from echoing
    // the same value.
    const bool same =
        selection_.has_value() == selection.has_value() &&
        (!selection || (selection_->bundleID == selection->bundleID && selection_->name == selection->name));
    if (same) return;
    selection_ = std::move(selection);
    Q_EMIT selectionChanged();
    rebuild();
}

DeckGestureBindings DeckGesturesPaneModel::bindings() const {
    return editor_ && editor_->hub() ? editor_->hub()->deckGestures() : detached_;
}

void DeckGesturesPaneModel::write(DeckGestureBindings bindings) {
    if (editor_ && editor_->hub()) {
        // The hub reports the change, which rebuilds the pane; an equal value changes nothing.
        editor_->hub()->setDeckGestures(std::move(bindings));
        return;
    }
    // Without a hub nothing reports the change, so the rebuild is called directly.
    detached_ = std::move(bindings);
    rebuild();
}

void DeckGesturesPaneModel::rebuild() {
    // The counted keys are kept because setUpTitle() and setUpCountedKeys() share them: the button
    // acts on the same keys its title counted. Both members are renewed before changed() tells
    // listeners to read them.
    countedKeys_ = keysToSetUp();
    rows_ = buildRows();
    Q_EMIT changed();
}

// Gives what is stored, not what takes effect. For an app without an entry the result is none,
// which the picker shows as "Same as all apps".
DeckExitAction DeckGesturesPaneModel::storedExit(DeckGesture gesture) const {
    const auto b = bindings();
    if (!selection_) return b.defaults.action(gesture);
    const auto entry = b.perApp.find(selection_->bundleID);
    return entry == b.perApp.end() ? DeckExitAction::none() : entry->second.action(gesture);
}

std::optional<DeckAppCatalog::App> DeckGesturesPaneModel::catalogue() const {
    return selection_ ? catalogueApp(selection_->bundleID) : std::nullopt;
}

// The stored exit when no section of the picker holds it, for example a recorded keystroke. It
// must check the same lists that pickerEntries() shows; otherwise the current choice would be
// absent or appear twice.
std::optional<DeckExitAction> DeckGesturesPaneModel::unlistedExit(DeckGesture gesture) const {
    const auto exit = storedExit(gesture);
    if (exit.isNone() || isPresetAction(exit)) return std::nullopt;
    if (const auto app = catalogue()) {
        const auto items = catalogueItems(*app);
        if (std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.action == exit; }))
            return std::nullopt;
    }
    return exit;
}

std::optional<DeckAppCatalog::Pin> DeckGesturesPaneModel::pinPrompt() const {
    if (!selection_) return std::nullopt;
    // Uses the effective set rather than the stored one, so an exit taken over from the defaults
    // can ask for this app's value too.
    const auto effective = bindings().effectiveBindings(selection_->bundleID);
    // An exit that cannot run here reads no pin.
    if (std::none_of(kAllDeckGestures.begin(), kAllDeckGestures.end(), [&](DeckGesture g) {
            return effective.action(g).needsPin() && !DeckDesktopWays::whyUnavailable(effective.action(g));
        }))
        return std::nullopt;
    // The catalogue's own wording is preferred; the general prompt covers apps that are unknown or
    // have no pin described.
    if (const auto app = catalogue(); app && app->pin) return app->pin;
    return DeckAppCatalog::Pin{"This key's value", "", "One of this key's actions reads a value from here."};
}

bool DeckGesturesPaneModel::catalogueApplied() const {
    const auto app = catalogue();
    if (!app || !selection_) return false;
    const auto b = bindings();
    const auto entry = b.perApp.find(selection_->bundleID);
    // Compares with the offered exits, the same value applySuggestion() writes for a catalogue
    // app, so it holds right after applying and ends once an exit is changed to something else.
    return entry != b.perApp.end() && entry->second == DeckDesktopWays::offeredBindings(app->bindings);
}

std::vector<std::string> DeckGesturesPaneModel::keysToSetUp() const {
    if (!editor_ || !editor_->hub()) return {};
    const auto& layout = editor_->hub()->deckLayout();
    // A custom deck lists its own entries; for other sources the dock's are used, and a dock that
    // cannot be read counts as empty.
    const auto entries = layout.source == DeckSource::custom
                             ? layout.entries
                             : editor_->dockEntries().value_or(std::vector<DeckEntry>{});
    const auto b = bindings();
    std::vector<std::string> keys;
    for (const auto& entry : entries) {
        const std::string& id = entry.bundleID.str();
        // Leaves out entries without an identifier, apps that already have an entry of their own
        // and repeats. Keys A, A, B with B already set up give just A, and the deck's order is
        // kept.
        if (id.empty() || b.perApp.count(entry.bundleID) ||
            std::find(keys.begin(), keys.end(), id) != keys.end())
            continue;
        keys.push_back(id);
    }
    return keys;
}

std::vector<DeckGesturesPaneModel::PickerEntry>
DeckGesturesPaneModel::pickerEntries(DeckGesture gesture) const {
    std::vector<PickerEntry> entries;
    // Entry 0 is the unset choice in both modes; buildRows() relies on this when it falls back to
    // index 0.
    entries.push_back({selection_ ? kSameAsAllApps : look(gesture).noneForAllApps, DeckExitAction::none()});
    if (const auto app = catalogue()) {
        if (const auto items = catalogueItems(*app); !items.empty()) appendItems(entries, items);
    }
    appendItems(entries, DeckActionPreset::behaviours());
    appendItems(entries, DeckActionPreset::windowPlacement());
    appendItems(entries, DeckActionPreset::appCommands());
    // Appended last, so that an exit from outside the lists can still be shown as the current one
    // without shifting the entries before it.
    if (const auto unlisted = unlistedExit(gesture)) {
        entries.push_back({{}, {}, true});
        entries.push_back({pickerTitle(*unlisted), *unlisted});
    }
    return entries;
}

void DeckGesturesPaneModel::setExit(const DeckExitAction& exit, DeckGesture gesture) {
    auto b = bindings();
    if (selection_) {
        const UnicodeText id(selection_->bundleID);
        const auto found = b.perApp.find(id);
        // A new entry starts empty rather than as a copy of the defaults, so the app's other
        // gestures go on following the default set.
        auto entry = found == b.perApp.end() ? DeckKeyBindings::empty() : found->second;
        entry.action(gesture) = exit;
        // An entry with nothing left in it is removed, not stored empty. If an app has just "left"
        // bound and that is reset, the app counts again as one to set up.
        if (entry.isEmpty())
            b.perApp.erase(id);
        else
            b.perApp[id] = entry;
    } else {
        b.defaults.action(gesture) = exit;
    }
    write(std::move(b));
}

void DeckGesturesPaneModel::recordKeystroke(DeckKeystroke keystroke, DeckGesture gesture) {
    const auto stored = storedExit(gesture);
    // A newly recorded chord keeps the label of the keystroke it replaces. Other kinds of exit
    // pass no label on.
    if (const auto* held = stored.payload<DeckKeystroke>()) keystroke.label = held->label;
    setExit(DeckExitAction::keystroke(std::move(keystroke)), gesture);
}

void DeckGesturesPaneModel::setUpDeck(const std::vector<std::string>& bundleIDs) {
    // Gathers the new sets in one copy and writes once, so the hub gets a single change however
    // many keys there are. An entry already present for a listed app is replaced.
    auto b = bindings();
    for (const auto& id : bundleIDs)
        b.perApp[UnicodeText(id)] = catalogueBindings(id);
    write(std::move(b));
}

void DeckGesturesPaneModel::applySuggestion() {
    auto b = bindings();
    // For an app this replaces its whole entry, including exits chosen by hand. The default set
    // has no catalogue app and takes the generic exits.
    if (selection_)
        b.perApp[UnicodeText(selection_->bundleID)] = catalogueBindings(selection_->bundleID);
    else
        b.defaults = DeckKeyBindings::generic();
    write(std::move(b));
}

void DeckGesturesPaneModel::clearAll() {
    auto b = bindings();
    // Removes the app's exits but leaves its pin, which is stored separately in pins.
    if (selection_)
        b.perApp.erase(UnicodeText(selection_->bundleID));
    else
        b.defaults = DeckKeyBindings::empty();
    write(std::move(b));
}

void DeckGesturesPaneModel::setPin(const QString& value) {
    if (!selection_) return;
    auto b = bindings();
    const UnicodeText id(selection_->bundleID);
    auto trimmed = unicode::trimmingWhitespaceAndNewlines(value.toStdString());
    // Text made of nothing but whitespace removes the pin, so no blank value is stored; " abc " is
    // stored as "abc".
    if (trimmed.empty())
        b.pins.erase(id);
    else
        b.pins[id] = std::move(trimmed);
    write(std::move(b));
}

void DeckGesturesPaneModel::choose(int row, int entry) {
    // Clamping comes before the cast to 8 bits, which would otherwise wrap: row 256 becomes 255,
    // not 0.
    const auto gesture = deckGestureFromRaw(uint8_t(std::clamp(row, 0, 255)));
    if (!gesture) return;
    // The index is resolved against a freshly built list, so it must come from rows made for the
    // same selection and bindings. Dividers count in it.
    const auto entries = pickerEntries(*gesture);
    if (entry < 0 || size_t(entry) >= entries.size() || entries[size_t(entry)].divider) return;
    setExit(entries[size_t(entry)].action, *gesture);
}

void DeckGesturesPaneModel::record(int row, int keyCode, qint64 flags) {
    const auto gesture = deckGestureFromRaw(uint8_t(std::clamp(row, 0, 255)));
    // The key code has to fit 16 bits, because the cast below would silently cut a larger one down
    // to a different key.
    if (!gesture || keyCode < 0 || keyCode > 0xFFFF) return;
    recordKeystroke(ShortcutRecorder::keystroke(uint16_t(keyCode), uint32_t(flags)), *gesture);
}

void DeckGesturesPaneModel::setUpCountedKeys() {
    setUpDeck(countedKeys_);
}

QVariant DeckGesturesPaneModel::subjectIcon() const {
    // The default set belongs to no app, so a null image stands for its icon.
    if (!selection_) return QVariant::fromValue(QImage());
    std::string path;
    if (editor_ && editor_->bundles())
        path = editor_->bundles()->applicationPath(selection_->bundleID).value_or(std::string());
    return QVariant::fromValue(DeckPaneIcons::appImage(path, kIconPixels));
}

QString DeckGesturesPaneModel::footnote() const {
    return selection_
               ? "Exits left as \u201CSame as all apps\u201D fall back to the default set, so binding one "
                 "direction here does not silently clear the other three."
               : "These apply to every key with nothing of its own. Click a key on the left to give that "
                 "app its own exits.";
}

QVariantList DeckGesturesPaneModel::buildRows() const {
    QVariantList rows;
    for (const auto& g : kGestures) {
        const auto stored = storedExit(g.gesture);
        QVariantList entries;
        // Index 0 means both "unset" and "not found yet": the loop starts comparing at entry 1 and
        // stops updating after the first match. The stored exit is found there because
        // pickerEntries() appends one the sections lack.
        int current = 0;
        const auto picker = pickerEntries(g.gesture);
        for (size_t i = 0; i < picker.size(); ++i) {
            entries << QVariantMap{{"title", text(picker[i].title)}, {"divider", picker[i].divider}};
            if (!picker[i].divider && current == 0 && i > 0 && picker[i].action == stored) current = int(i);
        }
        const auto* keystroke = stored.payload<DeckKeystroke>();
        // Tested on the stored exit, because one that the catalogue section would leave out can
        // still be bound.
        const auto why = DeckDesktopWays::whyUnavailable(stored);
        rows << QVariantMap{{"gesture", g.name},
                            {"glyph", g.glyph},
                            {"label", text(title(g.gesture))},
                            {"entries", entries},
                            {"current", current},
                            {"currentTitle", text(picker[size_t(current)].title)},
                            {"chord", keystroke ? text(DeckDesktopWays::chordText(*keystroke)) : QString()},
                            {"unavailable", why ? text(DeckDesktopWays::unavailableHelp(*why)) : QString()}};
    }
    return rows;
}

QVariantMap DeckGesturesPaneModel::catalogueMap() const {
    const auto app = catalogue();
    if (!app) return {};
    QVariantList chips;
    // The chips show the exits left after filtering for this desktop, which are what applying the
    // suggestion writes. A flick without a title becomes "-" and is marked empty.
    const auto offered = DeckDesktopWays::offeredBindings(app->bindings);
    for (const auto flick : kAllDeckFlicks) {
        const auto title = offered.action(flick).title();
        chips << QVariantMap{{"arrow", look(deckGesture(flick)).glyph},
                             {"title", title.empty() ? QString("-") : text(title)},
                             {"empty", title.empty()}};
    }
    return {{"name", text(app->name.str())},
            {"summary", text(app->summary.str())},
            {"applied", catalogueApplied()},
            {"chips", chips}};
}

QVariantMap DeckGesturesPaneModel::pinPromptMap() const {
    const auto prompt = pinPrompt();
    // An empty map stands for no prompt, as it stands for no app in catalogueMap().
    if (!prompt) return {};
    return {{"title", text(prompt->title.str())},
            {"placeholder", text(prompt->placeholder.str())},
            {"detail", text(prompt->detail.str())}};
}

QString DeckGesturesPaneModel::pinText() const {
    return selection_ ? text(bindings().pin(selection_->bundleID).str()) : QString();
}

QString DeckGesturesPaneModel::setUpTitle() const {
    // Empty while an app is selected or when no key is left to set up. One counted key gives "Set
    // up 1 key", three give "Set up 3 keys".
    if (selection_ || countedKeys_.empty()) return {};
    const auto n = countedKeys_.size();
    return QString("Set up %1 %2").arg(n).arg(n == 1 ? "key" : "keys");
}

bool DeckGesturesPaneModel::showsSuggest() const {
    // Also true for the default set, because catalogue() has no value without a selection; in both
    // cases applySuggestion() writes the generic exits.
    return !catalogue().has_value();
}

} // namespace velto
