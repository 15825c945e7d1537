// Pairing again after the keyring failed a pairing's save, with the keyring as users have it: the test's
// private GNOME Keyring as the user's, its daemon stopped while a phone pairs (so that the save's read runs
// into its timeout) and let go on afterwards. The application runs in this process on its GUI thread, and a
// real velto-phone pairs over loopback. Once the keyring answers again the way back is open without a
// restart: the panel no longer says the pairing was not saved, and Pair... gives a code, on the panel and in
// the code file, that pairs the phone. A quit while the save waits is said in the hub log.

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <QQuickView>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

namespace velto {
namespace {

// The application with a pairing window opened once it listens, its settings in a folder of the test's and
// its paired phones in the user's keyring, which is the test's private one; the code and ready files as
// scripts read them.
class KeyringDesk {
public:
    explicit KeyringDesk(std::function<void(std::string_view)> onLine,
                         std::vector<std::string> arguments = {"velto-mac"})
        : log_(std::make_shared<test::WatchedLogSink>(std::move(onLine)))
        , previousLog_(setLogSink(log_)) {
        VeltoMacApp::Options options;
        options.arguments = std::move(arguments);
        options.bindHost = "127.0.0.1";
        options.advertise = false;
        options.openPairingWindow = true;
        options.pairingCodeFile = code_;
        options.readyFile = ready_;
        app = std::make_unique<VeltoMacApp>(ui.executor(), network.executor(), std::move(options));
    }
    ~KeyringDesk() {
        quit();
        setLogSink(previousLog_);
    }
    // Ends as the application does when it quits; its log stays.
    void quit() {
        if (!app) return;
        app->terminate();
        endApplication(ui.context(), std::move(app), network);
    }

    bool listening() {
        return app->launch() && test::spinUntil([&] { return std::filesystem::exists(ready_); }, 30000);
    }
    // The code as the code file holds it; empty without one.
    std::string codeInFile() const { return test::readWholeFile(code_); }
    // Has velto-phone pair with the code in the code file.
    void pair(QProcess& phone) {
        auto values = test::readyValues(ready_);
        phone.start(VELTO_PHONE_PROGRAM,
                    {"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                     "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
                     QString::fromStdString(code_.string()), "--key-file",
                     QString::fromStdString((folder_.path() / "phone.key").string())});
        phone.waitForStarted(10000);
    }
    // The phone's exit code once it has ended (bounded), and what it said.
    static std::pair<int, std::string> ended(QProcess& phone) {
        test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 90000);
        return {phone.exitCode(),
                (phone.readAllStandardOutput() + phone.readAllStandardError()).toStdString()};
    }
    bool logged(std::string_view text) const {
        const auto lines = log_->texts();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    std::string logText() const {
        std::string text;
        for (const auto& line : log_->texts())
            text += line + "\n";
        return text;
    }
    VeltoServer& hub() { return *app->server(); }
    HubBridge& panel() { return app->bridge(); }
    void picture(const char* name) { test::saveScreenshot(app->menuBarExtra()->panel().grabWindow(), name); }
    // The settings window, once it shows.
    QQuickView* settings() {
        const auto view = [&] { return app->settingsWindow() ? app->settingsWindow()->view() : nullptr; };
        return test::spinUntil([&] { return view() && view()->isExposed(); }, test::kFirstLoadMs) ? view()
                                                                                                  : nullptr;
    }

private:
    test::ScopedTemporaryDirectory folder_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (folder_.path() / "config").string()};
    test::ScopedEnv state_{"XDG_STATE_HOME", (folder_.path() / "state").string()};
    // The session bus of the private keyring, which the test environment otherwise hides.
    test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", test::KeyringPrompter::busAddress()};
    const std::filesystem::path code_ = folder_.path() / "code";
    const std::filesystem::path ready_ = folder_.path() / "ready";
    const std::shared_ptr<test::WatchedLogSink> log_;
    const std::shared_ptr<LogSink> previousLog_;

public:
    test::GuiThread ui;
    NetworkThreads network{1};
    std::unique_ptr<VeltoMacApp> app;
};

// The keyring daemon stopped while a phone pairs, for longer than the save's read waits: the pairing is not
// saved, and the panel says so, whether the phone left before that (it gives up after 8 s) or was still
// there (stopped too). Let go on, the keyring answers again: those words go without a Pair..., and the next
// Pair... shows a code on the panel and in the code file, with which the phone pairs.
TEST(KeyringFaultPairingTest, AfterASaveTheKeyringLetTimeOutPairGivesACodeOnceItAnswers) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    for (const bool phoneStays : {false, true}) {
        SCOPED_TRACE(phoneStays ? "the phone still there" : "the phone gone before the timeout");
        test::KeyringPrompter prompter;
        ASSERT_TRUE(prompter.running());
        QProcess phone;
        // The keyring stopped once the phone's hello has been answered, before its pairing response comes in;
        // the phone, when it stays, once its response is in. Only the first pairing.
        bool pairedOnce = false;
        pid_t stoppedPhone = 0;
        // The Connection tab open, to be looked at once the phone is paired.
        KeyringDesk desk(
            [&](std::string_view line) {
                if (pairedOnce) return;
                if (line.starts_with("handshake: replying pairingChallenge")) ::kill(keyring, SIGSTOP);
                if (line.starts_with("handshake: received pairingResponse")) {
                    pairedOnce = true;
                    if (phoneStays) ::kill(stoppedPhone = pid_t(phone.processId()), SIGSTOP);
                }
            },
            {"velto-mac", "--open-settings", "connection"});
        // Going on whatever becomes of the test.
        const std::shared_ptr<void> goOn(nullptr, [&](void*) {
            ::kill(keyring, SIGCONT);
            if (stoppedPhone) ::kill(stoppedPhone, SIGCONT);
        });
        ASSERT_TRUE(desk.listening());
        ASSERT_TRUE(test::spinUntil([&] { return !desk.codeInFile().empty(); }, 30000));

        desk.pair(phone);
        ASSERT_TRUE(test::spinUntil([&] { return desk.logged("PAIRING NOT SAVED: "); }, 60000))
            << desk.logText();
        if (stoppedPhone) ::kill(std::exchange(stoppedPhone, 0), SIGCONT);
        const auto [failed, said] = KeyringDesk::ended(phone);
        EXPECT_NE(failed, 0) << said;
        EXPECT_NE(desk.panel().statusText().toStdString().find("not saved"), std::string::npos)
            << desk.panel().statusText().toStdString();
        EXPECT_TRUE(desk.codeInFile().empty()) << "the spent code is still offered";
        desk.picture(phoneStays ? "keyring-fault-not-saved-phone-stays" : "keyring-fault-not-saved");

        ::kill(keyring, SIGCONT);
        EXPECT_TRUE(test::spinUntil(
            [&] { return desk.panel().statusText().toStdString().find("not saved") == std::string::npos; },
            60000))
            << desk.panel().statusText().toStdString() << "\n"
            << desk.logText();
        desk.picture("keyring-fault-answers-again");

        desk.hub().beginPairing();
        ASSERT_TRUE(test::spinUntil([&] { return !desk.codeInFile().empty(); }, 30000)) << desk.logText();
        EXPECT_TRUE(desk.panel().isPairing());
        EXPECT_EQ(desk.codeInFile(), desk.panel().pairingCode().toStdString() + "\n");
        desk.picture("keyring-fault-pair-again");

        QProcess again;
        desk.pair(again);
        const auto [exit, output] = KeyringDesk::ended(again);
        EXPECT_EQ(exit, 0) << output << "\n" << desk.logText();
        EXPECT_TRUE(test::spinUntil([&] { return desk.hub().pairedDevices().size() == 1; }, 30000));
        if (QQuickView* settings = desk.settings()) {
            test::spin(300);
            test::saveScreenshot(settings->grabWindow(), "keyring-fault-connection-tab");
        }
        EXPECT_EQ(prompter.prompts(), 0);
        makeSystemTrustStore(std::string(KeychainTrustStore::defaultService))->forgetEverything();
    }
}

// A quit while a pairing's save waits on the keyring (its daemon stopped) cuts the pairing short: the phone
// is told its link closed, and the hub log says why at the quit, whatever becomes of the save.
TEST(KeyringFaultPairingTest, AQuitThatCutsAPairingsSaveSaysSo) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    test::KeyringPrompter prompter;
    ASSERT_TRUE(prompter.running());
    bool saving = false;
    KeyringDesk desk([&](std::string_view line) {
        if (line.starts_with("handshake: replying pairingChallenge")) ::kill(keyring, SIGSTOP);
        // The save follows this line in the same turn.
        if (line.starts_with("handshake: received pairingResponse")) saving = true;
    });
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    ASSERT_TRUE(desk.listening());
    ASSERT_TRUE(test::spinUntil([&] { return !desk.codeInFile().empty(); }, 30000));
    QProcess phone;
    desk.pair(phone);
    ASSERT_TRUE(test::spinUntil([&] { return saving; }, 30000)) << desk.logText();

    const auto quitting = std::chrono::steady_clock::now();
    desk.quit();
    std::fprintf(stderr, "[ quit ] during the save: %lld ms\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - quitting)
                     .count());
    const auto [failed, said] = KeyringDesk::ended(phone);
    EXPECT_NE(failed, 0) << said;
    EXPECT_TRUE(desk.logged("pairing with velto-phone did not complete - Velto is quitting while it is being "
                            "saved"))
        << desk.logText() << "\nthe phone: " << said;
    // Said once, as Velto's quit: not as a fault of the keyring's too.
    EXPECT_FALSE(desk.logged("PAIRING NOT SAVED")) << desk.logText();
}

} // namespace
} // namespace velto
