/*
 * Loads, keeps and changes the settings the phone mirrors or that shape the live session, driven
 * by one table that pairs each value with its key, loader, stored form and, for some, its message.
 * The constructor fills the values from the user defaults without telling observers. After that a
 * setter compares the new value with the current one, and on a change assigns it, notifies, saves
 * and then pushes it or hands it to the hub. Gesture tuning, deck appearance and deck layout act
 * through a delayed task that each further change restarts. Sends and hand-overs read the current
 * values when they run, so assignment has to come first.
 */
#include "VeltoMacKit/hub/PhoneSettings.h"

#include "VeltoCore/wire/MessageJson.h"
#include "VeltoMacKit/surfaces/RailLayout.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <type_traits>

namespace velto {

namespace {

// The table holds plain function pointers, so this gives the member call the signature of a
// loader. None leaves the setting at its default.
std::optional<bool> loadBoolean(const UserDefaults& defaults, std::string_view key) {
    return defaults.boolean(key);
}

UserDefaults::Value storeBoolean(const bool& value) {
    return value;
}

// A stored value that decodes: a message record only when the wire can carry it (a hand-edited file must
// never make the phone refuse a push), a deck or trackpad dock layout normalised.
template <typename Value>
std::optional<Value> loadDecoded(const UserDefaults& defaults, std::string_view key) {
    // Nothing stored and something unreadable both return none, so a caller that must tell them
    // apart has to look at the key itself, as load() does for the dock layout.
    auto stored = defaults.value(key);
    if (!stored) return std::nullopt;
    // Decoding throws on a value of the wrong shape. Catching it here confines the damage to this
    // one setting, and the rest of the table still loads.
    try {
        auto value = stored->get<Value>();
        // The two layouts return here, so the wire check below is never applied to them.
        if constexpr (std::is_same_v<Value, DeckLayout> || std::is_same_v<Value, RailLayout>)
            return value.normalized();
        // Compiled in only for types that have isWireValid(). One field out of range drops the
        // whole record, not just that field.
        if constexpr (requires { value.isWireValid(); })
            if (!value.isWireValid()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Writes the form that loadDecoded reads back through get<Value>(), so the two conversions of a
// type must stay in step.
template <typename Value> UserDefaults::Value storeEncoded(const Value& value) {
    return UserDefaults::Value(value);
}

std::optional<LinkPreference> loadLinkPreference(const UserDefaults& defaults, std::string_view key) {
    auto raw = defaults.integer(key);
    // The range is tested before the cast because uint8_t would wrap: 256 would read as 0 and -1
    // as 255.
    if (!raw || *raw < 0 || *raw > 255) return std::nullopt;
    return linkPreferenceFromRaw(uint8_t(*raw));
}

// A stored column is clamped to 0...255 (so a negative one shows the volume) and names a kind or none; with
// nothing stored, or something that is no whole number, the column keeps its default.
std::optional<std::optional<SliderSetMessage::Kind>> loadSliderKind(const UserDefaults& defaults,
                                                                    std::string_view key) {
    auto raw = defaults.integer(key);
    if (!raw) return std::nullopt;
    // The result has two layers: an outer none means nothing usable was stored, an inner none
    // means a column left empty. A stored 300 clamps to 255, the number storeSliderKind writes for
    // an empty column, and -4 clamps to 0.
    return SliderSetMessage::kindFromRaw(uint8_t(std::clamp<int64_t>(*raw, 0, 255)));
}

// The kind's raw value; 255 for an empty column.
UserDefaults::Value storeSliderKind(const std::optional<SliderSetMessage::Kind>& kind) {
    return kind ? int(uint8_t(*kind)) : 255;
}

// Within 0.05 to 0.25 seconds; a horizon that is no finite number reads as the longest.
double clampedHorizon(double seconds) {
    // Tested before the clamp because comparisons with NaN are false, so std::clamp would hand NaN
    // back. It also sends negative infinity to 0.25 instead of 0.05. Finite values just clamp:
    // 0.01 gives 0.05 and 0.4 gives 0.25.
    if (!std::isfinite(seconds)) return PhoneSettings::longestHorizonSeconds;
    return std::clamp(seconds, PhoneSettings::shortestHorizonSeconds, PhoneSettings::longestHorizonSeconds);
}

// Clamps on reading as well as in the setter, so a stored 0.4 is used as 0.25. The stored number
// itself is not rewritten here.
std::optional<double> loadHorizon(const UserDefaults& defaults, std::string_view key) {
    auto stored = defaults.number(key);
    if (!stored) return std::nullopt;
    return clampedHorizon(*stored);
}

// The rows must keep the order of PhoneSettings::Index. The compiler catches a swap only where the
// types differ: the three bool rows, or the two slider columns, could trade places unnoticed and
// then load and save under each other's index. Rows that stop after the stored form have no
// message, which makes push() skip them. Both slider rows name the same property, as observers see
// the pair as one value.
const PhoneSettings::Table kTable{
    PhoneSetting<LinkPreference>{
        "com.velto.mac.linkPreference",
        HubProperty::linkPreference,
        [](PhoneSettingValues& v) -> LinkPreference& { return v.linkPreference; },
        loadLinkPreference,
        [](const LinkPreference& p) { return UserDefaults::Value(int(uint8_t(p))); },
        [](const LinkPreference& p) { return Payload(LinkPreferenceMessage{p}); },
        [](const LinkPreference& p) { return fmt::format("told the phone to use {}", displayName(p)); },
        "could not send the path preference: ",
    },
    PhoneSetting<GestureTuningMessage>{
        "com.velto.mac.gestureTuning",
        HubProperty::gestureTuning,
        [](PhoneSettingValues& v) -> GestureTuningMessage& { return v.gestureTuning; },
        loadDecoded<GestureTuningMessage>,
        storeEncoded<GestureTuningMessage>,
        [](const GestureTuningMessage& t) { return Payload(t); },
        [](const GestureTuningMessage&) { return std::string("pushed gesture tuning to the phone"); },
        "could not send gesture tuning: ",
    },
    PhoneSetting<DeckAppearanceMessage>{
        "com.velto.mac.deckAppearance",
        HubProperty::deckAppearance,
        [](PhoneSettingValues& v) -> DeckAppearanceMessage& { return v.deckAppearance; },
        loadDecoded<DeckAppearanceMessage>,
        storeEncoded<DeckAppearanceMessage>,
        [](const DeckAppearanceMessage& a) { return Payload(a); },
        [](const DeckAppearanceMessage&) { return std::string("pushed deck appearance to the phone"); },
        "could not send deck appearance: ",
    },
    PhoneSetting<TrackpadTheme>{
        "com.velto.mac.trackpadLook",
        HubProperty::trackpadLook,
        [](PhoneSettingValues& v) -> TrackpadTheme& { return v.trackpadLook; },
        // An unknown name reads as the default look.
        [](const UserDefaults& d, std::string_view key) -> std::optional<TrackpadTheme> {
            return trackpadThemeNamed(d.string(key));
        },
        [](const TrackpadTheme& look) { return UserDefaults::Value(std::string(rawValue(look))); },
        [](const TrackpadTheme& look) { return Payload(TrackpadLookMessage{std::string(rawValue(look))}); },
        [](const TrackpadTheme& look) {
            // The display name is for the log only; the raw name is what gets stored and sent.
            return fmt::format("pushed the {} trackpad look to the phone", displayName(look));
        },
        "could not send the trackpad look: ",
    },
    PhoneSetting<bool>{
        "com.velto.mac.displayPace.halved",
        HubProperty::displayPaceHalved,
        [](PhoneSettingValues& v) -> bool& { return v.displayPaceHalved; },
        loadBoolean,
        storeBoolean,
        [](const bool& halved) { return Payload(DisplayPaceMessage{halved}); },
        [](const bool& halved) {
            return fmt::format("pushed the {} pace to the phone", halved ? "60Hz" : "full-rate");
        },
        "could not send the pace: ",
    },
    PhoneSetting<bool>{
        "com.velto.mac.stripTile.enabled",
        HubProperty::stripTileEnabled,
        [](PhoneSettingValues& v) -> bool& { return v.stripTileEnabled; },
        loadBoolean,
        storeBoolean,
        [](const bool& enabled) { return Payload(StripTileMessage{enabled}); },
        [](const bool& enabled) {
            return fmt::format("pushed the strip tile {} to the phone", enabled ? "on" : "off");
        },
        "could not send the strip-tile choice: ",
    },
    PhoneSetting<DeckLayout>{
        "com.velto.mac.deckLayout",
        HubProperty::deckLayout,
        [](PhoneSettingValues& v) -> DeckLayout& { return v.deckLayout; },
        loadDecoded<DeckLayout>,
        storeEncoded<DeckLayout>,
    },
    PhoneSetting<RailLayout>{
        "com.velto.mac.rail.layout",
        HubProperty::railLayout,
        [](PhoneSettingValues& v) -> RailLayout& { return v.railLayout; },
        loadDecoded<RailLayout>,
        storeEncoded<RailLayout>,
    },
    PhoneSetting<DeckGestureBindings>{
        "com.velto.mac.deckGestures",
        HubProperty::deckGestures,
        [](PhoneSettingValues& v) -> DeckGestureBindings& { return v.deckGestures; },
        loadDecoded<DeckGestureBindings>,
        storeEncoded<DeckGestureBindings>,
    },
    PhoneSetting<std::optional<SliderSetMessage::Kind>>{
        "com.velto.mac.sliderLeft",
        HubProperty::sliderChoice,
        [](PhoneSettingValues& v) -> std::optional<SliderSetMessage::Kind>& { return v.sliderChoice.first; },
        loadSliderKind,
        storeSliderKind,
    },
    PhoneSetting<std::optional<SliderSetMessage::Kind>>{
        "com.velto.mac.sliderRight",
        HubProperty::sliderChoice,
        [](PhoneSettingValues& v) -> std::optional<SliderSetMessage::Kind>& { return v.sliderChoice.second; },
        loadSliderKind,
        storeSliderKind,
    },
    PhoneSetting<bool>{
        "com.velto.mac.dropoutCover.enabled",
        HubProperty::dropoutCoverEnabled,
        [](PhoneSettingValues& v) -> bool& { return v.dropoutCoverEnabled; },
        loadBoolean,
        storeBoolean,
    },
    PhoneSetting<double>{
        "com.velto.mac.dropoutCover.horizonSeconds",
        HubProperty::dropoutCoverHorizonSeconds,
        [](PhoneSettingValues& v) -> double& { return v.dropoutCoverHorizonSeconds; },
        loadHorizon,
        [](const double& seconds) { return UserDefaults::Value(seconds); },
    },
};

// "dock set to <source>, <position>".
std::string railLayoutLine(const RailLayout& layout) {
    return fmt::format("dock set to {}, {}", title(layout.source), displayName(layout.position));
}

} // namespace

// Push tasks keep references to single entries across their waits, so the table has to be an
// object that outlives them, not a temporary.
const PhoneSettings::Table& PhoneSettings::table() {
    return kTable;
}

// defaults_ is copied from ports_ after ports_ has taken over the argument, which relies on the
// order the members are declared in. load() may log, so the context must already be usable here.
PhoneSettings::PhoneSettings(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports))
    , defaults_(ports_.defaults) {
    load();
}

// A delayed task holds this part only weakly and does nothing once the hub is gone, so an
// appearance still waiting would otherwise never be written. A waiting tuning or deck layout was
// saved when it was set.
PhoneSettings::~PhoneSettings() {
    savePending();
}

// The steps depend on their order: removals, then the table, then the path argument that overrides
// what was loaded, then the deck rule that needs the final layout.
void PhoneSettings::load() {
    const auto& args = ports_.arguments;
    const bool reset = std::find(args.begin(), args.end(), "--uitest-reset") != args.end();
    // A UI test starts these afresh; the other settings stay as stored.
    if (reset) {
        // Removed before the table is read, so the loaders find nothing and these settings keep
        // the defaults of PhoneSettingValues.
        for (std::string_view key : {setting<deckLayoutIndex>().key, setting<railLayoutIndex>().key,
                                     setting<deckGesturesIndex>().key, setting<linkPreferenceIndex>().key,
                                     setting<dropoutCoverIndex>().key, setting<horizonIndex>().key})
            defaults_->remove(key);
    }
    // Unpacks the table and loads each entry in table order, whatever its type.
    std::apply(
        [this](const auto&... setting) {
            const auto load = [this](const auto& s) {
                // Writes the field directly instead of through assign(), so loading neither
                // notifies nor saves. For a slider column the test looks at the outer optional, so
                // a column stored as empty replaces the default kind with none.
                if (auto stored = s.load(*defaults_, s.key)) s.field(values_) = std::move(*stored);
            };
            (load(setting), ...);
        },
        table());

    if (reset) {
        auto path = std::find(args.begin(), args.end(), "--uitest-path");
        // The increment steps from the flag to its value and runs only when the flag was found. A
        // flag that is the last argument leaves path at the end and is ignored.
        if (path != args.end() && ++path != args.end()) {
            // Set in memory only, not saved. Any other word leaves the preference as it was
            // loaded.
            if (*path == "wifi")
                values_.linkPreference = LinkPreference::wifi;
            else if (*path == "wifiDirect")
                values_.linkPreference = LinkPreference::wifiDirect;
            else if (*path == "wired")
                values_.linkPreference = LinkPreference::wired;
        }
    }

    const auto& rail = setting<railLayoutIndex>();
    // loadDecoded fails silently, so a value that is present but does not load is detected by
    // loading it a second time. A missing key logs nothing.
    if (defaults_->value(rail.key) && !rail.load(*defaults_, rail.key))
        context_.log("the stored dock layout could not be read - the dock is off");

    // The hub never starts on a deck that follows the dock: it starts on a custom deck of the dock's apps,
    // which is stored when the stored layout followed the dock.
    const auto& deck = setting<deckLayoutIndex>();
    if (values_.deckLayout.source == DeckSource::dock) {
        // Asks whether the stored layout decodes, not merely whether the key exists, so an
        // unreadable entry is left untouched in the defaults.
        const bool stored = deck.load(*defaults_, deck.key).has_value();
        // Calling an empty std::function would throw, so a missing port yields an empty list.
        std::vector<DeckEntry> apps = ports_.dockApps ? ports_.dockApps() : std::vector<DeckEntry>{};
        values_.deckLayout = DeckLayout(DeckSource::custom, std::move(apps), 1).normalized();
        // With nothing stored nothing is written, so the next start builds the deck from the
        // dock's apps of that time.
        if (stored) save(deck);
    }
}

// Tasks are started in table order, and push() returns at once for entries without a message.
void PhoneSettings::pushAll() {
    std::apply([this](const auto&... setting) { (push(setting), ...); }, table());
}

// True tells the setter to return before it assigns, so the value, the defaults and any push
// already waiting stay as they are.
bool PhoneSettings::refuses(std::string_view setting, std::optional<std::string_view> violation) {
    if (!violation) return false;
    context_.log(fmt::format("{} not changed: {} is out of range", setting, *violation));
    return true;
}

void PhoneSettings::setGestureTuning(GestureTuningMessage tuning) {
    if (refuses("gesture tuning", tuning.wireViolation())) return;
    const auto& s = setting<gestureTuningIndex>();
    // An equal value returns before the timer is touched, so repeating the current tuning does not
    // postpone a push that is already waiting.
    if (!assignAndSave(s, std::move(tuning))) return;
    // Capturing s by reference is sound because it refers to the static table. The body gets the
    // part as self, which restartDelayed keeps alive while it awaits the push.
    restartDelayed(tuningPush_, gestureTuningDelay, "gesture tuning push",
                   [&s](PhoneSettings& self) { return self.pushNow(s); });
}

void PhoneSettings::setDeckAppearance(DeckAppearanceMessage appearance) {
    if (refuses("deck appearance", appearance.wireViolation())) return;
    const auto& s = setting<deckAppearanceIndex>();
    // Only assigned, not saved, so a drag does not write the defaults at every step.
    if (!assign(s, std::move(appearance))) return;
    appearanceUnsaved_ = true;
    // Changes at 0, 50 and 100 ms cancel each other's tasks and end in one save and one push at
    // about 220 ms. Saving comes first, so the value is kept even when there is no live link to
    // send on.
    restartDelayed(appearancePush_, deckAppearanceDelay, "deck appearance push", [&s](PhoneSettings& self) {
        self.savePending();
        return self.pushNow(s);
    });
}

void PhoneSettings::setTrackpadLook(TrackpadTheme look) {
    const auto& s = setting<trackpadLookIndex>();
    if (!assignAndSave(s, look)) return;
    // The task reads the look when it runs, so two changes made before the first task starts both
    // send the later one.
    push(s);
}

void PhoneSettings::setDeckLayout(DeckLayout layout) {
    const auto& s = setting<deckLayoutIndex>();
    if (!assignAndSave(s, std::move(layout))) return;
    // The layout is already saved; only the hand-over waits. It passes no layout, so the publisher
    // gets whichever is current after the delay.
    restartDelayed(deckPush_, deckLayoutDelay, "deck republish",
                   [](PhoneSettings& self) -> asio::awaitable<void> {
                       self.context_.handOverDeckLayout();
                       // Makes the lambda a coroutine, since restartDelayed awaits what the body
                       // returns.
                       co_return;
                   });
}

void PhoneSettings::setRailLayout(RailLayout layout) {
    const auto& s = setting<railLayoutIndex>();
    // Normalising before the comparison means a layout that differs only in its unnormalised form
    // counts as no change.
    if (!assignAndSave(s, layout.normalized())) return;
    context_.log(railLayoutLine(values_.railLayout));
    context_.handOverRailLayout();
}

void PhoneSettings::setDeckGestures(DeckGestureBindings gestures) {
    const auto& s = setting<deckGesturesIndex>();
    if (!assignAndSave(s, std::move(gestures))) return;
    // Has to follow the assignment, because the hand-over carries no bindings and the current ones
    // are taken.
    context_.handOverDeckGestures();
}

void PhoneSettings::setSliderChoice(SliderChoice choice) {
    // The pair is compared and assigned whole instead of through assignAndSave() for each column,
    // which would notify twice, the first time with only one column changed.
    if (values_.sliderChoice == choice) return;
    values_.sliderChoice = choice;
    context_.notify(HubProperty::sliderChoice);
    // Both columns are written even if only one changed.
    save(setting<sliderLeftIndex>());
    save(setting<sliderRightIndex>());
    context_.sliderChoiceChanged();
}

void PhoneSettings::setDisplayPaceHalved(bool halved) {
    const auto& s = setting<displayPaceIndex>();
    if (!assignAndSave(s, halved)) return;
    context_.log(halved ? "pace halved - the phone sends at 60Hz and this computer fills the gaps"
                        : "pace restored to full rate");
    // Takes the pace from the current values, so it must come after the assignment.
    context_.applyDisplayPace();
    push(s);
}

void PhoneSettings::setStripTileEnabled(bool enabled) {
    const auto& s = setting<stripTileIndex>();
    if (!assignAndSave(s, enabled)) return;
    context_.log(enabled ? "strip tile on - the focused app's deck key joins the strip" : "strip tile off");
    push(s);
}

void PhoneSettings::setDropoutCoverEnabled(bool enabled) {
    const auto& s = setting<dropoutCoverIndex>();
    if (!assignAndSave(s, enabled)) return;
    context_.log(enabled ? "dropout cover on - wireless links predict through blackouts"
                         : "dropout cover off");
    // Shared with the horizon setter: one call makes the live session take both the switch and the
    // horizon.
    context_.applyDropoutCover();
}

void PhoneSettings::setDropoutCoverHorizonSeconds(double seconds) {
    const auto& s = setting<horizonIndex>();
    // Clamped before the comparison: 0.4 while the horizon is 0.25 changes nothing. NaN becomes
    // 0.25 first; compared as it is, it would count as a change every time.
    if (!assignAndSave(s, clampedHorizon(seconds))) return;
    context_.applyDropoutCover();
}

void PhoneSettings::savePending() {
    // The flag makes repeated calls harmless. If this runs before the delay is over, the waiting
    // task still pushes but finds nothing left to save.
    if (!appearanceUnsaved_) return;
    appearanceUnsaved_ = false;
    save(setting<deckAppearanceIndex>());
}

} // namespace velto
