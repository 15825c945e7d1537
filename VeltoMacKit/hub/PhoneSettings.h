#pragma once

// The phone-facing settings: the values the phone mirrors or that shape the live session. Each is kept in the
// standard user defaults under a key of its own and, where the phone shows it, sent to the phone as one
// message. One table says, for every setting, its key, how it is loaded and stored, the message that carries
// it and the lines its push logs; everything here works from that table.

#include "VeltoCore/wire/LinkPreference.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoCore/wire/Payload.h"
#include "VeltoCore/wire/TrackpadTheme.h"
#include "VeltoMacKit/UserDefaults.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace velto {

// The left and right slider columns of the phone.
using SliderChoice = std::pair<std::optional<SliderSetMessage::Kind>, std::optional<SliderSetMessage::Kind>>;

// The settings' values, each at its default until loaded.
struct PhoneSettingValues {
    GestureTuningMessage gestureTuning = GestureTuningMessage::from(GestureThresholds{});
    DeckAppearanceMessage deckAppearance = DeckAppearanceMessage::shipped();
    TrackpadTheme trackpadLook = TrackpadTheme::slate;
    // The deck model's settings in their stored JSON form until the deck model's own types carry them.
    UserDefaults::Value deckLayout;
    UserDefaults::Value railLayout;
    UserDefaults::Value deckGestures;
    SliderChoice sliderChoice{SliderSetMessage::Kind::brightness, SliderSetMessage::Kind::volume};
    LinkPreference linkPreference = LinkPreference::automatic;
    bool displayPaceHalved = false;
    bool stripTileEnabled = true;
    bool dropoutCoverEnabled = false;
    double dropoutCoverHorizonSeconds = 0.25;
};

// One setting: where its value lives, its key, its stored form and, when the phone shows it, its message.
template <typename T> struct PhoneSetting {
    std::string_view key;
    HubProperty property;
    T& (*field)(PhoneSettingValues& values);
    // The value stored under the key, or none when nothing usable is stored (the value keeps its default).
    std::optional<T> (*load)(const UserDefaults& defaults, std::string_view key);
    // What is stored under the key.
    UserDefaults::Value (*stored)(const T& value);
    // The message that carries the value to the phone; null for a setting the phone does not see.
    Payload (*message)(const T& value) = nullptr;
    // The line a push that went out logs, and the start of the line a failed one logs.
    std::string (*pushedLine)(const T& value) = nullptr;
    std::string_view failurePrefix = {};

    bool isPushed() const { return message != nullptr; }
};

class PhoneSettings {
public:
    // Every setting. The pushed ones come first, in the order a new session receives them.
    using Table =
        std::tuple<PhoneSetting<LinkPreference>, PhoneSetting<GestureTuningMessage>,
                   PhoneSetting<DeckAppearanceMessage>, PhoneSetting<TrackpadTheme>, PhoneSetting<bool>,
                   PhoneSetting<bool>, PhoneSetting<UserDefaults::Value>, PhoneSetting<UserDefaults::Value>,
                   PhoneSetting<UserDefaults::Value>, PhoneSetting<std::optional<SliderSetMessage::Kind>>,
                   PhoneSetting<std::optional<SliderSetMessage::Kind>>, PhoneSetting<bool>,
                   PhoneSetting<double>>;
    static const Table& table();
    static const PhoneSetting<LinkPreference>& linkPreferenceSetting() { return std::get<0>(table()); }

    // What the settings need of the hub.
    class Context : public HubPartContext {
    public:
        // Sends on the live link and logs the success line, or the failure prefix with the error; without a
        // live link nothing happens.
        virtual asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                                     std::string_view failurePrefix) = 0;
    };

    // Loads every setting from `defaults`; starts nothing and writes nothing.
    PhoneSettings(Context& context, HubTasks tasks, std::shared_ptr<UserDefaults> defaults);

    const PhoneSettingValues& values() const { return values_; }

    // Stores the value and tells the setting's observers when it changed; false when it was equal.
    template <typename T> bool assign(const PhoneSetting<T>& setting, T value) {
        T& field = setting.field(values_);
        if (field == value) return false;
        field = std::move(value);
        context_.notify(setting.property);
        return true;
    }
    // Writes the setting's current value under its key.
    template <typename T> void save(const PhoneSetting<T>& setting) {
        defaults_->set(setting.key, setting.stored(setting.field(values_)));
    }
    // Sends the setting's value as it is when the push runs, in a task of its own; nothing for a setting the
    // phone does not see.
    template <typename T> void push(const PhoneSetting<T>& setting) {
        if (!setting.isPushed()) return;
        tasks_.spawn(std::string("push ").append(setting.key),
                     [owner = context_.owner(), this, &setting]() -> asio::awaitable<void> {
                         co_await pushNow(setting);
                     });
    }
    // Every pushed setting, each in a task of its own, in table order: what a new session starts from.
    void pushAll();

private:
    template <typename T> asio::awaitable<void> pushNow(const PhoneSetting<T>& setting);

    Context& context_;
    HubTasks tasks_;
    std::shared_ptr<UserDefaults> defaults_;
    PhoneSettingValues values_;
};

template <typename T> asio::awaitable<void> PhoneSettings::pushNow(const PhoneSetting<T>& setting) {
    // g++ 12 mishandles temporaries built inside a co_await expression: every argument is a named local.
    const T& value = setting.field(values_);
    Payload payload = setting.message(value);
    std::optional<std::string> success = setting.pushedLine(value);
    co_await context_.sendOnLiveLink(std::move(payload), std::move(success), setting.failurePrefix);
}

} // namespace velto
