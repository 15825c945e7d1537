#pragma once

// The applications installed as desktop entries, for the editor's app library: the ".desktop" files of the
// XDG application folders and of their direct sub-folders (whose names join the ID: kde/org.example.App is
// "kde-org.example.App"). Entries that are deleted (Hidden) or ask to stay out of lists (NoDisplay) are left
// out, and hide the entries of the same ID in the folders after them.

#include "VeltoMacKit/surfaces/InstalledApps.h"

#include <filesystem>
#include <vector>

namespace velto {

class DesktopEntryFolders final : public InstalledApps::Folders {
public:
    // The folders, the one that takes precedence first; the XDG application folders when empty.
    explicit DesktopEntryFolders(std::vector<std::filesystem::path> folders = {});

    std::vector<InstalledApps::App> applications() override;

private:
    std::vector<std::filesystem::path> folders_;
};

} // namespace velto
