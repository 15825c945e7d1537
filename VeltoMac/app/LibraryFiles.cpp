#include "VeltoMac/app/LibraryFiles.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/base/UserFile.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <functional>
#include <map>
#include <string_view>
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
    std::optional<fs::path> config, data, cache;
    std::optional<std::string> configHome;

    Folders() {
        if (const auto value = variable("HOME")) home = *value;
        configHome = variable("XDG_CONFIG_HOME");
        config = xdg(configHome, ".config");
        data = xdg(variable("XDG_DATA_HOME"), ".local/share");
        cache = xdg(variable("XDG_CACHE_HOME"), ".cache");
    }

    std::optional<fs::path> xdg(const std::optional<std::string>& named, const char* below) const {
        if (named && named->front() == '/') return fs::path(*named);
        if (home) return *home / below;
        return std::nullopt;
    }

    // A path of the user's: one spelled from the home folder, or one below the home or data folder.
    std::optional<fs::path> users(const std::string& spelled) const {
        if (spelled == "~" || spelled.starts_with("~/")) {
            if (!home) return std::nullopt;
            return *home / spelled.substr(spelled.size() > 1 ? 2 : 1);
        }
        const fs::path path(spelled);
        for (const auto& folder : {home, data}) {
            if (!folder) continue;
            const auto relative = path.lexically_normal().lexically_relative(folder->lexically_normal());
            if (!relative.empty() && *relative.begin() != "..") return path;
        }
        return std::nullopt;
    }
};

// The inputs of Xlib, Qt, fontconfig and Xcursor in the user's folders.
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

    // fontconfig's configuration (a file or a folder of them), the folders it takes fonts from (all the way
    // down) and the folders of its caches, as the system's configuration names them (the home folder's and
    // the XDG folders).
    const auto configuration = within(1, 4096, LibraryFiles::kMostBytes);
    const auto fonts = within(16, 20000, std::size_t(1) << 30);
    const auto caches = within(1, 4096, std::size_t(256) << 20);
    add(user.config, "fontconfig/fonts.conf", Remedy::systemFonts, configuration);
    add(user.config, "fontconfig/conf.d", Remedy::systemFonts, configuration);
    add(user.home, ".fonts.conf", Remedy::systemFonts, configuration);
    add(user.home, ".fonts.conf.d", Remedy::systemFonts, configuration);
    add(user.data, "fonts", Remedy::systemFonts, fonts);
    add(user.home, ".fonts", Remedy::systemFonts, fonts);
    add(user.cache, "fontconfig", Remedy::systemFonts, caches);
    add(user.home, ".fontconfig", Remedy::systemFonts, caches);

    // Mesa's GL driver reads the user's driver configuration when the first window is drawn with OpenGL, on
    // Qt's render thread while the GUI thread waits for that frame.
    add(user.home, ".drirc", Remedy::noOpenGL);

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
    bool systemFonts = false;
    std::vector<std::string> cursorFoldersLeft;
    for (const Input& input : libraryInputs(user)) {
        // One reason is enough for fontconfig: its look ends at the first.
        if (input.remedy == Remedy::systemFonts && systemFonts) continue;
        const auto why = whyKeptFromLibrary(input);
        if (!why) continue;
        switch (input.remedy) {
        case Remedy::noAuthority:
            ProcessEnvironment::setForThisProcess("XAUTHORITY", "/dev/null");
            said_.push_back(fmt::format("cannot read {} - the display is reached without it", *why));
            break;
        case Remedy::defaultLoggingRules:
            configReplaced_ = true;
            ProcessEnvironment::setForThisProcess("XDG_CONFIG_HOME", kNoFolder);
            said_.push_back(
                fmt::format("cannot read {} - Qt's logging rules are left as they are by default", *why));
            break;
        case Remedy::systemFonts:
            // Before anything has initialised fontconfig: from here on it reads no configuration, font or
            // cache below the home folder or the XDG folders.
            systemFonts = true;
            FcConfigEnableHome(FcFalse);
            said_.push_back(
                fmt::format("cannot read {} - fonts are taken from the system's configuration only", *why));
            break;
        case Remedy::withoutCursorFolder:
            cursorFoldersLeft.push_back(input.spelled);
            said_.push_back(
                fmt::format("cannot read {} - no cursors are taken from {}", *why, input.path.string()));
            break;
        case Remedy::noOpenGL:
            // Before any window: the scene graph takes its renderer when the first one is made.
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            said_.push_back(fmt::format("cannot read {} - windows are drawn without OpenGL", *why));
            break;
        case Remedy::resourcesWithout:
            break;
        }
    }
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

LibraryFiles::~LibraryFiles() {
    if (configReplaced_) ProcessEnvironment::restoreForThisProcess("XDG_CONFIG_HOME");
}

} // namespace velto
