#include "VeltoMac/app/LibraryFiles.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/base/UserFile.h"
#include "VeltoCore/base/Utf8.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <functional>
#include <glib.h>
#include <map>
#include <set>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Xlib's macros break other headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xresource.h>
// clang-format on

namespace velto {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// A configuration folder that cannot exist: nothing can be made below a device.
constexpr const char* kNoFolder = "/dev/null/velto";

// The largest compose file passed on: the system's own for a locale are a few hundred kilobytes.
constexpr std::size_t kMostComposeBytes = std::size_t(4) << 20;

// Xcursor's own path when XCURSOR_PATH is not set.
constexpr const char* kCursorPath = "~/.icons:/usr/share/icons:/usr/share/pixmaps";

// The folders of a path such as XCURSOR_PATH, as spelled.
std::vector<std::string> pathFolders(const std::string& path) {
    std::vector<std::string> folders;
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t to = std::min(path.find(':', from), path.size());
        folders.push_back(path.substr(from, to - from));
        from = to + 1;
    }
    return folders;
}

// What is done with an input that cannot be read.
enum class Remedy {
    // Xlib reaches the display without an authority file.
    noAuthority,
    // Qt is shown no configuration folder while the application object is made.
    defaultLoggingRules,
    // fontconfig is told to leave the user's configuration, fonts and caches alone.
    systemFonts,
    // Xcursor's path is set without the folder.
    withoutCursorFolder,
    // Xlib is given its resources from what was read here (applicationMade), without the file.
    resourcesWithout,
    // Windows are drawn by Qt's software renderer: the GL driver, which would read the file, is never loaded.
    noOpenGL,
    // Qt's KDE theme is shown no configuration folder of the user's while the application object is made.
    desktopLookByDefault,
    // Qt's IBus input context is pointed at an address file that holds none: no input method.
    noInputMethod,
    // The compose input context is given the system's compose file for the locale (composeFromSystem).
    systemCompose,
};

// One file or folder a library opens by name.
struct Input {
    fs::path path;
    Remedy remedy;
    // Read whole (the bytes are kept for resource files), or looked over within these bounds.
    std::optional<UserFolderBounds> look;
    // The path as the library's own setting spells it (XCURSOR_PATH's "~/.icons").
    std::string spelled;
};

UserFolderBounds within(int depth, std::size_t mostEntries, std::size_t mostFileBytes,
                        std::function<bool(const fs::path&)> lookInto = {}) {
    UserFolderBounds bounds;
    bounds.depth = depth;
    bounds.mostEntries = mostEntries;
    bounds.mostFileBytes = mostFileBytes;
    bounds.lookInto = std::move(lookInto);
    return bounds;
}

// The folders named by the environment, as the libraries find them.
struct Folders {
    std::optional<fs::path> home;
    std::optional<fs::path> config, data, cache, state, runtime;
    std::optional<std::string> configHome;

    Folders() {
        if (const auto value = variable("HOME")) home = *value;
        configHome = variable("XDG_CONFIG_HOME");
        config = xdg(configHome, ".config");
        data = xdg(variable("XDG_DATA_HOME"), ".local/share");
        cache = xdg(variable("XDG_CACHE_HOME"), ".cache");
        state = xdg(variable("XDG_STATE_HOME"), ".local/state");
        if (const auto value = variable("XDG_RUNTIME_DIR"); value && value->front() == '/') runtime = *value;
    }

    std::optional<fs::path> xdg(const std::optional<std::string>& named, const char* below) const {
        if (named && named->front() == '/') return fs::path(*named);
        if (home) return *home / below;
        return std::nullopt;
    }

    static bool below(const fs::path& path, const fs::path& folder) {
        const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
        return !relative.empty() && *relative.begin() != "..";
    }

    // Whether `path` (absolute) lies in the user's folders: the home folder or one of the XDG folders.
    bool holds(const fs::path& path) const {
        for (const auto& folder : {home, config, data, cache, state, runtime})
            if (folder && below(path, *folder)) return true;
        return false;
    }

    // A path of the user's: one spelled from the home folder, or one below the home or data folder.
    std::optional<fs::path> users(const std::string& spelled) const {
        if (spelled == "~" || spelled.starts_with("~/")) {
            if (!home) return std::nullopt;
            return *home / spelled.substr(spelled.size() > 1 ? 2 : 1);
        }
        const fs::path path(spelled);
        for (const auto& folder : {home, data})
            if (folder && below(path, *folder)) return path;
        return std::nullopt;
    }
};

// An element of a fontconfig configuration that names a file or folder: its text as fontconfig takes it
// (entities and CDATA read) and its prefix attribute.
struct FontConfigurationName {
    enum class Kind { include, fonts, cache };
    Kind kind;
    std::string text;
    std::string prefix;
};

// The character `code` in UTF-8, as a character reference gives it; none for NUL or past Unicode.
void appendUtf8(std::string& to, unsigned long code) {
    if (code != 0 && code <= 0x10FFFF) utf8::appendScalar(to, uint32_t(code));
}

// The elements of fontconfig's XML that name files and folders: <include>, <dir>, <remap-dir> and
// <cachedir>, wherever they stand. A small scan rather than a parser, but it reads what XML keeps from
// elements as XML does: comments, processing instructions and the document type are skipped (the entities
// the document type declares are kept and used), CDATA is text, attribute values are read to their own quote,
// either kind. Past malformed input it reads on as well as it can, so that it may find more than fontconfig
// reads, never less.
class FontConfigurationScan {
public:
    explicit FontConfigurationScan(std::string_view xml)
        : xml_(xml) {}

    std::vector<FontConfigurationName> names() && {
        while (at_ < xml_.size()) {
            if (xml_[at_] != '<') {
                const std::size_t end = std::min(xml_.find('<', at_), xml_.size());
                addText(decoded(xml_.substr(at_, end - at_)));
                at_ = end;
            } else if (startsWith("<!--")) {
                skipPast("-->");
            } else if (startsWith("<![CDATA[")) {
                at_ += 9;
                const std::size_t end = std::min(xml_.find("]]>", at_), xml_.size());
                addText(std::string(xml_.substr(at_, end - at_)));
                at_ = std::min(end + 3, xml_.size());
            } else if (startsWith("<?")) {
                skipPast("?>");
            } else if (startsWith("<!")) {
                documentType();
            } else if (startsWith("</")) {
                endTag();
            } else {
                startTag();
            }
        }
        return std::move(names_);
    }

private:
    struct Open {
        std::string name;
        std::string text;
        std::string prefix;
    };

    bool startsWith(std::string_view what) const { return xml_.substr(at_).starts_with(what); }
    void skipPast(std::string_view end) {
        const std::size_t found = xml_.find(end, at_);
        at_ = found == std::string_view::npos ? xml_.size() : found + end.size();
    }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipSpace() {
        while (at_ < xml_.size() && space(xml_[at_]))
            ++at_;
    }
    std::string_view word() {
        const std::size_t from = at_;
        while (at_ < xml_.size() && !space(xml_[at_]) &&
               std::string_view("/>=\"'[").find(xml_[at_]) == std::string_view::npos)
            ++at_;
        return xml_.substr(from, at_ - from);
    }
    // A quoted value from its opening quote, without the quotes.
    std::string_view quoted() {
        const char quote = xml_[at_++];
        const std::size_t end = std::min(xml_.find(quote, at_), xml_.size());
        const std::string_view value = xml_.substr(at_, end - at_);
        at_ = std::min(end + 1, xml_.size());
        return value;
    }

    void addText(const std::string& text) {
        // Character data belongs to the innermost open element only.
        if (!open_.empty()) open_.back().text += text;
    }

    std::string decoded(std::string_view raw, int depth = 0) const {
        std::string text;
        std::size_t at = 0;
        while (at < raw.size()) {
            const std::size_t amp = raw.find('&', at);
            if (amp == std::string_view::npos) {
                text += raw.substr(at);
                break;
            }
            text += raw.substr(at, amp - at);
            const std::size_t semicolon = raw.find(';', amp);
            if (semicolon == std::string_view::npos) {
                text += raw.substr(amp);
                break;
            }
            const std::string name(raw.substr(amp + 1, semicolon - amp - 1));
            at = semicolon + 1;
            if (name.starts_with("#x") || name.starts_with("#X")) {
                appendUtf8(text, std::strtoul(name.c_str() + 2, nullptr, 16));
            } else if (name.starts_with('#')) {
                appendUtf8(text, std::strtoul(name.c_str() + 1, nullptr, 10));
            } else if (name == "amp") {
                text += '&';
            } else if (name == "lt") {
                text += '<';
            } else if (name == "gt") {
                text += '>';
            } else if (name == "quot") {
                text += '"';
            } else if (name == "apos") {
                text += '\'';
            } else if (const auto entity = entities_.find(name); entity != entities_.end() && depth < 8) {
                text += decoded(entity->second, depth + 1);
            }
            // An entity declared nowhere here (an external one) gives no text: the XML reader skips it.
        }
        return text;
    }

    void startTag() {
        ++at_;
        Open element{std::string(word()), {}, {}};
        while (at_ < xml_.size()) {
            skipSpace();
            if (at_ >= xml_.size()) break;
            if (xml_[at_] == '>') {
                ++at_;
                open_.push_back(std::move(element));
                return;
            }
            if (startsWith("/>")) {
                at_ += 2;
                ended(std::move(element));
                return;
            }
            const std::string_view attribute = word();
            skipSpace();
            if (at_ < xml_.size() && xml_[at_] == '=') {
                ++at_;
                skipSpace();
                std::string value;
                if (at_ < xml_.size() && (xml_[at_] == '"' || xml_[at_] == '\''))
                    value = decoded(quoted());
                else
                    value = std::string(word());
                // An attribute's white space is read as spaces.
                std::replace_if(value.begin(), value.end(), space, ' ');
                if (attribute == "prefix") element.prefix = std::move(value);
            } else if (attribute.empty()) {
                ++at_;
            }
        }
    }

    void endTag() {
        at_ += 2;
        skipSpace();
        const std::string_view name = word();
        skipPast(">");
        const auto match = std::find_if(open_.rbegin(), open_.rend(),
                                        [&](const Open& element) { return element.name == name; });
        if (match == open_.rend()) return;
        // Elements left open inside it are dropped: the XML reader stops at them.
        open_.erase(match.base(), open_.end());
        Open element = std::move(open_.back());
        open_.pop_back();
        ended(std::move(element));
    }

    void ended(Open element) {
        using Kind = FontConfigurationName::Kind;
        std::optional<Kind> kind;
        if (element.name == "include")
            kind = Kind::include;
        else if (element.name == "dir" || element.name == "remap-dir")
            kind = Kind::fonts;
        else if (element.name == "cachedir")
            kind = Kind::cache;
        if (kind && !element.text.empty())
            names_.push_back({*kind, std::move(element.text), std::move(element.prefix)});
    }

    // <!DOCTYPE …>, with the general entities its internal subset declares; other declarations are
    // skipped whole.
    void documentType() {
        at_ += 2;
        while (at_ < xml_.size()) {
            const char c = xml_[at_];
            if (c == '>') {
                ++at_;
                return;
            }
            if (c == '"' || c == '\'') {
                quoted();
            } else if (c == '[') {
                ++at_;
                internalSubset();
            } else {
                ++at_;
            }
        }
    }

    void internalSubset() {
        while (at_ < xml_.size() && xml_[at_] != ']') {
            if (startsWith("<!--")) {
                skipPast("-->");
            } else if (startsWith("<?")) {
                skipPast("?>");
            } else if (startsWith("<!ENTITY")) {
                at_ += 8;
                skipSpace();
                const bool parameter = at_ < xml_.size() && xml_[at_] == '%';
                if (parameter) ++at_;
                skipSpace();
                const std::string name(word());
                skipSpace();
                if (!parameter && at_ < xml_.size() && (xml_[at_] == '"' || xml_[at_] == '\''))
                    entities_.emplace(name, std::string(quoted()));
                declarationEnd();
            } else if (startsWith("<!")) {
                at_ += 2;
                declarationEnd();
            } else {
                ++at_;
            }
        }
        if (at_ < xml_.size()) ++at_;
    }

    void declarationEnd() {
        while (at_ < xml_.size() && xml_[at_] != '>') {
            if (xml_[at_] == '"' || xml_[at_] == '\'')
                quoted();
            else
                ++at_;
        }
        if (at_ < xml_.size()) ++at_;
    }

    std::string_view xml_;
    std::size_t at_ = 0;
    std::vector<Open> open_;
    std::map<std::string, std::string> entities_;
    std::vector<FontConfigurationName> names_;
};

// `text` below `folder`, as fontconfig joins them.
std::string joined(const fs::path& folder, const std::string& text) {
    return folder.string() + "/" + text;
}

// A path as fontconfig makes a font or cache folder's name whole: `~` is the home folder, a relative path
// is taken from the working folder.
std::optional<fs::path> wholeFolderName(std::string spelled, const Folders& user) {
    if (spelled.starts_with('~')) {
        if (!user.home) return std::nullopt;
        spelled = user.home->string() + spelled.substr(1);
    }
    fs::path path(spelled);
    if (path.is_relative()) {
        std::error_code error;
        path = fs::current_path(error) / path;
        if (error) return std::nullopt;
    }
    path = path.lexically_normal();
    if (path.filename().empty() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    return path;
}

// Where fontconfig looks for what `name` names, in the configuration file `file`: an include by the path
// given, from the home folder (`~`), or in the folders of FONTCONFIG_PATH (and the system's own, which is not
// the user's), the configuration folder's for the prefix "xdg"; a font folder from the home folder, the
// working folder (no prefix, "default", "cwd"), the file's own folder ("relative", its links followed) or the
// data folders ("xdg"); a cache folder from the home folder, the working folder or the cache folder ("xdg").
std::vector<fs::path> fontconfigPaths(const FontConfigurationName& name, const fs::path& file,
                                      const Folders& user) {
    using Kind = FontConfigurationName::Kind;
    std::vector<std::string> spelled;
    const bool xdg = name.prefix == "xdg";
    switch (name.kind) {
    case Kind::include: {
        if (xdg && !user.config) return {};
        const std::string text = xdg ? joined(*user.config, name.text) : name.text;
        if (text.front() == '/') return {fs::path(text).lexically_normal()};
        if (text.front() == '~') {
            if (!user.home) return {};
            const std::string rest = text.substr(1);
            return {
                fs::path(user.home->string() + (rest.starts_with('/') ? "" : "/") + rest).lexically_normal()};
        }
        std::vector<fs::path> paths;
        for (const auto& folder : pathFolders(variable("FONTCONFIG_PATH").value_or("")))
            if (!folder.empty())
                if (const auto path = wholeFolderName(joined(folder, text), user)) paths.push_back(*path);
        return paths;
    }
    case Kind::fonts:
        if (xdg) {
            if (!user.data) return {};
            spelled.push_back(joined(*user.data, name.text));
            for (const auto& folder : pathFolders(variable("XDG_DATA_DIRS").value_or("")))
                if (!folder.empty()) spelled.push_back(joined(folder, name.text));
        } else if (name.prefix == "relative") {
            if (file.empty()) return {};
            std::error_code error;
            const fs::path real = fs::canonical(file, error);
            if (error) return {};
            spelled.push_back(joined(real.parent_path(), name.text));
        } else {
            spelled.push_back(name.text);
        }
        break;
    case Kind::cache:
        if (xdg && !user.cache) return {};
        spelled.push_back(xdg ? joined(*user.cache, name.text) : name.text);
        break;
    }
    std::vector<fs::path> paths;
    for (const auto& one : spelled)
        if (const auto path = wholeFolderName(one, user)) paths.push_back(*path);
    return paths;
}

// What the system's configuration has fontconfig read in the user's folders (fonts.conf and 50-user.conf).
constexpr std::string_view kSystemFontConfiguration = R"(<fontconfig>
  <include ignore_missing="yes" prefix="xdg">fontconfig/fonts.conf</include>
  <include ignore_missing="yes" prefix="xdg">fontconfig/conf.d</include>
  <include ignore_missing="yes">~/.fonts.conf</include>
  <include ignore_missing="yes">~/.fonts.conf.d</include>
  <dir prefix="xdg">fonts</dir>
  <dir>~/.fonts</dir>
  <cachedir prefix="xdg">fontconfig</cachedir>
  <cachedir>~/.fontconfig</cachedir>
</fontconfig>)";

// How far fontconfig's inputs are looked over: a configuration file or a folder of them, the folders fonts
// are taken from (all the way down) and the folders of its caches.
const UserFolderBounds& boundsFor(FontConfigurationName::Kind kind) {
    static const auto configuration = within(1, 4096, LibraryFiles::kMostBytes);
    static const auto fonts = within(16, 20000, std::size_t(1) << 30);
    static const auto caches = within(1, 4096, std::size_t(256) << 20);
    switch (kind) {
    case FontConfigurationName::Kind::include:
        return configuration;
    case FontConfigurationName::Kind::fonts:
        return fonts;
    case FontConfigurationName::Kind::cache:
        return caches;
    }
    return configuration;
}

// fontconfig's inputs in the user's folders: what the system's configuration names there, and what the
// user's configuration files name there in turn (followed through their includes), each looked over within
// its bounds. What the user's files name outside the user's folders is left to fontconfig.
class FontInputs {
public:
    explicit FontInputs(const Folders& user)
        : user_(user) {}

    // Why fontconfig would be held reading its inputs: the first one found, or none.
    std::optional<std::string> whyHeld() {
        for (const auto& root : userRoots()) {
            if (!seen_.insert({root, FontConfigurationName::Kind::include}).second) continue;
            if (auto why = configuration(root, 0)) return why;
        }
        return named(kSystemFontConfiguration, {}, 0);
    }

    // The configurations in the user's folders that fontconfig may start from in place of the system's:
    // FONTCONFIG_FILE (by its whole path, from the home folder, or a name in FONTCONFIG_PATH's folders), or
    // else fonts.conf in FONTCONFIG_PATH's folders. Each is followed as far as the system's configuration is,
    // which is looked over as well.
    std::vector<fs::path> userRoots() const {
        const std::string name = variable("FONTCONFIG_FILE").value_or("fonts.conf");
        std::vector<fs::path> roots;
        if (name.front() == '/') {
            roots.push_back(fs::path(name).lexically_normal());
        } else if (name.front() == '~') {
            if (user_.home)
                roots.push_back(fs::path(user_.home->string() + "/" + name.substr(1)).lexically_normal());
        } else {
            for (const auto& folder : pathFolders(variable("FONTCONFIG_PATH").value_or("")))
                if (!folder.empty()) roots.push_back((fs::path(folder) / name).lexically_normal());
        }
        std::erase_if(roots, [&](const fs::path& root) { return !user_.holds(root); });
        return roots;
    }

private:
    // The most configuration files followed, and how deep their includes go.
    static constexpr std::size_t kMostFiles = 256;
    static constexpr int kMostDepth = 16;

    std::optional<std::string> named(std::string_view xml, const fs::path& file, int depth) {
        for (const auto& name : FontConfigurationScan(xml).names()) {
            for (const auto& path : fontconfigPaths(name, file, user_)) {
                if (!user_.holds(path) || !seen_.insert({path, name.kind}).second) continue;
                const UserFolderLook look = lookOverUserFilesWithin(path, boundsFor(name.kind));
                if (!look.harmless()) return fmt::format("{}: it {}", look.where.string(), look.problem());
                if (look.error != UserFileError::none || name.kind != FontConfigurationName::Kind::include)
                    continue;
                if (auto why = configuration(path, depth)) return why;
            }
        }
        return std::nullopt;
    }

    // A configuration file, or a folder of them, found fine by its look: what it names is looked over too.
    std::optional<std::string> configuration(const fs::path& path, int depth) {
        if (depth >= kMostDepth) return fmt::format("{}: it includes more than Velto follows", path.string());
        UserFile read = readUserFileWithin(path, LibraryFiles::kMostBytes);
        if (read.error == UserFileError::notRegular && S_ISDIR(read.type)) {
            // fontconfig reads the files of a configuration folder whose names start with a digit and end in
            // ".conf", in order. The folder was just looked over within bounds.
            std::vector<fs::path> files;
            std::error_code error;
            for (fs::directory_iterator entry(path, error), end; !error && entry != end;
                 entry.increment(error)) {
                const std::string name = entry->path().filename().string();
                if (name.size() > 5 && name.front() >= '0' && name.front() <= '9' && name.ends_with(".conf"))
                    files.push_back(entry->path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& one : files) {
                if (!seen_.insert({one, FontConfigurationName::Kind::include}).second) continue;
                if (auto why = configuration(one, depth + 1)) return why;
            }
            return std::nullopt;
        }
        switch (read.error) {
        case UserFileError::none:
            if (++files_ > kMostFiles)
                return fmt::format("{}: it includes more than Velto follows", path.string());
            return named(read.bytes, path, depth + 1);
        case UserFileError::missing:
        case UserFileError::unreadable:
            return std::nullopt;
        default:
            return fmt::format("{}: it {}", path.string(), read.problem());
        }
    }

    const Folders& user_;
    // What was looked over, and as what: a folder named as fonts is looked deeper than as configuration.
    std::set<std::pair<fs::path, FontConfigurationName::Kind>> seen_;
    std::size_t files_ = 0;
};

// Whether Qt takes the desktop for KDE's, and so loads its KDE theme: XDG_CURRENT_DESKTOP names it, or
// without one, KDE_FULL_SESSION says so.
bool kdeSession() {
    if (const auto desktops = variable("XDG_CURRENT_DESKTOP")) {
        for (const auto& name : pathFolders(*desktops)) {
            std::string upper = name;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return std::toupper(c); });
            if (upper == "KDE") return true;
        }
        return false;
    }
    return variable("KDE_FULL_SESSION").has_value();
}

// This machine's D-Bus identifier, as libdbus reads it.
std::optional<std::string> machineId() {
    for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        const UserFile read = readUserFile(file, 64);
        if (!read) continue;
        std::string id = read.bytes.substr(0, read.bytes.find_first_of("\r\n"));
        if (id.size() == 32) return id;
    }
    return std::nullopt;
}

// The IBus daemon's address file as Qt's IBus input context names it: IBUS_ADDRESS_FILE, else
// <config>/ibus/bus/<machine id>-<host>-<display> for the Wayland or X display.
std::optional<fs::path> ibusAddressFile(const Folders& user) {
    if (const char* named = std::getenv("IBUS_ADDRESS_FILE")) return fs::path(named);
    if (!user.config) return std::nullopt;
    const auto id = machineId();
    if (!id) return std::nullopt;
    std::string host = "unix", number = "0";
    if (const auto wayland = variable("WAYLAND_DISPLAY")) {
        number = *wayland;
    } else if (const auto display = variable("DISPLAY")) {
        const auto colon = display->find(':');
        if (colon != std::string::npos && colon > 0) host = display->substr(0, colon);
        const std::size_t from = colon == std::string::npos ? 0 : colon + 1;
        const auto dot = display->find('.', from);
        number = display->substr(from, dot == std::string::npos || dot == 0 ? std::string::npos : dot - from);
    }
    return *user.config / "ibus/bus" / (*id + "-" + host + "-" + number);
}

// The user's compose file as xkbcommon takes it for Qt's compose input context, when a key is first typed in
// a text field: $XCOMPOSEFILE, else <config>/XCompose, else ~/.XCompose, the first that opens; with the files
// its `include` lines name in the user's folders, to xkbcommon's depth.
class ComposeInputs {
public:
    explicit ComposeInputs(const Folders& user)
        : user_(user) {}

    // Why xkbcommon would be held, or fill its memory, reading them; none when it would not.
    std::optional<std::string> whyHeld() {
        std::vector<fs::path> candidates;
        if (const auto named = variable("XCOMPOSEFILE")) candidates.push_back(*named);
        if (user_.config) candidates.push_back(*user_.config / "XCompose");
        if (user_.home) candidates.push_back(*user_.home / ".XCompose");
        for (const auto& path : candidates) {
            bool opened = false;
            if (auto why = file(path, 0, opened); why || opened) return why;
        }
        return std::nullopt;
    }

private:
    // xkbcommon's limit of nested includes.
    static constexpr int kMostDepth = 5;
    // Each file looked at, by the least depth it was reached at.
    std::map<fs::path, int> seen_;

    std::optional<std::string> file(const fs::path& path, int depth, bool& opened) {
        // A file included again (by itself, or by each of several) tells nothing new, unless it is reached
        // nearer the top now, where more of what it includes is followed.
        if (const auto [at, first] = seen_.try_emplace(path, depth); !first) {
            if (at->second <= depth) return std::nullopt;
            at->second = depth;
        }
        UserFile read = readUserFileWithin(path, kMostComposeBytes);
        switch (read.error) {
        case UserFileError::missing:
        case UserFileError::unreadable:
            // An open that fails at once: xkbcommon goes on to the next file, or fails the include.
            return std::nullopt;
        case UserFileError::none:
            opened = true;
            break;
        default:
            return fmt::format("{}: it {}", path.string(), read.problem());
        }
        if (depth >= kMostDepth) return std::nullopt;
        for (const auto& included : includes(read.bytes)) {
            if (!user_.holds(included)) continue;
            bool ignored = false;
            if (auto why = file(included, depth + 1, ignored)) return why;
        }
        return std::nullopt;
    }

    // The files a compose text's `include "..."` lines name, with %H, %% expanded; %L and %S name the
    // system's files, which are not the user's.
    std::vector<fs::path> includes(const std::string& text) const {
        std::vector<fs::path> found;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            std::string_view line(text.data() + at, end - at);
            at = end + 1;
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            if (!line.starts_with("include")) continue;
            line.remove_prefix(7);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            if (line.empty() || line.front() != '"') continue;
            std::string name;
            bool system = false;
            for (std::size_t i = 1; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    name += line[++i];
                } else if (line[i] == '%' && i + 1 < line.size()) {
                    const char code = line[++i];
                    if (code == 'H' && user_.home)
                        name += user_.home->string();
                    else if (code == '%')
                        name += '%';
                    else
                        system = true;
                } else {
                    name += line[i];
                }
            }
            if (!system && !name.empty() && name.front() == '/')
                found.push_back(fs::path(name).lexically_normal());
        }
        return found;
    }

    const Folders& user_;
};

// A compose file of Velto's own that has xkbcommon take the system's sequences for the locale: a file in
// memory, reached through its descriptor, which stays open for the run.
std::string composeFromSystem() {
    static const std::string path = [] {
        const int fd = ::memfd_create("velto-compose", MFD_CLOEXEC);
        static constexpr std::string_view kText = "include \"%L\"\n";
        if (fd < 0 || ::write(fd, kText.data(), kText.size()) != ssize_t(kText.size())) {
            if (fd >= 0) ::close(fd);
            // xkbcommon then has no compose sequences at all, which holds nothing either.
            return std::string("/dev/null");
        }
        return fmt::format("/proc/self/fd/{}", fd);
    }();
    return path;
}

// The inputs of Xlib, Qt, the GL driver and Xcursor in the user's folders (fontconfig's are FontInputs').
std::vector<Input> libraryInputs(const Folders& user) {
    std::vector<Input> inputs;
    const auto add = [&](const std::optional<fs::path>& folder, const char* name, Remedy remedy,
                         std::optional<UserFolderBounds> look = std::nullopt) {
        if (folder) inputs.push_back({*folder / name, remedy, std::move(look), {}});
    };
    if (const auto named = variable("XAUTHORITY"))
        inputs.push_back({*named, Remedy::noAuthority, std::nullopt, {}});
    else
        add(user.home, ".Xauthority", Remedy::noAuthority);
    // Qt looks only in the user's configuration folder and the system's (/etc/xdg), which is not the user's.
    add(user.config, "QtProject/qtlogging.ini", Remedy::defaultLoggingRules);

    // Mesa's GL driver reads the user's driver configuration when the first window is drawn with OpenGL, on
    // Qt's render thread while the GUI thread waits for that frame.
    add(user.home, ".drirc", Remedy::noOpenGL);

    // In a Plasma session Qt's KDE theme reads kdeglobals from each configuration folder as the application
    // object is made.
    if (kdeSession()) {
        add(user.config, "kdeglobals", Remedy::desktopLookByDefault);
        for (const auto& folder : pathFolders(variable("XDG_CONFIG_DIRS").value_or("")))
            if (!folder.empty() && folder.front() == '/' && user.holds(folder))
                inputs.push_back(
                    {fs::path(folder) / "kdeglobals", Remedy::desktopLookByDefault, std::nullopt, {}});
    }
    // Qt's IBus input context reads the daemon's address file once made, and again each time it changes.
    if (variable("QT_IM_MODULE") == "ibus")
        if (const auto path = ibusAddressFile(user))
            inputs.push_back({*path, Remedy::noInputMethod, std::nullopt, {}});

    // Xcursor opens <folder>/<theme>/index.theme and <folder>/<theme>/cursors/<name> in each folder of its
    // path, for the theme the resources name and those it inherits.
    const auto themes = within(3, 20000, std::size_t(64) << 20, [](const fs::path& relative) {
        const auto depth = std::distance(relative.begin(), relative.end());
        return depth == 1 || (depth == 2 && relative.filename() == "cursors");
    });
    for (const auto& spelled : pathFolders(variable("XCURSOR_PATH").value_or(kCursorPath)))
        if (const auto path = user.users(spelled))
            inputs.push_back({*path, Remedy::withoutCursorFolder, themes, spelled});
    return inputs;
}

// Why the library would be held, or fill memory, opening what stands at the input's path: none when what is
// there can be read in full, or not at all (an open that fails at once holds nothing). `bytes` takes what a
// read found.
std::optional<std::string> whyKeptFromLibrary(const Input& input, std::string* bytes = nullptr) {
    if (input.look) {
        const UserFolderLook look = lookOverUserFilesWithin(input.path, *input.look);
        if (look.harmless()) return std::nullopt;
        return fmt::format("{}: it {}", look.where.string(), look.problem());
    }
    UserFile read = readUserFileWithin(input.path, LibraryFiles::kMostBytes);
    switch (read.error) {
    case UserFileError::notRegular:
    case UserFileError::tooLarge:
    case UserFileError::stalled:
        return fmt::format("{}: it {}", input.path.string(), read.problem());
    case UserFileError::none:
        if (bytes) *bytes = std::move(read.bytes);
        return std::nullopt;
    case UserFileError::missing:
    case UserFileError::unreadable:
        return std::nullopt;
    }
    return std::nullopt;
}

// Xlib's resource database given to Qt's display: owned here for the whole run, since the display neither
// frees it nor may outlive it.
XrmDatabase& givenResources() {
    static XrmDatabase database = nullptr;
    return database;
}

// Xlib's resource texts, with their `#include "file"` lines followed here rather than by Xlib: the text
// between them is given to Xrm piece by piece, each included file's in its place, so that Xrm is handed no
// #include line and the database holds what Xlib would have made of the files.
class XrmResources {
public:
    explicit XrmResources(std::vector<std::string>& said)
        : said_(said) {}

    // The file at `name`, read within bounds, as Xlib reads one named by an include `depth` deep.
    void addFile(XrmDatabase& database, const std::string& name, int depth) {
        // A file that includes another twice, or itself twice, would be read over and over to Xlib's depth.
        if (++included_ > kMostIncludes) return tooMuch();
        auto [cached, first] = files_.try_emplace(name);
        if (first) {
            std::string bytes;
            if (const auto why =
                    whyKeptFromLibrary({name, Remedy::resourcesWithout, std::nullopt, {}}, &bytes))
                said_.push_back(fmt::format("cannot read {} - Xlib's resources are taken without it", *why));
            else
                cached->second = std::move(bytes);
        }
        // Xlib's text of a file ends at its first NUL.
        if (cached->second) add(database, cached->second->c_str(), name, depth);
    }

    // `text`, from the file `name` (none: the server's string), into `database`, its includes followed.
    void add(XrmDatabase& database, std::string_view text, const std::optional<std::string>& name,
             int depth) {
        std::size_t piece = 0;
        std::size_t at = 0;
        while (at < text.size() && !tooMuchSaid_) {
            const std::size_t line = at;
            at = lineEnd(text, line);
            std::size_t first = line;
            while (first < at && (text[first] == ' ' || text[first] == '\t'))
                ++first;
            if (first == at || text[first] != '#') continue;
            // A directive: Xrm knows only #include and ignores the rest, so each is left out of the pieces.
            addPiece(database, text.substr(piece, line - piece));
            piece = at;
            if (const auto included = includedName(text.substr(first + 1, at - first - 1))) {
                // Xlib's own limit of nested includes, which is also what ends a file that includes itself.
                if (depth >= kMostDepth) continue;
                std::string path = *included;
                if (path.front() != '/' && name && name->find('/') != std::string::npos)
                    path = name->substr(0, name->rfind('/') + 1) + path;
                if (path.size() >= kMostNameBytes) continue;
                addFile(database, path, depth + 1);
            }
        }
        addPiece(database, text.substr(piece));
    }

private:
    // Xlib's limits: nested includes, and the length of an included file's name.
    static constexpr int kMostDepth = 100;
    static constexpr std::size_t kMostNameBytes = 8192;
    // The most text handed to Xrm, and the most includes followed, over all files and repeats.
    static constexpr std::size_t kMostTextBytes = 4 * LibraryFiles::kMostBytes;
    static constexpr std::size_t kMostIncludes = 4096;

    // Where the line starting at `line` ends, past its newline, as Xrm reads lines: a comment ("!") and a
    // directive ("#") end at the first newline; a resource's value goes on past a newline escaped by a
    // backslash, its name does not.
    static std::size_t lineEnd(std::string_view text, std::size_t line) {
        std::size_t at = line;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        const bool resource = at < text.size() && text[at] != '!' && text[at] != '#';
        if (resource) {
            while (at < text.size() && text[at] != ':' && text[at] != '\n')
                ++at;
            if (at < text.size() && text[at] == ':') {
                for (++at; at < text.size() && text[at] != '\n'; ++at)
                    if (text[at] == '\\') ++at;
            }
        } else {
            at = std::min(text.find('\n', at), text.size());
        }
        return std::min(at + 1, text.size());
    }

    // The file a directive (after its "#") includes, as Xrm reads it: `include`, blanks, and a name in
    // double quotes that ends on the line.
    static std::optional<std::string> includedName(std::string_view directive) {
        std::size_t at = 0;
        const auto blanks = [&] {
            while (at < directive.size() && (directive[at] == ' ' || directive[at] == '\t'))
                ++at;
        };
        blanks();
        if (!directive.substr(at).starts_with("include")) return std::nullopt;
        at += 7;
        blanks();
        if (at >= directive.size() || directive[at] != '"') return std::nullopt;
        const std::size_t close = directive.find('"', at + 1);
        const std::size_t newline = directive.find('\n', at + 1);
        if (close == std::string_view::npos || close > newline || close == at + 1) return std::nullopt;
        return std::string(directive.substr(at + 1, close - at - 1));
    }

    void addPiece(XrmDatabase& database, std::string_view piece) {
        if (piece.empty() || tooMuchSaid_) return;
        handed_ += piece.size();
        if (handed_ > kMostTextBytes) return tooMuch();
        XrmDatabase read = XrmGetStringDatabase(std::string(piece).c_str());
        // What comes later overrides what came before, as in one text.
        if (read) XrmMergeDatabases(read, &database);
    }

    void tooMuch() {
        if (!tooMuchSaid_)
            said_.push_back(fmt::format("Xlib's resource files include more than {} bytes or {} files - "
                                        "Xlib's resources are taken without the rest",
                                        kMostTextBytes, kMostIncludes));
        tooMuchSaid_ = true;
    }

    std::vector<std::string>& said_;
    // Each file read once, however often it is included: its text, or none when it could not be read.
    std::map<std::string, std::optional<std::string>> files_;
    std::size_t handed_ = 0;
    std::size_t included_ = 0;
    bool tooMuchSaid_ = false;
};

} // namespace

LibraryFiles::LibraryFiles() {
    const Folders user;
    // GLib takes the configuration folders once, at its first look: taken here, before any is replaced, so
    // that GSettings, the portal and GIO's applications stay on the user's for the whole run.
    g_get_user_config_dir();
    g_get_system_config_dirs();
    FontInputs fonts(user);
    std::vector<std::string> cursorFoldersLeft;
    const auto keep = [&](const Input& input, const std::string& why) {
        switch (input.remedy) {
        case Remedy::noAuthority:
            ProcessEnvironment::setForThisProcess("XAUTHORITY", "/dev/null");
            said_.push_back(fmt::format("cannot read {} - the display is reached without it", why));
            break;
        case Remedy::defaultLoggingRules:
            ProcessEnvironment::setForThisProcess("XDG_CONFIG_HOME", kNoFolder);
            said_.push_back(
                fmt::format("cannot read {} - Qt's logging rules are left as they are by default", why));
            break;
        case Remedy::systemFonts:
            // Before anything has initialised fontconfig: from here on it reads no configuration, font or
            // cache below the home folder or the XDG folders, nor what the user's configuration names, and
            // starts from the system's configuration rather than one the environment names there.
            FcConfigEnableHome(FcFalse);
            if (!fonts.userRoots().empty())
                for (const char* name : {"FONTCONFIG_FILE", "FONTCONFIG_PATH"})
                    if (variable(name)) ProcessEnvironment::unsetForThisProcess(name);
            said_.push_back(
                fmt::format("cannot read {} - fonts are taken from the system's configuration only", why));
            break;
        case Remedy::withoutCursorFolder:
            cursorFoldersLeft.push_back(input.spelled);
            said_.push_back(
                fmt::format("cannot read {} - no cursors are taken from {}", why, input.path.string()));
            break;
        case Remedy::noOpenGL:
            // Before any window: the scene graph takes its renderer when the first one is made.
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            said_.push_back(fmt::format("cannot read {} - windows are drawn without OpenGL", why));
            break;
        case Remedy::desktopLookByDefault:
            // For the whole run, as putting it back would race the threads Qt has started by then.
            if (input.path.parent_path() == user.config) {
                ProcessEnvironment::setForThisProcess("XDG_CONFIG_HOME", kNoFolder);
            } else {
                std::string kept;
                for (const auto& folder : pathFolders(variable("XDG_CONFIG_DIRS").value_or("")))
                    if (!folder.empty() && fs::path(folder) != input.path.parent_path())
                        kept += (kept.empty() ? "" : ":") + folder;
                ProcessEnvironment::setForThisProcess("XDG_CONFIG_DIRS", kept.empty() ? "/etc/xdg" : kept);
            }
            said_.push_back(fmt::format("cannot read {} - Qt takes the desktop's look without it", why));
            break;
        case Remedy::noInputMethod:
            // For the whole run: Qt reads the address file again whenever it changes.
            ProcessEnvironment::setForThisProcess("IBUS_ADDRESS_FILE", "/dev/null");
            said_.push_back(fmt::format("cannot read {} - the input method (IBus) is not used", why));
            break;
        case Remedy::systemCompose:
            // For the whole run: xkbcommon reads the compose file when a key is first typed in a text field.
            ProcessEnvironment::setForThisProcess("XCOMPOSEFILE", composeFromSystem());
            said_.push_back(fmt::format("cannot read {} - the system's compose sequences are used", why));
            break;
        case Remedy::resourcesWithout:
            break;
        }
    };
    for (const Input& input : libraryInputs(user))
        if (const auto why = whyKeptFromLibrary(input)) keep(input, *why);
    // One reason is enough for fontconfig: its look ends at the first.
    if (const auto why = fonts.whyHeld()) keep({{}, Remedy::systemFonts, std::nullopt, {}}, *why);
    if (const auto why = ComposeInputs(user).whyHeld())
        keep({{}, Remedy::systemCompose, std::nullopt, {}}, *why);
    if (!cursorFoldersLeft.empty()) {
        std::string path;
        for (const auto& folder : pathFolders(variable("XCURSOR_PATH").value_or(kCursorPath)))
            if (std::find(cursorFoldersLeft.begin(), cursorFoldersLeft.end(), folder) ==
                cursorFoldersLeft.end())
                path += (path.empty() ? "" : ":") + folder;
        ProcessEnvironment::setForThisProcess("XCURSOR_PATH", path);
    }
}

void LibraryFiles::applicationMade(_XDisplay* display) {
    if (!display || givenResources()) return;
    // Read here, so that Xlib, which would read them again at each look-up while none of them holds
    // anything, never opens them by name.
    givenResources() = resourcesRead(XResourceManagerString(display));
    if (givenResources()) XrmSetDatabase(display, givenResources());
}

_XrmHashBucketRec* LibraryFiles::resourcesRead(const char* server) {
    XrmInitialize();
    const Folders user;
    XrmResources resources(said_);
    XrmDatabase database = nullptr;
    // As XGetDefault loads them: the server's resources, else ~/.Xdefaults; then $XENVIRONMENT, else
    // ~/.Xdefaults-<host>, over them. The server's string has no file: Xlib takes the files it includes
    // from the working folder, as it is done here.
    if (server)
        resources.add(database, server, std::nullopt, 0);
    else if (user.home)
        resources.addFile(database, (*user.home / ".Xdefaults").string(), 0);
    if (const auto named = variable("XENVIRONMENT")) {
        resources.addFile(database, *named, 0);
    } else if (user.home) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        resources.addFile(database, (*user.home / (".Xdefaults-" + std::string(host))).string(), 0);
    }
    return database ? database : XrmGetStringDatabase("");
}

} // namespace velto
