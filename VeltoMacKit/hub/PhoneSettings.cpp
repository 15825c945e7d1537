#include "VeltoMacKit/hub/PhoneSettings.h"

#include "VeltoCore/wire/MessageJson.h"

#include <cmath>
#include <fmt/format.h>

namespace velto {

namespace {

std::optional<bool> loadBoolean(const UserDefaults& defaults, std::string_view key) {
    return defaults.boolean(key);
}

UserDefaults::Value storeBoolean(const bool& value) {
    return value;
}

// A stored record that decodes and that the wire can carry.
template <typename Record>
std::optional<Record> loadRecord(const UserDefaults& defaults, std::string_view key) {
    auto stored = defaults.value(key);
    if (!stored) return std::nullopt;
    try {
        auto record = stored->get<Record>();
        if (!record.isWireValid()) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <typename Record> UserDefaults::Value storeRecord(const Record& record) {
    return UserDefaults::Value(record);
}

// The deck model's settings, as stored.
std::optional<UserDefaults::Value> loadValue(const UserDefaults& defaults, std::string_view key) {
    return defaults.value(key);
}

UserDefaults::Value storeValue(const UserDefaults::Value& value) {
    return value;
}

std::optional<LinkPreference> loadLinkPreference(const UserDefaults& defaults, std::string_view key) {
    auto raw = defaults.integer(key);
    if (!raw || *raw < 0 || *raw > 255) return std::nullopt;
    return linkPreferenceFromRaw(uint8_t(*raw));
}

// A stored column that names no kind leaves the column empty; with nothing stored it keeps its default.
std::optional<std::optional<SliderSetMessage::Kind>> loadSliderKind(const UserDefaults& defaults,
                                                                    std::string_view key) {
    if (!defaults.value(key)) return std::nullopt;
    auto raw = defaults.integer(key);
    if (!raw || *raw < 0 || *raw > 255) return std::optional<SliderSetMessage::Kind>();
    return SliderSetMessage::kindFromRaw(uint8_t(*raw));
}

// The kind's raw value; 255 for an empty column.
UserDefaults::Value storeSliderKind(const std::optional<SliderSetMessage::Kind>& kind) {
    return kind ? int(uint8_t(*kind)) : 255;
}

// Within 0.05 to 0.25 seconds.
std::optional<double> loadHorizon(const UserDefaults& defaults, std::string_view key) {
    auto stored = defaults.number(key);
    if (!stored || std::isnan(*stored)) return std::nullopt;
    if (*stored <= 0.05) return 0.05;
    if (*stored > 0.25) return 0.25;
    return *stored;
}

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
        loadRecord<GestureTuningMessage>,
        storeRecord<GestureTuningMessage>,
        [](const GestureTuningMessage& t) { return Payload(t); },
        [](const GestureTuningMessage&) { return std::string("pushed gesture tuning to the phone"); },
        "could not send gesture tuning: ",
    },
    PhoneSetting<DeckAppearanceMessage>{
        "com.velto.mac.deckAppearance",
        HubProperty::deckAppearance,
        [](PhoneSettingValues& v) -> DeckAppearanceMessage& { return v.deckAppearance; },
        loadRecord<DeckAppearanceMessage>,
        storeRecord<DeckAppearanceMessage>,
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
    PhoneSetting<UserDefaults::Value>{
        "com.velto.mac.deckLayout",
        HubProperty::deckLayout,
        [](PhoneSettingValues& v) -> UserDefaults::Value& { return v.deckLayout; },
        loadValue,
        storeValue,
    },
    PhoneSetting<UserDefaults::Value>{
        "com.velto.mac.rail.layout",
        HubProperty::railLayout,
        [](PhoneSettingValues& v) -> UserDefaults::Value& { return v.railLayout; },
        loadValue,
        storeValue,
    },
    PhoneSetting<UserDefaults::Value>{
        "com.velto.mac.deckGestures",
        HubProperty::deckGestures,
        [](PhoneSettingValues& v) -> UserDefaults::Value& { return v.deckGestures; },
        loadValue,
        storeValue,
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

} // namespace

const PhoneSettings::Table& PhoneSettings::table() {
    return kTable;
}

PhoneSettings::PhoneSettings(Context& context, HubTasks tasks, std::shared_ptr<UserDefaults> defaults)
    : context_(context)
    , tasks_(std::move(tasks))
    , defaults_(std::move(defaults)) {
    std::apply(
        [this](const auto&... setting) {
            const auto load = [this](const auto& s) {
                if (auto stored = s.load(*defaults_, s.key)) s.field(values_) = std::move(*stored);
            };
            (load(setting), ...);
        },
        table());
}

void PhoneSettings::pushAll() {
    std::apply([this](const auto&... setting) { (push(setting), ...); }, table());
}

} // namespace velto
