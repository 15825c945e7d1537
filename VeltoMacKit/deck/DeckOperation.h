#pragma once

// An action key's payload: one of seventeen fixed desktop operations, the title the user gave the key, the
// apps it opens and one free text value (a link, a shortcut's name or a scene's name). With the vocabulary
// every surface shows for each kind.

#include "VeltoMacKit/deck/UnicodeText.h"

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// An sRGB colour, components 0 to 1.
struct DeckColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    constexpr bool operator==(const DeckColor&) const = default;
};

struct DeckOperation {
    // In declaration order, which the editor's library follows; the raw value is the case name.
    enum class Kind : uint8_t {
        launchApps,
        muteMicrophone,
        muteOutput,
        cameraPreview,
        screenshot,
        screenRecording,
        hideOthers,
        missionControl,
        showDesktop,
        lockScreen,
        sleepDisplays,
        playPause,
        nextTrack,
        previousTrack,
        openLink,
        obsScene,
        runShortcut,
    };
    static constexpr std::size_t kindCount = 17;
    // The sections of the editor's action library, in this order.
    enum class Group : uint8_t { liveAndStreaming, workspaces, media, theMac };
    // What a kind needs besides itself: the app list, or a link, a shortcut name or a scene in `value`.
    enum class Parameter : uint8_t { none, apps, link, shortcutName, obsScene };

    Kind kind = Kind::launchApps;
    // Empty when the user gave none.
    UnicodeText title;
    // Application paths, in the user's order; read by launchApps.
    std::vector<UnicodeText> appPaths;
    UnicodeText value;

    // Whether the operation can be carried out as configured; an invalid one is still stored.
    bool isValid() const;
    // The text on the key: the user's title, else the apps' names, the scene's name or the kind's title.
    // Here an app's name is its file's name without the extension.
    std::string displayTitle() const;
    // The same with each app named by `appName`, given the app's path (DeckAppResolver::displayTitle).
    std::string displayTitle(const std::function<std::string(const std::string& path)>& appName) const;
    // An http or https link from what the user typed ("https://" is added when there is no "://"), or none.
    static std::optional<std::string> linkURL(std::string_view typed);

    bool operator==(const DeckOperation&) const = default;
};

const std::array<DeckOperation::Kind, DeckOperation::kindCount>& allDeckOperationKinds();
inline constexpr std::array<DeckOperation::Group, 4> kAllDeckOperationGroups{
    DeckOperation::Group::liveAndStreaming, DeckOperation::Group::workspaces, DeckOperation::Group::media,
    DeckOperation::Group::theMac};

std::string_view rawValue(DeckOperation::Kind kind);
std::optional<DeckOperation::Kind> deckOperationKindFromRaw(std::string_view raw);
std::string_view title(DeckOperation::Kind kind);
std::string_view summary(DeckOperation::Kind kind);
DeckOperation::Group group(DeckOperation::Kind kind);
DeckOperation::Parameter parameter(DeckOperation::Kind kind);
// The symbol name; the two mute kinds show another one when lit (muted).
std::string_view symbol(DeckOperation::Kind kind, bool lit);
DeckColor tint(DeckOperation::Kind kind);
// Whether the key shows an on/off state of its own: the two mutes.
bool isStateful(DeckOperation::Kind kind);

std::string_view rawValue(DeckOperation::Group group);
std::optional<DeckOperation::Group> deckOperationGroupFromRaw(std::string_view raw);
std::string_view title(DeckOperation::Group group);

void to_json(nlohmann::ordered_json& j, const DeckOperation& op);
// All four members are required; an unknown kind fails. Throws DeckJsonError.
void from_json(const nlohmann::ordered_json& j, DeckOperation& op);

} // namespace velto

template <> struct std::hash<velto::DeckOperation> {
    std::size_t operator()(const velto::DeckOperation& op) const noexcept;
};
