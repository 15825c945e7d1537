#pragma once

// The desktop's own shortcuts for the system actions: GNOME's from GSettings (its built-in defaults
// where the schemas are not installed), KDE Plasma's defaults. Accelerators are given back as Mac key
// codes and flag bits, the inverse of what the injectors post: Super → control, Ctrl → command,
// Alt → option, Shift → shift.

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

    // Without a reader the desktop's defaults hold.
    DesktopHotKeyProvider(Desktop desktop, SettingsReader reader);

    // The desktop named by XDG_CURRENT_DESKTOP, reading GSettings.
    static std::shared_ptr<DesktopHotKeyProvider> forCurrentDesktop();
    // KDE when the list names it, else GNOME.
    static Desktop desktopNamed(std::string_view xdgCurrentDesktop);
    // One GTK-style accelerator such as "<Super><Alt>Left"; none when it names something not postable.
    static std::optional<SymbolicHotKeyValue> parseAccelerator(std::string_view accelerator);

    bool isAvailable() const override { return true; }
    bool isEnabled(uint32_t hotKey) override;
    std::optional<SymbolicHotKeyValue> value(uint32_t hotKey) override;

private:
    std::optional<SymbolicHotKeyValue> firstPostable(uint32_t hotKey);

    Desktop desktop_;
    SettingsReader reader_;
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
