#include "tests/support/PrivateKeePassXC.h"

#include "tests/support/ChildTest.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/TestBusCalls.h"
#include "tests/support/TestProcess.h"
#include "tests/support/XTestKeyboard.h"
#include "tests/support/XvfbServer.h"

#include <algorithm>
#include <array>
#include <atspi/atspi.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
// Xlib's keysyms last: its macros break gtest's templates.
#include <X11/keysym.h>

namespace velto::test {

namespace {

using namespace std::chrono_literals;

// The database as KeePassXC's XML: one root group, exposed to the Secret Service by its id where asked.
std::string databaseXml(bool exposed) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile>\n  <Meta>\n    <DatabaseName>" +
        std::string(PrivateKeePassXC::databaseName) + "</DatabaseName>\n";
    if (exposed)
        xml += "    <CustomData><Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key>"
               "<Value>{00000000-0000-0000-0000-000000000001}</Value></Item></CustomData>\n";
    return xml + "  </Meta>\n  <Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>Passwords</Name>"
                 "</Group></Root>\n</KeePassFile>\n";
}

// A call on the service, from a connection of the test's own; the reply, or none.
GVariant* callService(const char* path, const char* interface, const char* method, GVariant* arguments,
                      const char* replyType) {
    return callOnBus(privateBusAddress(), "org.freedesktop.secrets", path, interface, method, arguments,
                     replyType);
}

// Starts KeePassXC with the database in `home` and waits until it serves the Secret Service on `bus` (an
// exposed database open too); -1 with `output` saying why when it does not.
pid_t startKeePassXC(const std::string& keepassxc, const std::filesystem::path& home, const std::string& bus,
                     bool exposed, const std::vector<std::string>& environment, std::string& output) {
    const std::string database = (home / (std::string(PrivateKeePassXC::databaseFile) + ".kdbx")).string();
    pid_t service = startProcess({"/bin/sh", "-c", "exec \"$0\" --pw-stdin \"$1\" < \"$2\"", keepassxc,
                                  database, (home / "password").string()},
                                 (home / "keepassxc.log").string(), environment);
    // Serving once it owns the name; an exposed database is open by then too.
    bool serving = false;
    for (int i = 0; i < 300 && service > 0 && !serving && !hasEnded(service); ++i) {
        serving = nameOwned(bus, "org.freedesktop.secrets");
        if (!serving) std::this_thread::sleep_for(100ms);
    }
    if (!serving) {
        std::ifstream log(home / "keepassxc.log");
        output = "KeePassXC did not serve the Secret Service: " +
                 std::string(std::istreambuf_iterator<char>(log), {});
        stopProcess(service);
        return -1;
    }
    // An exposed database's keyring is there at once, and unlocked once the password has opened it: a
    // test that began before would have KeePassXC ask for the password itself.
    if (exposed) {
        const char* before = std::getenv("VELTO_PRIVATE_BUS");
        const std::string kept = before ? before : "";
        setenv("VELTO_PRIVATE_BUS", bus.c_str(), 1);
        bool open = false;
        for (int i = 0; i < 300 && !open; ++i) {
            open = KeePassXCDesk::locked() == false;
            if (!open) std::this_thread::sleep_for(100ms);
        }
        if (before)
            setenv("VELTO_PRIVATE_BUS", kept.c_str(), 1);
        else
            unsetenv("VELTO_PRIVATE_BUS");
        if (!open) {
            output = "KeePassXC did not open its database";
            stopProcess(service);
            return -1;
        }
    }
    return service;
}

// The KeePassXC the child started itself.
pid_t childService = -1;

// How KeePassXC ended, where it did not end well: by itself before it was asked to, or of a signal other than
// the one that asked it to quit (139 from a shell: a crash). Empty when it runs on, or quit as asked.
std::string endOf(pid_t& service) {
    int status = 0;
    if (::waitpid(service, &status, WNOHANG) == service) {
        service = -1;
        return WIFSIGNALED(status)
                   ? "KeePassXC died during the test, of signal " + std::to_string(WTERMSIG(status))
                   : "KeePassXC ended during the test, with status " + std::to_string(WEXITSTATUS(status));
    }
    ::kill(service, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(service, &status, WNOHANG) == service) {
            service = -1;
            if (WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM)
                return "KeePassXC died at its quit, of signal " + std::to_string(WTERMSIG(status));
            return {};
        }
        std::this_thread::sleep_for(50ms);
    }
    // Still quitting (it may ask about a database it changed): the caller ends it.
    return {};
}

} // namespace

bool PrivateKeePassXC::startService() {
    const char* program = std::getenv("VELTO_KEEPASSXC_PROGRAM");
    const char* home = std::getenv("VELTO_KEEPASSXC_HOME");
    if (!inside() || !program || !home || childService > 0) return false;
    std::string output;
    const char* exposed = std::getenv("VELTO_KEEPASSXC_EXPOSED");
    const bool isExposed = exposed && std::string_view(exposed) == "1";
    childService = startKeePassXC(program, home, privateBusAddress(), isExposed, {}, output);
    if (childService <= 0) std::fprintf(stderr, "%s\n", output.c_str());
    return childService > 0;
}

bool PrivateKeePassXC::stopService() {
    if (childService <= 0) return false;
    stopProcess(childService);
    for (int i = 0; i < 100 && nameOwned(privateBusAddress(), "org.freedesktop.secrets"); ++i)
        std::this_thread::sleep_for(100ms);
    return !nameOwned(privateBusAddress(), "org.freedesktop.secrets");
}

bool PrivateKeePassXC::inside() {
    const char* flag = std::getenv("VELTO_PRIVATE_KEEPASSXC");
    return flag && std::string_view(flag) == "1";
}

PrivateKeePassXC::Outcome PrivateKeePassXC::runCurrentTest(std::string& output, Options options) {
    if (inside()) return Outcome::inside;
    const std::string keepassxc = findProgram("keepassxc");
    const std::string cli = findProgram("keepassxc-cli");
    if (keepassxc.empty() || cli.empty() || findProgram("secret-tool").empty()) {
        output = "keepassxc, keepassxc-cli or secret-tool is not installed";
        return Outcome::unavailable;
    }
    const std::string filter = currentTestFilter();

    char pattern[] = "/tmp/velto-keepassxc-XXXXXX";
    if (!::mkdtemp(pattern)) {
        output = "no temporary folder";
        return Outcome::failed;
    }
    const std::filesystem::path home = pattern;
    const auto cleanUp = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    };
    std::filesystem::create_directories(home / "config" / "keepassxc");
    std::ofstream(home / "database.xml") << databaseXml(options.exposed);
    std::ofstream(home / "password") << password;
    std::ofstream(home / "password-twice") << password << "\n" << password << "\n";
    // Everything else at KeePassXC's defaults; no look for updates from a test.
    std::ofstream(home / "config" / "keepassxc" / "keepassxc.ini")
        << "[General]\nConfigVersion=2\n\n[FdoSecrets]\nEnabled=true\n\n[GUI]\nCheckForUpdates=false\n";
    const std::string database = (home / (std::string(databaseFile) + ".kdbx")).string();
    const std::string make = shellQuoted(cli) + " import -q -p -t 100 " +
                             shellQuoted((home / "database.xml").string()) + " " + shellQuoted(database) +
                             " < " + shellQuoted((home / "password-twice").string()) + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || !std::filesystem::exists(database)) {
        output = "keepassxc-cli could not make the database";
        cleanUp();
        return Outcome::unavailable;
    }

    Outcome outcome = Outcome::failed;
    {
        PrivateDBus bus;
        XvfbServer x;
        if (!bus.isRunning() || !x.isRunning()) {
            output = "no private bus or X server: " + bus.failure() + x.failure();
            cleanUp();
            return Outcome::unavailable;
        }
        std::optional<PrivateAccessibilityBus> accessibility;
        if (options.accessible) {
            accessibility.emplace(x.displayName(), bus.address());
            if (!accessibility->isRunning()) {
                output = accessibility->failure();
                cleanUp();
                return Outcome::unavailable;
            }
        }
        std::vector<std::string> environment{
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_RUNTIME_DIR=" + home.string(),
            // KeePassXC keeps one instance per user through a lock file in the temporary folder: one of its
            // own.
            "TMPDIR=" + home.string(),
            "DISPLAY=" + x.displayName(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
            "QT_QPA_PLATFORM=xcb",
        };
        // Qt 5 speaks AT-SPI where it is told to, whether or not a screen reader runs.
        if (options.accessible) environment.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        ::chmod(home.c_str(), 0700);
        pid_t service = -1;
        if (!options.startLater) {
            service = startKeePassXC(keepassxc, home, bus.address(), options.exposed, environment, output);
            if (service <= 0) {
                cleanUp();
                return Outcome::unavailable;
            }
        }

        auto childEnvironment = environment;
        childEnvironment.insert(childEnvironment.end(),
                                {"VELTO_PRIVATE_KEEPASSXC=1", "VELTO_PRIVATE_BUS=" + bus.address(),
                                 "VELTO_KEEPASSXC_DISPLAY=" + x.displayName(),
                                 "VELTO_KEEPASSXC_PROGRAM=" + keepassxc,
                                 "VELTO_KEEPASSXC_HOME=" + home.string(),
                                 std::string("VELTO_KEEPASSXC_EXPOSED=") + (options.exposed ? "1" : "0")});
        const ChildOutcome ran = runChildTest(childCommandLine(childEnvironment, filter), filter, output);
        std::string ended;
        if (options.mustSurvive) ended = endOf(service);
        stopProcess(service);
        if (!ended.empty())
            output += "\n" + ended;
        else if (ran == ChildOutcome::passed)
            outcome = Outcome::passed;
        else if (ran == ChildOutcome::unavailable)
            outcome = Outcome::unavailable;
    }
    cleanUp();
    return outcome;
}

KeePassXCDesk::KeePassXCDesk()
    : DialogDesk("VELTO_KEEPASSXC_DISPLAY") {}

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
using Accessible = std::unique_ptr<AtspiAccessible, ObjectUnref>;

std::string nameOf(AtspiAccessible* accessible) {
    gchar* name = atspi_accessible_get_name(accessible, nullptr);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

// Where it is on the screen; empty while it is not shown.
AtspiRect extentsOf(AtspiAccessible* accessible) {
    AtspiRect rect{0, 0, 0, 0};
    if (AtspiComponent* component = atspi_accessible_get_component_iface(accessible)) {
        if (AtspiRect* extents = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            rect = *extents;
            g_free(extents);
        }
        g_object_unref(component);
    }
    return rect;
}

// Whether it is on the screen now. Qt says "showing" of a control on a hidden page, and it keeps its place
// there; but what holds it (a list, a table, a row of tabs) has no size while hidden.
bool onScreen(AtspiAccessible* accessible) {
    if (extentsOf(accessible).width <= 0) return false;
    const Accessible parent(atspi_accessible_get_parent(accessible, nullptr));
    return parent && extentsOf(parent.get()).width > 0;
}

std::vector<Accessible> childrenOf(AtspiAccessible* accessible) {
    std::vector<Accessible> children;
    const int count = atspi_accessible_get_child_count(accessible, nullptr);
    for (int i = 0; i < count; ++i)
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr))
            children.emplace_back(child);
    return children;
}

// The first accessible below `root` (depth first) that `wanted` takes; none where there is none.
template <typename Wanted> Accessible findBelow(AtspiAccessible* root, const Wanted& wanted, int depth = 0) {
    if (depth > 60) return nullptr;
    for (auto& child : childrenOf(root)) {
        if (wanted(child.get())) return std::move(child);
        if (auto found = findBelow(child.get(), wanted, depth + 1)) return found;
    }
    return nullptr;
}

// KeePassXC's accessible application; none where it is not on the accessibility bus.
Accessible keepassxcApplication() {
    atspi_init();
    Accessible desktop(atspi_get_desktop(0));
    for (auto& application : childrenOf(desktop.get()))
        if (nameOf(application.get()) == "KeePassXC") return std::move(application);
    return nullptr;
}

// The control of this role and name that is shown now, waited for (bounded), and clicked in its middle as a
// user clicks it; whether there was one.
bool clickShown(AtspiAccessible* application, AtspiRole role, std::string_view name) {
    Accessible found;
    for (int i = 0; i < 30 && !found; ++i) {
        found = findBelow(application, [&](AtspiAccessible* each) {
            return atspi_accessible_get_role(each, nullptr) == role && nameOf(each) == name && onScreen(each);
        });
        if (!found) std::this_thread::sleep_for(100ms);
    }
    if (!found) return false;
    const AtspiRect at = extentsOf(found.get());
    XTestKeyboard pointer(std::getenv("VELTO_KEEPASSXC_DISPLAY"));
    if (!pointer.isOpen()) return false;
    pointer.click(at.x + at.width / 2, at.y + at.height / 2);
    return true;
}

// The rows of the list of connected applications as the screen shows them now; none where it is not shown.
std::optional<std::vector<KeePassXCDesk::ConnectedApplication>> connectedRows(AtspiAccessible* application) {
    const auto table = findBelow(application, [](AtspiAccessible* each) {
        if (atspi_accessible_get_role(each, nullptr) != ATSPI_ROLE_TABLE || !onScreen(each)) return false;
        return bool(findBelow(each, [](AtspiAccessible* cell) {
            return atspi_accessible_get_role(cell, nullptr) == ATSPI_ROLE_TABLE_COLUMN_HEADER &&
                   nameOf(cell) == "DBus Address";
        }));
    });
    if (!table) return std::nullopt;
    // Four cells a row: the application, its PID, its D-Bus address and the Manage cell with Disconnect.
    // Its rows come and go: read afresh.
    atspi_accessible_clear_cache(table.get());
    std::vector<Accessible> cells;
    for (auto& child : childrenOf(table.get()))
        if (atspi_accessible_get_role(child.get(), nullptr) == ATSPI_ROLE_TABLE_CELL)
            cells.push_back(std::move(child));
    std::vector<KeePassXCDesk::ConnectedApplication> rows;
    for (std::size_t at = 0; at + 3 < cells.size(); at += 4) {
        const AtspiRect manage = extentsOf(cells[at + 3].get());
        // Two buttons in its middle, a refresh arrow and a cross: Disconnect is the cross, to the right.
        rows.push_back({nameOf(cells[at].get()), nameOf(cells[at + 1].get()), nameOf(cells[at + 2].get()),
                        manage.x + manage.width * 3 / 4, manage.y + manage.height / 2});
    }
    return rows;
}

} // namespace

std::optional<std::vector<KeePassXCDesk::ConnectedApplication>> KeePassXCDesk::connectedApplications() {
    const auto application = keepassxcApplication();
    if (!application) return std::nullopt;
    if (!connectedRows(application.get())) {
        // Its page is the last of the settings' categories, which a window of its size scrolls: chosen from
        // the keyboard in that list.
        if (!clickShown(application.get(), ATSPI_ROLE_CHECK_BOX, "Settings") ||
            !clickShown(application.get(), ATSPI_ROLE_LIST_ITEM, "General"))
            return std::nullopt;
        XTestKeyboard keyboard(std::getenv("VELTO_KEEPASSXC_DISPLAY"));
        keyboard.chord({}, XK_End);
        if (!clickShown(application.get(), ATSPI_ROLE_PAGE_TAB, "Authorization")) return std::nullopt;
    }
    std::optional<std::vector<ConnectedApplication>> rows;
    for (int i = 0; i < 20 && !rows; ++i) {
        rows = connectedRows(application.get());
        if (!rows) std::this_thread::sleep_for(100ms);
    }
    return rows;
}

bool KeePassXCDesk::disconnect(const ConnectedApplication& application) {
    const auto keepassxc = keepassxcApplication();
    if (!keepassxc) return false;
    XTestKeyboard pointer(std::getenv("VELTO_KEEPASSXC_DISPLAY"));
    if (!pointer.isOpen()) return false;
    pointer.click(application.x, application.y);
    const auto listed = [&] {
        const auto rows = connectedRows(keepassxc.get());
        return !rows || std::any_of(rows->begin(), rows->end(),
                                    [&](const auto& row) { return row.address == application.address; });
    };
    for (int i = 0; i < 20 && listed(); ++i)
        std::this_thread::sleep_for(100ms);
    return !listed();
}

bool KeePassXCDesk::answerAccess(Access access, int milliseconds) {
    // Its buttons sit in one row at its bottom right, from the right: Details, Deny All & Future, Remember,
    // Allow All & Future, Allow Selected; the dialog is as wide as the program's path it names.
    constexpr int row = 27, allowSelected = 652, remember = 396, denyAll = 218;
    switch (access) {
    case Access::allowSelected:
        return clickFromBottomRight("Access Request", allowSelected, row, milliseconds);
    case Access::allowSelectedOnce:
        return clickFromBottomRight("Access Request", remember, row, milliseconds) &&
               clickFromBottomRight("Access Request", allowSelected, row, 0);
    case Access::denyAllAndFuture:
        return clickFromBottomRight("Access Request", denyAll, row, milliseconds);
    }
    return false;
}

std::string KeePassXCDesk::keyring() {
    GVariant* reply = callService("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                  g_variant_new("(s)", "default"), "(o)");
    if (!reply) return {};
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string found = std::string_view(path) == "/" ? std::string() : std::string(path);
    g_variant_unref(reply);
    return found;
}

std::optional<bool> KeePassXCDesk::locked() {
    const std::string path = keyring();
    if (path.empty()) return std::nullopt;
    GVariant* reply =
        callService(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const std::optional<bool> locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)
                                           ? std::optional(bool(g_variant_get_boolean(value)))
                                           : std::nullopt;
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

bool KeePassXCDesk::lock() {
    const std::string path = keyring();
    if (path.empty()) return false;
    const char* paths[] = {path.c_str(), nullptr};
    GVariant* reply = callService("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                  g_variant_new("(@ao)", g_variant_new_objv(paths, -1)), "(aoo)");
    if (!reply) return false;
    const char* prompt = nullptr;
    g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
    // KeePassXC locks by way of a prompt that asks nobody.
    if (std::string_view(prompt) != "/")
        if (GVariant* shown = callService(prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                                          g_variant_new("(s)", ""), nullptr))
            g_variant_unref(shown);
    g_variant_unref(reply);
    for (int i = 0; i < 100; ++i) {
        if (locked() == true) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

namespace {

// A call on KeePassXC's main window interface; whether it answered.
bool callMainWindow(const char* method, GVariant* arguments) {
    GVariant* reply = callOnBus(privateBusAddress(), "org.keepassxc.KeePassXC.MainWindow", "/keepassxc",
                                "org.keepassxc.KeePassXC.MainWindow", method, arguments, nullptr, 20000);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

std::string homeFile(const std::string& name) {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/nonexistent") + "/" + name;
}

} // namespace

bool KeePassXCDesk::closeAll() {
    // KeePassXC still saving a database as it is asked to close it only locks it: asked again, it closes.
    for (int looks = 0; looks < 300; ++looks) {
        if (looks % 30 == 0 && !callMainWindow("closeAllDatabases", nullptr)) return false;
        if (keyring().empty()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool KeePassXCDesk::reopen() {
    return openDatabase(databasePath());
}

bool KeePassXCDesk::openSecondLocked() {
    return openSecond(false, false);
}

bool KeePassXCDesk::openSecond(bool exposed, bool unlocked, const std::string& name,
                               const std::string& fileName) {
    const std::string xml = homeFile(fileName + ".xml");
    const std::string file = homeFile(fileName + ".kdbx");
    std::error_code made;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), made);
    std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile>\n  <Meta><DatabaseName>"
                       << name << "</DatabaseName>"
                       << (exposed
                               ? "<CustomData><Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key>"
                                 "<Value>{00000000-0000-0000-0000-000000000002}</Value></Item></CustomData>"
                               : "")
                       << "</Meta>\n  <Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID>"
                          "<Name>Other</Name></Group></Root>\n</KeePassFile>\n";
    const std::string make = shellQuoted(findProgram("keepassxc-cli")) + " import -q -p -t 100 " +
                             shellQuoted(xml) + " " + shellQuoted(file) + " < " +
                             shellQuoted(homeFile("password-twice")) + " >/dev/null 2>&1";
    // Made afresh each time: keepassxc-cli does not import over a file.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    if (std::system(make.c_str()) != 0) return false;
    return unlocked ? callMainWindow("openDatabase",
                                     g_variant_new("(ss)", file.c_str(), PrivateKeePassXC::password))
                    : callMainWindow("openDatabase", g_variant_new("(s)", file.c_str()));
}

std::string KeePassXCDesk::databasePath() {
    return homeFile(std::string(PrivateKeePassXC::databaseFile) + ".kdbx");
}

bool KeePassXCDesk::moveOutOfExposedGroup(const std::string& title) {
    return editClosed("rm -q " + shellQuoted(databasePath()) + " " + shellQuoted(title));
}

bool KeePassXCDesk::restoreFromRecycleBin(const std::string& title) {
    return editClosed("mv -q " + shellQuoted(databasePath()) + " " + shellQuoted("/Recycle Bin/" + title) +
                      " /");
}

std::string KeePassXCDesk::copyDatabase(const std::string& name) {
    const std::string copy = homeFile(name + ".kdbx");
    std::error_code error;
    std::filesystem::copy_file(databasePath(), copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    return error ? std::string() : copy;
}

bool KeePassXCDesk::openDatabase(const std::string& path) {
    return callMainWindow("openDatabase", g_variant_new("(ss)", path.c_str(), PrivateKeePassXC::password));
}

bool KeePassXCDesk::editClosed(const std::string& command) {
    const std::string cli = shellQuoted(findProgram("keepassxc-cli"));
    const std::string password = shellQuoted(homeFile("password"));
    const std::string move = cli + " " + command + " < " + password + " >/dev/null 2>&1";
    // KeePassXC may still be saving, or not yet have let go of the file, as it closes: its lock file goes
    // once it has, and the edit is tried again a few times while the file is still busy.
    bool moved = false;
    for (int attempt = 0; attempt < 20 && !moved; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(250ms);
        if (!closeAll()) continue;
        for (int i = 0; i < 100 && std::filesystem::exists(homeFile(".velto.kdbx.lock")); ++i)
            std::this_thread::sleep_for(100ms);
        moved = std::system(move.c_str()) == 0;
    }
    return reopen() && moved;
}

bool KeePassXCDesk::plant(const std::string& service, const std::string& account, const std::string& label,
                          const std::string& secret) {
    const std::string command = "secret-tool store --label=" + shellQuoted(label) + " service " +
                                shellQuoted(service) + " account " + shellQuoted(account) +
                                " xdg:schema com.velto.GenericPassword";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) return false;
    std::fwrite(secret.data(), 1, secret.size(), pipe);
    return ::pclose(pipe) == 0;
}

bool KeePassXCDesk::plantAlone(const std::string& service, const std::string& label,
                               const std::string& secret) {
    const std::string command = "secret-tool store --label=" + shellQuoted(label) + " service " +
                                shellQuoted(service) + " xdg:schema com.velto.GenericPassword";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) return false;
    std::fwrite(secret.data(), 1, secret.size(), pipe);
    return ::pclose(pipe) == 0;
}

std::string KeePassXCDesk::saved() {
    const char* home = std::getenv("HOME");
    const std::string cli = findProgram("keepassxc-cli");
    if (!home || cli.empty()) return {};
    const std::filesystem::path folder = home;
    const std::string command =
        shellQuoted(cli) + " export -q -f xml " +
        shellQuoted((folder / (std::string(PrivateKeePassXC::databaseFile) + ".kdbx")).string()) + " < " +
        shellQuoted((folder / "password").string()) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string xml;
    std::array<char, 4096> chunk{};
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        xml.append(chunk.data(), got);
    return ::pclose(pipe) == 0 ? xml : std::string();
}

} // namespace velto::test
