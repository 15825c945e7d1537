#pragma once

// Starting the application when the user logs in: a port for the General pane, and its backend, an XDG
// autostart entry for this program.

#include <filesystem>
#include <string>
#include <string_view>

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

    XdgAutostartLoginItem(std::filesystem::path autostartDirectory, std::string program);
    // $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
    static std::filesystem::path defaultDirectory();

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
};

} // namespace velto
