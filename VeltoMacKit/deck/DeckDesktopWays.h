#pragma once

// Where a stored action names a macOS tool, place or key, how this desktop does the same thing for the user,
// or why it cannot: the tab chords of the presets, the catalogue apps' programs found on PATH, a music player
// told through its media-player interface, and a browser's menu items pressed by their keyboard shortcuts
// where its Linux build has no menu bar. Stored forms stay exactly as they are; only what the editor offers
// and shows and what a press carries out follow this.

#include "VeltoMacKit/deck/DeckExitAction.h"
#include "VeltoMacKit/deck/DeckKeyBindings.h"
#include "VeltoMacKit/deck/DeckOperation.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct DeckDesktopWays {
    // The chord a stored keystroke posts here. Next and previous tab, stored as the Mac's Control-Tab, are
    // Ctrl+Tab and Ctrl+Shift+Tab on Linux (Super+Tab switches apps); every other chord posts as stored.
    static DeckKeystroke postedChord(const DeckKeystroke& stored);
    // The posted chord as the editor shows it.
    static std::string chordText(const DeckKeystroke& stored);

    // Why the exit or the action key cannot run here, as a clause that follows "Cannot run on Linux: ";
    // none when it can, as stored or in the Linux way below.
    static std::optional<std::string> whyUnavailable(const DeckExitAction& exit);
    static std::optional<std::string> whyUnavailable(DeckOperation::Kind kind);
    // The editor's help text for one that cannot run here.
    static std::string unavailableHelp(std::string_view why);
    // The editor's help text for a key that could run on Linux but not on this computer as it is set up:
    // `missing` is what it lacks ("no camera app is installed").
    static std::string missingHelp(std::string_view missing);
    // The log line of a press of one; `name` is what the user calls it.
    static std::string unavailableLine(std::string_view name, std::string_view why);

    // The command on PATH that is a catalogue app's program under /Applications on the Mac ("code" for
    // Visual Studio Code's), or none.
    static std::optional<std::string> commandOnPath(std::string_view executable);
    // The first directory of the colon-separated `path` that holds an executable `command`, joined to it.
    static std::optional<std::string> findOnPath(std::string_view command, std::string_view path,
                                                 const std::function<bool(const std::string&)>& isExecutable);

    // A catalogue script that a media player does through its media-player interface: the player's name
    // there ("spotify") and the transport key.
    struct PlayerCommand {
        std::string player;
        DeckMediaKey key = DeckMediaKey::playPause;
        bool operator==(const PlayerCommand&) const = default;
    };
    static std::optional<PlayerCommand> playerCommand(std::string_view source);

    // A menu item of a catalogue app whose Linux build has no menu bar: its keyboard shortcut there, for a
    // window of the app known to be in front, and the argument of the app's program that does the same from
    // anywhere (and starts the app when it does not run), where there is one. `catalogueIdentifier` is the
    // catalogue's identifier of the key's app.
    struct MenuWay {
        DeckKeystroke chord;
        std::optional<std::string> argument;
        bool operator==(const MenuWay&) const = default;
    };
    static std::optional<MenuWay> menuWay(std::string_view catalogueIdentifier, const DeckMenuAction& menu);

    // A catalogue app's bindings as the editor offers them here: every exit that cannot run here is none,
    // and an app left with none at all gets the generic four.
    static DeckKeyBindings offeredBindings(const DeckKeyBindings& catalogue);
};

} // namespace velto
