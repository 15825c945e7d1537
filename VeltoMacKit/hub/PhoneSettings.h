#pragma once

// The phone-facing settings: the values the phone mirrors or that shape the live session. Each is kept in the
// standard user defaults under a key of its own and, where the phone shows it, sent to the phone as one
// message. One table says, for every setting, its key, how it is loaded and stored, the message that carries
// it and the lines its push logs; everything here works from that table. A real change of a setting is saved,
// applied and pushed by its change rule; an equal value changes nothing. A setting dragged on a slider pushes
// only once it has rested for its delay.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoCore/wire/Payload.h"
#include "VeltoCore/wire/TrackpadTheme.h"
#include "VeltoMacKit/UserDefaults.h"
#include "VeltoMacKit/deck/DeckGestureBindings.h"
#include "VeltoMacKit/deck/DeckLayout.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "VeltoMacKit/surfaces/RailLayout.h"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velto {

// The left and right slider columns of the phone.
using SliderChoice = std::pair<std::optional<SliderSetMessage::Kind>, std::optional<SliderSetMessage::Kind>>;

// The settings' values, each at its default until loaded.
struct PhoneSettingValues {
    GestureTuningMessage gestureTuning = GestureTuningMessage::from(GestureThresholds{});
    DeckAppearanceMessage deckAppearance = DeckAppearanceMessage::shipped();
    TrackpadTheme trackpadLook = TrackpadTheme::slate;
    // Loading turns a layout that follows the dock into a custom one of the dock's apps.
    DeckLayout deckLayout;
    // Always normalised.
    RailLayout railLayout;
    DeckGestureBindings deckGestures;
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
    using SliderKindSetting = PhoneSetting<std::optional<SliderSetMessage::Kind>>;
    // Every setting. The pushed ones come first, in the order a new session receives them.
    using Table = std::tuple<PhoneSetting<LinkPreference>, PhoneSetting<GestureTuningMessage>,
                             PhoneSetting<DeckAppearanceMessage>, PhoneSetting<TrackpadTheme>,
                             PhoneSetting<bool>, PhoneSetting<bool>, PhoneSetting<DeckLayout>,
                             PhoneSetting<RailLayout>, PhoneSetting<DeckGestureBindings>, SliderKindSetting,
                             SliderKindSetting, PhoneSetting<bool>, PhoneSetting<double>>;
    // Where each setting sits in the table.
    enum Index : size_t {
        linkPreferenceIndex,
        gestureTuningIndex,
        deckAppearanceIndex,
        trackpadLookIndex,
        displayPaceIndex,
        stripTileIndex,
        deckLayoutIndex,
        railLayoutIndex,
        deckGesturesIndex,
        sliderLeftIndex,
        sliderRightIndex,
        dropoutCoverIndex,
        horizonIndex,
    };
    static const Table& table();
    template <size_t I> static const auto& setting() { return std::get<I>(table()); }
    static const PhoneSetting<LinkPreference>& linkPreferenceSetting() {
        return setting<linkPreferenceIndex>();
    }

    // How long a dragged setting rests before it acts.
    static constexpr Duration gestureTuningDelay = std::chrono::milliseconds(250);
    static constexpr Duration deckAppearanceDelay = std::chrono::milliseconds(120);
    static constexpr Duration deckLayoutDelay = std::chrono::milliseconds(400);
    // The horizon's range, and what a horizon that is no number reads as.
    static constexpr double shortestHorizonSeconds = 0.05;
    static constexpr double longestHorizonSeconds = 0.25;

    // What the settings need of the hub.
    class Context : public HubPartContext {
    public:
        // Sends on the live link and logs the success line, or the failure prefix with the error; without a
        // live link nothing happens.
        virtual asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                                     std::string_view failurePrefix) = 0;
        // The live session, if any, takes the current pace or dropout cover.
        virtual void applyDisplayPace() = 0;
        virtual void applyDropoutCover() = 0;
        // The deck publisher, if any, takes the current deck layout or key-gesture bindings; the trackpad
        // dock's publisher the current trackpad dock layout.
        virtual void handOverDeckLayout() = 0;
        virtual void handOverDeckGestures() = 0;
        virtual void handOverRailLayout() = 0;
        // The slider columns changed: the phone gets their state anew.
        virtual void sliderChoiceChanged() = 0;
    };

    struct Ports {
        std::shared_ptr<UserDefaults> defaults;
        // What the delayed pushes sleep on.
        std::shared_ptr<SleepClock> clock;
        // The process arguments: "--uitest-reset" starts the link and deck settings afresh, and
        // "--uitest-path <wifi|wifiDirect|wired>" then chooses the link preference.
        std::vector<std::string> arguments;
        // The desktop dock's apps as deck keys, for a deck that followed the dock; none gives no keys.
        std::function<std::vector<DeckEntry>()> dockApps;
    };

    // Loads every setting; writes nothing but the removals under "--uitest-reset" and a deck layout that
    // followed the dock, which is stored as the custom layout of the dock's apps. A trackpad dock layout
    // that does not read starts as the default one, with a log line. Starts nothing.
    PhoneSettings(Context& context, HubTasks tasks, Ports ports);
    // Saves a deck appearance still resting in its delay.
    ~PhoneSettings();
    PhoneSettings(const PhoneSettings&) = delete;
    PhoneSettings& operator=(const PhoneSettings&) = delete;

    const PhoneSettingValues& values() const { return values_; }

    // ---- The change rules: each does nothing for a value equal to the current one.
    // Saved at once, pushed once it has rested. A value the phone would refuse (one out of its range, or no
    // number at all) is neither stored nor pushed, and logged.
    void setGestureTuning(GestureTuningMessage tuning);
    // Saved and pushed once it has rested; refused as the gesture tuning is.
    void setDeckAppearance(DeckAppearanceMessage appearance);
    // Saved and pushed at once.
    void setTrackpadLook(TrackpadTheme look);
    // Saved at once, handed to the deck publisher once it has rested.
    void setDeckLayout(DeckLayout layout);
    // Normalised, then (when that differs from the current layout) saved, logged and handed to the trackpad
    // dock's publisher at once.
    void setRailLayout(RailLayout layout);
    // Saved and handed to the deck publisher at once.
    void setDeckGestures(DeckGestureBindings gestures);
    // Saved; the phone gets the slider state of the new columns.
    void setSliderChoice(SliderChoice choice);
    // Saved, logged, applied to the live session and pushed.
    void setDisplayPaceHalved(bool halved);
    // Saved, logged and pushed.
    void setStripTileEnabled(bool enabled);
    // Saved, logged and applied to the live session; never sent.
    void setDropoutCoverEnabled(bool enabled);
    // Kept within 0.05...0.25 s (a value that is no number reads as 0.25 s); saved and applied.
    void setDropoutCoverHorizonSeconds(double seconds);

    // Saves what still rests in a delay and would be lost with the process: the deck appearance.
    void savePending();

    bool hasTuningPush() const { return bool(tuningPush_); }
    bool hasAppearancePush() const { return bool(appearancePush_); }
    bool hasDeckPush() const { return bool(deckPush_); }

    // Stores the value and tells the setting's observers when it changed; false when it was equal.
    template <typename T> bool assign(const PhoneSetting<T>& setting, T value) {
        T& field = setting.field(values_);
        if (field == value) return false;
        field = std::move(value);
        context_.notify(setting.property);
        return true;
    }
    // A change stored and saved at once; false when the value was equal.
    template <typename T> bool assignAndSave(const PhoneSetting<T>& setting, T value) {
        if (!assign(setting, std::move(value))) return false;
        save(setting);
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
    // Logs the refusal of a value whose field `violation` names; false when there is none.
    bool refuses(std::string_view setting, std::optional<std::string_view> violation);
    template <typename T> asio::awaitable<void> pushNow(const PhoneSetting<T>& setting);
    void load();
    // Cancels the task `pending` holds and starts one that runs `body` on this part once `delay` has passed
    // without another change, while the hub lives.
    template <typename Body>
    void restartDelayed(std::optional<TaskHandle>& pending, Duration delay, std::string name, Body body);

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    std::shared_ptr<UserDefaults> defaults_;
    PhoneSettingValues values_;
    // The pending delayed tasks; replaced by each change, never cleared.
    std::optional<TaskHandle> tuningPush_;
    std::optional<TaskHandle> appearancePush_;
    std::optional<TaskHandle> deckPush_;
    // A deck appearance changed since it was last saved.
    bool appearanceUnsaved_ = false;
};

template <typename Body>
void PhoneSettings::restartDelayed(std::optional<TaskHandle>& pending, Duration delay, std::string name,
                                   Body body) {
    if (pending) pending->cancel();
    pending = tasks_.spawn(std::move(name),
                           [weak = weakPart(context_.owner(), this), clock = ports_.clock, delay,
                            body = std::move(body)]() mutable -> asio::awaitable<void> {
                               const SleepInstant deadline = clock->now().advanced(delay);
                               if (!co_await sleepQuietly(*clock, deadline)) co_return;
                               auto self = weak.lock();
                               if (!self) co_return;
                               co_await body(*self);
                           });
}

template <typename T> asio::awaitable<void> PhoneSettings::pushNow(const PhoneSetting<T>& setting) {
    // g++ 12 mishandles temporaries built inside a co_await expression: every argument is a named local.
    const T& value = setting.field(values_);
    Payload payload = setting.message(value);
    std::optional<std::string> success = setting.pushedLine(value);
    co_await context_.sendOnLiveLink(std::move(payload), std::move(success), setting.failurePrefix);
}

} // namespace velto
