/*
 * Runs a separate menu application on an accessibility bus and can suspend it, so that a test can
 * tell when something calls the application while it cannot answer. The constructor starts the
 * process, waits until its menus can be read and keeps its bus name; a step that goes wrong leaves
 * a message in failure_. freeze() uses that name to watch for calls before it stops the process,
 * waitForWalk() reads what the watcher printed, and thaw() lets the process go on. A freeze has to
 * come before waitForWalk(), since it is what starts the watcher.
 */
#include "tests/VeltoMac/app/MenuAppScene.h"

#include "VeltoMacKit/UserDefaults.h"
#include "VeltoMacKit/deck/DeckGestureBindings.h"
#include "VeltoMacKit/deck/DeckLayout.h"
#include "platform/linux/atspi/AtspiAccessibleMenus.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>
#include <vector>

namespace velto::test {

namespace {

// The name on the bus at `address` of the connection that process `pid` made; empty when there is none.
std::string connectionOf(const std::string& address, pid_t pid) {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::vector<std::string> names;
        bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        for (const auto& name : names) {
            // Only unique names, such as ":1.7", are looked at; well-known names are further names
            // for the same connections.
            if (name.empty() || name.front() != ':') continue;
            uint32_t owner = 0;
            bus->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(owner);
            if (owner == uint32_t(pid)) return name;
        }
    } catch (const sdbus::Error&) {
    }
    // Reached when no connection belongs to the process and also when a bus call threw; the
    // constructor reports both as a failure.
    return {};
}

} // namespace

MenuAppScene::MenuAppScene(const std::string& displayName, const std::filesystem::path& dataHome,
                           const std::string& sessionAddress)
    : buses_(displayName, sessionAddress) {
    if (!buses_.isRunning()) {
        failure_ = buses_.failure();
        return;
    }
    // This process reads menus on that bus: libatspi takes the address once, when it first connects.
    ::setenv("AT_SPI_BUS_ADDRESS", buses_.accessibilityAddress().c_str(), 1);
    desktopFile_ = dataHome / "applications" / (menuTestAppID() + ".desktop");
    std::filesystem::create_directories(desktopFile_.parent_path());
    std::ofstream(desktopFile_) << "[Desktop Entry]\nType=Application\nName=Velto Menu Test\nExec="
                                << VELTO_MENU_TEST_APP << "\n";

    // These variables go to the child alone, on top of those that lead it to the buses, while the
    // setenv above changes this process.
    auto environment = buses_.environment();
    environment.insert(environment.end(),
                       {"DISPLAY=" + displayName, "QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                        "ASAN_OPTIONS=detect_leaks=0", "GIO_LAUNCHED_DESKTOP_FILE=" + desktopFile_.string(),
                        // The app is only the thing being frozen: races inside its own libraries are not this
                        // test's to report.
                        "TSAN_OPTIONS=report_bugs=0"});
    const auto folder = dataHome.parent_path();
    app_ = startProcess({VELTO_MENU_TEST_APP, (folder / "menu-app-pressed").string()},
                        (folder / "menu-app.log").string(), environment);
    if (app_ <= 0) {
        failure_ = "the menu test app did not start";
        return;
    }
    ProcRunningApplications processes;
    AtspiAccessibleMenus menus;
    // Being listed is not enough, the menu bar must be readable too. One read may take 500 ms and
    // is tried again until 20 s have passed.
    const bool ready = waitUntil(
        [&] {
            const auto pids = processes.processIDs(menuTestAppID());
            return !pids.empty() && menus.menuBar(pids.front(), std::chrono::milliseconds(500));
        },
        std::chrono::seconds(20));
    // Looked up after the wait, because the app has a name only once it has connected to the bus.
    busName_ = connectionOf(buses_.accessibilityAddress(), app_);
    if (!ready || busName_.empty()) failure_ = "the menu test app never showed its menus";
}

MenuAppScene::~MenuAppScene() {
    // A process held by SIGSTOP handles no ordinary signal until it is continued, so this comes
    // before stopping the app.
    thaw();
    if (monitor_.state() != QProcess::NotRunning) {
        monitor_.kill();
        monitor_.waitForFinished(5000);
    }
    if (app_ > 0) stopProcess(app_);
}

void MenuAppScene::bindMenuKey(UserDefaults& defaults) const {
    DeckEntry key;
    key.slot = 0;
    key.path = desktopFile_.string();
    key.bundleID = menuTestAppID();
    DeckMenuAction newTab;
    newTab.menu = "File";
    newTab.item = "New Tab";
    newTab.label = "New Tab";
    newTab.requiresRunning = true;
    DeckGestureBindings gestures;
    // Filed under the same ID as the key's bundleID, so the tap belongs to this app and not to
    // every key.
    gestures.perApp[menuTestAppID()].tap = DeckExitAction::menuItem(newTab);
    defaults.set("com.velto.mac.deckLayout", UserDefaults::Value(DeckLayout(DeckSource::custom, {key}, 1)));
    defaults.set("com.velto.mac.deckGestures", UserDefaults::Value(gestures));
}

void MenuAppScene::freeze() {
    // A second freeze changes nothing. The check on app_ matters because kill() with 0 or a
    // negative number signals whole groups of processes.
    if (frozen_ || app_ <= 0) return;
    if (monitor_.state() == QProcess::NotRunning) {
        // With the name ":1.7" the rule reads type='method_call',destination=':1.7', so replies,
        // signals and calls to other clients are left out.
        const QString rule = QString::fromStdString("type='method_call',destination='" + busName_ + "'");
        monitor_.start("dbus-monitor",
                       {"--address", QString::fromStdString(buses_.accessibilityAddress()), rule});
        // Monitoring once the bus has taken its name back.
        spinUntil(
            [&] {
                // Output comes in pieces that may split a word, so it is gathered in seen_ and the
                // whole is searched.
                seen_ += monitor_.readAllStandardOutput();
                return seen_.contains("NameLost") || monitor_.state() == QProcess::NotRunning;
            },
            10000);
    }
    // Only the calls from now on count.
    monitor_.readAllStandardOutput();
    // An earlier "method call" left in here would make the next waitForWalk() succeed at once.
    seen_.clear();
    ::kill(app_, SIGSTOP);
    frozen_ = true;
}

void MenuAppScene::thaw() {
    if (!frozen_) return;
    ::kill(app_, SIGCONT);
    frozen_ = false;
}

// The bus shows a call to the monitor even though the stopped app cannot answer it. The text is
// kept afterwards, so asking again within the same freeze returns true straight away.
bool MenuAppScene::waitForWalk(int milliseconds) {
    return spinUntil(
        [&] {
            seen_ += monitor_.readAllStandardOutput();
            return seen_.contains("method call");
        },
        milliseconds);
}

} // namespace velto::test
