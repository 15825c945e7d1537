#pragma once

// Applications as desktop entries: an application is a ".desktop" file in the XDG application folders or
// their sub-folders at any depth (links followed), its identifier is its desktop-file ID without ".desktop"
// ("org.gnome.Terminal"; sub-folder names join it with '-': "wine-Programs-App"), and the look-up by
// identifier searches the XDG application folders in their order of precedence, as GIO does, but on disk and
// each entry from its own file (DesktopEntryFile), never through GIO's index of all folders. A desktop entry
// anywhere else names an arbitrary command line, so it opens without an identifier and is never taken as an
// installed app.
//
// The hub's publishers and the deck editor ask on the GUI thread, and each answer looks at files by name in
// the user's folders (every '-' of an ID a stat, each entry a read): every look goes through the reader of
// the user's files (lookWithin), so a folder on a network mount that stalls holds no caller past the
// reader's bound. What cannot be told in time is answered as it was last told in this process, never as
// "not installed", and says so (the Told calls); it is asked again at the next call.

#include "VeltoCore/base/UserFile.h"
#include "VeltoMacKit/deck/AppBundles.h"
#include "platform/linux/apps/AppAliases.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class DesktopEntryBundles : public AppBundles {
public:
    // After its own identifier, an identifier is looked up under its aliases in `aliases`.
    explicit DesktopEntryBundles(const AppAliases& aliases = AppAliases::builtIn());

    // A valid, not deleted (Hidden) application entry; its names from Name[locale] and Name.
    std::optional<Bundle> open(const std::string& path) override;
    std::optional<std::string> applicationPath(const std::string& bundleID) override;
    Told<std::optional<Bundle>> openTold(const std::string& path) override;
    Told<std::optional<std::string>> applicationPathTold(const std::string& bundleID) override;
    std::string applicationExtension() const override { return "desktop"; }
    // Whether the installed application with this identifier shows in the desktop's menus (no NoDisplay).
    bool isListed(const std::string& bundleID);

    // Runs `look` at the application folders and the files they name on the reader of the user's files, as
    // every look here does; none when it did not end in time. Looks made inside it run at once.
    template <class Look> static auto lookWithin(Look look) {
        return lookAtUserFilesWithin(lookKey, std::move(look));
    }
    // One key for all of them: while one is held by a folder that stalls, the others answer at once.
    static constexpr const char* lookKey = "application entries";

    // The XDG application folders, most important first: the user's, then the system's.
    static std::vector<std::filesystem::path> applicationFolders();
    // A desktop-file name or ID without its ".desktop" ending.
    static std::string withoutDesktopEnding(std::string_view id);
    // The desktop-file ID (without ".desktop") of a file inside one of those folders, or none. A path that
    // names no folder as it is spelled is resolved through the reader.
    static std::optional<std::string> desktopFileID(const std::filesystem::path& file);
    // The application entry at `path` under `identifier`: none for a file that is no valid application entry
    // or a deleted (Hidden) one. One that runs in a terminal cannot be opened while no terminal is installed.
    // `listed` tells whether it asks to appear in lists of applications (no NoDisplay).
    static std::optional<Bundle> readEntry(const std::string& path, std::optional<std::string> identifier,
                                           bool* listed = nullptr);
    // Whether GIO finds a terminal on PATH for an entry that runs in one (Terminal=true).
    static bool terminalInstalled();
    // The installed application whose entry claims this window class (StartupWMClass), or none; the classes
    // known before are kept while GIO cannot index the folders (GioAppIndex).
    static std::optional<std::string> desktopIDForWindowClass(const std::string& windowClass);

private:
    // The installed entry of one desktop-file ID (without ".desktop"), or none; looks on this thread.
    static std::optional<std::string> entryForID(const std::string& id);
    // The IDs an identifier is looked up as: its own, then its aliases.
    std::vector<std::string> candidates(const std::string& bundleID) const;
    // The entry of the first of `candidates` that is installed; looks on this thread.
    static std::optional<std::string> firstInstalled(const std::vector<std::string>& candidates);

    const AppAliases& aliases_;
};

} // namespace velto
