#include "platform/linux/DesktopHotKeyProvider.h"

#include "platform/linux/MacKeyMap.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <X11/Xlib.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <unistd.h>

namespace velto {

namespace {

struct Binding {
    uint32_t hotKey;
    const char* schema; // null: nothing to read, the defaults hold
    const char* key;
    std::vector<std::string> defaults;
};

constexpr const char* kWmSchema = "org.gnome.desktop.wm.keybindings";
constexpr const char* kShellSchema = "org.gnome.shell.keybindings";

// GNOME has no overview of one application's windows.
const std::vector<Binding>& gnomeBindings() {
    static const std::vector<Binding> bindings{
        {32, kShellSchema, "toggle-overview", {"<Super>s"}},
        {36, kWmSchema, "show-desktop", {}},
        {79,
         kWmSchema,
         "switch-to-workspace-left",
         {"<Super>Page_Up", "<Super><Alt>Left", "<Control><Alt>Left"}},
        {81,
         kWmSchema,
         "switch-to-workspace-right",
         {"<Super>Page_Down", "<Super><Alt>Right", "<Control><Alt>Right"}},
    };
    return bindings;
}

// Plasma's defaults: Overview, Present Windows of the current application, Show Desktop, and
// Switch One Desktop to the Left or Right.
const std::vector<Binding>& kdeBindings() {
    static const std::vector<Binding> bindings{
        {32, nullptr, nullptr, {"<Super>w"}},
        {33, nullptr, nullptr, {"<Control>F7"}},
        {36, nullptr, nullptr, {"<Super>d"}},
        {79, nullptr, nullptr, {"<Super><Control>Left"}},
        {81, nullptr, nullptr, {"<Super><Control>Right"}},
    };
    return bindings;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::optional<uint32_t> modifierFlag(std::string_view name) {
    const std::string n = lower(name);
    if (n == "shift") return 0x20000;
    if (n == "control" || n == "ctrl" || n == "ctl" || n == "primary") return 0x100000; // command
    if (n == "alt" || n == "mod1") return 0x80000;                                      // option
    if (n == "super" || n == "meta" || n == "mod4") return 0x40000;                     // control
    return std::nullopt;
}

bool sessionBusReachable() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

} // namespace

DesktopHotKeyProvider::DesktopHotKeyProvider(Desktop desktop, SettingsReader reader)
    : desktop_(desktop)
    , reader_(std::move(reader)) {}

std::shared_ptr<DesktopHotKeyProvider> DesktopHotKeyProvider::forCurrentDesktop() {
    const char* name = std::getenv("XDG_CURRENT_DESKTOP");
    return std::make_shared<DesktopHotKeyProvider>(desktopNamed(name ? name : ""), GSettingsReader());
}

DesktopHotKeyProvider::Desktop DesktopHotKeyProvider::desktopNamed(std::string_view xdgCurrentDesktop) {
    // A colon-separated list, such as "ubuntu:GNOME".
    size_t start = 0;
    while (start <= xdgCurrentDesktop.size()) {
        const size_t end = std::min(xdgCurrentDesktop.find(':', start), xdgCurrentDesktop.size());
        if (lower(xdgCurrentDesktop.substr(start, end - start)) == "kde") return Desktop::kde;
        start = end + 1;
    }
    return Desktop::gnome;
}

std::optional<SymbolicHotKeyValue> DesktopHotKeyProvider::parseAccelerator(std::string_view accelerator) {
    uint32_t modifiers = 0;
    std::string_view rest = accelerator;
    while (!rest.empty() && rest.front() == '<') {
        const size_t close = rest.find('>');
        if (close == std::string_view::npos) return std::nullopt;
        const auto flag = modifierFlag(rest.substr(1, close - 1));
        if (!flag) return std::nullopt;
        modifiers |= *flag;
        rest.remove_prefix(close + 1);
    }
    if (rest.empty()) return std::nullopt;
    const KeySym sym = XStringToKeysym(std::string(rest).c_str());
    if (sym == NoSymbol) return std::nullopt;
    const auto key = MacKeyMap::macKeyCode(sym);
    if (!key) return std::nullopt;
    return SymbolicHotKeyValue{*key, modifiers};
}

std::optional<SymbolicHotKeyValue> DesktopHotKeyProvider::firstPostable(uint32_t hotKey) {
    const auto& bindings = desktop_ == Desktop::kde ? kdeBindings() : gnomeBindings();
    const auto it =
        std::find_if(bindings.begin(), bindings.end(), [&](const auto& b) { return b.hotKey == hotKey; });
    if (it == bindings.end()) return std::nullopt;
    std::optional<std::vector<std::string>> accelerators;
    if (it->schema && reader_) accelerators = reader_(it->schema, it->key);
    for (const auto& accelerator : accelerators ? *accelerators : it->defaults)
        if (const auto value = parseAccelerator(accelerator)) return value;
    return std::nullopt;
}

bool DesktopHotKeyProvider::isEnabled(uint32_t hotKey) {
    return firstPostable(hotKey).has_value();
}

std::optional<SymbolicHotKeyValue> DesktopHotKeyProvider::value(uint32_t hotKey) {
    return firstPostable(hotKey);
}

struct GSettingsReader::Handles {
    GSettingsSchemaSource* source = nullptr;
    GSettingsBackend* backend = nullptr;
    ~Handles() {
        if (source) g_settings_schema_source_unref(source);
        if (backend) g_object_unref(backend);
    }
};

GSettingsReader::GSettingsReader(std::shared_ptr<Handles> handles)
    : handles_(std::move(handles)) {}

GSettingsReader::GSettingsReader()
    : handles_(std::make_shared<Handles>()) {
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default())
        handles_->source = g_settings_schema_source_ref(source);
    handles_->backend =
        sessionBusReachable() ? g_settings_backend_get_default() : g_memory_settings_backend_new();
}

GSettingsReader GSettingsReader::inMemory(const std::string& schemaDirectory) {
    auto handles = std::make_shared<Handles>();
    GError* error = nullptr;
    handles->source =
        g_settings_schema_source_new_from_directory(schemaDirectory.c_str(), nullptr, TRUE, &error);
    if (error) g_error_free(error);
    handles->backend = g_memory_settings_backend_new();
    return GSettingsReader(std::move(handles));
}

namespace {

// The settings object for a key, or null when the schema or the key is not installed.
GSettings* openSettings(GSettingsSchemaSource* source, GSettingsBackend* backend, const std::string& schemaId,
                        const std::string& key) {
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId.c_str(), TRUE);
    if (!schema) return nullptr;
    GSettings* settings = nullptr;
    if (g_settings_schema_has_key(schema, key.c_str())) {
        GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(schema, key.c_str());
        if (g_variant_type_equal(g_settings_schema_key_get_value_type(schemaKey),
                                 G_VARIANT_TYPE_STRING_ARRAY))
            settings = g_settings_new_full(schema, backend, nullptr);
        g_settings_schema_key_unref(schemaKey);
    }
    g_settings_schema_unref(schema);
    return settings;
}

} // namespace

std::optional<std::vector<std::string>> GSettingsReader::operator()(const std::string& schema,
                                                                    const std::string& key) const {
    GSettings* settings = openSettings(handles_->source, handles_->backend, schema, key);
    if (!settings) return std::nullopt;
    gchar** values = g_settings_get_strv(settings, key.c_str());
    std::vector<std::string> out;
    for (gchar** v = values; v && *v; ++v)
        out.emplace_back(*v);
    g_strfreev(values);
    g_object_unref(settings);
    return out;
}

bool GSettingsReader::write(const std::string& schema, const std::string& key,
                            const std::vector<std::string>& values) const {
    GSettings* settings = openSettings(handles_->source, handles_->backend, schema, key);
    if (!settings) return false;
    std::vector<const gchar*> list;
    for (const auto& v : values)
        list.push_back(v.c_str());
    list.push_back(nullptr);
    const bool written = g_settings_set_strv(settings, key.c_str(), list.data());
    g_object_unref(settings);
    return written;
}

} // namespace velto
