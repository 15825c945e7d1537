#pragma once

// The desktop's own shortcuts for the system actions: GNOME's from GSettings (its built-in defaults
// where the schemas are not installed), KDE Plasma's from its global shortcuts file (its defaults where the
// file has no entry). Accelerators are given back as Mac key codes and flag bits, the inverse of what the
// injectors post: Super → control, Ctrl → command, Alt → option, Shift → shift.

#include "input/HotKeyProvider.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class DesktopHotKeyProvider final : public HotKeyProvider {
public:
    enum class Desktop { gnome, kde };

    // Reads one string-list setting; none when its schema or key is not installed.
    using SettingsReader = std::function<std::optional<std::vector<std::string>>(const std::string& schema,
                                                                                 const std::string& key)>;
    // Reads the key sequences of one action of a KDE component ("kwin"); none when there is no entry, an
    // empty list when the user cleared it.
    using ShortcutsReader = std::function<std::optional<std::vector<std::string>>(
        const std::string& component, const std::string& action)>;

    // Without a reader the desktop's defaults hold.
    DesktopHotKeyProvider(Desktop desktop, SettingsReader reader, ShortcutsReader kdeReader = {});

    // The desktop named by XDG_CURRENT_DESKTOP, reading GSettings or KDE's global shortcuts.
    static std::shared_ptr<DesktopHotKeyProvider> forCurrentDesktop();
    // KDE when the list names it, else GNOME.
    static Desktop desktopNamed(std::string_view xdgCurrentDesktop);
    // One GTK-style accelerator such as "<Super><Alt>Left"; none when it names something not postable.
    static std::optional<SymbolicHotKeyValue> parseAccelerator(std::string_view accelerator);
    // One Qt-style key sequence as KDE stores it, such as "Meta+Ctrl+Left" or "Alt+`"; none when it names
    // something not postable.
    static std::optional<SymbolicHotKeyValue> parseKeySequence(std::string_view sequence);

    bool isAvailable() const override { return true; }
    bool isEnabled(uint32_t hotKey) override;
    std::optional<SymbolicHotKeyValue> value(uint32_t hotKey) override;

private:
    std::optional<SymbolicHotKeyValue> firstPostable(uint32_t hotKey);

    Desktop desktop_;
    SettingsReader reader_;
    ShortcutsReader kdeReader_;
};

// KDE's global shortcuts file (kglobalshortcutsrc): "[component]" sections of "action=current,default,name"
// lines, the current shortcuts separated by tabs, "none" for none.
class KdeGlobalShortcutsReader {
public:
    // $XDG_CONFIG_HOME/kglobalshortcutsrc, or ~/.config/kglobalshortcutsrc.
    KdeGlobalShortcutsReader();
    explicit KdeGlobalShortcutsReader(std::string path);

    // Read afresh each time, so a change the user makes holds at the next press.
    std::optional<std::vector<std::string>> operator()(const std::string& component,
                                                       const std::string& action) const;

private:
    std::string path_;
};

// GSettings through GIO. Without a session bus the defaults are read, so that no bus is ever launched.
class GSettingsReader {
public:
    // The installed schemas and the session's settings backend.
    GSettingsReader();
    // The schemas found in `schemaDirectory` and a private in-memory backend (for tests).
    static GSettingsReader inMemory(const std::string& schemaDirectory);

    std::optional<std::vector<std::string>> operator()(const std::string& schema,
                                                       const std::string& key) const;
    // Writes a string-list setting (for tests of the in-memory backend).
    bool write(const std::string& schema, const std::string& key,
               const std::vector<std::string>& values) const;

private:
    struct Handles;
    explicit GSettingsReader(std::shared_ptr<Handles> handles);
    std::shared_ptr<Handles> handles_;
};

} // namespace velto
