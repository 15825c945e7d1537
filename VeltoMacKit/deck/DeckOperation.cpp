#include "VeltoMacKit/deck/DeckOperation.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"
#include "VeltoMacKit/deck/ParsedURL.h"

namespace velto {

using deckjson::Json;
using Kind = DeckOperation::Kind;
using Group = DeckOperation::Group;
using Parameter = DeckOperation::Parameter;

namespace {

struct KindInfo {
    std::string_view raw;
    Group group;
    Parameter parameter;
    std::string_view title;
    std::string_view summary;
    std::string_view symbol;
    std::string_view litSymbol;
    DeckColor tint;
    bool stateful;
};

constexpr DeckColor teal{0.13, 0.78, 0.66};
constexpr DeckColor red{0.92, 0.22, 0.30};
constexpr DeckColor orange{0.96, 0.45, 0.16};
constexpr DeckColor blue{0.25, 0.58, 0.98};
constexpr DeckColor slate{0.45, 0.52, 0.78};
constexpr DeckColor purple{0.60, 0.36, 0.96};
constexpr DeckColor violet{0.58, 0.40, 0.95};

// By kind, in declaration order.
constexpr std::array<KindInfo, DeckOperation::kindCount> kKinds{{
    {"launchApps", Group::workspaces, Parameter::apps, "Open apps",
     "Opens every app you choose, in one press.", "square.stack.3d.up.fill", "square.stack.3d.up.fill", teal,
     false},
    {"muteMicrophone", Group::liveAndStreaming, Parameter::none, "Mute mic",
     "Mutes the microphone for every app at once.", "mic.fill", "mic.slash.fill", red, true},
    {"muteOutput", Group::liveAndStreaming, Parameter::none, "Mute sound", "Mutes this computer's sound.",
     "speaker.wave.2.fill", "speaker.slash.fill", red, true},
    {"cameraPreview", Group::liveAndStreaming, Parameter::none, "Camera",
     "Opens a camera preview so you can check yourself.", "video.fill", "video.fill", orange, false},
    {"screenshot", Group::theMac, Parameter::none, "Screenshot",
     "Select part of the screen. It goes to the clipboard.", "camera.viewfinder", "camera.viewfinder", blue,
     false},
    {"screenRecording", Group::liveAndStreaming, Parameter::none, "Record screen",
     "Records the screen, or opens your recorder.", "record.circle", "record.circle", orange, false},
    {"hideOthers", Group::theMac, Parameter::none, "Focus", "Hides every app except the one in front.",
     "rectangle.on.rectangle.slash.fill", "rectangle.on.rectangle.slash.fill", blue, false},
    {"missionControl", Group::theMac, Parameter::none, "Overview", "Shows every window at once.",
     "rectangle.3.group.fill", "rectangle.3.group.fill", blue, false},
    {"showDesktop", Group::theMac, Parameter::none, "Show Desktop", "Clears the screen down to the desktop.",
     "menubar.dock.rectangle", "menubar.dock.rectangle", blue, false},
    {"lockScreen", Group::theMac, Parameter::none, "Lock screen", "Locks this computer.", "lock.fill",
     "lock.fill", slate, false},
    {"sleepDisplays", Group::theMac, Parameter::none, "Screens off",
     "Turns the displays off without sleeping this computer.", "moon.fill", "moon.fill", slate, false},
    {"playPause", Group::media, Parameter::none, "Play / pause", "Plays or pauses whatever is playing.",
     "playpause.fill", "playpause.fill", purple, false},
    {"nextTrack", Group::media, Parameter::none, "Next track", "Skips forward.", "forward.fill",
     "forward.fill", purple, false},
    {"previousTrack", Group::media, Parameter::none, "Previous track", "Skips back.", "backward.fill",
     "backward.fill", purple, false},
    {"openLink", Group::workspaces, Parameter::link, "Open link", "Opens a link you choose.", "link", "link",
     teal, false},
    {"obsScene", Group::liveAndStreaming, Parameter::obsScene, "OBS scene",
     "Switches OBS to one of your scenes.", "rectangle.dashed.badge.record", "rectangle.dashed.badge.record",
     violet, false},
    {"runShortcut", Group::workspaces, Parameter::shortcutName, "Run Shortcut",
     "Runs one of your Shortcuts by name.", "wand.and.stars", "wand.and.stars", teal, false},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGroups{{
    {"liveAndStreaming", "Live and streaming"},
    {"workspaces", "Workspaces"},
    {"media", "Media"},
    {"theMac", "This computer"},
}};

const KindInfo& info(Kind kind) {
    return kKinds[std::size_t(kind)];
}

// The last path component without its extension: ".../Safari.app" gives "Safari".
std::string fileName(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1)
        path.remove_prefix(slash + 1);
    if (const auto dot = path.rfind('.'); dot != std::string_view::npos && dot > 0 && dot + 1 < path.size())
        path = path.substr(0, dot);
    return std::string(path);
}

} // namespace

const std::array<Kind, DeckOperation::kindCount>& allDeckOperationKinds() {
    static const auto kinds = [] {
        std::array<Kind, DeckOperation::kindCount> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = Kind(i);
        return out;
    }();
    return kinds;
}

std::string_view rawValue(Kind kind) {
    return info(kind).raw;
}

std::optional<Kind> deckOperationKindFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].raw == raw) return Kind(i);
    return std::nullopt;
}

std::string_view title(Kind kind) {
    return info(kind).title;
}

std::string_view summary(Kind kind) {
    return info(kind).summary;
}

Group group(Kind kind) {
    return info(kind).group;
}

Parameter parameter(Kind kind) {
    return info(kind).parameter;
}

std::string_view symbol(Kind kind, bool lit) {
    return lit ? info(kind).litSymbol : info(kind).symbol;
}

DeckColor tint(Kind kind) {
    return info(kind).tint;
}

bool isStateful(Kind kind) {
    return info(kind).stateful;
}

std::string_view rawValue(Group g) {
    return kGroups[std::size_t(g)].first;
}

std::optional<Group> deckOperationGroupFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kGroups.size(); ++i)
        if (kGroups[i].first == raw) return Group(i);
    return std::nullopt;
}

std::string_view title(Group g) {
    return kGroups[std::size_t(g)].second;
}

bool DeckOperation::isValid() const {
    switch (kind) {
    case Kind::openLink:
    case Kind::obsScene:
    case Kind::runShortcut:
        // Only spaces and tabs are trimmed: a value of line breaks alone still counts.
        return !unicode::trimmingWhitespace(value.view()).empty();
    case Kind::launchApps:
        return !appPaths.empty();
    default:
        return true;
    }
}

std::string DeckOperation::displayTitle() const {
    return displayTitle([](const std::string& path) { return fileName(path); });
}

std::string
DeckOperation::displayTitle(const std::function<std::string(const std::string& path)>& appName) const {
    if (!title.empty()) return title.str();
    if (kind == Kind::launchApps && !appPaths.empty()) {
        std::string out = appName(appPaths[0].str());
        if (appPaths.size() > 1) out += " + " + appName(appPaths[1].str());
        if (appPaths.size() > 2) out += " +" + std::to_string(appPaths.size() - 2);
        return out;
    }
    if (kind == Kind::obsScene && !value.empty()) return value.str();
    return std::string(velto::title(kind));
}

std::optional<std::string> DeckOperation::linkURL(std::string_view typed) {
    auto link = ParsedURL::webLink(typed);
    if (!link) return std::nullopt;
    return std::move(link->absoluteString);
}

void to_json(Json& j, const DeckOperation& op) {
    j = Json{
        {"kind", rawValue(op.kind)}, {"title", op.title}, {"appPaths", op.appPaths}, {"value", op.value}};
}

void from_json(const Json& j, DeckOperation& op) {
    using namespace deckjson;
    requireObject(j, "an operation object");
    DeckOperation read;
    read.kind =
        required(j, "kind", [](const Json& v) { return caseNamed(v, "Kind", deckOperationKindFromRaw); });
    read.title = required(j, "title", text);
    read.appPaths = required(j, "appPaths", textList);
    read.value = required(j, "value", text);
    op = std::move(read);
}

} // namespace velto

std::size_t std::hash<velto::DeckOperation>::operator()(const velto::DeckOperation& op) const noexcept {
    return velto::hashFields(std::string(velto::rawValue(op.kind)), op.title, op.appPaths, op.value);
}
