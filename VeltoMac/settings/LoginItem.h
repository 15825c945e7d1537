#pragma once

// Starting the application when the user logs in: a port for the General pane, and its backend, an XDG
// autostart entry for this program.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class LoginItem {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~LoginItem() = default;
    virtual Status status() const = 0;
    // Each throws when the change could not be made.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

// "$XDG_CONFIG_HOME/autostart/velto.desktop", which desktop sessions start at login. The entry starts the
// program directly (no shell), its path quoted as desktop entries quote arguments.
class XdgAutostartLoginItem final : public LoginItem {
public:
    static constexpr std::string_view entryFileName = "velto.desktop";

    // `buildFolder`: the folder this program was built in. While `program` runs from there (a build copy),
    // the entry starts an installed velto-mac found in `installFolders` instead, so that it does not lead
    // into a build folder that may be rebuilt or removed; none found, the build copy itself.
    XdgAutostartLoginItem(std::filesystem::path autostartDirectory, std::string program,
                          std::filesystem::path buildFolder = {},
                          std::vector<std::filesystem::path> installFolders = {});
    // $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
    static std::filesystem::path defaultDirectory();
    // The build folder this program was configured in.
    static std::filesystem::path builtIn();
    // Where an installed copy is looked for: PATH's folders, then ~/.local/bin (where the README installs
    // it; on PATH only from the next login).
    static std::vector<std::filesystem::path> defaultInstallFolders();
    // The program the entry starts, as the constructor says; looks at the files by name.
    static std::string programAtLogin(const std::string& program, const std::filesystem::path& buildFolder,
                                      const std::vector<std::filesystem::path>& installFolders);

    // One argument of an Exec line: always in double quotes, with the quoting's escapes, the string escapes
    // of a desktop entry value and "%%" for a literal percent. Throws std::invalid_argument for text that no
    // Exec line can carry (control characters).
    static std::string execArgument(std::string_view argument);
    static std::string entryText(std::string_view program);

    std::filesystem::path entryPath() const { return directory_ / entryFileName; }

    // Enabled while the entry is a file and the desktop has not been told to skip it; notFound while it
    // cannot be told (the entry cannot be read, or its folder does not answer).
    Status status() const override;
    // Written in one step (a temporary file renamed over the entry).
    void registerItem() override;
    // No entry is no error.
    void unregisterItem() override;

private:
    std::filesystem::path directory_;
    std::string program_;
    std::filesystem::path buildFolder_;
    std::vector<std::filesystem::path> installFolders_;
};

} // namespace velto
