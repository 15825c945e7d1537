/*
 * Works out from .portal declarations and portals.conf files which backend gets a portal
 * interface. backendFor reads the declarations in the folders the frontend uses, keeps the first
 * of each name, sorts them, and then tries portals.conf, UseIn and the last resort in that order,
 * stopping at the first decision. A Frontend value, made from a version text or an interface
 * version, switches the rules that differ between releases. The lookup helpers return pointers
 * into the backend vector, so it must neither change nor go while one is in use.
 */
#include "platform/linux/dbus/PortalBackendChoice.h"

#include "VeltoCore/base/UserFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace velto {

namespace {

using Backend = PortalBackendChoice::Backend;
using Frontend = PortalBackendChoice::Frontend;
using Order = Frontend::Order;

constexpr const char* kGtkBackend = "org.freedesktop.impl.portal.desktop.gtk";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Larger than any declaration or portals.conf.
constexpr std::size_t kLargestFile = 1 << 20;

// These lie in the user's folders as well; the choice may be made while the input backend is picked at the
// start, so a folder that stalls is waited for only so long.
KeyFile loadKeyFile(const std::filesystem::path& path) {
    const UserFile text = readUserFileWithin(path, kLargestFile);
    if (!text) return nullptr;
    // Owned before parsing, so the early return on a parse error frees it too.
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text.bytes.data(), text.bytes.size(), G_KEY_FILE_NONE,
                                   nullptr))
        return nullptr;
    return file;
}

// A ';'-separated list as GKeyFile reads it; none when the key is missing or does not read as a list.
std::optional<std::vector<std::string>> stringList(GKeyFile* file, const char* group, const char* key) {
    // GLib returns a null-terminated array that the caller must free, so the strings are copied
    // out first.
    gchar** values = g_key_file_get_string_list(file, group, key, nullptr, nullptr);
    if (!values) return std::nullopt;
    std::vector<std::string> out;
    for (gchar** value = values; *value; ++value)
        out.emplace_back(*value);
    g_strfreev(values);
    return out;
}

// Changes only A to Z, whatever the locale: "GNOME" becomes "gnome", and bytes from 128 up stay as
// they are.
std::string asciiLower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// Whether a desktop name may be part of a file name, as frontends from 1.17 check before using it at all.
bool isFileNameSafe(const std::string& name) {
    // Slashes and dots are refused along with the rest, so a desktop name cannot lead
    // findPreferences to another folder.
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return c == '-' || c == '_' || (c < 128 && std::isalnum(c));
    });
}

// The names in XDG_CURRENT_DESKTOP, lower case, most specific first, as `frontend` takes them.
std::vector<std::string> desktopNames(const std::string& currentDesktop, const Frontend& frontend) {
    // "ubuntu:GNOME" gives "ubuntu" and "gnome". A refused name is dropped by itself, and the
    // others keep their order.
    std::vector<std::string> names;
    std::istringstream in(currentDesktop);
    std::string name;
    while (std::getline(in, name, ':'))
        if (frontend.order == Order::useIn ? !name.empty() : isFileNameSafe(name))
            names.push_back(asciiLower(name));
    return names;
}

bool serves(const Backend& backend, const std::string& interface) {
    return std::ranges::count(backend.interfaces, interface) > 0;
}

// Only the UseIn entry is lowered here, so `desktop` must already be lower case, as desktopNames
// returns it.
bool usedIn(const Backend& backend, const std::string& desktop) {
    return std::ranges::any_of(backend.useIn, [&](const std::string& d) { return asciiLower(d) == desktop; });
}

// The frontend's order: those whose UseIn names the most specific desktop first, then by name.
std::vector<Backend> inFrontendOrder(std::vector<Backend> backends,
                                     const std::vector<std::string>& desktops) {
    // Take the desktops ubuntu and gnome, and backends gtk and gnome both used in gnome: ubuntu
    // decides nothing and gnome is a tie, so the names decide, gnome before gtk. A backend used in
    // neither desktop comes after both.
    std::ranges::stable_sort(backends, [&](const Backend& a, const Backend& b) {
        for (const auto& desktop : desktops) {
            const bool useA = usedIn(a, desktop);
            const bool useB = usedIn(b, desktop);
            if (useA != useB) return useA;
            // Both name this desktop, so less specific ones no longer count.
            if (useA) break;
        }
        return a.source < b.source;
    });
    return backends;
}

const Backend* firstServing(const std::vector<Backend>& backends, const std::string& interface) {
    const auto it = std::ranges::find_if(backends, [&](const Backend& b) { return serves(b, interface); });
    return it != backends.end() ? &*it : nullptr;
}

// Matches the file's name, such as "kde", not the bus name.
const Backend* byName(const std::vector<Backend>& backends, const std::string& source) {
    const auto it = std::ranges::find(backends, source, &Backend::source);
    return it != backends.end() ? &*it : nullptr;
}

const Backend* byUseIn(const std::vector<Backend>& backends, const std::vector<std::string>& desktops,
                       const std::string& interface) {
    // The desktop loop is the outer one: a backend for the most specific name wins over an earlier
    // backend that only fits a later name.
    for (const auto& desktop : desktops)
        for (const auto& backend : backends)
            if (serves(backend, interface) && usedIn(backend, desktop)) return &backend;
    return nullptr;
}

// The [preferred] group of the portals.conf that counts: the interfaces' own keys, and `default`.
struct Preferences {
    // Keyed by the interface's full name. Under Order::ownOrder a key here, even with an empty
    // list, keeps `default` from being consulted.
    std::map<std::string, std::vector<std::string>> own;
    std::optional<std::vector<std::string>> fallback;
};

// A file counts when it has a [preferred] group, even an empty one, and every key in it reads as a list.
std::optional<Preferences> preferencesIn(const std::filesystem::path& file) {
    const KeyFile keys = loadKeyFile(file);
    if (!keys) return std::nullopt;
    // Null means there is no [preferred] group. An empty group gives an empty array, so the file
    // still counts and ends the search in findPreferences.
    gchar** names = g_key_file_get_keys(keys.get(), "preferred", nullptr, nullptr);
    if (!names) return std::nullopt;
    // in_place makes the value present from the start. Resetting it rejects the whole file and
    // ends the loop, and the names are still freed below.
    std::optional<Preferences> preferences(std::in_place);
    for (gchar** name = names; *name && preferences; ++name) {
        auto list = stringList(keys.get(), "preferred", *name);
        if (!list)
            preferences.reset();
        else if (std::string_view(*name) == "default")
            preferences->fallback = std::move(*list);
        else
            preferences->own[*name] = std::move(*list);
    }
    g_strfreev(names);
    return preferences;
}

// For the desktops ubuntu and gnome each folder is tried for ubuntu-portals.conf,
// gnome-portals.conf and portals.conf before the next folder. A plain portals.conf in an earlier
// folder therefore beats a desktop's own file in a later one.
std::optional<Preferences> findPreferences(const std::vector<std::filesystem::path>& folders,
                                           const std::vector<std::string>& desktops) {
    for (const auto& folder : folders) {
        for (const auto& desktop : desktops)
            if (auto found = preferencesIn(folder / (desktop + "-portals.conf"))) return found;
        if (auto found = preferencesIn(folder / "portals.conf")) return found;
    }
    return std::nullopt;
}

bool mentions(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::count(list, name) > 0;
}

// Up to 1.18: the first backend in the frontend's order that the list names ("*" names any).
const Backend* inOwnOrder(const std::vector<std::string>& list, const std::vector<Backend>& backends,
                          const std::string& interface) {
    // The list's order plays no part: with backends sorted gnome, gtk, the list "gtk;gnome" gives
    // gnome if it serves the interface.
    for (const auto& backend : backends)
        if (serves(backend, interface) && (mentions(list, backend.source) || mentions(list, "*")))
            return &backend;
    return nullptr;
}

// From 1.19: the list's first backend that serves the interface. "*" ends the list with the first backend
// in the frontend's order; in `default` it stands for a backend of an interface named "default", which none
// serves.
const Backend* inListOrder(const std::vector<std::string>& list, const std::vector<Backend>& backends,
                           const std::string& interface, bool isDefault) {
    // Here the list leads: "gtk;gnome" gives gtk if it serves the interface. Names that match no
    // backend, or one that does not serve it, are passed over.
    for (const auto& name : list) {
        if (name == "*") return isDefault ? nullptr : firstServing(backends, interface);
        if (const Backend* backend = byName(backends, name); backend && serves(*backend, interface))
            return backend;
    }
    return nullptr;
}

// What the portals.conf that counts picks: a backend, or a decision for none (1.19 on) as an empty name.
std::optional<std::string> byPreferences(const Preferences& preferences, const std::vector<Backend>& backends,
                                         const std::string& interface, Order order) {
    const auto own = preferences.own.find(interface);
    const std::vector<std::string>* list = own != preferences.own.end() ? &own->second
                                           : preferences.fallback       ? &*preferences.fallback
                                                                        : nullptr;
    // Without a match under this order the choice is left to UseIn, and "none" has no special
    // meaning.
    if (order == Order::ownOrder) {
        const Backend* backend = list ? inOwnOrder(*list, backends, interface) : nullptr;
        return backend ? std::optional(backend->busName) : std::nullopt;
    }
    // "none" counts anywhere in the list, even after a backend that would serve: "gnome;none"
    // gives no backend. The empty string carries that decision, while nullopt lets backendFor go
    // on.
    if (list && mentions(*list, "none")) return std::string();
    // Under this order an own list that yields nothing is followed by `default`, which ownOrder
    // would not consult.
    if (own != preferences.own.end())
        if (const Backend* backend = inListOrder(own->second, backends, interface, false))
            return backend->busName;
    if (preferences.fallback)
        if (const Backend* backend = inListOrder(*preferences.fallback, backends, interface, true))
            return backend->busName;
    return std::nullopt;
}

// Splits at ':' and drops empty parts, so "/a::/b" gives /a and /b. The fallback is used only when
// the whole value is empty.
std::vector<std::filesystem::path> searchPath(const std::string& value, const char* fallback) {
    std::vector<std::filesystem::path> folders;
    std::istringstream in(value.empty() ? std::string(fallback) : value);
    std::string folder;
    while (std::getline(in, folder, ':'))
        if (!folder.empty()) folders.emplace_back(folder);
    return folders;
}

// "xdg-desktop-portal 1.18.4" → {1, 18, 4}.
std::optional<std::array<int, 3>> versionNumbers(std::string_view text) {
    constexpr std::string_view program = "xdg-desktop-portal ";
    if (!text.starts_with(program)) return std::nullopt;
    text.remove_prefix(program.size());
    // A missing third number stays 0: "1.18" reads as {1, 18, 0}.
    std::array<int, 3> numbers{0, 0, 0};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), numbers[i]);
        // from_chars accepts a minus sign, so negatives are refused separately; a number too large
        // for int is already an error.
        if (error != std::errc() || numbers[i] < 0) return std::nullopt;
        text.remove_prefix(std::size_t(end - text.data()));
        // Two numbers at least; what follows the last is not the version's.
        if (i == 0 && !text.starts_with('.')) return std::nullopt;
        if (!text.starts_with('.')) break;
        // While fewer than three numbers are read, another must follow the dot: "1.18." is refused
        // as a whole, whereas "1.18-dev" has left the loop above as {1, 18, 0}.
        text.remove_prefix(1);
    }
    return numbers;
}

} // namespace

std::optional<Frontend> Frontend::ofVersion(std::string_view version) {
    const auto numbers = versionNumbers(version);
    if (!numbers) return std::nullopt;
    // Arrays compare number by number from the left. {1, 18, 4} reaches 1.17.1 but not 1.19.0, so
    // it gets ownOrder, and being at least 1.18.2 it also gets the GTK last resort.
    const auto at = [&](std::array<int, 3> than) { return *numbers >= than; };
    if (!at({1, 17, 0})) return Frontend{Order::useIn};
    if (!at({1, 17, 1})) return std::nullopt;
    if (!at({1, 19, 0})) return Frontend{Order::ownOrder, at({1, 18, 2})};
    return Frontend{Order::listOrder, true, at({1, 20, 1})};
}

// From 2 on the interface version cannot tell the releases apart, so four candidates come back,
// from the oldest rules to the newest, and backendFor may answer differently for each.
std::vector<Frontend> Frontend::withRemoteDesktop(uint32_t interfaceVersion) {
    if (interfaceVersion < 2) return {Frontend{Order::useIn}};
    return {Frontend{Order::ownOrder, false}, Frontend{Order::ownOrder, true},
            Frontend{Order::listOrder, true, false}, Frontend{Order::listOrder, true, true}};
}

PortalBackendChoice
PortalBackendChoice::fromEnvironment(const std::function<std::string(const char*)>& variable) {
    PortalBackendChoice choice;
    choice.currentDesktop = variable("XDG_CURRENT_DESKTOP");
    // The folder tests point the frontend at holds its portals.conf as well, and nothing else counts then.
    if (const std::string folder = variable("XDG_DESKTOP_PORTAL_DIR"); !folder.empty()) {
        // dataPortalFolders stays empty here, so only this folder's declarations are read,
        // whatever the frontend's version.
        choice.portalFolder = folder;
        choice.configFolders = {folder};
        return choice;
    }
    const std::filesystem::path home = variable("HOME");
    const std::string configHome = variable("XDG_CONFIG_HOME");
    const std::string dataHome = variable("XDG_DATA_HOME");
    std::vector<std::filesystem::path> configBases;
    configBases.push_back(!configHome.empty() ? std::filesystem::path(configHome) : home / ".config");
    for (auto& folder : searchPath(variable("XDG_CONFIG_DIRS"), "/etc/xdg"))
        configBases.push_back(std::move(folder));
    configBases.emplace_back("/etc");
    std::vector<std::filesystem::path> dataBases;
    dataBases.push_back(!dataHome.empty() ? std::filesystem::path(dataHome) : home / ".local/share");
    for (auto& folder : searchPath(variable("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        dataBases.push_back(std::move(folder));
    // Config folders come before data folders, since findPreferences stops at the first hit. With
    // HOME=/home/me and no XDG variables set, the list begins with
    // /home/me/.config/xdg-desktop-portal, /etc/xdg/xdg-desktop-portal and
    // /etc/xdg-desktop-portal.
    for (const auto& base : configBases)
        choice.configFolders.push_back(base / "xdg-desktop-portal");
    for (const auto& base : dataBases) {
        choice.configFolders.push_back(base / "xdg-desktop-portal");
        choice.dataPortalFolders.push_back(base / "xdg-desktop-portal/portals");
    }
    // With the default data folders this one is listed already; it is looked at again only after
    // the first look found nothing.
    choice.configFolders.emplace_back("/usr/share/xdg-desktop-portal");
    return choice;
}

std::vector<Backend> PortalBackendChoice::backendsIn(const std::filesystem::path& folder,
                                                     const Frontend& frontend) {
    std::vector<Backend> backends;
    std::error_code error;
    // Thanks to the error code, a folder that is missing or cannot be opened gives an empty loop
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".portal")) continue;
        const KeyFile file = loadKeyFile(entry.path());
        if (!file) continue;
        gchar* busName = g_key_file_get_string(file.get(), "portal", "DBusName", nullptr);
        // 7 is the length of ".portal": "kde.portal" gives the source "kde". The bus name is
        // copied, so GLib's string can be freed next.
        Backend backend{name.substr(0, name.size() - 7), busName ? busName : "", {}, {}};
        g_free(busName);
        auto interfaces = stringList(file.get(), "portal", "Interfaces");
        auto useIn = stringList(file.get(), "portal", "UseIn");
        // A single bad interface name drops the whole file. A missing UseIn does so only under
        // Order::useIn; otherwise the backend stays, and portals.conf or the last resort can still
        // pick it.
        if (!g_dbus_is_name(backend.busName.c_str()) || !interfaces ||
            !std::ranges::all_of(*interfaces,
                                 [](const std::string& i) {
                                     return g_dbus_is_interface_name(i.c_str()) &&
                                            i.starts_with("org.freedesktop.impl.portal.");
                                 }) ||
            (frontend.order == Order::useIn && !useIn))
            continue;
        backend.interfaces = std::move(*interfaces);
        backend.useIn = std::move(useIn).value_or(std::vector<std::string>{});
        backends.push_back(std::move(backend));
    }
    return backends;
}

std::optional<std::string> PortalBackendChoice::backendFor(const std::string& interface,
                                                           const Frontend& frontend) const {
    const auto desktops = desktopNames(currentDesktop, frontend);
    std::vector<Backend> backends;
    std::set<std::string> sources;
    auto folders = frontend.portalsInDataFolders ? dataPortalFolders : std::vector<std::filesystem::path>{};
    // The frontend's own folder goes last because the first declaration of a name wins below.
    folders.push_back(portalFolder);
    for (const auto& folder : folders)
        for (auto& backend : backendsIn(folder, frontend))
            if (sources.insert(backend.source).second) backends.push_back(std::move(backend));
    // Sorted once the folders are merged, so every later "first" means first in the frontend's
    // order, whichever folder a backend came from.
    backends = inFrontendOrder(std::move(backends), desktops);

    // An unset result means the file picked nothing, and UseIn is tried next; an empty name is the
    // "none" decision and ends the search here.
    if (frontend.order != Order::useIn)
        if (const auto preferences = findPreferences(configFolders, desktops))
            if (auto picked = byPreferences(*preferences, backends, interface, frontend.order))
                return picked->empty() ? std::nullopt : picked;
    if (const Backend* backend = byUseIn(backends, desktops, interface)) return backend->busName;
    const Backend* last = nullptr;
    if (frontend.order == Order::useIn) {
        last = firstServing(backends, interface);
    } else if (frontend.gtkLastResort) {
        // Matched by bus name, so it does not matter what the .portal file is called.
        const auto gtk = std::ranges::find_if(
            backends, [&](const Backend& b) { return b.busName == kGtkBackend && serves(b, interface); });
        if (gtk != backends.end()) last = &*gtk;
    }
    return last ? std::optional(last->busName) : std::nullopt;
}

} // namespace velto
