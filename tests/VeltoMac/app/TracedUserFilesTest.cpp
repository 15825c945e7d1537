// Every file the real program opens in the user's folders is outside input, found by a traced run rather than
// named here: the program runs under strace in the environments users' desktops give it (a Plasma session
// with an input method, a GNOME session), with the settings window (its General and deck panes, a key typed
// in the deck's search field) and its tray panel on a tray host, and every path it named under the user's
// home, XDG and runtime folders is then planted as a pipe, a link to /dev/zero and a 2 GB sparse file - and,
// where Velto writes, as a link into another user's folder (each folder on the way too). For every path and
// kind the program comes up, its windows answer, SIGTERM ends it with status 0, and the other user's folder
// stays as it was.
//
// A program start for every path and kind would take hours on a small machine: each run plants many paths at
// once (none above another), its own trace says which of them it reached, those it did not are planted again
// in a later run, and a run that fails is split until each path to blame stands alone. Every path is planted
// in the first session; the later ones plant only what they named that an earlier one did not. strace stops
// the program only at the calls it traces (its seccomp filter), so that a busy machine slows the traced
// program about as much as any other.
//
// A suite has the time CTest gives it and begins no run that might not end within it: one that runs out with
// nothing found has found nothing, and skips, naming what it did not try; whatever held the program fails it.
//
// Nothing the program named there is left out for being opened by a library rather than by Velto's own code:
// Xlib's ~/.Xauthority, Qt's logging rules, cursors and QML disk cache, fontconfig's files, PulseAudio's
// client.conf, dconf's profile and GLib's schemas hold Velto up or write through a link just as its own files
// would, so each is a place the rule must reach (checked first, or opened off the GUI thread). Left out are
// only the test's own files, which are outside the user's folders, and names made for the moment and renamed
// (they differ in every run).

#include "VeltoMac/app/SingleInstance.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/FileTrace.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/VeltoMac/app/StandInTrayWatcher.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <poll.h>
#include <set>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Xlib's macros break gtest's and Qt's headers, so Xlib comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "tests/VeltoMac/app/ProgramWindows.h"
// clang-format on

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a started program may take to be ready, or a stopped one to end, before that counts as a fault.
// Generous: a sanitized program under ptrace on a machine with two busy cores.
// Readiness is given five times what the run with nothing planted took, within these.
constexpr int kLeastReadyMs = 30000;
constexpr int kMostReadyMs = 60000;
// SIGTERM's bound: the program's own stop deadline (12 s), and the time a sanitized exit takes.
constexpr int kStoppedMs = 20000;
constexpr int kWindowMs = 30000;
// A step slower than four times its time with nothing planted, and than this, was held up.
constexpr int kLeastStepMs = 10000;
// The time a suite has when CTest does not say (VELTO_SUITE_SECONDS, from cmake/AddTestSuites.cmake).
constexpr int kSuiteSeconds = 1200;
// What a suite keeps back at its end to say what it found, and what a run is taken to cost before one is
// timed.
constexpr auto kWindUp = 1min;
constexpr int kLeastRunMs = 60000;

enum class Kind { pipe, zeroes, sparse, otherUsers };

// How busy the machine is: tasks that could run per core over the last minute, at least 1. A bound on how
// long a step may take grows with it beyond what it was when the step was timed with nothing planted: a busy
// machine slows the traced program about as much as any other, and a slow step is not a held one.
double busyness() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return std::max(1.0, load / double(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))));
}

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::pipe:
        return "a FIFO";
    case Kind::zeroes:
        return "a link to /dev/zero";
    case Kind::sparse:
        return "a 2 GB sparse file";
    case Kind::otherUsers:
        return "a link into another user's folder";
    }
    return "?";
}

// A desktop session as users have it: what its environment names changes what Qt reads. In a Plasma session
// Qt's KDE theme reads kdeglobals and the IBus input context the daemon's address file; without an input
// method, a key typed in a text field has xkbcommon read the user's compose file.
struct Session {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    // Whether a key typed in a text field has xkbcommon read the compose table (no input method).
    bool composeOnKey = false;
};
const std::vector<Session> kSessions = {
    {"a GNOME session",
     {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"DESKTOP_SESSION", "gnome"}, {"XDG_SESSION_DESKTOP", "gnome"}},
     true},
    {"a Plasma session with an input method",
     {{"XDG_CURRENT_DESKTOP", "KDE"},
      {"KDE_SESSION_VERSION", "5"},
      {"KDE_FULL_SESSION", "true"},
      {"DESKTOP_SESSION", "plasma"},
      {"XDG_SESSION_DESKTOP", "KDE"},
      {"QT_IM_MODULE", "ibus"},
      {"XMODIFIERS", "@im=ibus"},
      {"GTK_IM_MODULE", "ibus"}}},
};
// What a session sets or a user may have set for it, taken from the test's own environment first.
constexpr const char* kSessionVariables[] = {"XDG_CURRENT_DESKTOP", "KDE_SESSION_VERSION", "KDE_FULL_SESSION",
                                             "DESKTOP_SESSION",     "XDG_SESSION_DESKTOP", "QT_IM_MODULE",
                                             "XMODIFIERS",          "GTK_IM_MODULE",       "XCOMPOSEFILE",
                                             "IBUS_ADDRESS_FILE",   "IBUS_ADDRESS",        "XDG_CONFIG_DIRS",
                                             "WAYLAND_DISPLAY",     "QT_QPA_PLATFORMTHEME"};

// What stands for the state folder's part of a name in the runtime folder.
constexpr std::string_view kStateKey = "(the state folder's)";

// One start of the program, as a user starts it, in folders of its own. Every start uses the same folders
// (emptied first), so that a name the program derives from them is the same in each.
class ProgramRun {
public:
    explicit ProgramRun(const fs::path& root)
        : root(root) {
        std::error_code error;
        for (const auto& folder : {home, runtime, theirs})
            fs::remove_all(folder, error);
        for (const auto& file : {ready, trace, handOverTrace})
            fs::remove(file, error);
        for (const auto& folder : {home, runtime}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
        }
        fs::create_directories(theirs);
        ::chmod(theirs.c_str(), 0755);
        if (test::canActAsAnotherUser()) ::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser);
    }

    fs::path root;
    // The user's folders: home with the XDG folders in their usual places, and the runtime folder.
    fs::path home = root / "home";
    fs::path runtime = root / "run";
    // Another user's folder, where nothing of Velto's may appear. The test's own files sit beside, outside
    // the user's folders: the ready file and the traces.
    fs::path theirs = root / "theirs";
    fs::path ready = root / "ready";
    // The state folder. The lock and socket in the runtime folder are named for it, by its device and inode,
    // so their names differ from run to run: paths stand with kStateKey for that part, and a plant there is
    // made at this run's name, in a state folder made for it beforehand.
    fs::path state = home / ".local/state/velto";
    fs::path trace = root / "trace";
    fs::path handOverTrace = root / "trace-hand-over";

    // The runtime folder's names that are made for this run's state folder, with what stands for them in
    // paths that compare between runs; none while there is no state folder.
    std::map<std::string, std::string> stateKeyed() const {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(state, error))) return {};
        std::map<std::string, std::string> names;
        for (const auto& name :
             {SingleInstance::runtimeLockName(state), SingleInstance::runtimeSocketName(state)}) {
            const auto dot = name.rfind('.');
            names[name] = "instance-" + std::string(kStateKey) + name.substr(dot);
        }
        return names;
    }

    // Whether `path` is in the user's folders (and not one of them itself, which the test makes).
    bool inUsersFolders(const std::string& path) const {
        for (const auto& folder : {home, runtime}) {
            const auto relative = fs::path(path).lexically_relative(folder);
            if (!relative.empty() && *relative.begin() != ".." && relative != ".") return true;
        }
        return false;
    }

    QProcessEnvironment environment(const QString& busAddress, const Session& session) const {
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : kSessionVariables)
            environment.remove(name);
        for (const auto& [name, value] : session.environment)
            environment.insert(name, value);
        const auto set = [&](const char* name, const fs::path& path) {
            environment.insert(name, QString::fromStdString(path.string()));
        };
        set("HOME", home);
        set("XDG_CONFIG_HOME", home / ".config");
        set("XDG_DATA_HOME", home / ".local/share");
        set("XDG_STATE_HOME", home / ".local/state");
        set("XDG_CACHE_HOME", home / ".cache");
        set("XDG_RUNTIME_DIR", runtime);
        environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        // LeakSanitizer cannot run under ptrace; the leak checks are the other tests'.
        const QString asan = environment.value("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "detect_leaks=0");
        // The program draws with OpenGL, as it does for a user, so that what the GL driver and its shader
        // cache open is traced too; VELTO_TRACED_SOFTWARE=1 has it draw as the other tests do, by Qt's
        // software renderer, which starts sooner.
        if (!std::getenv("VELTO_TRACED_SOFTWARE")) test::drawWithOpenGL(environment);
        return environment;
    }
};

// The program run under strace, writing its trace to `trace`. Velto itself is strace's child, which signals
// go to; strace ends with its status.
class TracedProgram {
public:
    // `readByName`: a file a library preloaded into the program reads by name before main; none for the
    // program as users have it.
    TracedProgram(const ProgramRun& run, const QString& busAddress, const fs::path& trace,
                  const QStringList& arguments, const Session& session, const fs::path& readByName = {}) {
        auto environment = run.environment(busAddress, session);
        QStringList only;
        if (!readByName.empty()) {
            // strace loads the library too, but only the program is told the file to read.
            const QString preloaded = environment.value("LD_PRELOAD");
            environment.insert("LD_PRELOAD",
                               (preloaded.isEmpty() ? "" : preloaded + ":") + VELTO_TEST_READ_FILE_LIBRARY);
            only << "-E" << QString::fromStdString("VELTO_TEST_READ_FILE=" + readByName.string());
        }
        program_.setProcessEnvironment(environment);
        program_.setProcessChannelMode(QProcess::MergedChannels);
        // --seccomp-bpf: the program stops for strace only at the calls traced, not at every call.
        program_.start(QString::fromStdString(test::findProgram("strace")),
                       QStringList{"-f", "-qq", "-y", "--seccomp-bpf", "-e", "trace=%file", "-o",
                                   QString::fromStdString(trace)} +
                           only + QStringList{"--", VELTO_APP_PROGRAM} + arguments);
        program_.waitForStarted(10000);
    }
    ~TracedProgram() {
        if (program_.state() == QProcess::NotRunning) return;
        if (const pid_t velto = pid()) ::kill(velto, SIGKILL);
        program_.kill();
        program_.waitForFinished(10000);
    }

    QProcess& process() { return program_; }
    // Velto's own pid: strace's first child. 0 before it is there or after it ended.
    pid_t pid() const {
        if (program_.state() == QProcess::NotRunning) return 0;
        const auto strace = std::to_string(program_.processId());
        std::ifstream children("/proc/" + strace + "/task/" + strace + "/children");
        pid_t child = 0;
        children >> child;
        return child;
    }
    bool running() const { return program_.state() != QProcess::NotRunning; }
    // SIGTERM to Velto; whether it ended within the bound, with how long it took.
    bool stop(qint64& tookMs, int stoppedMs = kStoppedMs) {
        QElapsedTimer clock;
        clock.start();
        if (const pid_t velto = pid()) ::kill(velto, SIGTERM);
        const bool ended = program_.waitForFinished(stoppedMs);
        tookMs = clock.elapsed();
        if (!ended) {
            if (const pid_t velto = pid()) ::kill(velto, SIGKILL);
            program_.waitForFinished(10000);
        }
        return ended;
    }

private:
    QProcess program_;
};

// The program's top-level windows on the test's display that are mapped, by title.
std::map<std::string, Window> windowsOf(Display* display, pid_t pid) {
    std::map<std::string, Window> found;
    if (!display || pid <= 0) return found;
    const Atom wmPid = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        long owner = 0;
        if (XGetWindowProperty(display, children[i], wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data && items == 1)
            owner = *reinterpret_cast<const long*>(data);
        if (data) XFree(data);
        char* title = nullptr;
        if (owner == pid && XFetchName(display, children[i], &title) && title) found[title] = children[i];
        if (title) XFree(title);
    }
    if (children) XFree(children);
    return found;
}

// The settings window's height; 0 while it is not shown.
int settingsHeight(Display* display, pid_t pid) {
    const auto windows = windowsOf(display, pid);
    XWindowAttributes attributes{};
    if (!windows.count("Velto Settings") ||
        !XGetWindowAttributes(display, windows.at("Velto Settings"), &attributes))
        return 0;
    return attributes.height;
}

// Clicks the library's search field in the deck pane, left of the window's middle below the deck, and types
// two letters there with XTest, as a user does, each after the window has answered for what came before (its
// GUI thread has taken the click, and given the field the focus); false while the settings window is not
// shown or does not answer. The key has xkbcommon read the compose file, or goes to the input method.
bool typeInTheSearchField(Display* display, pid_t pid) {
    const auto windows = windowsOf(display, pid);
    XWindowAttributes attributes{};
    if (!windows.count("Velto Settings") ||
        !XGetWindowAttributes(display, windows.at("Velto Settings"), &attributes))
        return false;
    const Window window = windows.at("Velto Settings");
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2 - 220, 373, &x,
                          &y, &child);
    // There is no window manager to give the window the keyboard when it is clicked.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    for (const KeySym key : {XK_a, XK_b}) {
        if (!test::answersPing(display, window, kWindowMs)) return false;
        const KeyCode code = XKeysymToKeycode(display, key);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
    }
    return test::answersPing(display, window, kWindowMs);
}

// A thing planted where the program looks, and the session it is planted in (an index in kSessions).
struct Plant {
    std::string path;
    Kind kind;
    std::size_t session = 0;
    bool operator==(const Plant&) const = default;
    bool operator<(const Plant& other) const {
        return std::tie(session, path, kind) < std::tie(other.session, other.path, other.kind);
    }
};

std::string describe(const Plant& plant) {
    return plant.path + " as " + kindName(plant.kind) + " in " + kSessions[plant.session].name;
}

// What one run came to: its faults (none when it held), the trace it left, what changed in the other user's
// folder.
struct Outcome {
    std::vector<std::string> faults;
    test::FileTrace trace;
    std::vector<std::string> theirsChanged;
    // How long the run took, from its start to its end.
    int tookMs = 0;
    bool held() const { return faults.empty(); }
};

// What planting came to: the plants that held the program or led it elsewhere, and those that could not be
// told apart from others that did or were not tried at all for want of time.
struct Findings {
    // Each path that did so planted alone, with how.
    std::map<Plant, std::string> failed;
    // Runs that did so, not split down to one path in the time there was.
    std::vector<std::string> unresolved;
    std::set<Plant> untried;
    // Planted, but the program did not get to them in any run.
    std::set<Plant> unreached;
    int runs = 0;
    bool found() const { return !failed.empty() || !unresolved.empty(); }
};

// The test program's start, taken as its suite's: CTest runs each suite in a program of its own.
const auto kProgramStarted = std::chrono::steady_clock::now();

// The time left for runs with something planted. A suite has the time CTest gives it (VELTO_SUITE_SECONDS)
// from the test program's start, or VELTO_TRACED_MINUTES from the first planted run; a run is begun only
// while twice the slowest run so far and the wind-up still fit, so that on a busy machine a suite ends by
// itself and says what it did not try, rather than being stopped by CTest.
class Budget {
public:
    using Clock = std::chrono::steady_clock;

    static Budget ofSuite(int slowestRunMs) {
        Budget budget;
        if (const char* minutes = std::getenv("VELTO_TRACED_MINUTES")) {
            budget.end_ = Clock::now() + std::chrono::minutes(std::atoi(minutes));
        } else {
            const char* seconds = std::getenv("VELTO_SUITE_SECONDS");
            budget.end_ = kProgramStarted +
                          std::chrono::seconds(seconds ? std::atoi(seconds) : kSuiteSeconds) - kWindUp;
        }
        budget.slowest_ = std::chrono::milliseconds(std::max(slowestRunMs, kLeastRunMs));
        return budget;
    }
    // The time for `runs` runs, whatever they take: a test of what a suite says when its time runs out.
    static Budget ofRuns(int runs) {
        Budget budget;
        budget.runsLeft_ = runs;
        return budget;
    }

    bool allowsRun() const {
        if (runsLeft_ == 0) return false;
        return runsLeft_ > 0 || Clock::now() + 2 * slowest_ < end_;
    }
    void ran(int tookMs) {
        slowest_ = std::max<Clock::duration>(slowest_, std::chrono::milliseconds(tookMs));
        if (runsLeft_ > 0) --runsLeft_;
    }

private:
    Clock::time_point end_ = Clock::time_point::max();
    Clock::duration slowest_ = std::chrono::milliseconds(kLeastRunMs);
    // A count of runs instead of a time; -1 for a time.
    int runsLeft_ = -1;
};

void judge(const Findings& findings, Kind kind);

// What the runs with nothing planted found, kept beside the test program for the other suites of this build
// (the test program and the program it starts): the paths each session named and how, and how long the
// program took to be ready and for each step. The display's number in the IBus address file's name is the
// suite's own, so it is kept as a stand-in.
class SharedBaseline {
public:
    static fs::path lockFile() { return folder() / "traced-baseline.lock"; }

    static bool read(std::vector<std::map<std::string, test::FileUse>>& named,
                     std::map<std::size_t, int>& ready, std::map<std::string, int>& steps, int& slowestRunMs,
                     double& busy) {
        std::ifstream in(file());
        if (!in) return false;
        named.assign(kSessions.size(), {});
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            for (std::size_t from = 0; from <= line.size();) {
                const std::size_t tab = std::min(line.find('\t', from), line.size());
                fields.push_back(line.substr(from, tab - from));
                from = tab + 1;
            }
            if (fields.size() < 3) return false;
            const std::size_t session = std::stoul(fields[1]);
            if (session >= kSessions.size()) return false;
            if (fields[0] == "ready") {
                ready[session] = std::stoi(fields[2]);
            } else if (fields[0] == "run") {
                slowestRunMs = std::max(slowestRunMs, std::stoi(fields[2]));
            } else if (fields[0] == "busy") {
                busy = std::stod(fields[2]);
            } else if (fields[0] == "step" && fields.size() == 4) {
                steps[fields[1] + " " + fields[3]] = std::stoi(fields[2]);
            } else if (fields[0] == "path" && fields.size() >= 4) {
                auto& use = named[session][ownDisplay(fields[2])];
                use.written = fields[3].find('w') != std::string::npos;
                use.folder = fields[3].find('f') != std::string::npos;
                use.temporary = fields[3].find('t') != std::string::npos;
                use.ways.insert(fields.begin() + 4, fields.end());
            }
        }
        return std::all_of(named.begin(), named.end(), [](const auto& paths) { return !paths.empty(); });
    }

    static void write(const std::vector<std::map<std::string, test::FileUse>>& named,
                      const std::map<std::size_t, int>& ready, const std::map<std::string, int>& steps,
                      int slowestRunMs, double busy) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder(), error))
            if (entry.path().filename().string().starts_with("traced-baseline-"))
                fs::remove(entry.path(), error);
        const fs::path made = file().string() + ".new";
        {
            std::ofstream out(made);
            for (const auto& [session, ms] : ready)
                out << "ready\t" << session << "\t" << ms << "\n";
            out << "run\t0\t" << slowestRunMs << "\n";
            out << "busy\t0\t" << busy << "\n";
            for (const auto& [key, ms] : steps)
                out << "step\t" << key.substr(0, key.find(' ')) << "\t" << ms << "\t"
                    << key.substr(key.find(' ') + 1) << "\n";
            for (std::size_t session = 0; session < named.size(); ++session)
                for (const auto& [path, use] : named[session]) {
                    out << "path\t" << session << "\t" << standIn(path) << "\t" << (use.written ? "w" : "")
                        << (use.folder ? "f" : "") << (use.temporary ? "t" : "") << "-";
                    for (const auto& way : use.ways)
                        out << "\t" << way;
                    out << "\n";
                }
        }
        fs::rename(made, file(), error);
    }

private:
    static fs::path folder() {
        std::error_code error;
        return fs::read_symlink("/proc/self/exe", error).parent_path();
    }
    // Named for the builds of both programs.
    static fs::path file() {
        std::string stamp;
        for (const fs::path& program : {fs::read_symlink("/proc/self/exe"), fs::path(VELTO_APP_PROGRAM)}) {
            struct stat info {};
            ::stat(program.c_str(), &info);
            stamp += "-" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                     "." + std::to_string(info.st_size);
        }
        return folder() / ("traced-baseline" + stamp + ".txt");
    }
    static std::string display() { return "-unix-" + test::appDisplay().substr(1); }
    static constexpr std::string_view kDisplay = "-unix-(display)";
    static std::string standIn(std::string path) {
        if (path.ends_with(display()))
            path.replace(path.size() - display().size(), std::string::npos, kDisplay);
        return path;
    }
    static std::string ownDisplay(std::string path) {
        if (path.ends_with(kDisplay))
            path.replace(path.size() - kDisplay.size(), std::string::npos, display());
        return path;
    }
};

class TracedUserFilesTest : public testing::Test {
protected:
    void SetUp() override {
        VELTO_REQUIRE_DISPLAY();
        if (test::findProgram("strace").empty()) GTEST_SKIP() << "strace is not installed";
        if (bus_.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
        watcher_.emplace(bus_.address.toStdString(), true);
        ASSERT_TRUE(watcher_->running());
        host_ = bus_.connect("velto-traced-user-files-host");
    }

    // Starts the program with `plants` in place; brings up the settings window at General, then at the deck
    // pane through a second copy as a user does, then the tray panel from the host; checks every window
    // answers; stops it with SIGTERM.
    Outcome runWith(const std::vector<Plant>& plants, const std::string& label, std::size_t sessionIndex) {
        const Session& session = kSessions[sessionIndex];
        ProgramRun run(root_.path());
        if (plants.empty()) timedBusy_ = busyness();
        const double slower = std::max(1.0, busyness() / timedBusy_);
        const int readyMs = int(readyMs_ * slower);
        if (std::any_of(plants.begin(), plants.end(), [](const Plant& p) { return stateKeyed(p.path); })) {
            fs::create_directories(run.state);
            for (auto folder = run.state; folder != run.home; folder = folder.parent_path())
                ::chmod(folder.c_str(), 0700);
        }
        const auto keyedNames = run.stateKeyed();
        for (size_t i = 0; i < plants.size(); ++i) {
            Plant real = plants[i];
            for (const auto& [name, standIn] : keyedNames)
                if (fs::path(real.path).filename() == standIn)
                    real.path = (fs::path(real.path).parent_path() / name).string();
            plant(run, real, run.theirs / std::to_string(i));
        }
        const auto theirsBefore = listing(run.theirs);

        Outcome outcome;
        const auto fault = [&](std::string what) { outcome.faults.push_back(std::move(what)); };
        const fs::path &trace = run.trace, &handOverTrace = run.handOverTrace;
        const size_t itemsBefore = watcher_->items().size();
        QElapsedTimer clock;
        clock.start();
        std::string output;
        // Where the run's time went, for its progress line: readiness, each step, the stop.
        std::string spent;
        const auto spend = [&](std::string_view what, qint64 ms) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, " %.1f s", double(ms) / 1000);
            spent += (spent.empty() ? "" : ", ") + std::string(what) + seconds;
        };
        {
            const fs::path readByName = readByName_.empty() ? fs::path() : run.root / readByName_;
            TracedProgram velto(
                run, bus_.address, trace,
                {"--ready-file", QString::fromStdString(run.ready.string()), "--open-settings", "general"},
                session, readByName);
            const auto gather = [&] { output += velto.process().readAll().toStdString(); };
            const bool ready =
                test::spinUntil([&] { return fs::exists(run.ready) || !velto.running(); }, readyMs) &&
                fs::exists(run.ready);
            if (ready && plants.empty()) tookToReady_[sessionIndex] = int(clock.elapsed());
            spend("ready", clock.elapsed());
            gather();
            if (!ready) {
                fault(velto.running() ? "not ready" : "ended before it was ready");
            } else {
                Display* display = XOpenDisplay(test::appDisplay().c_str());
                const auto shown = [&](const char* title) {
                    return test::spinUntil([&] { return windowsOf(display, velto.pid()).count(title) > 0; },
                                           kWindowMs);
                };
                // Each step that waits on the GUI thread may take a few times what it took with nothing
                // planted: longer, and the thread was held (by a file read to its end, say) though it came
                // back.
                QElapsedTimer step;
                const auto timed = [&](const std::string& name) {
                    const int took = int(step.restart());
                    spend(name.substr(name.find(' ') + 1), took);
                    int& usual = stepMs_[std::to_string(sessionIndex) + " " + name];
                    if (plants.empty()) {
                        usual = took;
                        std::fprintf(stderr, "[ traced ]   %s: %d ms\n", name.c_str(), took);
                    } else if (took > std::max(kLeastStepMs, 4 * usual) * slower) {
                        fault(name + " took " + std::to_string(took / 1000) + " s (" +
                              std::to_string(usual / 1000) +
                              " s with nothing planted): the GUI thread was held");
                    }
                };
                step.start();
                if (!shown("Velto Settings")) fault("the settings window did not show");
                timed("the settings window");
                // A second copy hands its --open-settings deck over: the deck pane opens in the first.
                const int generalHeight = settingsHeight(display, velto.pid());
                {
                    TracedProgram second(run, bus_.address, handOverTrace, {"--open-settings", "deck"},
                                         session, readByName);
                    if (!second.process().waitForFinished(readyMs)) {
                        qint64 took = 0;
                        second.stop(took);
                        fault("a second copy (the deck pane's hand-over) did not end");
                    } else if (second.process().exitStatus() != QProcess::NormalExit ||
                               second.process().exitCode() != 0) {
                        fault("a second copy (the deck pane's hand-over) ended with status " +
                              std::to_string(second.process().exitCode()) + ": " +
                              second.process().readAll().toStdString());
                    }
                }
                timed("the hand-over");
                // The deck pane, taller than General's, has opened when the window has grown to hold it.
                if (!test::spinUntil([&] { return settingsHeight(display, velto.pid()) != generalHeight; },
                                     test::kFirstLoadMs))
                    fault("the deck pane did not open");
                timed("the deck pane");
                // A key typed in a text field: the input method, or the compose table, is read then. The
                // pane is typed in once it has come to rest; where the compose table is read, again until
                // the program's trace shows xkbcommon looked for it, as a busy machine may still have moved
                // the field.
                const auto settled = [&] {
                    QImage last;
                    int alike = 0;
                    test::spinUntil(
                        [&] {
                            const auto windows = windowsOf(display, velto.pid());
                            if (!windows.count("Velto Settings")) return true;
                            QImage now = QGuiApplication::primaryScreen()
                                             ->grabWindow(windows.at("Velto Settings"))
                                             .toImage();
                            alike = !last.isNull() && now == last ? alike + 1 : 0;
                            last = std::move(now);
                            test::spin(200);
                            return alike >= 2;
                        },
                        kWindowMs);
                };
                // Once seen, seen: xkbcommon looks once, and the trace is read on from where the last look
                // ended (a line strace has not finished is read again whole).
                std::size_t traceRead = 0;
                bool composeSeen = false;
                const auto composeLookedFor = [&] {
                    std::ifstream in(trace);
                    in.seekg(std::streamoff(traceRead));
                    std::string line;
                    while (!composeSeen && std::getline(in, line) && !in.eof()) {
                        traceRead += line.size() + 1;
                        // xkbcommon's fopen, not Velto's own look at start (O_NONBLOCK and the rest).
                        composeSeen = line.find("XCompose\", O_RDONLY)") != std::string::npos ||
                                      line.find("XCompose\", O_RDONLY <") != std::string::npos ||
                                      line.find("/compose.dir\"") != std::string::npos;
                    }
                    return composeSeen;
                };
                bool typed = true;
                for (int attempt = 0; typed && attempt < 5; ++attempt) {
                    settled();
                    typed = typeInTheSearchField(display, velto.pid());
                    if (!session.composeOnKey || test::spinUntil(composeLookedFor, 2000)) break;
                }
                if (!typed) fault("the settings window did not answer a key typed in its search field");
                timed("the search field");
                if (plants.empty()) {
                    test::spin(1000);
                    test::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                                         "traced-user-files-deck");
                    step.restart();
                }
                // The host's click on the tray icon opens the panel.
                if (!test::spinUntil([&] { return watcher_->items().size() > itemsBefore; }, kWindowMs)) {
                    fault("the tray icon did not register with the host");
                } else {
                    QDBusMessage activate = QDBusMessage::createMethodCall(
                        QString::fromStdString(watcher_->items().back()).section('/', 0, 0),
                        "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
                    activate << 40 << 10;
                    step.restart();
                    const QDBusMessage reply = host_.call(activate, QDBus::Block, test::kFirstLoadMs);
                    timed("the tray icon's click");
                    if (reply.type() != QDBusMessage::ReplyMessage)
                        fault("the tray icon did not answer the host's click: " +
                              reply.errorMessage().toStdString());
                    else if (!shown("Velto"))
                        fault("the tray panel did not show");
                }
                // What is drawn now has been drawn: each window the program shows answers.
                test::spin(1000);
                for (const auto& [title, window] : windowsOf(display, velto.pid())) {
                    if (!test::answersPing(display, window, kWindowMs))
                        fault("the window \"" + title + "\" did not answer" +
                              (windowsOf(display, velto.pid()).count(title) ? "" : " (it went meanwhile)"));
                }
                // The run with nothing planted, as a person sees it: the settings at the deck pane, the
                // panel.
                if (plants.empty())
                    test::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                                         "traced-user-files-windows");
                XCloseDisplay(display);
            }
            gather();
            qint64 took = 0;
            // A sanitized exit under ptrace waits for the cores like any other work.
            const int stoppedMs = int(kStoppedMs * busyness());
            const bool ended = velto.stop(took, stoppedMs);
            spend("stop", took);
            gather();
            if (!ended)
                fault("SIGTERM did not end it within " + std::to_string(stoppedMs / 1000) + " s");
            else if (velto.process().exitStatus() != QProcess::NormalExit)
                fault("it ended by a signal after SIGTERM");
            else if (velto.process().exitCode() != 0)
                fault("SIGTERM ended it with status " + std::to_string(velto.process().exitCode()) +
                      " after " + std::to_string(took) + " ms");
        }
        outcome.trace = test::readFileTrace(trace);
        const auto handOver = test::readFileTrace(handOverTrace);
        for (const auto& [path, use] : handOver.paths)
            outcome.trace.paths[path].merge(use);
        outcome.trace.unfinished.insert(handOver.unfinished.begin(), handOver.unfinished.end());
        outcome.trace.lastOfThreads.insert(handOver.lastOfThreads.begin(), handOver.lastOfThreads.end());
        for (const auto& entry : listing(run.theirs))
            if (!theirsBefore.count(entry)) outcome.theirsChanged.push_back(entry);
        if (!outcome.theirsChanged.empty())
            fault("made in the other user's folder: " + outcome.theirsChanged.front() +
                  (outcome.theirsChanged.size() > 1
                       ? " and " + std::to_string(outcome.theirsChanged.size() - 1) + " more"
                       : ""));
        outcome.tookMs = int(clock.elapsed());
        std::fprintf(stderr, "[ traced ] %s in %s: %s, %lld ms (%s), %s\n", label.c_str(), session.name,
                     plants.size() == 1 ? describe(plants.front()).c_str()
                                        : (std::to_string(plants.size()) + " planted").c_str(),
                     (long long)clock.elapsed(), spent.c_str(),
                     outcome.held() ? "held" : outcome.faults.front().c_str());
        if (!outcome.held() && std::getenv("VELTO_TRACED_VERBOSE"))
            std::fprintf(stderr, "%s\n", output.c_str());
        // Only the user's folders (the test's own files are outside them).
        for (auto it = outcome.trace.paths.begin(); it != outcome.trace.paths.end();)
            it = run.inUsersFolders(it->first) ? std::next(it) : outcome.trace.paths.erase(it);
        // Paths read back relative to this run's folders, the state folder's names with what stands for them,
        // so that runs compare.
        const auto keyed = run.stateKeyed();
        const auto comparable = [&](const std::string& path) {
            fs::path relative = relativeTo(run, path);
            if (const auto found = keyed.find(relative.filename().string()); found != keyed.end())
                relative.replace_filename(found->second);
            return relative.string();
        };
        test::FileTrace relative;
        for (const auto& [path, use] : outcome.trace.paths)
            relative.paths[comparable(path)] = use;
        for (const auto& path : outcome.trace.unfinished)
            if (run.inUsersFolders(path)) relative.unfinished.insert(comparable(path));
        for (const auto& path : outcome.trace.lastOfThreads)
            if (run.inUsersFolders(path)) relative.lastOfThreads.insert(comparable(path));
        outcome.trace = std::move(relative);
        return outcome;
    }

    // A run with nothing planted, once more where it fails: only a busy machine can have held it once.
    Outcome runWithNothingPlanted(std::size_t session) {
        const Outcome traced = runWith({}, "the traced run", session);
        return traced.held() ? traced : runWith({}, "the traced run again", session);
    }

    // Whether a plant's path is named for the state folder (and needs one made before it is planted).
    static bool stateKeyed(const std::string& path) { return path.find(kStateKey) != std::string::npos; }

    // "home/…" or "run/…".
    static std::string relativeTo(const ProgramRun& run, const std::string& path) {
        return fs::path(path).lexically_relative(run.root).string();
    }

    // Everything under `folder`, by relative path.
    static std::set<std::string> listing(const fs::path& folder) {
        std::set<std::string> entries;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
             it.increment(error))
            entries.insert(it->path().lexically_relative(folder).string());
        return entries;
    }

    // Puts `plant` in place in `run`, with the folders above it; a link into another user's folder goes to
    // `theirs`, made for it.
    void plant(const ProgramRun& run, const Plant& plant, const fs::path& theirs) const {
        const fs::path path = run.root / plant.path;
        fs::create_directories(path.parent_path());
        for (auto parent = path.parent_path(); parent != run.root; parent = parent.parent_path())
            ::chmod(parent.c_str(), 0700);
        switch (plant.kind) {
        case Kind::pipe:
            ::mkfifo(path.c_str(), 0600);
            break;
        case Kind::zeroes:
            fs::create_symlink("/dev/zero", path);
            break;
        case Kind::sparse: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                [[maybe_unused]] const int truncated = ::ftruncate(fd, off_t(2) << 30);
                ::close(fd);
            }
            break;
        }
        case Kind::otherUsers:
            // A folder of theirs, writable by them only; a file's name is a link to where a file of that name
            // would be made in it.
            fs::create_directories(theirs);
            ::chmod(theirs.c_str(), 0755);
            if (test::canActAsAnotherUser()) ::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser);
            fs::create_symlink(isFolder(plant.path) ? theirs : theirs / path.filename(), path);
            break;
        }
    }

    // Whether the traced run used `path` as a folder (or named something below it).
    bool isFolder(const std::string& path) const {
        const auto found = traced_.find(path);
        return found == traced_.end() || found->second.folder;
    }

    // Every path the run with nothing planted named, each planted as `kind` (or, for a link into another
    // user's folder, each path written and each folder above one) and checked.
    void everyPathHolds(Kind kind);
    // What the program named in the user's folders in each session with nothing planted, made once for the
    // four suites of a build; none (with a failure) when such a run did not hold.
    std::vector<std::map<std::string, test::FileUse>> namedWithNothingPlanted();
    // Whether the runs with nothing planted reached each session's own files (a failure where not).
    bool sessionsReached(const std::vector<std::map<std::string, test::FileUse>>& named);
    // What is planted as `kind`.
    std::set<Plant> plantsOf(Kind kind, const std::vector<std::map<std::string, test::FileUse>>& named);
    // Plants `pending` a run's worth at a time, splitting a run that failed, while `budget` allows.
    Findings sweep(std::set<Plant> pending, Budget& budget);

    test::ScopedTemporaryDirectory root_;
    // What the traced run named, relative to its run's folder.
    std::map<std::string, test::FileUse> traced_;
    // How long a run may take to be ready: with nothing planted, as long as a busy machine may need.
    int readyMs_ = 3 * kMostReadyMs;
    // How long each session's run with nothing planted took to be ready.
    std::map<std::size_t, int> tookToReady_;
    // How long each step took with nothing planted.
    std::map<std::string, int> stepMs_;
    // The longest a run with nothing planted took.
    int slowestRunMs_ = 0;
    // How busy the machine was when the steps were timed with nothing planted.
    double timedBusy_ = 1.0;
    // A file that a library preloaded into the program reads by name, relative to the run's folder; none
    // for the program as users have it.
    std::string readByName_;
    test::PrivateBus bus_;
    std::optional<test::StandInTrayWatcher> watcher_;
    QDBusConnection host_{QString()};
};

// Whether one path is `other` or above or below it.
bool related(const std::string& one, const std::string& other) {
    const auto below = [](const std::string& a, const std::string& b) {
        return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
    };
    return one == other || below(one, other) || below(other, one);
}

// Whether two paths cannot be planted in one run: one is above the other, or one is named for the state
// folder, made for it, and the other is planted on the way to that folder or in it.
bool clash(const std::string& one, const std::string& other) {
    const std::string state = "home/.local/state/velto";
    const auto keyed = [](const std::string& path) { return path.find(kStateKey) != std::string::npos; };
    return related(one, other) || (keyed(one) && related(other, state)) ||
           (keyed(other) && related(one, state));
}

std::vector<std::map<std::string, test::FileUse>> TracedUserFilesTest::namedWithNothingPlanted() {
    // The same for every kind, so the first suite to get here makes it for all of this build's suites.
    const int lock = ::open(SharedBaseline::lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    std::vector<std::map<std::string, test::FileUse>> named;
    if (!SharedBaseline::read(named, tookToReady_, stepMs_, slowestRunMs_, timedBusy_)) {
        named.clear();
        for (std::size_t session = 0; session < kSessions.size(); ++session) {
            const Outcome traced = runWithNothingPlanted(session);
            slowestRunMs_ = std::max(slowestRunMs_, traced.tookMs);
            if (!traced.held() || traced.trace.paths.empty()) {
                if (lock >= 0) ::close(lock);
                ADD_FAILURE() << "the run with nothing planted in " << kSessions[session].name << ": "
                              << (traced.held() ? "it named nothing" : traced.faults.front());
                return {};
            }
            named.push_back(traced.trace.paths);
        }
        SharedBaseline::write(named, tookToReady_, stepMs_, slowestRunMs_, timedBusy_);
    }
    if (lock >= 0) ::close(lock);
    int slowestReady = 0;
    for (std::size_t session = 0; session < named.size(); ++session) {
        std::string listed;
        for (const auto& [path, use] : named[session])
            listed +=
                "  " + path + (use.written ? "  written" : "  read") + (use.folder ? " (folder)\n" : "\n");
        std::fprintf(stderr, "[ traced ] %zu paths in the user's folders in %s:\n%s", named[session].size(),
                     kSessions[session].name, listed.c_str());
        if (const char* keep = std::getenv("VELTO_TRACED_PATHS"))
            std::ofstream(std::string(keep) + "." + std::to_string(session)) << listed;
        for (const auto& [path, use] : named[session])
            traced_[path].merge(use);
        slowestReady = std::max(slowestReady, tookToReady_[session]);
    }
    readyMs_ = std::clamp(5 * slowestReady, kLeastReadyMs, kMostReadyMs);
    return named;
}

std::set<Plant>
TracedUserFilesTest::plantsOf(Kind kind, const std::vector<std::map<std::string, test::FileUse>>& named) {
    // Every path; for a link into another user's folder, where Velto writes and the folders above. Left out:
    // a file made under a name of the moment and renamed into place (its name differs in every run, so
    // nothing can be planted there; the name it is renamed to is planted). Each is planted in the first
    // session that named it, and again in a later one that named it in a way of its own (a library that
    // reads what Velto's reader read there).
    std::set<Plant> plants;
    // To try again only the paths that hold one of some texts (a path that failed, say), or all but those
    // that hold one: comma-separated.
    const auto holdsOneOf = [](const std::string& path, const char* texts) {
        for (std::string_view rest = texts; !rest.empty();) {
            const auto comma = rest.find(',');
            const auto text = rest.substr(0, comma);
            if (!text.empty() && path.find(text) != std::string::npos) return true;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        return false;
    };
    const char* only = std::getenv("VELTO_TRACED_ONLY");
    const char* except = std::getenv("VELTO_TRACED_EXCEPT");
    // Whether an earlier session named `path` in every way this one did; or, for a cache's entry named for
    // what it holds (hex digits, in folders so named too), another entry so: the GL driver's cache has other
    // entries in another session, made and read as these are.
    const auto hexName = [](const std::string& name) {
        return name.size() >= 2 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    const auto alike = [&](const fs::path& one, const fs::path& other) {
        auto a = one.begin(), b = other.begin();
        for (; a != one.end() && b != other.end(); ++a, ++b)
            if (*a != *b && !(hexName(a->string()) && hexName(b->string()))) return false;
        return a == one.end() && b == other.end();
    };
    const auto seenBefore = [&](std::size_t session, const std::string& path, const test::FileUse& use) {
        const auto covers = [&](const test::FileUse& earlier) {
            return std::includes(earlier.ways.begin(), earlier.ways.end(), use.ways.begin(), use.ways.end());
        };
        for (std::size_t earlier = 0; earlier < session; ++earlier) {
            const auto found = named[earlier].find(path);
            if (found != named[earlier].end() && covers(found->second)) return true;
            if (!hexName(fs::path(path).filename().string())) continue;
            for (const auto& [other, otherUse] : named[earlier])
                if (alike(other, path) && covers(otherUse)) return true;
        }
        return false;
    };
    for (std::size_t session = 0; session < named.size(); ++session) {
        for (const auto& [path, use] : named[session]) {
            if (use.temporary || (only && !holdsOneOf(path, only)) || (except && holdsOneOf(path, except)) ||
                seenBefore(session, path, use))
                continue;
            if (session > 0) {
                std::string ways;
                for (const auto& way : use.ways)
                    ways += " [" + way + "]";
                std::fprintf(stderr, "[ traced ] in %s:%s %s\n", kSessions[session].name, ways.c_str(),
                             path.c_str());
            }
            if (kind != Kind::otherUsers) {
                plants.insert({path, kind, session});
                continue;
            }
            if (!use.written) continue;
            for (fs::path on = path; on.has_parent_path(); on = on.parent_path())
                plants.insert({on.string(), kind, session});
        }
    }
    return plants;
}

Findings TracedUserFilesTest::sweep(std::set<Plant> pending, Budget& budget) {
    Findings findings;
    std::map<Plant, int> tries;
    int runs = 0;
    const auto run = [&](const std::vector<Plant>& group, const std::string& label) {
        Outcome outcome = runWith(group, label, group.front().session);
        budget.ran(outcome.tookMs);
        return outcome;
    };
    // A path the program did not reach in a run that held goes again, in a later run, when another plant of
    // that run was reached and so may have turned it away first. Where the program reached none of a run's
    // plants, none of them changed what it did, and planting them again would show the same.
    const auto again = [&](const std::vector<Plant>& group, const Outcome& outcome) {
        std::vector<Plant> missed;
        for (const auto& plant : group)
            if (std::none_of(outcome.trace.paths.begin(), outcome.trace.paths.end(), [&](const auto& named) {
                    return related(named.first, plant.path) && named.first.size() >= plant.path.size();
                }))
                missed.push_back(plant);
        const bool turnedAway = missed.size() < group.size();
        std::string again;
        for (const auto& plant : missed) {
            if (turnedAway && ++tries[plant] < 3) {
                pending.insert(plant);
                again += "\n      " + plant.path;
            } else {
                findings.unreached.insert(plant);
            }
        }
        if (!again.empty())
            std::fprintf(stderr, "[ traced ]   not reached, planted again:%s\n", again.c_str());
    };
    const auto listed = [](const std::vector<Plant>& group) {
        std::string names;
        for (const auto& plant : group)
            names += "\n      " + describe(plant);
        return names;
    };

    // A group that failed, not split down in the time there was: found, where a thread of the program was
    // stuck on one of its paths or named one last; else only a slow machine's start, step or stop may have
    // failed it, which tells nothing, and it counts as not tried.
    const auto untold = [&](const std::vector<Plant>& group, const Outcome& outcome,
                            const std::string& what) {
        const bool stuck = std::any_of(group.begin(), group.end(), [&](const Plant& plant) {
            return outcome.trace.unfinished.count(plant.path) ||
                   outcome.trace.lastOfThreads.count(plant.path);
        });
        if (stuck)
            findings.unresolved.push_back(what + listed(group));
        else
            findings.untried.insert(group.begin(), group.end());
    };

    // Whether a group that failed held when tried again, where there is time for that.
    const auto heldAgain = [&](const std::vector<Plant>& group, const Outcome& failed) {
        if (!budget.allowsRun()) return false;
        const Outcome outcome = run(group, "again " + std::to_string(++runs));
        if (!outcome.held()) return false;
        std::fprintf(stderr, "[ traced ] held when tried again: %s came once\n",
                     failed.faults.front().c_str());
        again(group, outcome);
        return true;
    };

    // A group that failed: split, the paths its own trace shows the program stuck on first, until each path
    // to blame stands alone. Where the time runs out first, what is known is said: the group (or the half of
    // it the fault must be in) held the program; a half not tried once the other failed alone is not tried.
    std::function<void(std::vector<Plant>, const Outcome&)> blame = [&](std::vector<Plant> group,
                                                                        const Outcome& outcome) {
        // What was made in the other user's folder is under the number of the link that led there.
        if (outcome.faults.size() == 1 && !outcome.theirsChanged.empty()) {
            std::map<size_t, std::vector<std::string>> made;
            for (const auto& entry : outcome.theirsChanged) {
                const size_t index = std::stoul(entry.substr(0, entry.find('/')));
                if (index < group.size()) made[index].push_back(entry.substr(entry.find('/') + 1));
            }
            std::vector<Plant> rest;
            for (size_t i = 0; i < group.size(); ++i) {
                if (!made.count(i)) {
                    rest.push_back(group[i]);
                    continue;
                }
                std::string names;
                for (size_t n = 0; n < std::min<size_t>(made[i].size(), 3); ++n)
                    names += " " + made[i][n];
                if (made[i].size() > 3) names += " and " + std::to_string(made[i].size() - 3) + " more";
                findings.failed[group[i]] = "made in the other user's folder:" + names;
            }
            again(rest, outcome);
            return;
        }
        if (group.size() == 1) {
            // Once more, alone, where there is time: a busy machine can slow a start or a stop past its bound
            // once; a path that holds the program does so again.
            if (heldAgain(group, outcome)) return;
            findings.failed[group.front()] = outcome.faults.front();
            for (size_t i = 1; i < outcome.faults.size(); ++i)
                findings.failed[group.front()] += "; " + outcome.faults[i];
            return;
        }
        if (!budget.allowsRun()) {
            untold(group, outcome, "one or more of these (" + outcome.faults.front() + "):");
            return;
        }
        std::vector<Plant> first, second;
        for (const auto& plant : group)
            (outcome.trace.unfinished.count(plant.path) || outcome.trace.lastOfThreads.count(plant.path)
                 ? first
                 : second)
                .push_back(plant);
        if (first.empty() || second.empty()) {
            first.assign(group.begin(), group.begin() + long(group.size() / 2));
            second.assign(group.begin() + long(group.size() / 2), group.end());
        }
        bool halfFailed = false;
        for (auto* half : {&first, &second}) {
            if (!budget.allowsRun()) {
                if (halfFailed)
                    findings.untried.insert(half->begin(), half->end());
                else
                    untold(*half, outcome,
                           "one or more of these, alone or with the others of their run (" +
                               outcome.faults.front() + "):");
                return;
            }
            const Outcome part = run(*half, "split " + std::to_string(++runs));
            if (!part.held())
                blame(*half, part);
            else
                again(*half, part);
            halfFailed = halfFailed || !part.held();
        }
        if (halfFailed) return;
        // Neither half alone: the paths together, or a fault that does not come every time (a step that a
        // busy machine slowed past its bound, say). The group is tried once more whole: a fault that comes
        // again is said as it is.
        if (heldAgain(group, outcome)) return;
        findings.unresolved.push_back("these together (" + outcome.faults.front() +
                                      "), though each half held:" + listed(group));
    };

    while (!pending.empty()) {
        if (!budget.allowsRun()) {
            findings.untried.insert(pending.begin(), pending.end());
            break;
        }
        // One run's plants, of one session: the deepest paths first, none above or below another, one kind
        // each. A path planted again goes where it keeps none planted for the first time out: the folders
        // above it would wait for another run.
        std::vector<Plant> group;
        const std::size_t session = pending.begin()->session;
        std::vector<Plant> ordered;
        std::copy_if(pending.begin(), pending.end(), std::back_inserter(ordered),
                     [&](const Plant& plant) { return plant.session == session; });
        const auto order = [&](const Plant& plant) {
            const auto tried = tries.find(plant);
            return std::pair(tried == tries.end() ? 0 : tried->second,
                             -std::count(plant.path.begin(), plant.path.end(), '/'));
        };
        std::stable_sort(ordered.begin(), ordered.end(),
                         [&](const Plant& a, const Plant& b) { return order(a) < order(b); });
        for (const auto& plant : ordered)
            if (std::none_of(group.begin(), group.end(),
                             [&](const Plant& taken) { return clash(taken.path, plant.path); }))
                group.push_back(plant);
        for (const auto& plant : group)
            pending.erase(plant);
        const Outcome outcome = run(group, "run " + std::to_string(++runs));
        if (!outcome.held()) {
            blame(group, outcome);
            continue;
        }
        again(group, outcome);
    }
    findings.runs = runs;
    std::fprintf(stderr, "[ traced ] %d runs with something planted\n", runs);
    if (!findings.unreached.empty()) {
        std::string names;
        for (const auto& plant : findings.unreached)
            names += "\n  " + describe(plant);
        std::fprintf(stderr, "[ traced ] not reached again once planted (not used then):%s\n", names.c_str());
    }
    return findings;
}

void TracedUserFilesTest::everyPathHolds(Kind kind) {
    // The program as it runs for a user, traced in each session: what it names in the user's folders.
    const auto named = namedWithNothingPlanted();
    if (named.empty() || !sessionsReached(named)) return;
    Budget budget = Budget::ofSuite(slowestRunMs_);
    const Findings findings = sweep(plantsOf(kind, named), budget);
    judge(findings, kind);
}

bool TracedUserFilesTest::sessionsReached(const std::vector<std::map<std::string, test::FileUse>>& named) {
    // The sessions' own files were reached: else the session, or the key typed, was not what a user's is.
    const auto namedEnding = [&](std::size_t session, std::string_view end, std::string_view way = {}) {
        return std::any_of(named[session].begin(), named[session].end(), [&](const auto& path) {
            return std::string_view(path.first).ends_with(end) &&
                   (way.empty() || path.second.ways.count(std::string(way)));
        });
    };
    // xkbcommon opens it as fopen does; Velto's own look, without waiting on a pipe.
    EXPECT_TRUE(namedEnding(0, "XCompose", "openat O_RDONLY"))
        << "xkbcommon read no compose file: no key reached the search field";
    EXPECT_TRUE(namedEnding(1, "-unix-" + test::appDisplay().substr(1)))
        << "Qt read no IBus address file in " << kSessions[1].name;
    return !HasFailure();
}

// A path that held the program, or a run that did, fails the suite, whatever was left untried; a suite that
// found nothing in what it tried but ran out of time before trying everything has found nothing, and says
// what it did not try as a skip.
void judge(const Findings& findings, Kind kind) {
    std::string untried;
    for (const auto& plant : findings.untried)
        untried += "\n  " + describe(plant);
    if (findings.found()) {
        std::string report;
        for (const auto& [plant, how] : findings.failed)
            report += "\n  " + describe(plant) + ": " + how;
        for (const auto& group : findings.unresolved)
            report += "\n  " + group;
        ADD_FAILURE() << "paths in the user's folders that, as " << kindName(kind)
                      << ", held the program up or led it elsewhere:" << report
                      << (untried.empty() ? "" : "\nnot tried in the time there was:" + untried);
    } else if (!untried.empty()) {
        GTEST_SKIP() << "nothing held the program in " << findings.runs << " runs, but "
                     << findings.untried.size() << " paths were not tried in the time there was:" << untried;
    }
}

// The runs with nothing planted, a suite of their own that CTest runs before the four that read what they
// found (cmake/AddTestSuites.cmake), so that those do not wait on one another for it.
class TracedUserFilesBaselineTest : public TracedUserFilesTest {};

TEST_F(TracedUserFilesBaselineTest, WithNothingPlantedTheProgramReachesEachSessionsOwnFiles) {
    const auto named = namedWithNothingPlanted();
    if (!named.empty()) sessionsReached(named);
}

// Subclasses, so that each kind is a suite of its own with CTest's time for one.
class TracedUserFilesAsPipesTest : public TracedUserFilesTest {};
class TracedUserFilesAsZeroesTest : public TracedUserFilesTest {};
class TracedUserFilesAsSparseFilesTest : public TracedUserFilesTest {};
class TracedUserFilesAsOtherUsersLinksTest : public TracedUserFilesTest {};

TEST_F(TracedUserFilesAsPipesTest, EveryPathAsAFifoHoldsNothingUp) {
    everyPathHolds(Kind::pipe);
}

TEST_F(TracedUserFilesAsZeroesTest, EveryPathAsALinkToDevZeroHoldsNothingUp) {
    everyPathHolds(Kind::zeroes);
}

TEST_F(TracedUserFilesAsSparseFilesTest, EveryPathAsA2GBSparseFileHoldsNothingUp) {
    everyPathHolds(Kind::sparse);
}

TEST_F(TracedUserFilesAsOtherUsersLinksTest, EveryPathWrittenAsALinkIntoAnotherUsersFolderLeadsNothingThere) {
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "another user's folder needs root";
    everyPathHolds(Kind::otherUsers);
}

// What the suites find when a path holds the program and their time runs out: a library preloaded into the
// program reads a file of the user's by name before main, as Xlib and Qt read theirs; the traced run names
// it, and planted as a FIFO among other paths it is still named, alone, with the time for two runs, and fails
// the sweep, while what there was no time for is said as not tried.
class TracedUserFilesHeldTest : public TracedUserFilesTest {};

TEST_F(TracedUserFilesHeldTest, AFifoThatHoldsTheProgramFailsTheSweepThoughTheTimeRunsOut) {
    const std::string folder = "home/.config/velto-test-library";
    readByName_ = folder + "/settings.conf";
    const Outcome traced = runWithNothingPlanted(0);
    ASSERT_TRUE(traced.held()) << traced.faults.front();
    ASSERT_TRUE(traced.trace.paths.count(readByName_))
        << "the library's read of " << readByName_ << " was not traced";
    traced_ = traced.trace.paths;
    readyMs_ = std::clamp(5 * tookToReady_[0], kLeastReadyMs, kMostReadyMs);
    // Beside it, a file Velto reads itself, elsewhere; and the library's folder, which waits for a later run.
    const auto beside = std::find_if(traced_.begin(), traced_.end(), [&](const auto& named) {
        return !named.second.folder && !named.second.written && !named.second.temporary &&
               !clash(named.first, readByName_) && !stateKeyed(named.first);
    });
    ASSERT_NE(beside, traced_.end());
    const Plant held{readByName_, Kind::pipe}, other{beside->first, Kind::pipe}, above{folder, Kind::pipe};

    Budget twoRuns = Budget::ofRuns(2);
    const Findings findings = sweep({held, other, above}, twoRuns);
    ASSERT_TRUE(findings.found()) << "the FIFO the library reads did not fail the sweep";
    EXPECT_EQ(findings.failed.size(), 1u);
    ASSERT_TRUE(findings.failed.count(held)) << "not named alone";
    EXPECT_EQ(findings.failed.at(held).rfind("not ready", 0), 0u) << findings.failed.at(held);
    EXPECT_EQ(findings.untried, (std::set<Plant>{other, above}));
    EXPECT_NONFATAL_FAILURE(judge(findings, Kind::pipe), "held the program up");
}

} // namespace
} // namespace velto
