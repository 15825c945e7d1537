// The content of the app catalogue: 38 entries in their order. The identifiers, menus, scripts, link
// schemes and chords are the apps' own and are what stored bindings use; they stay exactly as written.
// In scripts, "¬" continues a line and the leading spaces of a line belong to it.

#include "VeltoMacKit/deck/DeckAppCatalog.h"

namespace velto {

namespace {

using A = DeckExitAction;
using Pin = DeckAppCatalog::Pin;

constexpr uint32_t shiftCommand = DeckKeystroke::shift | DeckKeystroke::command;
constexpr uint32_t optionCommand = DeckKeystroke::option | DeckKeystroke::command;
constexpr bool whileRunning = true;
constexpr bool inBackground = true;
// The browsers' example of a site to pin.
constexpr const char* kVideoSite = "youtube.com";

A keys(uint16_t keyCode, uint32_t modifiers, const char* label) {
    return A::keystroke({keyCode, modifiers, true, label});
}
A script(const char* source, const char* label, bool requiresRunning = false) {
    return A::runScript({source, label, requiresRunning});
}
A link(const char* linkTemplate, const char* label, bool background = false) {
    return A::openURL({linkTemplate, background, false, false, label});
}
// The browsers' pin: a site, opened by the right drag.
Pin browserPin() {
    return {"Site to open", kVideoSite, "Drag right on this key to open it, in this browser."};
}
A newWindowItem() {
    return A::menuItem({.menu = "File",
                        .item = "New Window",
                        .shortcut = DeckMenuShortcut{"N", DeckMenuShortcut::command},
                        .label = "New window"});
}
// The pinned site, opened in the key's browser.
A pinnedSite() {
    return A::openURL({"{pin}", false, true, true, "Open site"});
}
A launch(std::vector<UnicodeText> arguments, const char* label) {
    return A::launch({std::move(arguments), label});
}
A command(const char* executable, std::vector<UnicodeText> arguments, const char* label) {
    return A::command({executable, std::move(arguments), label, true});
}
// Tap and long press are left to the defaults.
DeckKeyBindings drags(A up, A down, A left, A right) {
    DeckKeyBindings b;
    b.up = std::move(up);
    b.down = std::move(down);
    b.left = std::move(left);
    b.right = std::move(right);
    return b;
}

} // namespace

std::vector<DeckAppCatalog::App> makeCatalogApps() {
    return {
        // 1.
        {"com.google.Chrome", "Google Chrome",
         "New window, an incognito one, the tab you just closed, and your pinned site.", browserPin(),
         drags(newWindowItem(),
               A::menuItem({.menu = "File",
                            .item = "New Incognito Window",
                            .shortcut = DeckMenuShortcut{"N", DeckMenuShortcut::shift},
                            .label = "Incognito"}),
               A::menuItem({.menu = "File",
                            .item = "Reopen Closed Tab",
                            .shortcut = DeckMenuShortcut{"T", DeckMenuShortcut::shift},
                            .requiresRunning = true,
                            .label = "Reopen tab"}),
               pinnedSite())},
        // 2.
        {"com.apple.Safari", "Safari",
         "New window, a private one, save what you are reading, and your pinned site.", browserPin(),
         drags(newWindowItem(),
               A::menuItem({.menu = "File",
                            .item = "New Private Window",
                            .shortcut = DeckMenuShortcut{"N", DeckMenuShortcut::shift},
                            .label = "Private"}),
               A::menuItem({.menu = "History",
                            .item = "Reopen Last Closed Tab",
                            .shortcut = DeckMenuShortcut{"T", DeckMenuShortcut::shift},
                            .requiresRunning = true,
                            .label = "Reopen tab"}),
               pinnedSite())},
        // 3.
        {"company.thebrowser.Browser", "Arc", "New tab, an incognito window, and your pinned site.",
         browserPin(),
         drags(keys(17, DeckKeystroke::command, "New tab"),
               script("tell application \"Arc\"\n    make new window with properties {incognito:true}\n    "
                      "activate\nend tell",
                      "Incognito"),
               A::none(), pinnedSite())},
        // 4.
        {"org.mozilla.firefox", "Firefox",
         "New window, a private one, the tab you just closed, and your pinned site.", browserPin(),
         drags(launch({"--new-window"}, "New window"), launch({"--private-window"}, "Private"),
               keys(17, shiftCommand, "Reopen tab"), pinnedSite())},
        // 5.
        {"com.microsoft.edgemac", "Microsoft Edge",
         "New window, InPrivate, the tab you just closed, and your pinned site.", browserPin(),
         drags(launch({"--new-window"}, "New window"), launch({"-inprivate"}, "InPrivate"),
               keys(17, shiftCommand, "Reopen tab"), pinnedSite())},
        // 6.
        {"com.brave.Browser", "Brave",
         "New window, a private one, the tab you just closed, and your pinned site.", browserPin(),
         drags(launch({"--new-window"}, "New window"), launch({"--incognito"}, "Private"),
               keys(17, shiftCommand, "Reopen tab"), pinnedSite())},
        // 7.
        {"us.zoom.xos", "Zoom", "Mute and camera, from the phone, while you keep working somewhere else.",
         std::nullopt,
         drags(A::menuItem({.menu = "Meeting",
                            .item = "Mute audio",
                            .alternate = "Unmute audio",
                            .shortcut = DeckMenuShortcut{"A", DeckMenuShortcut::shift},
                            .requiresRunning = true,
                            .label = "Mute",
                            .alternateLabel = "Unmute"}),
               A::menuItem({.menu = "Meeting",
                            .item = "Start video",
                            .alternate = "Stop video",
                            .shortcut = DeckMenuShortcut{"V", DeckMenuShortcut::shift},
                            .requiresRunning = true,
                            .label = "Camera on",
                            .alternateLabel = "Camera off"}),
               A::none(), A::none())},
        // 8.
        {"com.microsoft.teams2", "Microsoft Teams",
         "Mute and camera. Teams only listens while it is in front, so these bring it there.", std::nullopt,
         drags(keys(46, shiftCommand, "Mute"), keys(31, shiftCommand, "Camera"), A::none(), A::none())},
        // 9.
        {"com.mitchellh.ghostty", "Ghostty", "New window, one in your project folder, a new tab, and peek.",
         Pin{"Folder to open in", "/Users/you/Projects/thing",
             "Drag down for a terminal already sitting in it."},
         drags(script("tell application \"Ghostty\"\n    new window\n    activate\nend tell", "New window"),
               script("tell application \"Ghostty\"\n    new window with configuration {initial working "
                      "directory:\"{pin}\"}\n    activate\nend tell",
                      "Open here"),
               script("tell application \"Ghostty\"\n    new tab\n    activate\nend tell", "New tab"),
               A::toggle())},
        // 10.
        {"com.googlecode.iterm2", "iTerm2", "New window, one running your command, a new tab, and peek.",
         Pin{"Command to run", "htop", "Drag down to open a window already running it."},
         drags(script("tell application \"iTerm2\"\n    create window with default profile\n    "
                      "activate\nend tell",
                      "New window"),
               script("tell application \"iTerm2\"\n    create window with default profile command "
                      "\"{pin}\"\n    activate\nend tell",
                      "Run it"),
               script("tell application \"iTerm2\"\n    tell current window to create tab with default "
                      "profile\n    activate\nend tell",
                      "New tab", whileRunning),
               A::toggle())},
        // 11.
        {"com.apple.dt.Xcode", "Xcode", "Build, run and stop from the phone, without taking the screen.",
         Pin{"Project to open", "/Users/you/Code/App.xcodeproj", "Drag right to open it."},
         drags(script("tell application \"Xcode\" to build active workspace document", "Build", whileRunning),
               script("tell application \"Xcode\" to run active workspace document", "Run", whileRunning),
               script("tell application \"Xcode\" to stop active workspace document", "Stop", whileRunning),
               command("/usr/bin/xed", {"{pin}"}, "Open project"))},
        // 12.
        {"com.vscodium", "VSCodium", "A new window, and one already open on your project.",
         Pin{"Folder to open", "/Users/you/Code/app", "Drag down to open it in a new window."},
         drags(command("/Applications/VSCodium.app/Contents/Resources/app/bin/codium", {"-n"}, "New window"),
               command("/Applications/VSCodium.app/Contents/Resources/app/bin/codium", {"-n", "{pin}"},
                       "Open folder"),
               A::none(), A::toggle())},
        // 13.
        {"com.microsoft.VSCode", "Visual Studio Code", "A new window, and one already open on your project.",
         Pin{"Folder to open", "/Users/you/Code/app", "Drag down to open it in a new window."},
         drags(command("/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code", {"-n"},
                       "New window"),
               command("/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code",
                       {"-n", "{pin}"}, "Open folder"),
               A::none(), A::toggle())},
        // 14.
        {"com.jetbrains.WebStorm", "WebStorm", "Open your project, and peek at the one already open.",
         Pin{"Project to open", "/Users/you/Code/app", "Drag up to open it."},
         drags(link("webstorm://open?file={pin:q}", "Open project"), A::none(), A::none(), A::toggle())},
        // 15.
        {"com.jetbrains.pycharm", "PyCharm", "Open your project, and peek at the one already open.",
         Pin{"Project to open", "/Users/you/Code/app", "Drag up to open it."},
         drags(link("pycharm://open?file={pin:q}", "Open project"), A::none(), A::none(), A::toggle())},
        // 16.
        {"md.obsidian", "Obsidian", "New note, clipboard straight into today's daily note, and search.",
         Pin{"Vault name", "Notes", "Exactly as the vault's folder is named."},
         drags(link("obsidian://new?vault={pin:q}", "New note"),
               link("obsidian://daily?vault={pin:q}&clipboard&append", "Clip to today", inBackground),
               link("obsidian://daily?vault={pin:q}", "Daily note"),
               link("obsidian://search?vault={pin:q}", "Search vault"))},
        // 17.
        {"com.apple.Notes", "Notes", "New note, and the clipboard filed as one without Notes ever appearing.",
         std::nullopt,
         drags(keys(45, DeckKeystroke::command, "New note"),
               script("tell application \"Notes\"\n    make new note at folder \"Notes\" of default account "
                      "¬\n        with properties {body:\"{clipboard}\"}\nend tell",
                      "Clip it"),
               A::none(), keys(3, optionCommand, "Search"))},
        // 18.
        {"com.apple.reminders", "Reminders", "New reminder, and the clipboard captured as one silently.",
         Pin{"List for quick capture", "Reminders", "Where a dragged-down clipboard lands."},
         drags(keys(45, DeckKeystroke::command, "New reminder"),
               script("tell application \"Reminders\"\n    tell list \"{pin}\" to make new reminder ¬\n      "
                      "  with properties {name:\"{clipboard}\"}\nend tell",
                      "Capture"),
               A::none(),
               script("tell application \"Reminders\"\n    show list \"{pin}\"\n    activate\nend tell",
                      "Show list"))},
        // 19.
        {"net.shinyfrog.bear", "Bear", "New note, the clipboard as a note, and search.", std::nullopt,
         drags(link("bear://x-callback-url/create", "New note"),
               link("bear://x-callback-url/create?clipboard=yes&show_window=no", "Clip it", inBackground),
               A::none(), link("bear://x-callback-url/search", "Search"))},
        // 20.
        {"com.agiletortoise.Drafts-OSX", "Drafts", "Capture window, the clipboard as a draft, and search.",
         std::nullopt,
         drags(link("drafts://capture?text=", "Capture"),
               link("drafts://create?text={clipboard:q}", "Clip it", inBackground), A::none(),
               link("drafts://quickSearch", "Search"))},
        // 21.
        {"com.culturedcode.ThingsMac", "Things", "Quick add, the clipboard as a task, today, and search.",
         std::nullopt,
         drags(link("things:///add?show-quick-entry=true", "Quick add"),
               link("things:///add?title={clipboard:q}", "Capture", inBackground),
               link("things:///show?id=today", "Today"), link("things:///search", "Search"))},
        // 22.
        {"com.omnigroup.OmniFocus4", "OmniFocus", "Silent add to the inbox, and the two views worth a thumb.",
         std::nullopt,
         drags(script("tell application \"OmniFocus\"\n    tell default document to make new inbox task ¬\n  "
                      "      with properties {name:\"{clipboard}\"}\nend tell",
                      "Capture"),
               A::none(), link("omnifocus:///inbox", "Inbox"), link("omnifocus:///flagged", "Flagged"))},
        // 23.
        {"com.apple.iCal", "Calendar", "New event, an hour blocked out silently, today, and search.",
         Pin{"Calendar for quick blocks", "Home", "Where a dragged-down hour is written."},
         drags(
             keys(45, DeckKeystroke::command, "New event"),
             script("tell application \"Calendar\"\n    tell calendar \"{pin}\" to make new event with "
                    "properties ¬\n        {summary:\"Busy\", start date:(current date), ¬\n         end "
                    "date:((current date) + 3600)}\nend tell",
                    "Block an hour"),
             script(
                 "tell application \"Calendar\"\n    view calendar at (current date)\n    activate\nend tell",
                 "Today"),
             keys(3, DeckKeystroke::command, "Search"))},
        // 24.
        {"com.flexibits.fantastical2.mac", "Fantastical", "The clipboard parsed into an event, and today.",
         std::nullopt,
         drags(
             script("tell application \"Fantastical\" to parse sentence \"{clipboard}\" with add immediately",
                    "Clip to calendar"),
             A::none(), link("x-fantastical3://show?date=today", "Today"), A::none())},
        // 25.
        {"com.apple.mail", "Mail", "Compose, compose with the clipboard, fetch new mail quietly, and search.",
         std::nullopt,
         drags(script("tell application \"Mail\"\n    make new outgoing message with properties "
                      "{visible:true}\n    activate\nend tell",
                      "Compose"),
               script("tell application \"Mail\"\n    make new outgoing message with properties ¬\n        "
                      "{visible:true, content:\"{clipboard}\"}\n    activate\nend tell",
                      "Compose clip"),
               script("tell application \"Mail\" to check for new mail", "Fetch mail", whileRunning),
               keys(3, optionCommand, "Search"))},
        // 26.
        {"com.apple.MobileSMS", "Messages", "New message, your pinned conversation, and search.",
         Pin{"Person to open", "+15551234567", "Phone number or Apple ID. Drag down to open that chat."},
         drags(keys(45, DeckKeystroke::command, "New message"), link("imessage://{pin:q}", "Open chat"),
               A::none(), keys(3, DeckKeystroke::command, "Search"))},
        // 27.
        {"net.whatsapp.WhatsApp", "WhatsApp", "New chat, a message to your pinned person, and search.",
         Pin{"Person to message", "15551234567", "Digits only, with the country code and no plus."},
         drags(keys(45, DeckKeystroke::command, "New chat"),
               link("whatsapp://send?phone={pin:q}", "Message them"), A::none(),
               keys(3, DeckKeystroke::command, "Search"))},
        // 28.
        {"com.tinyspeck.slackmacgap", "Slack", "New message, the quick switcher, and search.", std::nullopt,
         drags(keys(45, DeckKeystroke::command, "New message"), A::none(),
               keys(40, DeckKeystroke::command, "Switcher"), keys(5, DeckKeystroke::command, "Search"))},
        // 29.
        {"ru.keepcoder.Telegram", "Telegram", "A message to your pinned person, and search.",
         Pin{"Username to message", "username", "Without the @."},
         drags(link("tg://resolve?domain={pin:q}", "Message them"), A::none(), A::none(),
               keys(40, DeckKeystroke::command, "Search"))},
        // 30.
        {"com.apple.Music", "Music",
         "Transport on the key: play, favourite, previous, next. Nothing comes forward.", std::nullopt,
         drags(script("tell application \"Music\" to playpause", "Play", whileRunning),
               script("tell application \"Music\" to set favorited of current track to true", "Favourite",
                      whileRunning),
               script("tell application \"Music\" to previous track", "Previous", whileRunning),
               script("tell application \"Music\" to next track", "Next", whileRunning))},
        // 31.
        {"com.spotify.client", "Spotify",
         "Transport on the key: play, previous, next. Nothing comes forward.", std::nullopt,
         drags(script("tell application \"Spotify\" to playpause", "Play", whileRunning), A::none(),
               script("tell application \"Spotify\" to previous track", "Previous", whileRunning),
               script("tell application \"Spotify\" to next track", "Next", whileRunning))},
        // 32.
        {"com.apple.podcasts", "Podcasts", "The transport keys, aimed at whatever is actually playing.",
         std::nullopt,
         drags(A::mediaKey(DeckMediaKey::playPause), A::none(), A::mediaKey(DeckMediaKey::previous),
               A::mediaKey(DeckMediaKey::next))},
        // 33.
        {"com.anthropic.claudefordesktop", "Claude",
         "New chat, one about what you just copied, and Claude Code in your project.",
         Pin{"Folder for Claude Code", "/Users/you/Code/app", "Drag right to start a session there."},
         drags(link("claude://claude.ai/new", "New chat"),
               link("claude://claude.ai/new?q={clipboard:q}", "Ask about this"), A::none(),
               link("claude://code/new?folder={pin:q}", "Claude Code"))},
        // 34.
        {"com.apple.finder", "Finder", "A window on your pinned folder, and get out of the way.",
         Pin{"Folder to open", "/Users/you/Downloads", "Drag up for a window already there."},
         drags(command("/usr/bin/open", {"{pin}"}, "Open folder"), A::hide(), A::none(), A::toggle())},
        // 35.
        {"com.utmapp.UTM", "UTM",
         "Start and suspend your virtual machine without UTM's window ever appearing.",
         Pin{"Virtual machine", "Ubuntu", "Exactly as UTM lists it."},
         drags(command("/Applications/UTM.app/Contents/MacOS/utmctl", {"start", "{pin}"}, "Start VM"),
               command("/Applications/UTM.app/Contents/MacOS/utmctl", {"suspend", "{pin}"}, "Suspend"),
               A::none(), A::none())},
        // 36.
        {"com.apple.systempreferences", "System Settings", "Straight to the pane you always end up in.",
         Pin{"Settings pane", "com.apple.BluetoothSettings",
             "The pane's identifier. Bluetooth and Sound are the usual two."},
         drags(link("x-apple.systempreferences:{pin}", "Open pane"), A::none(), A::none(), A::none())},
        // 37.
        {"com.apple.Maps", "Maps", "Directions to the place you go most.",
         Pin{"Destination", "1 Infinite Loop, Cupertino", "Drag up for driving directions there."},
         drags(link("maps://?daddr={pin:q}&dirflg=d", "Directions"), A::none(), A::none(),
               link("maps://?q={pin:q}", "Find it"))},
        // 38.
        {"com.apple.FaceTime", "FaceTime", "Call your pinned person, with video or without.",
         Pin{"Person to call", "+15551234567", "Phone number or Apple ID."},
         drags(link("facetime://{pin:q}", "Video call"), link("facetime-audio://{pin:q}", "Audio call"),
               A::none(), A::none())},
    };
}

} // namespace velto
