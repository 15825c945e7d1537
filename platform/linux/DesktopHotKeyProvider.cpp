#include "platform/linux/DesktopHotKeyProvider.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/base/UserFile.h"
#include "platform/linux/DesktopSettingsBackend.h"
#include "platform/linux/input/MacKeyMap.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <sstream>
#include <unistd.h>

namespace velto {

namespace {

struct Binding {
    uint32_t hotKey;
    // GNOME: the settings schema; KDE: the component of the global shortcuts. Null: the defaults hold.
    const char* schema;
    // The settings key, or the KDE action's name.
    const char* key;
    std::vector<std::string> defaults;
    // Take a combination without Super where there is one.
    bool preferWithoutSuper = false;
};

constexpr const char* kWmSchema = "org.gnome.desktop.wm.keybindings";
constexpr const char* kShellSchema = "org.gnome.shell.keybindings";
constexpr const char* kKWin = "kwin";
constexpr uint32_t kSuperFlag = 0x40000; // the control bit, posted as Super

// GNOME has no overview of one application's windows. It lists Super+` first for the next window of the
// app; Alt+` does the same without holding the key that, pressed alone, opens the overview (or Plasma's
// launcher), so a combination without Super is taken where there is one.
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
        {27, kWmSchema, "switch-group", {"<Super>Above_Tab", "<Alt>Above_Tab"}, true},
    };
    return bindings;
}

// Plasma's actions and their defaults: Overview, Present Windows of the current application, Show Desktop,
// Switch One Desktop to the Left or Right, and Walk Through Windows of Current Application.
const std::vector<Binding>& kdeBindings() {
    static const std::vector<Binding> bindings{
        {32, kKWin, "Overview", {"<Super>w"}},
        {33, kKWin, "ExposeClass", {"<Control>F7"}},
        {36, kKWin, "Show Desktop", {"<Super>d"}},
        {79, kKWin, "Switch One Desktop to the Left", {"<Super><Control>Left"}},
        {81, kKWin, "Switch One Desktop to the Right", {"<Super><Control>Right"}},
        {27, kKWin, "Walk Through Windows of Current Application", {"<Alt>grave"}, true},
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

// The keysym of a key as Qt names it; keypad keys when `keypad`.
KeySym qtKeySym(std::string_view name, bool keypad) {
    struct Name {
        std::string_view qt;
        KeySym sym;
    };
    static constexpr Name kNames[] = {
        {"Esc", XK_Escape},  {"Del", XK_Delete},          {"Ins", XK_Insert},    {"PgUp", XK_Prior},
        {"PgDown", XK_Next}, {"Backspace", XK_BackSpace}, {"Return", XK_Return}, {"Enter", XK_KP_Enter},
        {"Space", XK_space}, {"Backtab", XK_Tab},
    };
    if (keypad && name.size() == 1) {
        const char c = name.front();
        if (c >= '0' && c <= '9') return XK_KP_0 + (c - '0');
        switch (c) {
        case '+':
            return XK_KP_Add;
        case '-':
            return XK_KP_Subtract;
        case '*':
            return XK_KP_Multiply;
        case '/':
            return XK_KP_Divide;
        case '.':
            return XK_KP_Decimal;
        case '=':
            return XK_KP_Equal;
        default:
            break;
        }
    }
    for (const auto& n : kNames)
        if (n.qt == name) return n.sym;
    // A printable character is its own keysym.
    if (name.size() == 1 && name.front() > ' ' && name.front() < 0x7F)
        return KeySym(std::tolower(name.front()));
    return XStringToKeysym(std::string(name).c_str());
}

bool sessionBusReachable() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

} // namespace

DesktopHotKeyProvider::DesktopHotKeyProvider(Desktop desktop, SettingsReader reader,
                                             ShortcutsReader kdeReader)
    : desktop_(desktop)
    , reader_(std::move(reader))
    , kdeReader_(std::move(kdeReader)) {}

std::shared_ptr<DesktopHotKeyProvider> DesktopHotKeyProvider::forCurrentDesktop() {
    const char* name = std::getenv("XDG_CURRENT_DESKTOP");
    return std::make_shared<DesktopHotKeyProvider>(desktopNamed(name ? name : ""), GSettingsReader(),
                                                   KdeGlobalShortcutsReader());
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
    // Mutter's name for the key above Tab, whatever it carries.
    const KeySym sym = rest == "Above_Tab" ? XK_grave : XStringToKeysym(std::string(rest).c_str());
    if (sym == NoSymbol) return std::nullopt;
    const auto key = MacKeyMap::macKeyCode(sym);
    if (!key) return std::nullopt;
    return SymbolicHotKeyValue{*key, modifiers};
}

std::optional<SymbolicHotKeyValue> DesktopHotKeyProvider::parseKeySequence(std::string_view sequence) {
    uint32_t modifiers = 0;
    bool keypad = false;
    std::string_view rest = sequence;
    // Every "+" but a last one that is the plus key itself ends a modifier.
    for (size_t plus; (plus = rest.find('+')) != std::string_view::npos && plus + 1 < rest.size();) {
        const std::string_view name = rest.substr(0, plus);
        if (lower(name) == "num") {
            keypad = true;
        } else {
            const auto flag = modifierFlag(name);
            if (!flag) return std::nullopt;
            modifiers |= *flag;
        }
        rest.remove_prefix(plus + 1);
    }
    if (rest.empty()) return std::nullopt;
    if (rest == "Backtab") modifiers |= 0x20000;
    const KeySym sym = qtKeySym(rest, keypad);
    if (sym == NoSymbol) return std::nullopt;
    const auto key = MacKeyMap::macKeyCode(sym);
    if (!key) return std::nullopt;
    return SymbolicHotKeyValue{*key, modifiers};
}

std::optional<SymbolicHotKeyValue> DesktopHotKeyProvider::firstPostable(uint32_t hotKey) {
    const bool kde = desktop_ == Desktop::kde;
    const auto& bindings = kde ? kdeBindings() : gnomeBindings();
    const auto it =
        std::find_if(bindings.begin(), bindings.end(), [&](const auto& b) { return b.hotKey == hotKey; });
    if (it == bindings.end()) return std::nullopt;
    std::optional<std::vector<std::string>> configured;
    if (it->schema && kde && kdeReader_) configured = kdeReader_(it->schema, it->key);
    if (it->schema && !kde && reader_) configured = reader_(it->schema, it->key);
    std::vector<SymbolicHotKeyValue> values;
    for (const auto& text : configured ? *configured : it->defaults) {
        // The defaults are written as accelerators for both desktops.
        const auto value = configured && kde ? parseKeySequence(text) : parseAccelerator(text);
        if (value) values.push_back(*value);
    }
    if (values.empty()) return std::nullopt;
    if (it->preferWithoutSuper)
        for (const auto& value : values)
            if (!(value.modifiers & kSuperFlag)) return value;
    return values.front();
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
    // Whether `backend` is the desktop's (dconf), which opens its database by name when it reads.
    bool desktop = false;
    ~Handles() {
        if (source) g_settings_schema_source_unref(source);
        if (backend) g_object_unref(backend);
    }
};

GSettingsReader::GSettingsReader(std::shared_ptr<Handles> handles)
    : handles_(std::move(handles)) {}

GSettingsReader::GSettingsReader()
    : handles_(std::make_shared<Handles>()) {
    if (GSettingsSchemaSource* source = desktopSettingsSchemas())
        handles_->source = g_settings_schema_source_ref(source);
    handles_->desktop = sessionBusReachable();
    handles_->backend = handles_->desktop ? desktopSettingsBackend() : g_memory_settings_backend_new();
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
    // Cannot tell while the desktop's database does not answer as a file.
    if (handles_->desktop && !desktopSettingsDatabaseAnswers()) return std::nullopt;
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

namespace {

// Larger than any kglobalshortcutsrc KDE writes.
constexpr std::size_t kMostShortcutsBytes = 4 << 20;

} // namespace

KdeGlobalShortcutsReader::KdeGlobalShortcutsReader()
    : path_([] {
        if (const auto config = ProcessEnvironment::userValue("XDG_CONFIG_HOME");
            config && config->starts_with('/'))
            return *config + "/kglobalshortcutsrc";
        const char* home = std::getenv("HOME");
        return std::string(home ? home : "") + "/.config/kglobalshortcutsrc";
    }()) {}

KdeGlobalShortcutsReader::KdeGlobalShortcutsReader(std::string path)
    : path_(std::move(path)) {}

std::optional<std::vector<std::string>>
KdeGlobalShortcutsReader::operator()(const std::string& component, const std::string& action) const {
    // May be asked on the GUI thread: a pipe or a device there is no file, and a folder that stalls is
    // not waited for.
    const UserFile read = readUserFileWithin(path_, kMostShortcutsBytes);
    if (!read) return std::nullopt;
    std::istringstream file(read.bytes);
    const std::string section = "[" + component + "]";
    const std::string prefix = action + "=";
    bool inSection = false;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            inSection = line == section;
            continue;
        }
        if (!inSection || !line.starts_with(prefix)) continue;
        // The current shortcuts come first; a comma inside one is written "\,".
        std::string current;
        for (size_t i = prefix.size(); i < line.size() && line[i] != ','; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            current += line[i];
        }
        std::vector<std::string> sequences;
        if (current == "none") return sequences;
        size_t start = 0;
        while (start <= current.size()) {
            const size_t end = std::min(current.find('\t', start), current.size());
            if (end > start) sequences.push_back(current.substr(start, end - start));
            start = end + 1;
        }
        return sequences;
    }
    return std::nullopt;
}

} // namespace velto
