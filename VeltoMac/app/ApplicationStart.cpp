/*
 * Reads the command line into options, puts /dev/null on closed standard descriptors, and tries
 * the displays named in the environment to settle Qt's platform. A probe opens a real connection
 * and drops it at once; a success sets one process-wide flag that is never cleared, so a display
 * that has gone can later be told from one that never answered. The platform choice tries X before
 * Wayland, and asking again later repeats the probes that fit the choice. The texts about a
 * display read the environment afresh when they are built, so they need no state from the probes.
 */
#include "VeltoMac/app/ApplicationStart.h"

#include "VeltoMac/settings/SettingsTabs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace velto::start {

namespace {

// Goes to standard output for --help, and to standard error after an unexpected argument or a
// missing value; a bad port prints only its own line.
constexpr std::string_view kUsage =
    "usage: velto-mac [options]\n"
    "Starts Velto in the system tray (as a small window when the desktop has no tray).\n"
    "  --port N                     the control channel's TCP port (0, the default, takes any free one)\n"
    "  --state-dir DIR              keep settings and paired keys in DIR instead of the user's own\n"
    "  --open-pairing-window        open a pairing window once listening\n"
    "  --pairing-code-file PATH     write the pairing code to PATH (owner-only) while a window is open\n"
    "  --ready-file PATH            once listening, write \"control-port N\" and \"device-id HEX\" lines to "
    "PATH\n"
    "  --panel-screenshot PATH      save a PNG of the panel to PATH (owner-only) once it settles after a "
    "change\n"
    "  --print-log                  print the hub log on standard output\n"
    "  --open-settings [TAB]        open the settings window at TAB, in any case: general, connection,\n"
    "                               deck, appearance, gestures or diagnostics (General, where the\n"
    "                               diagnostics live); General when TAB is missing or unknown (an\n"
    "                               unknown TAB is said on standard error)\n"
    "  --no-glass                   draw the deck's keys and slider columns without their glass\n"
    "  --uitest-reset               UI-test mode: a throw-away state folder (unless --state-dir names one)\n"
    "                               with no paired phones, settings reset, the test window, and no\n"
    "                               single-instance check or update check\n"
    "  --uitest-pairing-window S    pairing windows last S seconds instead of 120\n"
    "  --uitest-path PATH           with --uitest-reset, start on the link preference PATH: wifi, "
    "wifiDirect\n"
    "                               or wired\n";

// The options that take the argument after them.
constexpr std::string_view kValued[] = {"--port",       "--state-dir",        "--pairing-code-file",
                                        "--ready-file", "--panel-screenshot", "--uitest-pairing-window",
                                        "--uitest-path"};

// The whole text must be digits: "80x" stops before its end and is refused, as are "-1" and an
// empty text. "70000" fits the unsigned value and falls to the range check, before the narrowing
// to 16 bits could turn it into 4464.
std::optional<uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return uint16_t(value);
}

// A variable set to nothing counts as not set. Callers rely on this before they build a string
// from getenv or look at its first character.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether a display answered in this run: only one that did can go.
std::atomic<bool> answeredOnce{false};

// Hands the answer back so that a probe can return through it. A failed probe leaves the flag
// alone, so an earlier success still counts.
bool noteAnswer(bool answers) {
    if (answers) answeredOnce = true;
    return answers;
}

// Whether something listens on the local socket at `path`.
bool socketAccepts(const std::string& path) {
    sockaddr_un address{};
    // A path that fills the whole array would leave no room for the ending zero. The copy below
    // adds none: it comes from the zeroed address.
    if (path.size() >= sizeof address.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    // Connecting rather than looking for the file tells a live server from a socket file left
    // behind by one that ended.
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Whether the X server named by DISPLAY takes a client.
bool xDisplayAnswers() {
    if (!isSet("DISPLAY")) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    // xcb_connect gives an object even when it fails, and that one has to be released too.
    xcb_disconnect(connection);
    return noteAnswer(answers);
}

// The compositor's socket named by WAYLAND_DISPLAY, as libwayland finds it; empty when it cannot be told.
std::string waylandSocket() {
    // WAYLAND_DISPLAY must be set and not empty here, which the callers check first. "wayland-0"
    // with XDG_RUNTIME_DIR at /run/user/1000 gives /run/user/1000/wayland-0, while a name that
    // starts with a slash is the path itself.
    std::string path = std::getenv("WAYLAND_DISPLAY");
    if (path.front() == '/') return path;
    if (!isSet("XDG_RUNTIME_DIR")) return {};
    return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + path;
}

// Whether the compositor named by WAYLAND_DISPLAY takes a client.
bool waylandAnswers() {
    if (!isSet("WAYLAND_DISPLAY")) return false;
    const std::string path = waylandSocket();
    // The empty path, for a socket that cannot be told, counts as no answer without a connection
    // being tried.
    return noteAnswer(!path.empty() && socketAccepts(path));
}

// Why the X server named by DISPLAY took no client, as an X client says it.
std::string whyNoXDisplay() {
    // Called only with DISPLAY set. The checks narrow the reason down step by step: the name's
    // form, then a remote host, then the local socket, and last the server's own refusal.
    const std::string name = std::getenv("DISPLAY");
    char* host = nullptr;
    int number = 0;
    if (!xcb_parse_display(name.c_str(), &host, &number, nullptr))
        return fmt::format("cannot open display {}: that is no display's name", name);
    // ":1" has no host and number 1, so its socket is /tmp/.X11-unix/X1. This has to be worked out
    // before the host, which it reads, is freed.
    const bool local = !host || !*host || std::string_view(host) == "unix";
    std::free(host);
    if (!local)
        return fmt::format("cannot open display {}: its X server cannot be reached or refused Velto", name);
    if (!socketAccepts(fmt::format("/tmp/.X11-unix/X{}", number)))
        return fmt::format("cannot open display {}: no X server listens there", name);
    // The socket took a plain connection although the X client failed, so a server is there and
    // turned the client down.
    return fmt::format(
        "cannot open display {}: its X server refused the connection (the authority in XAUTHORITY)", name);
}

} // namespace

// Stops at the first argument it cannot use. An option given twice keeps its last value.
std::optional<CommandLine> parseCommandLine(int argc, char** argv) {
    CommandLine line;
    auto& o = line.options;
    o.arguments.assign(argv, argv + argc);
    const auto& args = o.arguments;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option that takes a value but stands last fails its own branch for want of this, and
        // falls through to the check against kValued below.
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", kUsage);
            std::exit(0);
        } else if (arg == "--open-pairing-window") {
            o.openPairingWindow = true;
        } else if (arg == "--print-log") {
            line.printLog = true;
        } else if (arg == "--uitest-reset" || arg == "--no-glass") {
            // read where they act
        } else if (arg == "--port" && hasValue) {
            // Moving the index on takes the value out of the loop, so it is not read as an option
            // next; the message then finds it at the same index. In "--port --print-log" the
            // second word is the value, and is refused as a port.
            const auto port = parsePort(args[++i]);
            if (!port) {
                fmt::print(stderr, "velto-mac: --port needs a number from 0 to 65535, not \"{}\"\n", args[i]);
                return std::nullopt;
            }
            o.controlPort = *port;
        } else if (arg == "--state-dir" && hasValue) {
            // Resolved against the current folder now, so a later change of folder does not move
            // it.
            o.stateDirectory = std::filesystem::absolute(args[++i]);
        } else if (arg == "--pairing-code-file" && hasValue) {
            o.pairingCodeFile = std::filesystem::absolute(args[++i]);
        } else if (arg == "--ready-file" && hasValue) {
            o.readyFile = std::filesystem::absolute(args[++i]);
        } else if (arg == "--panel-screenshot" && hasValue) {
            o.panelScreenshot = std::filesystem::absolute(args[++i]);
        } else if (arg == "--open-settings") {
            // The settings window takes its first tab from the name after it; an unknown or missing name
            // means General, and an unknown one is said.
            if (hasValue && args[i + 1].rfind("--", 0) != 0 && !VeltoSettingsView::tab(args[++i]))
                fmt::print(stderr, "velto-mac: {}\n", VeltoSettingsView::unknownTabText(args[i]));
        } else if ((arg == "--uitest-pairing-window" || arg == "--uitest-path") && hasValue) {
            ++i; // the hub reads these itself
        } else if (std::find(std::begin(kValued), std::end(kValued), arg) != std::end(kValued)) {
            // Only an option that stood last gets here, since the branches above take it whenever
            // something follows.
            fmt::print(stderr, "velto-mac: {} needs a value\n{}", arg, kUsage);
            return std::nullopt;
        } else {
            fmt::print(stderr, "velto-mac: unexpected argument \"{}\"\n{}", arg, kUsage);
            return std::nullopt;
        }
    }
    return line;
}

std::array<bool, 3> fillClosedStandardDescriptors() {
    std::array<bool, 3> closed{};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // EBADF is what marks a closed descriptor; one that is open, or fails in another way, is
        // left as it is.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Noted before /dev/null is opened, so the result tells what was closed even if the
        // opening fails.
        closed[std::size_t(fd)] = true;
        // The lowest free number: this one.
        if (const int null = ::open("/dev/null", O_RDWR); null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return closed;
}

// Works down from the named platform to X and then Wayland, and returns at the first that settles
// it. The platform stays empty wherever Qt is to decide or nothing answered.
PlatformChoice choosePlatform() {
    if (isSet("QT_QPA_PLATFORM")) {
        const std::string named = std::getenv("QT_QPA_PLATFORM");
        // Only looked at: a display that answers now may go while Qt connects, which is the session's end.
        if (!xDisplayAnswers()) waylandAnswers();
        // Qt reads the variable itself, so no platform is passed on. The prefix also covers names
        // such as "wayland-egl", and no failure is reported here even if neither display answered.
        return {{}, named.starts_with("wayland"), std::nullopt};
    }
    // Without DISPLAY there is nothing to choose between, so the platform is left to Qt even when
    // the compositor answers.
    if (!isSet("DISPLAY")) {
        if (!isSet("WAYLAND_DISPLAY")) return {{}, false, cannotOpenDisplay()};
        if (waylandAnswers()) return {{}, true, std::nullopt};
        return {{}, true, cannotOpenDisplay()};
    }
    if (xDisplayAnswers()) return {"xcb", false, std::nullopt};
    if (waylandAnswers()) return {"wayland", true, std::nullopt};
    // DISPLAY is set on this path, so the reason given is the X server's, even if a compositor was
    // tried as well.
    return {{}, false, cannotOpenDisplay()};
}

bool displayAnswers(const PlatformChoice& choice) {
    if (choice.platform == "xcb") return xDisplayAnswers();
    if (choice.platform == "wayland") return waylandAnswers();
    // No platform was named, so either display will do; Wayland is tried only when X does not
    // answer.
    return xDisplayAnswers() || waylandAnswers();
}

bool aDisplayAnswered() {
    return answeredOnce;
}

std::string cannotOpenDisplay() {
    // With both variables set only X is explained, in keeping with its being preferred.
    if (isSet("DISPLAY")) return whyNoXDisplay();
    if (isSet("WAYLAND_DISPLAY"))
        return fmt::format("cannot open display {}: no Wayland compositor answers at {}",
                           std::getenv("WAYLAND_DISPLAY"), waylandSocket());
    return "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY names one";
}

std::string stopAskedWhileStarting(int signal) {
    const char* name = signal == SIGTERM  ? "SIGTERM"
                       : signal == SIGINT ? "SIGINT"
                       : signal == SIGHUP ? "SIGHUP"
                                          : nullptr;
    // SIGTERM gives "asked to stop (SIGTERM) while starting"; a number not listed above leaves the
    // brackets out.
    return fmt::format("asked to stop{} while starting - Velto stops before it runs",
                       name ? fmt::format(" ({})", name) : "");
}

} // namespace velto::start
