#include "platform/linux/dbus/PortalBackendChoice.h"

#include <algorithm>
#include <cctype>
#include <glib.h>
#include <map>
#include <memory>
#include <sstream>

namespace velto {

namespace {

using Backend = PortalBackendChoice::Backend;

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

KeyFile loadKeyFile(const std::filesystem::path& path) {
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return nullptr;
    return file;
}

// A ';'-separated list as GKeyFile reads it; none when the key is missing.
std::optional<std::vector<std::string>> stringList(GKeyFile* file, const char* group, const char* key) {
    gchar** values = g_key_file_get_string_list(file, group, key, nullptr, nullptr);
    if (!values) return std::nullopt;
    std::vector<std::string> out;
    for (gchar** value = values; *value; ++value)
        out.emplace_back(*value);
    g_strfreev(values);
    return out;
}

std::string asciiLower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// The names in XDG_CURRENT_DESKTOP, lower case, most specific first.
std::vector<std::string> desktopNames(const std::string& currentDesktop) {
    std::vector<std::string> names;
    std::istringstream in(currentDesktop);
    std::string name;
    while (std::getline(in, name, ':'))
        if (!name.empty()) names.push_back(asciiLower(name));
    return names;
}

// Whether a desktop name may be part of a file name, as the frontend checks before using it as one.
bool isFileNameSafe(const std::string& name) {
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return c == '-' || c == '_' || (c < 128 && std::isalnum(c));
    });
}

bool serves(const Backend& backend, const std::string& interface) {
    return std::ranges::count(backend.interfaces, interface) > 0;
}

bool usedIn(const Backend& backend, const std::string& desktop) {
    return std::ranges::any_of(backend.useIn, [&](const std::string& d) { return asciiLower(d) == desktop; });
}

// The frontend's order: those whose UseIn names the most specific desktop first, then by name.
std::vector<Backend> inFrontendOrder(std::vector<Backend> backends,
                                     const std::vector<std::string>& desktops) {
    std::ranges::stable_sort(backends, [&](const Backend& a, const Backend& b) {
        for (const auto& desktop : desktops) {
            const bool useA = usedIn(a, desktop);
            const bool useB = usedIn(b, desktop);
            if (useA != useB) return useA;
            if (useA) break;
        }
        return a.source < b.source;
    });
    return backends;
}

std::optional<std::string> firstServing(const std::vector<Backend>& backends, const std::string& interface) {
    for (const auto& backend : backends)
        if (serves(backend, interface)) return backend.busName;
    return std::nullopt;
}

std::optional<std::string> byUseIn(const std::vector<Backend>& backends,
                                   const std::vector<std::string>& desktops, const std::string& interface) {
    for (const auto& desktop : desktops)
        for (const auto& backend : backends)
            if (serves(backend, interface) && usedIn(backend, desktop)) return backend.busName;
    return std::nullopt;
}

// The [preferred] group of the portals.conf that counts: keys and their lists.
using Preferences = std::map<std::string, std::vector<std::string>>;

std::optional<Preferences> preferencesIn(const std::filesystem::path& file) {
    const KeyFile keys = loadKeyFile(file);
    if (!keys) return std::nullopt;
    gchar** names = g_key_file_get_keys(keys.get(), "preferred", nullptr, nullptr);
    if (!names) return std::nullopt;
    Preferences preferences;
    for (gchar** name = names; *name; ++name)
        if (auto list = stringList(keys.get(), "preferred", *name)) preferences[*name] = std::move(*list);
    g_strfreev(names);
    if (preferences.empty()) return std::nullopt;
    return preferences;
}

std::optional<Preferences> findPreferences(const std::vector<std::filesystem::path>& folders,
                                           const std::vector<std::string>& desktops) {
    for (const auto& folder : folders) {
        for (const auto& desktop : desktops)
            if (isFileNameSafe(desktop))
                if (auto found = preferencesIn(folder / (desktop + "-portals.conf"))) return found;
        if (auto found = preferencesIn(folder / "portals.conf")) return found;
    }
    return std::nullopt;
}

// What a list of preferred backends gives `interface`: "*" is the first backend that serves it.
std::optional<std::string> byPreference(const std::vector<std::string>& names,
                                        const std::vector<Backend>& backends, const std::string& interface) {
    for (const auto& name : names) {
        if (name == "*") return firstServing(backends, interface);
        for (const auto& backend : backends)
            if (backend.source == name && serves(backend, interface)) return backend.busName;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> searchPath(const std::string& value, const char* fallback) {
    std::vector<std::filesystem::path> folders;
    std::istringstream in(value.empty() ? std::string(fallback) : value);
    std::string folder;
    while (std::getline(in, folder, ':'))
        if (!folder.empty()) folders.emplace_back(folder);
    return folders;
}

} // namespace

PortalBackendChoice
PortalBackendChoice::fromEnvironment(const std::function<std::string(const char*)>& variable) {
    PortalBackendChoice choice;
    choice.currentDesktop = variable("XDG_CURRENT_DESKTOP");
    // The folder tests point the frontend at holds its portals.conf as well, and nothing else counts then.
    if (const std::string folder = variable("XDG_DESKTOP_PORTAL_DIR"); !folder.empty()) {
        choice.portalFolder = folder;
        choice.configFolders = {folder};
        return choice;
    }
    const std::filesystem::path home = variable("HOME");
    const std::string configHome = variable("XDG_CONFIG_HOME");
    const std::string dataHome = variable("XDG_DATA_HOME");
    std::vector<std::filesystem::path> bases;
    bases.push_back(!configHome.empty() ? std::filesystem::path(configHome) : home / ".config");
    for (auto& folder : searchPath(variable("XDG_CONFIG_DIRS"), "/etc/xdg"))
        bases.push_back(std::move(folder));
    bases.emplace_back("/etc");
    bases.push_back(!dataHome.empty() ? std::filesystem::path(dataHome) : home / ".local/share");
    for (auto& folder : searchPath(variable("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        bases.push_back(std::move(folder));
    bases.emplace_back("/usr/share");
    for (const auto& base : bases)
        choice.configFolders.push_back(base / "xdg-desktop-portal");
    return choice;
}

std::vector<Backend> PortalBackendChoice::backendsIn(const std::filesystem::path& folder) {
    std::vector<Backend> backends;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".portal") continue;
        const KeyFile file = loadKeyFile(entry.path());
        if (!file) continue;
        gchar* busName = g_key_file_get_string(file.get(), "portal", "DBusName", nullptr);
        Backend backend{entry.path().stem().string(), busName ? busName : "", {}, {}};
        g_free(busName);
        auto interfaces = stringList(file.get(), "portal", "Interfaces");
        if (backend.busName.empty() || !interfaces ||
            !std::ranges::all_of(*interfaces, [](const std::string& i) {
                return i.starts_with("org.freedesktop.impl.portal.");
            }))
            continue;
        backend.interfaces = std::move(*interfaces);
        backend.useIn = stringList(file.get(), "portal", "UseIn").value_or(std::vector<std::string>{});
        backends.push_back(std::move(backend));
    }
    return backends;
}

std::optional<std::string> PortalBackendChoice::backendFor(const std::string& interface, Rules rules) const {
    const auto desktops = desktopNames(currentDesktop);
    const auto backends = inFrontendOrder(backendsIn(portalFolder), desktops);
    if (rules == Rules::portalsConf) {
        if (const auto preferences = findPreferences(configFolders, desktops)) {
            const auto own = preferences->find(interface);
            const auto fallback = preferences->find("default");
            const auto& decides = own != preferences->end() ? own : fallback;
            if (decides != preferences->end() && std::ranges::count(decides->second, "none") > 0)
                return std::nullopt;
            if (own != preferences->end())
                if (auto backend = byPreference(own->second, backends, interface)) return backend;
            if (fallback != preferences->end())
                if (auto backend = byPreference(fallback->second, backends, interface)) return backend;
        }
    }
    if (auto backend = byUseIn(backends, desktops, interface)) return backend;
    // Any backend that serves it. (Frontends from 1.19 on fall back to GTK's backend alone, which serves no
    // remote desktop: where they pick none, there is no session to post into.)
    return firstServing(backends, interface);
}

} // namespace velto
