// Pairing a phone while the login keyring keeps the pairing's save waiting: its dialog to make a first
// keyring is open, or the keyring is slow to answer. The application runs in this process on its GUI thread
// (the hub's main context under Qt's event loop), with the test's private GNOME Keyring as the user's
// keyring, and a real velto-phone pairs over loopback with the code the application shows. While the save
// waits, work posted to the GUI thread still runs there; once the keyring answers, the pairing ends as it
// always did; a quit meanwhile ends the hub on the GUI thread without waiting for the user's answer.

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::GuiThread;

// The hub's lines, kept, and `onLine` called with each as it is written (on the thread that writes it).
class WatchedLog final : public LogSink {
public:
    explicit WatchedLog(std::function<void(std::string_view)> onLine)
        : onLine_(std::move(onLine)) {}

    void write(std::string_view subsystem, std::string_view category, std::string_view text) override {
        kept_.write(subsystem, category, text);
        if (onLine_) onLine_(text);
    }
    std::vector<std::string> texts() const { return kept_.texts(); }

private:
    const std::function<void(std::string_view)> onLine_;
    test::CapturingLogSink kept_;
};

// The application with a pairing window open, its settings in a folder of its own and its paired phones in
// the user's keyring, which is the test's private one.
class PairingApp {
public:
    explicit PairingApp(std::function<void(std::string_view)> onLine = {})
        : log_(std::make_shared<WatchedLog>(std::move(onLine)))
        , previousLog_(setLogSink(log_)) {
        VeltoMacApp::Options options;
        options.arguments = {"velto-mac"};
        options.bindHost = "127.0.0.1";
        options.advertise = false;
        options.openPairingWindow = true;
        options.pairingCodeFile = code_;
        options.readyFile = ready_;
        app = std::make_unique<VeltoMacApp>(ui.executor(), network.executor(), std::move(options));
    }
    ~PairingApp() {
        // Quits as the program does: the hub stops before the application ends in its order, so that no task
        // of the hub's still holds it once the network context goes.
        if (app) app->terminate();
        if (app) endApplication(ui.context(), std::move(app), network);
        setLogSink(previousLog_);
    }

    // Launches it and waits until it listens with its pairing code shown.
    bool listening() {
        return app->launch() &&
               test::spinUntil(
                   [&] { return std::filesystem::exists(ready_) && std::filesystem::exists(code_); }, 30000);
    }
    // Has velto-phone pair with the code shown.
    void pair(QProcess& phone) {
        auto values = test::readyValues(ready_);
        phone.start(VELTO_PHONE_PROGRAM,
                    {"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                     "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
                     QString::fromStdString(code_.string()), "--key-file",
                     QString::fromStdString((folder_.path() / "phone.key").string())});
        phone.waitForStarted(10000);
    }
    // Whether the hub logged a line starting with `text`; from any thread.
    bool logged(std::string_view text) const {
        const auto lines = log_->texts();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(text); });
    }

private:
    test::ScopedTemporaryDirectory folder_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (folder_.path() / "config").string()};
    test::ScopedEnv state_{"XDG_STATE_HOME", (folder_.path() / "state").string()};
    // The session bus of the private keyring, which the test environment otherwise hides.
    test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", test::KeyringPrompter::busAddress()};
    const std::filesystem::path code_ = folder_.path() / "code";
    const std::filesystem::path ready_ = folder_.path() / "ready";
    const std::shared_ptr<WatchedLog> log_;
    const std::shared_ptr<LogSink> previousLog_;

public:
    GuiThread ui;
    NetworkThreads network{1};
    std::unique_ptr<VeltoMacApp> app;
};

// Whether work posted to the GUI thread runs there while the save waits: once `waiting` holds (looked at from
// a thread of its own), a piece of work is posted there and given its time to run; then `answer` lets the
// keyring go on. Returns once `done` holds too (bounded).
bool servesWhileTheSaveWaits(GuiThread& ui, const char* what, const std::function<bool()>& waiting,
                             const std::function<void()>& answer, const std::function<bool()>& done) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool answered = false;
        bool servedBeforeTheAnswer = false;
        bool ran = false;
    };
    const auto shared = std::make_shared<Shared>();
    ui.resetLateness();
    std::atomic<bool> sawItWait{false};
    // Owner: this function, which joins it before returning.
    std::thread watcher([&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!waiting() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        sawItWait = waiting();
        ui.post([shared] {
            std::lock_guard lock(shared->mutex);
            shared->servedBeforeTheAnswer = !shared->answered;
            shared->ran = true;
            shared->changed.notify_all();
        });
        std::unique_lock lock(shared->mutex);
        shared->changed.wait_for(lock, test::kServed, [&] { return shared->ran; });
        shared->answered = true;
        lock.unlock();
        answer();
    });
    test::spinUntil(
        [&] {
            std::lock_guard lock(shared->mutex);
            return shared->answered && shared->ran && done();
        },
        90'000);
    watcher.join();
    std::fprintf(stderr, "[ lateness ] %s: worst %lld ms\n", what, (long long)ui.worstLateness().count());
    std::lock_guard lock(shared->mutex);
    EXPECT_TRUE(sawItWait) << what << ": the save never waited";
    return shared->servedBeforeTheAnswer;
}

// No login keyring yet: saving the pairing has the keyring ask the user to make one. Cancelled, nothing is
// saved, and that is said.
TEST(PairingKeyringTest, WhileTheKeyringsDialogIsOpenTheGuiThreadServesAndCancelSavesNothing) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    PairingApp desk;
    ASSERT_TRUE(desk.listening());
    QProcess phone;
    desk.pair(phone);

    EXPECT_TRUE(servesWhileTheSaveWaits(
        desk.ui, "pairing, the keyring's dialog open", [&] { return prompter.prompts() > 0; },
        [&] { prompter.cancelOpenDialogs(); }, [&] { return phone.state() == QProcess::NotRunning; }));
    EXPECT_NE(phone.exitCode(), 0);
    EXPECT_TRUE(desk.logged("PAIRING NOT SAVED: "));
    const auto& hub = *desk.app->server();
    ASSERT_TRUE(hub.failure());
    EXPECT_EQ(hub.failure()->doing, HubFailure::Doing::savingAPairing);
    EXPECT_TRUE(hub.pairedDevices().empty());
}

// A keyring slow to answer (here, stopped while the phone pairs): once it answers, the pairing is saved and
// the phone admitted.
TEST(PairingKeyringTest, WhileTheKeyringIsSlowTheGuiThreadServesAndThePairingIsSavedOnceItAnswers) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter;
    ASSERT_TRUE(prompter.running());
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    // Stopped once the phone's hello has been answered (the hello is looked up in the keyring on the GUI
    // thread), before its pairing response comes in.
    PairingApp desk([keyring](std::string_view line) {
        if (line.starts_with("handshake: replying pairingChallenge")) ::kill(keyring, SIGSTOP);
    });
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    ASSERT_TRUE(desk.listening());
    QProcess phone;
    desk.pair(phone);

    EXPECT_TRUE(servesWhileTheSaveWaits(
        desk.ui, "pairing, the keyring slow to answer",
        // The save follows this line in the same turn.
        [&] { return desk.logged("handshake: received pairingResponse"); }, [&] { ::kill(keyring, SIGCONT); },
        [&] { return phone.state() == QProcess::NotRunning; }));
    EXPECT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    EXPECT_TRUE(desk.logged("paired with "));
    EXPECT_TRUE(desk.logged("admitted "));
    EXPECT_EQ(desk.app->server()->pairedDevices().size(), 1u);
    EXPECT_EQ(prompter.prompts(), 0);
}

// A quit while the keyring's dialog is open dismisses it and ends the hub on the GUI thread, without
// waiting for the user.
TEST(PairingKeyringTest, QuittingWhileTheKeyringsDialogIsOpenWaitsForNoAnswer) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    QProcess phone;
    PairingApp desk;
    ASSERT_TRUE(desk.listening());
    desk.pair(phone);

    // A user who answers the dialog 20 s after it opened (before the keyring's own call times out), so that
    // a quit that waits for the answer ends all the same.
    std::mutex mutex;
    std::condition_variable changed;
    bool quitEnded = false, answered = false;
    // Owner: this test, which joins it once the quit has ended.
    std::thread user([&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (prompter.prompts() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, 20s, [&] { return quitEnded; })) return;
        answered = true;
        lock.unlock();
        prompter.cancelOpenDialogs();
    });
    EXPECT_TRUE(test::spinUntil([&] { return prompter.prompts() > 0; }, 60000));

    const std::weak_ptr<VeltoServer> hub = desk.app->server();
    desk.app->terminate();
    endApplication(desk.ui.context(), std::move(desk.app), desk.network);
    {
        std::lock_guard lock(mutex);
        quitEnded = true;
        changed.notify_all();
        EXPECT_FALSE(answered) << "the quit waited for the keyring's dialog to be answered";
    }
    user.join();
    // Gone here, on this thread.
    EXPECT_TRUE(hub.expired());
    phone.waitForFinished(30000);
}

} // namespace
} // namespace velto
