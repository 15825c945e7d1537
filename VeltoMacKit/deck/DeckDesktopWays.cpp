#include "VeltoMacKit/deck/DeckDesktopWays.h"

#include "VeltoMacKit/deck/DeckActionPreset.h"

#include <array>

namespace velto {
namespace {

constexpr uint16_t kTabKey = 48;

// The preset's keystroke of that name.
const DeckKeystroke* presetChord(std::string_view name) {
    for (const auto& item : DeckActionPreset::appCommands())
        if (item.name.view() == name) return item.action.payload<DeckKeystroke>();
    return nullptr;
}

struct CommandOnPath {
    std::string_view macPath;
    std::string_view command;
};
// The same tool as the Linux packages put it on PATH.
constexpr std::array<CommandOnPath, 2> kCommandsOnPath{{
    {"/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code", "code"},
    {"/Applications/VSCodium.app/Contents/Resources/app/bin/codium", "codium"},
}};

struct PlayerScript {
    std::string_view source;
    std::string_view player;
    DeckMediaKey key;
};
constexpr std::array<PlayerScript, 3> kPlayerScripts{{
    {"tell application \"Spotify\" to playpause", "spotify", DeckMediaKey::playPause},
    {"tell application \"Spotify\" to previous track", "spotify", DeckMediaKey::previous},
    {"tell application \"Spotify\" to next track", "spotify", DeckMediaKey::next},
}};

struct MenuChord {
    std::string_view app;
    std::string_view menu;
    std::string_view item;
    uint16_t keyCode;
    uint32_t modifiers;
    // Empty: none.
    std::string_view argument;
};
// Chrome on Linux draws no menu bar; these are its own shortcuts for the same items, and its command line's
// switches for the two that have one.
constexpr std::array<MenuChord, 3> kMenuChords{{
    {"com.google.Chrome", "File", "New Window", 45, DeckKeystroke::command, "--new-window"},
    {"com.google.Chrome", "File", "New Incognito Window", 45, DeckKeystroke::command | DeckKeystroke::shift,
     "--incognito"},
    {"com.google.Chrome", "File", "Reopen Closed Tab", 17, DeckKeystroke::command | DeckKeystroke::shift, ""},
}};

} // namespace

DeckKeystroke DeckDesktopWays::postedChord(const DeckKeystroke& stored) {
    static const DeckKeystroke* nextTab = presetChord("Next tab");
    static const DeckKeystroke* previousTab = presetChord("Previous tab");
    DeckKeystroke posted = stored;
    if (nextTab && stored == *nextTab) {
        posted.keyCode = kTabKey;
        posted.modifiers = DeckKeystroke::command;
    } else if (previousTab && stored == *previousTab) {
        posted.keyCode = kTabKey;
        posted.modifiers = DeckKeystroke::command | DeckKeystroke::shift;
    }
    return posted;
}

std::string DeckDesktopWays::chordText(const DeckKeystroke& stored) {
    const DeckKeystroke posted = postedChord(stored);
    return DeckKeystroke::shortcutText(posted.keyCode, posted.modifiers);
}

std::optional<std::string> DeckDesktopWays::whyUnavailable(const DeckExitAction& exit) {
    if (const auto* script = exit.payload<DeckScriptAction>()) {
        if (playerCommand(script->source.view())) return std::nullopt;
        return std::string("it is an AppleScript script, and Linux has no AppleScript");
    }
    if (exit.payload<DeckShortcutAction>())
        return std::string(*whyUnavailable(DeckOperation::Kind::runShortcut));
    if (const auto* command = exit.payload<DeckCommandAction>()) {
        const std::string_view path = command->executable.view();
        if (path.starts_with("/Applications/") && !commandOnPath(path))
            return "it runs " + std::string(path) + ", a program inside a macOS app";
    }
    return std::nullopt;
}

std::optional<std::string> DeckDesktopWays::whyUnavailable(DeckOperation::Kind kind) {
    if (kind == DeckOperation::Kind::runShortcut)
        return std::string("it runs a shortcut of the Shortcuts app, which Linux does not have");
    return std::nullopt;
}

std::string DeckDesktopWays::unavailableHelp(std::string_view why) {
    return "Cannot run on Linux: " + std::string(why) + ".";
}

std::string DeckDesktopWays::missingHelp(std::string_view missing) {
    return "Cannot run on this computer: " + std::string(missing) + ".";
}

std::string DeckDesktopWays::unavailableLine(std::string_view name, std::string_view why) {
    return "deck: " + std::string(name.empty() ? "that action" : name) +
           " cannot run on Linux: " + std::string(why);
}

std::optional<std::string> DeckDesktopWays::commandOnPath(std::string_view executable) {
    for (const auto& c : kCommandsOnPath)
        if (c.macPath == executable) return std::string(c.command);
    return std::nullopt;
}

std::optional<std::string>
DeckDesktopWays::findOnPath(std::string_view command, std::string_view path,
                            const std::function<bool(const std::string&)>& isExecutable) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string_view folder = path.substr(start, end - start);
        // An empty entry would be the working directory, which is no place to take a program from.
        if (folder.starts_with('/')) {
            std::string candidate(folder);
            if (!candidate.ends_with('/')) candidate += '/';
            candidate += command;
            if (isExecutable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<DeckDesktopWays::PlayerCommand> DeckDesktopWays::playerCommand(std::string_view source) {
    for (const auto& s : kPlayerScripts)
        if (s.source == source) return PlayerCommand{std::string(s.player), s.key};
    return std::nullopt;
}

std::optional<DeckDesktopWays::MenuWay> DeckDesktopWays::menuWay(std::string_view catalogueIdentifier,
                                                                 const DeckMenuAction& menu) {
    for (const auto& c : kMenuChords)
        if (c.app == catalogueIdentifier && menu.menu.view() == c.menu && menu.item.view() == c.item &&
            menu.path.empty())
            return MenuWay{DeckKeystroke{c.keyCode, c.modifiers, true, ""},
                           c.argument.empty() ? std::nullopt : std::optional<std::string>(c.argument)};
    return std::nullopt;
}

DeckKeyBindings DeckDesktopWays::offeredBindings(const DeckKeyBindings& catalogue) {
    DeckKeyBindings offered = catalogue;
    for (const auto gesture : kAllDeckGestures)
        if (whyUnavailable(offered.action(gesture))) offered.action(gesture) = DeckExitAction::none();
    return offered.isEmpty() ? DeckKeyBindings::generic() : offered;
}

} // namespace velto
