// The pairing window and forgetting phones.

#include "security/KeychainTrustStore.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/HubHarness.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::HubHarness;
using Status = VeltoServer::Status;

// A started hub with one paired phone.
struct PairingHub {
    HubHarness h;
    PairedPeer pixel = HubHarness::peer(1, "Pixel");
    PairedPeer iphone = HubHarness::peer(2, "iPhone");

    // Phones and arguments go in before started(), so the hub finds them from its first moment.
    // With the defaults one phone is paired, which is what makes the hub advertise ready instead
    // of notAccepting. The last call drains the start-up lines, so a test's first newLogTexts()
    // begins with what the test itself caused.
    explicit PairingHub(std::vector<std::string> extraArguments = {}, bool twoPhones = false) {
        h.store->remember(pixel);
        if (twoPhones) h.store->remember(iphone);
        for (auto& a : extraArguments)
            h.arguments.push_back(std::move(a));
        h.listeners.registerOnAdvertise = true;
        h.started();
        h.newLogTexts();
    }
    VeltoServer& hub() { return *h.hub; }
    // A phone's session, as the admission leaves it.
    std::shared_ptr<test::RecordingTransport> serve(const PairedPeer& peer) {
        // Stands in for a whole admission without a handshake. The two events must come in this
        // order, since they take the lifecycle from listening through admitting to serving, and
        // install() then hands the session its link. The run lets the posted work settle and its
        // lines are dropped. The link is returned so that a test can read what the hub did to it.
        auto link = std::make_shared<test::RecordingTransport>();
        hub().send(ListenerEvent::peerConnected, "a peer connected");
        hub().liveSession().setPeerName(peer.displayName);
        hub().send(ListenerEvent::peerAdmitted, "a second link was admitted");
        hub().liveSession().install(peer.deviceID, link, h.makeSession());
        h.run();
        h.newLogTexts();
        return link;
    }
};

// make() builds the hub without starting it. The refusal must leave nothing half open: the code on
// the card and the enrolment window are separate state, so both are checked.
TEST(VeltoServerPairingTest, NoWindowOpensBeforeTheListenerEverStarted) {
    HubHarness h;
    auto& hub = h.make();
    hub.beginPairing();
    EXPECT_EQ(h.logTexts(),
              std::vector<std::string>{"cannot open a pairing window - the listener never started"});
    EXPECT_FALSE(hub.pairingCode());
    EXPECT_FALSE(hub.enrolment().isPairing());
}

// Follows one window from opening to expiry. Opening only changes the advertisement of the running
// listener; the expiry is what builds a new listener and draws a new secret.
TEST(VeltoServerPairingTest, TheWindowShowsThePendingCodeAndClosesAfterTwoMinutesWithAFreshSecret) {
    PairingHub p;
    auto& hub = p.hub();
    // Copied now, because the expiry replaces the hub's pending secret and the last checks compare
    // the new one with this.
    const auto pending = *hub.pendingPairingSecret();
    hub.beginPairing();

    EXPECT_EQ(hub.pairingSecret(), pending);
    EXPECT_EQ(hub.pairingCode(), pending.displayString());
    EXPECT_EQ(hub.status(), Status::pairing(pending.displayString()));
    EXPECT_TRUE(hub.enrolment().isPairing());
    // The policy is asked with the harness's own time stamp, because whether a secret is active
    // depends on the moment.
    EXPECT_EQ(hub.enrolment().policy().activeSecret(p.h.timestamps->nanoseconds()), pending);
    EXPECT_EQ(p.h.listener()->advertisements.back().availability, MacAvailability::pairing);
    EXPECT_EQ(p.h.newLogTexts(),
              std::vector<std::string>{"pairing window open for 2 minutes - advertised in place"});

    // The window is 120 s long: after 119 s the code must still stand, and the one second more
    // closes it.
    p.h.advance(119s);
    EXPECT_TRUE(hub.pairingCode());
    p.h.advance(1s);
    const auto lines = p.h.newLogTexts();
    // Guards the two indexed reads below. The restart may log further lines after them, which is
    // why the length isn't pinned to two.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "pairing window expired - narrowing back");
    EXPECT_EQ(lines[1], "pairing cancelled");
    EXPECT_FALSE(hub.pairingCode());
    EXPECT_FALSE(hub.pairingSecret());
    EXPECT_FALSE(hub.enrolment().isPairing());
    EXPECT_FALSE(hub.hasExpiryTimer());
    // One listener from the start and one from the restart that the expiry causes.
    EXPECT_EQ(p.h.listeners.built.size(), 2u);
    // A code that ran out isn't offered again: the next window would show another one.
    EXPECT_NE(hub.pendingPairingSecret(), pending);
    EXPECT_EQ(hub.status(), Status::listening());
}

TEST(VeltoServerPairingTest, TheWindowLastsAsLongAsTheArgumentSays) {
    // The durations count from the opening. A negative stillOpenAt skips the checks of an open
    // window, a closedAt of Duration::max() skips the wait for its end, and a null `said` leaves
    // the log line unchecked.
    struct Row {
        const char* seconds;
        Duration stillOpenAt; // none: closed at once
        Duration closedAt;
        // The window as the log says it.
        const char* said;
    };
    const Row rows[] = {
        {"30", 29s, 30s, "30 seconds"},
        {"90", 60s, 90s, "90 seconds"},
        {"-1", Duration(-1), 0s, "0 seconds"},
        // Far beyond the nanosecond range: it must not wrap into the past.
        {"99999999999999", 200s, Duration::max(), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        PairingHub p({"--uitest-pairing-window", row.seconds});
        auto& hub = p.hub();
        // A clock that is not at its origin, as a monotonic clock never is.
        p.h.advance(1s);
        p.h.newLogTexts();
        hub.beginPairing();
        // Lets a window of no length reach its end before anything is checked; for the longer rows
        // no time passes here.
        p.h.run();
        if (row.said) {
            const auto lines = p.h.newLogTexts();
            // Searched for among all lines, since the window of zero seconds may have logged its
            // closing by now as well.
            EXPECT_NE(
                std::find(lines.begin(), lines.end(),
                          std::string("pairing window open for ") + row.said + " - advertised in place"),
                lines.end());
        }
        if (row.stillOpenAt >= 0s) {
            p.h.advance(row.stillOpenAt);
            EXPECT_TRUE(hub.pairingCode());
            // What the card counts down from.
            if (row.closedAt != Duration::max())
                EXPECT_EQ(hub.pairing().timeLeft(), row.closedAt - row.stillOpenAt);
            // The enrolment must give up at the same moment as the card. Both sides go through
            // pairingWindowLength(), so an argument too large for nanoseconds has to come out as
            // the same bounded length in both places.
            EXPECT_EQ(hub.enrolment().policy().lifetimeNanoseconds(),
                      VeltoServer::pairingWindowLength(p.h.arguments).count());
        }
        if (row.closedAt == Duration::max()) continue;
        // Only the rest of the window is waited for: 1 s, 30 s and 0 s for the first three rows.
        // The std::max turns the -1 marker of the third row into zero; without it the sum would
        // wait a nanosecond-scale step past the opening instead of none.
        p.h.advance(row.closedAt - std::max(row.stillOpenAt, Duration(0)));
        EXPECT_FALSE(hub.pairingCode());
    }
}

// The order of the two lines is the point: the session ends first, and only then does the window
// open on a hub that is listening again. The link's last event must be an abort, so the phone
// isn't left waiting on a session the hub has given up.
TEST(VeltoServerPairingTest, AWindowOpenedDuringASessionEndsTheSessionAndStillOpens) {
    PairingHub p;
    auto& hub = p.hub();
    auto link = p.serve(p.pixel);
    hub.beginPairing();
    p.h.run();
    EXPECT_EQ(p.h.newLogTexts(),
              (std::vector<std::string>{"session ended: a pairing window is opening",
                                        "pairing window open for 2 minutes - advertised in place"}));
    EXPECT_EQ(hub.lifecycle().state, ListenerState::listening);
    EXPECT_EQ(link->events().back().what, "abort");
    EXPECT_TRUE(hub.status().is<Status::Pairing>());
}

// The counterpart of the test before: a link that has not been admitted is no session to end. The
// window opens beside it, and the lifecycle stays at admitting.
TEST(VeltoServerPairingTest, AnOpeningWindowLeavesALinkThatIsProvingItselfAlone) {
    PairingHub p;
    auto& hub = p.hub();
    auto link = std::make_shared<test::RecordingTransport>();
    hub.send(ListenerEvent::peerConnected, "a peer connected");
    // Together with the event above this puts the hub in the state of a running admission, with
    // this link as the one admittingLink() returns, but without a handshake that could time out.
    hub.admission().hold(link);
    hub.beginPairing();
    p.h.run();
    EXPECT_EQ(hub.lifecycle().state, ListenerState::admitting);
    EXPECT_EQ(hub.admittingLink(), link);
    EXPECT_TRUE(link->events().empty());
    EXPECT_TRUE(hub.pairingCode());
}

// (A failed save is not such a failure: Pair... is how the user tries again, and takes it off.)
TEST(VeltoServerPairingTest, WithAFailureShownTheWindowNeitherShowsNorClosesItself) {
    PairingHub p;
    auto& hub = p.hub();
    hub.setFailure(VeltoServer::Failure{VeltoServer::Failure::Doing::admittingAPeer, "Update the phone.",
                                        ErrorAdvice::VersionRecovery::updatePhone});
    hub.beginPairing();
    // The failure outranks the window in status(), although the code exists. The advertisement
    // agrees with what is shown and stays at ready instead of changing to pairing.
    EXPECT_TRUE(hub.status().is<Status::Failed>());
    EXPECT_EQ(p.h.listener()->advertisements.back().availability, MacAvailability::ready);
    p.h.newLogTexts();
    // One second past the two minutes. The expiry must neither log, nor take the code, nor restart
    // the listener while the failure stands.
    p.h.advance(121s);
    EXPECT_TRUE(p.h.newLogTexts().empty());
    EXPECT_TRUE(hub.pairingCode());
    EXPECT_EQ(p.h.listeners.built.size(), 1u);
}

// takeCodeOff() must clear the code, the secret and the enrolment window together. If one of them
// stayed, a phone could still pair with a code that is no longer shown, or the card could show one
// that no longer works.
TEST(VeltoServerPairingTest, WhenAnAdmissionTakesTheCodeOffTheWindowClosesToo) {
    PairingHub p;
    auto& hub = p.hub();
    hub.beginPairing();
    hub.pairing().takeCodeOff("Pixel");
    EXPECT_FALSE(hub.pairingCode());
    EXPECT_FALSE(hub.pairingSecret());
    EXPECT_FALSE(hub.enrolment().isPairing());
    // Its expiry has nothing left to close: no restart, no line.
    p.h.newLogTexts();
    p.h.advance(121s);
    EXPECT_TRUE(p.h.newLogTexts().empty());
    EXPECT_EQ(p.h.listeners.built.size(), 1u);
}

TEST(VeltoServerPairingTest, ReopeningAfterAPhoneEnrolledRebuildsTheListenerForAFreshCode) {
    PairingHub p;
    auto& hub = p.hub();
    hub.beginPairing();
    // A copy of the code's text, to tell it from the one the second window shows.
    const auto used = *hub.pairingCode();
    // The new phone enrolled with that code; the admission took the code off and asked for new keys.
    hub.pairing().takeCodeOff("Pixel");
    // This is what makes the next beginPairing() build a new listener; with fresh keys it would
    // only change the advertisement in place.
    hub.pairing().markKeysStale();
    p.h.newLogTexts();

    hub.beginPairing();
    p.h.run();
    // The reload has to come before the window, because the new code belongs to the new listener's
    // keys. The reload also settles the pending restart, so nothing is left to do when a later
    // session ends.
    EXPECT_EQ(p.h.listeners.built.size(), 2u);
    ASSERT_TRUE(hub.pairingCode());
    EXPECT_NE(*hub.pairingCode(), used);
    EXPECT_EQ(hub.pairingCode(), hub.pendingPairingSecret()->displayString());
    EXPECT_FALSE(hub.needsRestartAfterSession());
    EXPECT_EQ(p.h.newLogTexts().front(), "reloading keys before opening a pairing window");
}

// A cancel does the same as an expiry, without the line about expiring: window and timer go, and
// the listener is built anew. The jump past two minutes shows that no timer of the old window
// fires a second restart.
TEST(VeltoServerPairingTest, CancellingClosesTheWindowAndRestarts) {
    PairingHub p;
    auto& hub = p.hub();
    hub.beginPairing();
    p.h.newLogTexts();
    hub.cancelPairing();
    p.h.run();
    EXPECT_EQ(p.h.newLogTexts().front(), "pairing cancelled");
    EXPECT_FALSE(hub.pairingCode());
    EXPECT_FALSE(hub.enrolment().isPairing());
    EXPECT_FALSE(hub.hasExpiryTimer());
    EXPECT_EQ(p.h.listeners.built.size(), 2u);
    // The old expiry is gone with it.
    p.h.advance(121s);
    EXPECT_EQ(p.h.listeners.built.size(), 2u);
}

// ---- Forgetting

TEST(VeltoServerForgetTest, EachSituationKeepsTheListenerAndAdvertisementConsistent) {
    // One row is one state of the hub at the moment of forgetting. `lines` must match exactly and
    // in order. The last two flags are never both set: the keys are reloaded after a short delay,
    // or when the live session ends, or, with a window open, neither, because a reload would take
    // the window's key away.
    struct Row {
        const char* name;
        bool twoPhones;
        bool liveSession;  // the Pixel's session
        bool otherSession; // the iPhone's session
        bool window;
        bool paused;
        std::vector<std::string> lines;
        std::optional<MacAvailability> advertised; // none: not advertised
        bool restartsAfterDelay;
        bool needsRestart;
    };
    // What is advertised follows from the phones that are left: with none it is notAccepting, with
    // the iPhone still paired it is ready. A paused advertisement isn't touched at all.
    const Row rows[] = {
        {"the only phone, nothing else going on",
         false,
         false,
         false,
         false,
         false,
         {"forgot Pixel - advertising notAccepting in place"},
         MacAvailability::notAccepting,
         true,
         false},
        {"one of two phones",
         true,
         false,
         false,
         false,
         false,
         {"forgot Pixel - advertising ready in place"},
         MacAvailability::ready,
         true,
         false},
        {"the live phone",
         true,
         true,
         false,
         false,
         false,
         {"revoked Pixel - ending its session now", "session ended: revoked",
          "forgot Pixel - advertising ready in place"},
         MacAvailability::ready,
         true,
         false},
        {"another phone's session is live",
         true,
         false,
         true,
         false,
         false,
         {"forgot Pixel - advertising ready in place", "a session is live - reloading the keys when it ends"},
         MacAvailability::ready,
         false,
         true},
        {"advertising paused for the session",
         true,
         false,
         true,
         false,
         true,
         {"forgot Pixel - advertising stays paused for the live session",
          "a session is live - reloading the keys when it ends"},
         std::nullopt,
         false,
         true},
        {"a pairing window is open",
         false,
         false,
         false,
         true,
         false,
         {"forgot Pixel - advertising notAccepting in place",
          "a pairing window is open - keeping it, and its key, alive"},
         MacAvailability::notAccepting,
         false,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PairingHub p({}, row.twoPhones);
        auto& hub = p.hub();
        if (row.liveSession) p.serve(p.pixel);
        if (row.otherSession) p.serve(p.iphone);
        if (row.window) hub.beginPairing();
        // Set directly, in place of the Wi-Fi path that pauses the advertising in a real session.
        if (row.paused) hub.presence().setAdvertisingPaused(true);
        p.h.newLogTexts();
        // Counted before the forget, so that exactly one new advertisement, or none while paused,
        // can be told from those of the set-up.
        const auto advertised = p.h.listener()->advertisements.size();

        hub.forget(p.pixel);
        p.h.run();
        EXPECT_TRUE(p.h.store->peer(p.pixel.deviceID).isAbsent());
        EXPECT_EQ(hub.pairedDevices().size(), row.twoPhones ? 1u : 0u);
        EXPECT_EQ(p.h.newLogTexts(), row.lines);
        if (row.advertised) {
            ASSERT_EQ(p.h.listener()->advertisements.size(), advertised + 1);
            EXPECT_EQ(p.h.listener()->advertisements.back().availability, *row.advertised);
        } else {
            EXPECT_EQ(p.h.listener()->advertisements.size(), advertised);
        }
        EXPECT_EQ(hub.needsRestartAfterSession(), row.needsRestart);

        // Pins the delay of the restart to 400 ms: at 399 ms there is still one listener, and the
        // next millisecond brings the second. The rows that must not restart stay at one.
        p.h.advance(399ms);
        EXPECT_EQ(p.h.listeners.built.size(), 1u);
        p.h.advance(1ms);
        EXPECT_EQ(p.h.listeners.built.size(), row.restartsAfterDelay ? 2u : 1u);
        // The health report counts the phones that are left, so it must not lag behind the store:
        // one after a forget with two phones, zero otherwise.
        EXPECT_EQ(hub.health()[2], fmt::format("{} paired device(s)", row.twoPhones ? 1 : 0));
        if (row.window) {
            EXPECT_TRUE(hub.pairingCode());
        }
    }
}

TEST(VeltoServerForgetTest, TheDelayedRestartLooksAgainWhenItFires) {
    struct Row {
        const char* name;
        // Runs during the restart's 400 ms wait and brings about the state that the timer then has
        // to notice.
        std::function<void(PairingHub&)> meanwhile;
        std::string line;
        bool needsRestart;
    };
    const Row rows[] = {
        {"a session went live", [](PairingHub& p) { p.serve(p.iphone); },
         "a session is live - reloading the keys when it ends", true},
        {"a window opened", [](PairingHub& p) { p.hub().beginPairing(); },
         "a pairing window is open - keeping it, and its key, alive", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Two phones, because the first row needs the iPhone still paired after the Pixel is gone.
        PairingHub p({}, true);
        auto& hub = p.hub();
        hub.forget(p.pixel);
        p.h.run();
        p.h.advance(100ms);
        row.meanwhile(p);
        // Drops what the forget and the change have logged. What is compared below is only the
        // line of the timer, which fires at 100 ms + 300 ms = 400 ms.
        p.h.newLogTexts();
        p.h.advance(300ms);
        EXPECT_EQ(p.h.listeners.built.size(), 1u);
        EXPECT_EQ(p.h.newLogTexts(), std::vector<std::string>{row.line});
        // A live session takes the reload over, so it is remembered for later; an open window
        // drops it without a reminder.
        EXPECT_EQ(hub.needsRestartAfterSession(), row.needsRestart);
    }
}

TEST(VeltoServerForgetTest, ForgettingTheListedEntryItselfIsSafe) {
    // What a settings pane does: hand back the element it shows, which the forget replaces.
    PairingHub p;
    auto& hub = p.hub();
    ASSERT_FALSE(hub.pairedDevices().empty());
    // Copied before the forget, since the element it is read from doesn't outlive the call.
    const auto name = hub.pairedDevices().front().displayName;
    hub.forget(hub.pairedDevices().front());
    p.h.run();
    EXPECT_TRUE(std::none_of(hub.pairedDevices().begin(), hub.pairedDevices().end(),
                             [&](const PairedPeer& peer) { return peer.displayName == name; }));
    EXPECT_FALSE(p.h.logTexts().empty());
    EXPECT_TRUE(p.h.logTexts().back().starts_with("forgot " + name));
}

TEST(VeltoServerForgetTest, TheDelayedRestartEndsWithTheHub) {
    PairingHub p;
    p.hub().forget(p.pixel);
    p.h.run();
    // The harness gives up its own reference below, so this expires only if the delayed restart
    // doesn't keep the hub alive. The second that passes afterwards covers the 400 ms, and the
    // timer must find nothing to restart.
    auto weak = std::weak_ptr<VeltoServer>(p.h.hub);
    p.hub().stop();
    p.h.run();
    p.h.hub.reset();
    EXPECT_TRUE(weak.expired());
    p.h.advance(1s);
    EXPECT_EQ(p.h.listeners.built.size(), 1u);
}

// A phone the keychain will not let go of (it is locked, and the user dismisses the dialog the forget brings
// up to unlock it) is still paired: that is said, with why, and nothing acts as if it were gone; once the
// keychain lets go, the phone goes and the saying with it.
TEST(VeltoServerForgetTest, APhoneTheKeychainWillNotLetGoOfStaysPairedAndThatIsSaid) {
    // The test keeps its own hold on the keyring, to lock it and set its answers after the store
    // has been built on it.
    auto keyring = std::make_shared<test::FakeSecretStore>();
    HubHarness h;
    h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring,
                                                        std::make_shared<test::FakeSecretStore>());
    const auto pixel = HubHarness::peer(1, "Pixel");
    h.otherStore->remember(pixel);
    auto& hub = h.started();
    h.newLogTexts();
    // The phone was saved and the hub started while the keyring was open; only now does it lock.
    // The answer set next is what the fake gives when it is asked to open.
    keyring->setLocked(true);
    keyring->answerOpen(SecretStore::Opening{SecretStore::Opening::Outcome::notUnlocked, {}});
    h.run();
    h.newLogTexts();

    hub.forget(pixel);
    h.run();
    // Longer than the 400 ms after which a forget restarts the listener, so the count of one below
    // shows that a failed forget schedules no reload.
    h.advance(1s);
    EXPECT_EQ(keyring->opened(), 1) << "the forget asks the user to unlock the keychain";
    EXPECT_EQ(h.newLogTexts(),
              std::vector<std::string>{"could not forget Pixel (00000000) - its keyring stayed locked (its "
                                       "dialog was dismissed); it is still paired"});
    // The problem outlasts the log line: the name and the reason are for showing, and the ID says
    // which phone is meant.
    ASSERT_TRUE(hub.pairing().forgetProblem());
    EXPECT_EQ(
        *hub.pairing().forgetProblem(),
        (ForgetProblem{"Pixel", "its keyring stayed locked (its dialog was dismissed)", pixel.deviceID}));
    EXPECT_EQ(hub.pairedDevices(), std::vector<PairedPeer>{pixel});
    EXPECT_EQ(h.listeners.built.size(), 1u);
    // The panel's Unlock alone, dismissed in turn, is said once in the log as well: nothing else would.
    hub.keys().open();
    h.run();
    h.advance(1s);
    EXPECT_EQ(h.newLogTexts(), std::vector<std::string>{"the keyring was not opened - its dialog was closed "
                                                        "without it"});

    // The same request again, now without an obstacle. Success has to clear the earlier problem
    // too, or the panel would go on reporting a phone that is gone.
    keyring->setLocked(false);
    hub.forget(pixel);
    h.run();
    EXPECT_FALSE(hub.pairing().forgetProblem());
    EXPECT_TRUE(hub.pairedDevices().empty());
    EXPECT_TRUE(h.otherStore->peer(pixel.deviceID).isAbsent());
}

// A started hub whose keyring has locked since, and answers an open with `answer` (none: it unlocks).
struct LockedKeyring {
    // The hub starts while the keyring is still open, so the locking reaches it as a change during
    // its run. The members below are initialised before this body, which is why the store can
    // already share the keyring.
    explicit LockedKeyring(std::optional<SecretStore::Opening> answer) {
        h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring,
                                                            std::make_shared<test::FakeSecretStore>());
        h.started();
        keyring->setLocked(true);
        keyring->answerOpen(std::move(answer));
        h.run();
        h.newLogTexts();
    }
    std::shared_ptr<test::FakeSecretStore> keyring = std::make_shared<test::FakeSecretStore>();
    HubHarness h;
};

// Pair... is the user's act: a keyring that is not open is asked to be ready first (its dialog may ask the
// user), and the code shows only once it can keep the pairing; otherwise the notice says why not.
TEST(VeltoServerPairingTest, AKeyringThatIsNotOpenIsMadeReadyBeforeTheCodeShows) {
    using Outcome = SecretStore::Opening::Outcome;
    struct Row {
        const char* user;
        std::optional<SecretStore::Opening> answer; // none: unlocks it
        std::optional<PairingNotice> notice;
        std::string line;
    };
    const Row rows[] = {
        {"unlocks it", std::nullopt, std::nullopt, "pairing window open for 2 minutes - advertised in place"},
        {"declines to make a keyring", SecretStore::Opening{Outcome::notCreated, {}},
         PairingNotice{PairingNotice::Kind::keyringNotCreated, {}},
         "pairing not started - no keyring was made to keep it in"},
        {"declines to unlock it", SecretStore::Opening{Outcome::notUnlocked, {}},
         PairingNotice{PairingNotice::Kind::keyringNotUnlocked, {}},
         "pairing not started - the keyring stays locked"},
        {"cannot be asked", SecretStore::Opening{Outcome::failed, "the keyring service has left the session"},
         PairingNotice{PairingNotice::Kind::keyringUnavailable, "the keyring service has left the session"},
         "pairing not started - the keyring cannot keep it: the keyring service has left the session"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        LockedKeyring locked(row.answer);
        auto& h = locked.h;
        auto& hub = *h.hub;
        auto& keyring = locked.keyring;

        hub.beginPairing();
        // Checked before anything has run: beginPairing() only asks, so there is a notice that it
        // waits, and no code yet. A code shown now could lead to a pairing that cannot be kept.
        EXPECT_FALSE(hub.pairingCode());
        EXPECT_EQ(hub.pairing().notice(), (PairingNotice{PairingNotice::Kind::waitingForKeyring, {}}));
        h.run();
        EXPECT_EQ(keyring->opened(), 1);
        // An empty answer means the keyring unlocked, and that is the only row with a code. In
        // every row the waiting notice must be gone, replaced by the reason or by nothing.
        EXPECT_EQ(hub.pairingCode().has_value(), !row.answer);
        EXPECT_EQ(hub.pairing().notice(), row.notice);
        const auto lines = h.newLogTexts();
        EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end())
            << ::testing::PrintToString(lines);
    }
}

// A quit while Pair... waits for the keyring is no answer of the user's: the log says that the pairing was
// not started because Velto is quitting, and the keyring is not asked.
TEST(VeltoServerPairingTest, AQuitWhileThePairingWaitsForTheKeyringSaysSo) {
    // If the keyring were asked, this answer would log that it stays locked. A different line
    // therefore shows that the quit, and not the user, ended the pairing.
    LockedKeyring locked(SecretStore::Opening{SecretStore::Opening::Outcome::notUnlocked, {}});
    auto& h = locked.h;
    auto& hub = *h.hub;

    hub.beginPairing();
    // Stopped before the harness runs, so the request to open is still waiting and must be
    // dropped: opened() stays at zero.
    hub.stop();
    h.run();
    const auto lines = h.newLogTexts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pairing not started - Velto is quitting"), lines.end())
        << ::testing::PrintToString(lines);
    // Exactly one reason may be given. A second line would mean that the dropped request was also
    // reported as an answer.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("pairing not started"); }),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(hub.pairing().notice());
    EXPECT_EQ(locked.keyring->opened(), 0);
}

} // namespace
} // namespace velto
