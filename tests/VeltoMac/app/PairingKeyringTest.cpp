// Pairing a phone, and serving paired ones, with the keyring as users have it: a first keyring still to be
// made, a login keyring locked or slow to answer, its dialog left open. The application runs in this process
// on its GUI thread (the hub's main context under Qt's event loop), with the test's private GNOME Keyring as
// the user's keyring, and a real velto-phone pairs and dials over loopback. Pressing Pair... has the keyring
// made ready first, with its own dialog, before any code shows; while the keyring keeps anyone waiting,
// work posted to the GUI thread still runs there; a phone that leaves before its pairing is saved leaves
// nothing paired; a paired phone whose key cannot be read yet is never told it is unknown; a quit ends the
// hub on the GUI thread without waiting for the user's answer.

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/MenuBarPanel.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/VeltoMac/app/KeyringApp.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <QQuickView>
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

using PairingApp = test::KeyringApp;

// Whether work posted to the GUI thread runs there while the keyring keeps the hub waiting: once `waiting`
// holds (looked at from a thread of its own), the user's `act` and a piece of work are posted there, the work
// is given its time to run, and then `answer` lets the keyring go on. Returns once `done` holds too
// (bounded).
bool servesWhileTheKeyringWaits(GuiThread& ui, const char* what, const std::function<bool()>& waiting,
                                const std::function<void()>& act, const std::function<void()>& answer,
                                const std::function<bool()>& done) {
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
        if (act) ui.post(act);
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
    EXPECT_TRUE(sawItWait) << what << ": the keyring never kept anyone waiting";
    return shared->servedBeforeTheAnswer;
}

// No login keyring yet: Pair... has the keyring's dialog ask for one before any code shows. The user who
// chooses a password then pairs the phone; the one who declines is told that no keyring was made, and no
// code shows.
TEST(PairingKeyringTest, PairOnAFreshAccountHasTheKeyringMadeBeforeTheCodeShows) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    VELTO_REQUIRE_DISPLAY();
    for (const bool chooses : {false, true}) {
        SCOPED_TRACE(chooses ? "the user chooses a password" : "the user declines");
        test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
        ASSERT_TRUE(prompter.running());
        test::ScopedTemporaryDirectory home;
        PairingApp desk(home.path());
        ASSERT_TRUE(desk.listening());
        ASSERT_TRUE(test::spinUntil([&] { return prompter.open() > 0; }, 30000));
        ASSERT_TRUE(desk.hub().pairing().notice());
        EXPECT_EQ(desk.hub().pairing().notice()->kind, PairingNotice::Kind::waitingForKeyring);
        EXPECT_FALSE(desk.showsCode());

        if (!chooses) {
            prompter.cancelOpenDialogs();
            EXPECT_TRUE(test::spinUntil([&] {
                const auto& notice = desk.hub().pairing().notice();
                return notice && notice->kind == PairingNotice::Kind::keyringNotCreated;
            }));
            EXPECT_TRUE(desk.logged("pairing not started - no keyring was made to keep it in"));
            EXPECT_FALSE(desk.showsCode());
            continue;
        }
        prompter.typeIntoOpenDialogs(test::PrivateKeyring::password);
        ASSERT_TRUE(test::spinUntil([&] { return desk.showsCode(); }, 30000));
        EXPECT_FALSE(desk.hub().pairing().notice());
        QProcess phone;
        desk.pair(phone);
        EXPECT_TRUE(test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 60000));
        EXPECT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
        EXPECT_TRUE(desk.logged("paired with "));
        EXPECT_TRUE(desk.admits()) << desk.logText();
        EXPECT_EQ(desk.hub().pairedDevices().size(), 1u);
        EXPECT_EQ(prompter.prompts(), 1);
    }
}

// While the keyring's dialog is open the GUI thread goes on serving, the user's Cancel (which restarts the
// listener) among it; the dialog answered later opens no window.
TEST(PairingKeyringTest, WhileTheKeyringsDialogIsOpenTheGuiThreadServes) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    test::ScopedTemporaryDirectory home;
    PairingApp desk(home.path());
    ASSERT_TRUE(desk.listening());

    EXPECT_TRUE(servesWhileTheKeyringWaits(
        desk.ui, "the keyring's dialog open, the pairing cancelled", [&] { return prompter.open() > 0; },
        [&] { desk.hub().cancelPairing(); }, [&] { prompter.cancelOpenDialogs(); },
        [&] { return !desk.hub().keys().opening(); }));
    EXPECT_TRUE(desk.logged("pairing cancelled"));
    EXPECT_FALSE(desk.hub().pairing().notice());
    EXPECT_FALSE(desk.showsCode());
}

// The card's Cancel while the keyring's dialog asks for a first keyring: the dialog goes with the pairing,
// so that no keyring is made for it, however the user would have answered; Pair... again asks again.
TEST(PairingKeyringTest, CancelWhileTheKeyringIsMadeDismissesItsDialog) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    test::ScopedTemporaryDirectory home;
    PairingApp desk(home.path());
    ASSERT_TRUE(desk.listening());
    ASSERT_TRUE(test::spinUntil([&] { return prompter.open() > 0; }, 30000));

    desk.hub().cancelPairing();
    EXPECT_TRUE(test::spinUntil([&] { return prompter.open() == 0; }, 10000)) << "the dialog was left open";
    EXPECT_TRUE(test::spinUntil([&] { return !desk.hub().keys().opening(); }, 10000));
    EXPECT_FALSE(desk.hub().pairing().notice());
    EXPECT_EQ(test::KeyringPrompter::defaultKeyring(), "/");

    // The user would have chosen a password: for the next pairing, which asks anew.
    prompter.typeIntoOpenDialogs(test::PrivateKeyring::password);
    desk.hub().beginPairing();
    EXPECT_TRUE(test::spinUntil([&] { return desk.showsCode(); }, 30000));
    EXPECT_EQ(prompter.prompts(), 2);
}

// The keyring card's Unlock and Pair... wait on one dialog: cancelling the pairing leaves it to the Unlock,
// which the user's answer then serves.
TEST(PairingKeyringTest, CancellingAPairingLeavesTheUnlockItSharesADialogWith) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    ASSERT_TRUE(test::KeyringPrompter::lock());
    test::ScopedTemporaryDirectory home;
    PairingApp desk(home.path(), {}, false);
    ASSERT_TRUE(desk.listening());
    ASSERT_TRUE(test::spinUntil([&] { return desk.hub().keys().locked(); }, 30000));

    desk.hub().keys().open();
    ASSERT_TRUE(test::spinUntil([&] { return prompter.open() > 0; }, 30000));
    desk.hub().beginPairing();
    ASSERT_TRUE(desk.hub().pairing().notice());
    EXPECT_EQ(desk.hub().pairing().notice()->kind, PairingNotice::Kind::waitingForKeyring);
    desk.hub().cancelPairing();
    EXPECT_FALSE(desk.hub().pairing().notice());

    prompter.typeIntoOpenDialogs(test::PrivateKeyring::password);
    EXPECT_TRUE(
        test::spinUntil([&] { return !desk.hub().keys().locked() && !desk.hub().keys().opening(); }, 30000))
        << "the Unlock's dialog went with the pairing";
    EXPECT_EQ(prompter.prompts(), 1);
    EXPECT_FALSE(desk.showsCode());
}

// A keyring slow to answer (here, stopped while the phone pairs): once it answers, the pairing is saved and
// the phone admitted, if the phone is still there; one that gave up meanwhile leaves nothing paired, and the
// panel says that the pairing did not complete.
TEST(PairingKeyringTest, APairingIsSavedOnlyWhileItsPhoneIsStillThere) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    for (const bool phoneWaits : {true, false}) {
        SCOPED_TRACE(phoneWaits ? "the phone waits" : "the phone gives up");
        test::KeyringPrompter prompter;
        ASSERT_TRUE(prompter.running());
        test::ScopedTemporaryDirectory home;
        // Stopped once the phone's hello has been answered, before its pairing response comes in.
        PairingApp desk(home.path(), [keyring](std::string_view line) {
            if (line.starts_with("handshake: replying pairingChallenge")) ::kill(keyring, SIGSTOP);
        });
        // Going on whatever becomes of the test.
        const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
        ASSERT_TRUE(desk.listening());
        ASSERT_TRUE(test::spinUntil([&] { return desk.showsCode(); }, 30000));
        QProcess phone;
        desk.pair(phone);

        EXPECT_TRUE(servesWhileTheKeyringWaits(
            desk.ui, phoneWaits ? "pairing, the keyring slow to answer" : "pairing, the phone gone meanwhile",
            // The save follows this line in the same turn.
            [&] { return desk.logged("handshake: received pairingResponse"); }, {},
            [&] {
                // The phone gives up 8 s after its response: until then, or until it has.
                if (!phoneWaits)
                    test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 30000);
                ::kill(keyring, SIGCONT);
            },
            // A phone that gave up waiting: until its admission has ended too.
            [&] {
                return phone.state() == QProcess::NotRunning &&
                       (phoneWaits || desk.logged("admission ended: "));
            }));
        if (phoneWaits) {
            EXPECT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
            EXPECT_TRUE(desk.logged("paired with "));
            EXPECT_TRUE(desk.admits()) << desk.logText();
            EXPECT_EQ(desk.hub().pairedDevices().size(), 1u);
        } else {
            EXPECT_NE(phone.exitCode(), 0);
            EXPECT_TRUE(desk.logged("pairing with velto-phone did not complete"));
            EXPECT_FALSE(desk.logged("paired with "));
            EXPECT_TRUE(desk.hub().pairedDevices().empty());
            EXPECT_TRUE(
                makeSystemTrustStore(std::string(KeychainTrustStore::defaultService))->read().peers.empty());
            ASSERT_TRUE(desk.hub().pairing().notice());
            EXPECT_EQ(*desk.hub().pairing().notice(),
                      (PairingNotice{PairingNotice::Kind::didNotComplete, "velto-phone"}));
        }
        EXPECT_EQ(prompter.prompts(), 0);
        makeSystemTrustStore(std::string(KeychainTrustStore::defaultService))->forgetEverything();
    }
}

// A paired phone whose key cannot be read yet (the login keyring locked at start, or stopped for longer than
// it is waited for) is never told it is unknown: it meets a failure it tries again after. Once the keyring
// answers (unlocked with the application's own Unlock, or continued), its next dial gets in, with no restart.
TEST(PairingKeyringTest, APairedPhoneWhoseKeyCannotBeReadIsNotToldItIsUnknown) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    test::ScopedTemporaryDirectory home;
    std::weak_ptr<VeltoServer> firstHub;
    {
        PairingApp first(home.path());
        ASSERT_TRUE(first.listening());
        firstHub = first.app->server();
        ASSERT_TRUE(test::spinUntil([&] { return first.showsCode(); }, 30000));
        QProcess phone;
        first.pair(phone);
        ASSERT_TRUE(test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 60000));
        ASSERT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    }
    // Gone with its application: nothing of it hears the keyring any more.
    ASSERT_TRUE(firstHub.expired());

    enum class Unreadable { locked, stopped };
    for (const auto unreadable : {Unreadable::locked, Unreadable::stopped}) {
        SCOPED_TRACE(unreadable == Unreadable::locked ? "locked" : "stopped");
        test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password,
                                       test::PrivateKeyring::password);
        ASSERT_TRUE(prompter.running());
        if (unreadable == Unreadable::locked) ASSERT_TRUE(test::KeyringPrompter::lock());
        if (unreadable == Unreadable::stopped) ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
        const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
        PairingApp desk(home.path(), {}, false);
        ASSERT_TRUE(desk.listening());

        const auto refused = desk.dial();
        EXPECT_EQ(refused.find("unknownPeer"), std::string::npos) << refused;
        EXPECT_EQ(refused.find("connected to"), std::string::npos) << refused;
        // The hub log says that it started without them, and that it turned a link away.
        EXPECT_TRUE(desk.logged("starting without the paired phones - they cannot be read yet"))
            << desk.logText();
        EXPECT_TRUE(test::spinUntil([&] { return desk.logged("turned away a link - "); }, 10000))
            << desk.logText();
        EXPECT_FALSE(
            std::any_of(desk.hub().log().begin(), desk.hub().log().end(), [](const std::string& line) {
                return line.find("pair a device") != std::string::npos;
            }));

        if (unreadable == Unreadable::locked) {
            EXPECT_TRUE(desk.hub().keys().locked());
            // The keyring card's Unlock, as the user presses it.
            desk.hub().keys().open();
            EXPECT_TRUE(test::spinUntil([&] { return prompter.prompts() == 1; }, 30000));
        } else {
            ::kill(keyring, SIGCONT);
        }
        ASSERT_TRUE(test::spinUntil([&] { return desk.hub().pairedDevices().size() == 1; }, 30000));
        // Its listener taken up the phone's key, and listening again.
        ASSERT_TRUE(test::spinUntil(
            [&] {
                const auto& log = desk.hub().log();
                return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
                    return line.find("listening on ") != std::string::npos &&
                           line.find("not accepting") == std::string::npos;
                });
            },
            30000));
        const auto admitted = desk.dial();
        EXPECT_NE(admitted.find("connected to"), std::string::npos) << admitted;
        EXPECT_TRUE(desk.admits()) << desk.logText();
    }
}

// A quit while the keyring's dialog is open dismisses it and ends the hub on the GUI thread, without
// waiting for the user.
TEST(PairingKeyringTest, QuittingWhileTheKeyringsDialogIsOpenWaitsForNoAnswer) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    test::ScopedTemporaryDirectory home;
    PairingApp desk(home.path());
    ASSERT_TRUE(desk.listening());

    // A user who answers the dialog 20 s after it opened, so that a quit that waits for the answer ends all
    // the same.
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
    // Not the user's answer: the quit's.
    EXPECT_TRUE(desk.logged("pairing not started - Velto is quitting")) << desk.logText();
    EXPECT_FALSE(desk.logged("pairing not started - no keyring was made")) << desk.logText();
}

// A keyring that does not answer (its service stopped since before the start): Pair... says that it waits for
// the keyring to answer, and no dialog comes; once opening it has failed the card says that the keyring
// cannot keep a pairing, until it answers again.
TEST(PairingKeyringTest, WhileTheKeyringDoesNotAnswerPairWaitsForItWithoutADialog) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    test::KeyringPrompter prompter;
    ASSERT_TRUE(prompter.running());
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    test::ScopedTemporaryDirectory home;
    PairingApp desk(home.path(), {}, false);
    ASSERT_TRUE(desk.listening());

    desk.hub().beginPairing();
    const auto notice = [&] { return desk.hub().pairing().notice(); };
    ASSERT_TRUE(notice());
    const auto card = MenuBarPanel::pairingNotice(*notice());
    EXPECT_TRUE(card.waiting);
    EXPECT_EQ(card.detail.find("dialog"), std::string::npos) << card.detail;
    EXPECT_TRUE(test::spinUntil(
        [&] {
            const auto now = notice();
            return now && now->kind == PairingNotice::Kind::keyringUnavailable;
        },
        60000))
        << desk.logText();
    EXPECT_EQ(prompter.prompts(), 0);
    EXPECT_FALSE(desk.showsCode());

    ::kill(keyring, SIGCONT);
    EXPECT_TRUE(test::spinUntil([&] { return !notice(); }, 90000)) << desk.logText();
}

// The keyring daemon stopped while a paired phone dials, with a pairing card open: the admission waits on the
// keyring only so long, so the links after it are not turned away for it, and a phone that has left by then
// is neither admitted nor served, nor does it take the pairing code off the screen.
TEST(PairingKeyringTest, AStalledKeyringHoldsUpNoAdmission) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    test::ScopedTemporaryDirectory home;
    {
        PairingApp first(home.path());
        ASSERT_TRUE(first.listening());
        ASSERT_TRUE(test::spinUntil([&] { return first.showsCode(); }, 30000));
        QProcess phone;
        first.pair(phone);
        ASSERT_TRUE(test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 60000));
        ASSERT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    }
    // The next start, its paired phone read and a pairing card open.
    PairingApp desk(home.path());
    ASSERT_TRUE(desk.listening());
    ASSERT_TRUE(
        test::spinUntil([&] { return desk.hub().pairedDevices().size() == 1 && desk.showsCode(); }, 30000));

    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    for (int dial = 0; dial < 2; ++dial) {
        SCOPED_TRACE(dial == 0 ? "the first dial" : "a dial right after it");
        // The phone gets its acceptance and leaves a second later, while its second look-up waits.
        desk.dial();
        EXPECT_TRUE(test::spinUntil(
            [&] {
                const auto& log = desk.hub().log();
                return std::count_if(log.begin(), log.end(), [](const std::string& line) {
                           return line.find("handshake ended: the phone left before it was admitted") !=
                                  std::string::npos;
                       }) > dial;
            },
            10000))
            << desk.logText();
        EXPECT_TRUE(desk.showsCode()) << "the code of the open card stays";
    }
    EXPECT_FALSE(desk.logged("admitted ")) << desk.logText();
    EXPECT_FALSE(desk.logged("refused another link: one peer is already proving itself")) << desk.logText();
}

// Pairs velto-phones under these names, one run of the application each, with the keyring open.
void pairPhones(const std::filesystem::path& home, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        PairingApp first(home);
        ASSERT_TRUE(first.listening());
        ASSERT_TRUE(test::spinUntil([&] { return first.showsCode(); }, 30000));
        QProcess phone;
        first.pair(phone, name);
        ASSERT_TRUE(test::spinUntil([&] { return phone.state() == QProcess::NotRunning; }, 60000));
        ASSERT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
        ASSERT_TRUE(first.admits()) << first.logText();
    }
}

// The login keyring open and holding the paired phones, another keyring made the default one and locked: it
// only says where a new pairing goes. The phones are read and connect, nothing says they are locked away,
// and Pair... is where that keyring is unlocked, with its own dialog, before the code shows.
TEST(PairingKeyringTest, ALockedDefaultKeyringThatHoldsNoPhoneWithholdsNone) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    test::ScopedTemporaryDirectory home;
    ASSERT_NO_FATAL_FAILURE(pairPhones(home.path(), {"first", "second"}));
    const std::string work = test::KeyringPrompter::makeKeyring("Work");
    ASSERT_FALSE(work.empty());
    ASSERT_TRUE(test::KeyringPrompter::makeDefault(work));
    ASSERT_TRUE(test::KeyringPrompter::lock(work));
    const int prompts = prompter.prompts();

    PairingApp desk(home.path(), {}, false, {"velto-mac", "--open-settings", "connection"});
    ASSERT_TRUE(desk.listening());
    EXPECT_TRUE(desk.logged("starting with 2 paired device(s)")) << desk.logText();
    EXPECT_FALSE(desk.logged("keys UNREADABLE")) << desk.logText();
    EXPECT_EQ(desk.hub().keys().problem(), std::nullopt);
    EXPECT_EQ(desk.hub().pairedDevices().size(), 2u);
    const auto dialled = desk.dial("first");
    EXPECT_NE(dialled.find("connected to"), std::string::npos) << dialled;
    EXPECT_TRUE(desk.admits()) << desk.logText();
    desk.pictures("keyring-locked-default-holds-no-phone");
    EXPECT_EQ(prompter.prompts(), prompts) << "a look asks nobody";

    // Pair...: the new pairing goes to the Work keyring, unlocked first with its own dialog.
    desk.hub().beginPairing();
    EXPECT_TRUE(test::spinUntil([&] { return prompter.prompts() == prompts + 1; }, 30000));
    EXPECT_TRUE(test::spinUntil([&] { return desk.showsCode(); }, 30000));
}

// A second item for one paired phone, with another key, planted in another keyring by another program: only
// that phone cannot be read (the words name both keyrings); the other connects.
TEST(PairingKeyringTest, AStrayCopyOfOnePhoneWithholdsThatPhoneAlone) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    test::ScopedTemporaryDirectory home;
    ASSERT_NO_FATAL_FAILURE(pairPhones(home.path(), {"first", "second"}));
    std::vector<PairedPeer> paired;
    {
        PairingApp desk(home.path(), {}, false);
        ASSERT_TRUE(desk.listening());
        paired = desk.hub().pairedDevices();
    }
    ASSERT_EQ(paired.size(), 2u);
    const std::string work = test::KeyringPrompter::makeKeyring("Work");
    ASSERT_FALSE(work.empty());
    ASSERT_TRUE(test::KeyringPrompter::plant(work, std::string(KeychainTrustStore::defaultService),
                                             DeviceIDText::encode(paired[0].deviceID), paired[0].displayName,
                                             std::vector<uint8_t>(PairedPeer::keyLength, 0x5A)));

    PairingApp desk(home.path(), {}, false, {"velto-mac", "--open-settings", "connection"});
    ASSERT_TRUE(desk.listening());
    const std::string conflict =
        "the Login and Work keyrings hold two different keys for one paired phone - pair "
        "that phone again to keep one of them";
    EXPECT_TRUE(desk.logged("keys UNREADABLE: " + conflict)) << desk.logText();
    EXPECT_TRUE(desk.logged("starting with 1 paired device(s) - the others cannot be read now"))
        << desk.logText();
    EXPECT_TRUE(desk.hub().keys().partial());
    EXPECT_EQ(desk.hub().pairedDevices().size(), 1u);
    desk.pictures("keyring-stray-copy-of-one-phone");
    // Which of the two key files dials the phone whose key is in doubt: the one paired first.
    const auto doubted = desk.dial("first");
    EXPECT_EQ(doubted.find("unknownPeer"), std::string::npos) << doubted;
    EXPECT_EQ(doubted.find("connected to"), std::string::npos) << doubted;
    const auto other = desk.dial("second");
    EXPECT_NE(other.find("connected to"), std::string::npos) << other;
}

} // namespace
} // namespace velto
