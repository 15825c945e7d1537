#pragma once

// The application for the tests of pairing with the keyring as users have it: it runs in the test's process
// on its GUI thread (the hub's main context under Qt's event loop), its settings and a phone's key files in a
// folder of the test's, its paired phones in the user's keyring, which is the test's private one; a real
// velto-phone pairs and dials over loopback.

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <QQuickView>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

// Has the velto-phone paired with `keyFile` dial the program whose ready file is `ready`, and stay a second
// when it gets in; its output once it has ended.
inline std::string dialOnce(const std::filesystem::path& ready, const QString& keyFile) {
    auto values = readyValues(ready);
    QProcess phone;
    phone.start(VELTO_PHONE_PROGRAM,
                {"connect", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                 "--key-file", keyFile, "--seconds", "1"});
    phone.waitForStarted(10000);
    spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 60000);
    return (phone.readAllStandardOutput() + phone.readAllStandardError()).toStdString();
}

// The application, asked to open a pairing window as soon as it listens, its settings in `home` and its
// paired phones in the user's keyring, which is the test's private one. The phone's key file is in `home`
// too, so that a phone paired with one run dials the next run there.
class KeyringApp {
public:
    explicit KeyringApp(const std::filesystem::path& home, std::function<void(std::string_view)> onLine = {},
                        bool openPairingWindow = true, std::vector<std::string> arguments = {"velto-mac"},
                        std::optional<std::filesystem::path> stateDirectory = std::nullopt)
        : config_("XDG_CONFIG_HOME", (home / "config").string())
        , state_("XDG_STATE_HOME", (home / "state").string())
        , phoneKey_(home / "phone.key")
        , log_(std::make_shared<test::WatchedLogSink>(std::move(onLine)))
        , previousLog_(setLogSink(log_)) {
        VeltoMacApp::Options options;
        options.arguments = std::move(arguments);
        options.bindHost = "127.0.0.1";
        options.advertise = false;
        options.openPairingWindow = openPairingWindow;
        options.pairingCodeFile = code_;
        options.readyFile = ready_;
        options.stateDirectory = std::move(stateDirectory);
        app = std::make_unique<VeltoMacApp>(ui.executor(), network.executor(), std::move(options));
    }
    ~KeyringApp() {
        quit();
        setLogSink(previousLog_);
    }
    // Ends as the application does when it quits; its log stays.
    void quit() {
        if (!app) return;
        app->terminate();
        endApplication(ui.context(), std::move(app), network);
    }

    // Launches it and waits until it listens.
    bool listening() {
        return app->launch() && test::spinUntil([&] { return std::filesystem::exists(ready_); }, 30000);
    }
    bool showsCode() const { return std::filesystem::exists(code_); }
    // The code as the code file holds it; empty without one.
    std::string codeInFile() const { return test::readWholeFile(code_); }
    // Has velto-phone pair with the code shown; `name` tells its key file from another phone's.
    void pair(QProcess& phone, const std::string& name = "phone") {
        auto values = test::readyValues(ready_);
        phone.start(VELTO_PHONE_PROGRAM,
                    {"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                     "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
                     QString::fromStdString(code_.string()), "--key-file", keyFile(name)});
        phone.waitForStarted(10000);
    }
    // Has the paired velto-phone dial, and stay a second when it gets in; its output once it has ended.
    std::string dial(const std::string& name = "phone") { return dialOnce(ready_, keyFile(name)); }
    // The phone's exit code once it has ended (bounded), and what it said.
    static std::pair<int, std::string> ended(QProcess& phone) {
        test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 90000);
        return {phone.exitCode(),
                (phone.readAllStandardOutput() + phone.readAllStandardError()).toStdString()};
    }
    // Whether the hub logged a line starting with `text`; from any thread.
    bool logged(std::string_view text) const {
        const auto lines = log_->texts();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(text); });
    }
    // Whether the hub admits the phone (bounded): its line follows the hub's second read of the keyring,
    // after the acceptance has gone out, so on a busy machine it may come after a pairing phone has left.
    bool admits() const {
        return test::spinUntil([&] { return logged("admitted "); }, 30000);
    }
    // The hub log so far, a line each, for a failure's message.
    std::string logText() const {
        std::string text;
        for (const auto& line : log_->texts())
            text += line + "\n";
        return text;
    }
    VeltoServer& hub() { return *app->server(); }
    HubBridge& panel() { return app->bridge(); }
    // A picture of the panel as it is now.
    void picture(const char* name) { test::saveScreenshot(app->menuBarExtra()->panel().grabWindow(), name); }
    // The settings window, once it shows.
    QQuickView* settings() {
        const auto view = [&] { return app->settingsWindow() ? app->settingsWindow()->view() : nullptr; };
        return test::spinUntil([&] { return view() && view()->isExposed(); }, test::kFirstLoadMs) ? view()
                                                                                                  : nullptr;
    }
    // Pictures of the panel, shown, and of the settings window opened with "--open-settings connection":
    // `name`-panel and `name`-connection.
    void pictures(const std::string& name) {
        app->menuBarExtra()->showPanel();
        test::spin(500);
        test::saveScreenshot(app->menuBarExtra()->panel().grabWindow(), (name + "-panel").c_str());
        if (QQuickView* view = settings()) {
            test::spin(500);
            test::saveScreenshot(view->grabWindow(), (name + "-connection").c_str());
        }
    }

private:
    QString keyFile(const std::string& name) const {
        return QString::fromStdString((phoneKey_.parent_path() / (name + ".key")).string());
    }

    test::ScopedTemporaryDirectory folder_;
    test::ScopedEnv config_;
    test::ScopedEnv state_;
    // The session bus of the private keyring, which the test environment otherwise hides.
    test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", test::KeyringPrompter::busAddress()};
    const std::filesystem::path code_ = folder_.path() / "code";
    const std::filesystem::path ready_ = folder_.path() / "ready";
    const std::filesystem::path phoneKey_;
    const std::shared_ptr<test::WatchedLogSink> log_;
    const std::shared_ptr<LogSink> previousLog_;

public:
    test::GuiThread ui;
    NetworkThreads network{1};
    std::unique_ptr<VeltoMacApp> app;
};

} // namespace velto::test
