// Starting the listener, the health lines, the advertisement watch, the accept loop, the cable watch with
// its fallback offer, and the settings the hub acts on itself (advertising, Bluetooth, the link preference).

#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "security/KeychainTrustStore.h"
#include "security/PairingKeys.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/HubHarness.h"

#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::FakeNetworkInterfaces;
using test::HubHarness;
using Advertisement = test::FakeAdvertisingListener::Advertisement;
using Status = VeltoServer::Status;

// ---- Starting

TEST(VeltoServerListenerTest, WithNoPairedPhoneOnlyThePairingKeyIsOfferedAndNothingIsAccepted) {
    HubHarness h;
    // By the time started() returns, the hub has built its listener and written its start lines,
    // so the checks can follow at once. Tests that must act between creating the hub and starting
    // it use make(), start() and run() instead.
    auto& hub = h.started();

    ASSERT_EQ(h.listeners.scopes.size(), 1u);
    ASSERT_TRUE(hub.pendingPairingSecret());
    // The expected key is worked out again from the hub's own pending secret and device ID. A
    // listener given the key of some other secret would fail here, even though the list still had
    // one entry.
    EXPECT_EQ(h.listeners.scopes[0].psks(),
              std::vector<LinkKey>{PairingKeys::linkKey(PairingKeys::derivePSK(
                  *hub.pendingPairingSecret(), hub.deviceID(), IdempotencyKey::zero()))});
    EXPECT_TRUE(h.listeners.peerToPeerFlags[0]);
    // The whole list is compared, so a line added to or moved in the start sequence breaks this
    // test. Other tests read the same sequence by index: the paired count at 1 and the cable side
    // at 2, when no line about the keys comes before them.
    EXPECT_EQ(h.logTexts(), (std::vector<std::string>{
                                "log drain: udp 45998 \u2192 ~/.local/state/velto/phone-stream.log",
                                "starting with 0 paired device(s)",
                                "cable side: absent at listener start",
                                "listening on 7000, not accepting - pair a device to enable",
                            }));
    const std::vector<Advertisement> expected{
        {"Studio", hub.deviceID(), MacAvailability::notAccepting, LinkPreference::automatic}};
    EXPECT_EQ(h.listener()->advertisements, expected);
    // The order of the health lines matters as well. Tests below read index 0 for Accessibility, 1
    // for the local network and 2 for the paired count, which holds only while no line about the
    // keys is put in after the first.
    EXPECT_EQ(hub.health(),
              (std::vector<std::string>{"Accessibility granted", "Advertising on the local network",
                                        "0 paired device(s)", "Reachable on the network, port 7000"}));
    EXPECT_EQ(hub.status(), Status::listening());
    EXPECT_TRUE(hub.hasAcceptTask());
    EXPECT_TRUE(hub.hasWiredHostWatch());
    EXPECT_TRUE(hub.advertisementExpected());
    EXPECT_EQ(hub.cableAvailable(), false);
    EXPECT_EQ(h.drain->starts, 1);
    EXPECT_TRUE(hub.surfaces().stripPublisher());
    // The poll exists only while the Accessibility permission is missing. Here it was granted
    // before the start, so there is nothing to wait for.
    EXPECT_FALSE(hub.hasPermissionPoll());
}

TEST(VeltoServerListenerTest, PairedPhonesComeFirstInTheKeyListAndMakeTheMacReady) {
    HubHarness h;
    const auto a = HubHarness::peer(1, "Pixel");
    const auto b = HubHarness::peer(2, "iPhone");
    h.store->remember(a);
    h.store->remember(b);
    auto& hub = h.started();

    const auto keys = h.listeners.scopes[0].psks();
    // Two stored phones and the pending pairing give 2 + 1 = 3 keys. The checks on indexes 0 and 1
    // put the phones first, which leaves the pairing key last.
    ASSERT_EQ(keys.size(), 3u);
    // The store's own order.
    const auto peers = h.store->allPeers();
    // The keys are compared with allPeers() and not with the order of the remember() calls, as the
    // store may return its phones in an order of its own.
    EXPECT_EQ(keys[0], PairingKeys::linkKey(peers[0].key()));
    EXPECT_EQ(keys[1], PairingKeys::linkKey(peers[1].key()));
    const auto lines = h.logTexts();
    EXPECT_EQ(lines[1], "starting with 2 paired device(s)");
    EXPECT_EQ(lines.back(), "listening on 7000 as Studio");
    EXPECT_EQ(h.listener()->advertisements.back().availability, MacAvailability::ready);
    EXPECT_EQ(hub.health()[2], "2 paired device(s)");
}

TEST(VeltoServerListenerTest, AStoredKeyOfAnotherLengthIsLeftOutOfTheKeyListWithOneLine) {
    HubHarness h;
    const auto good = HubHarness::peer(1, "Pixel");
    h.store->remember(good);
    // The empty braces give this phone a key of 0 bytes, which is the length the log line below
    // reports against the 32 expected.
    h.store->remember(PairedPeer{IdempotencyKey{2, 2}, "Damaged", {}});
    h.started();

    const auto keys = h.listeners.scopes[0].psks();
    // Two keys, not three: the good phone's and the pending pairing's. The damaged entry is
    // dropped without keeping the listener from starting or the good phone from being offered.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], PairingKeys::linkKey(good.key()));
    const auto lines = h.logTexts();
    // An exact count, so that a second reading of the store during the start would not be allowed
    // to repeat the complaint.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "keys: ignoring the key stored for Damaged (00000000) - 0 bytes, not 32"),
              1);
    // The damaged phone is also left out of the number announced. Two entries are stored, yet the
    // line says 1.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "starting with 1 paired device(s)"), lines.end());
}

TEST(VeltoServerListenerTest, AKeychainStoreNamesItsBackendInTheLogAndTheHealthLines) {
    // Each row says whether the first secret store accepts writes, and which log line and health
    // line must follow. The two texts differ in wording, so both are spelled out.
    struct Row {
        bool dataProtectionWorks;
        std::string logLine;
        std::string healthLine;
    };
    const Row rows[] = {
        {true, "keys: the keychain", "Keys: in the keychain"},
        {false, "keys: the keychain - no keyring service runs, so they are not encrypted",
         std::string(NetworkPresence::unencryptedKeysLine)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.logLine);
        HubHarness h;
        auto dataProtection = std::make_shared<test::FakeSecretStore>();
        // With its first store refusing to save, KeychainTrustStore falls back to the second one
        // it was given, and the unencrypted wording is expected.
        if (!row.dataProtectionWorks) dataProtection->failStores(-25300);
        h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", dataProtection,
                                                            std::make_shared<test::FakeSecretStore>());
        auto& hub = h.make();
        // The hub has not been started, so the test has the health list built itself. That shows
        // the line about the keys does not depend on a running listener, and the last entry reads
        // "Not listening".
        hub.healthLines();
        EXPECT_EQ(hub.health(), (std::vector<std::string>{"Accessibility granted", row.healthLine,
                                                          "0 paired device(s)", "Not listening"}));
        hub.start();
        h.run();
        // The line about the keys comes second, ahead of the paired count, so with a keychain
        // store the later start lines move down by one.
        EXPECT_EQ(h.logTexts()[1], row.logLine);
    }
}

// Unread, the keychain would look empty: the hub would start with no paired phone and the next pairing would
// fail to save without a word why.
TEST(VeltoServerListenerTest, AKeychainThatCannotBeReadIsSaidAtStartAndInTheHealthLines) {
    HubHarness h;
    auto dataProtection = std::make_shared<test::FakeSecretStore>();
    // The first store has to fail so that the second one, whose read problem is set below, is the
    // one in use.
    dataProtection->failStores(-25300);
    auto file = std::make_shared<test::FakeSecretStore>();
    const std::string problem =
        "/home/ada/.local/share/velto/keychain/com.velto.pairedPeers.json: not a keys "
        "file (it does not parse) - paired phones are refused and new pairings cannot "
        "be saved until it is repaired or moved away";
    file->setReadProblem(problem);
    h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", dataProtection, file);
    auto& hub = h.make();
    hub.start();
    h.run();
    const auto lines = h.logTexts();
    // Gives the position of a line, or lines.size() when it is absent. The three comparisons below
    // rely on that: if the UNREADABLE line were missing, said would equal the size, nothing could
    // be greater, and the second comparison would fail. The last one proves that the starting line
    // itself is present, so together they show all three lines, in order.
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto said = at("keys UNREADABLE: " + problem);
    EXPECT_LT(at("keys: the keychain - no keyring service runs, so they are not encrypted"), said);
    // Not "with 0 paired device(s)": none of them could be read.
    const std::string starting = "starting without the paired phones - they cannot be read yet";
    EXPECT_LT(said, at(starting));
    EXPECT_LT(at(starting), std::ssize(lines));
    const auto unreadable = NetworkPresence::unreadableKeysLine(problem);
    // Counts the line instead of searching for it, so that one helper proves it is shown exactly
    // once now and not at all after the repair.
    const auto health = [&] { return std::count(hub.health().begin(), hub.health().end(), unreadable); };
    EXPECT_EQ(health(), 1);

    // Repaired, the next start says nothing of it.
    file->setReadProblem(std::nullopt);
    // The restart is what makes the hub look at the keys again. Clearing the problem on the fake
    // store alone is not taken here as enough to change the health lines.
    hub.restart();
    h.run();
    EXPECT_EQ(health(), 0);
}

// A keyring locked at start: its phones are not taken for none. The log and the panel say why they wait,
// nobody is asked to pair a phone, and a phone whose key the listener does not hold is not told it is
// unknown; once the keyring is unlocked the listener takes their keys up, without a restart of the program.
// Locked again, the phones known stay known.
TEST(VeltoServerListenerTest, AKeyringLockedAtStartIsSaidAndItsPhonesAreTakenUpOnceUnlocked) {
    HubHarness h;
    auto keyring = std::make_shared<test::FakeSecretStore>();
    h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring,
                                                        std::make_shared<test::FakeSecretStore>());
    const auto phone = HubHarness::peer(1, "Pixel");
    // The phone is saved before the keyring is locked and before the hub exists. The hub therefore
    // has no earlier reading to fall back on, unlike at the second locking further down.
    h.otherStore->remember(phone);
    keyring->setLocked(true);
    auto& hub = h.make();
    hub.start();
    h.run();
    const std::string locked = test::FakeSecretStore::lockedProblem;
    // newLogTexts() returns only what was logged since it was last called. Calls that ignore the
    // result, as further down, are there to discard lines already covered, so that the next check
    // sees new ones alone.
    const auto lines = h.newLogTexts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "keys UNREADABLE: " + locked), lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "starting without the paired phones - they cannot be read yet"),
        lines.end());
    EXPECT_EQ(lines.back(), "listening on 7000, not accepting until the paired phones can be read");
    // The advertisement is the same as for a computer with no paired phone. Only the log, the
    // health line and the withheld flag on the listener's keys tell the two cases apart.
    EXPECT_EQ(h.listener()->advertisements.back().availability, MacAvailability::notAccepting);
    const auto health = [&] {
        return std::count(hub.health().begin(), hub.health().end(),
                          NetworkPresence::unreadableKeysLine(locked));
    };
    EXPECT_EQ(health(), 1);
    EXPECT_TRUE(hub.pairedDevices().empty());
    EXPECT_EQ(hub.keys().problem(), locked);
    EXPECT_TRUE(hub.keys().locked());
    ASSERT_EQ(h.listeners.scopes.size(), 1u);
    EXPECT_EQ(h.listeners.scopes[0].psks().size(), 1u) << "the pending pairing's key only";
    // This flag goes with the short key list: it marks that phones may exist whose keys are not in
    // it, so an unknown key is no proof of an unknown phone.
    EXPECT_TRUE(h.listeners.scopes[0].keysWithheld());
    // Links the listener turns away meanwhile (a paired phone's, perhaps) are said, once in a while.
    const auto turnedAway = h.listeners.scopes[0].turnedAway();
    ASSERT_TRUE(turnedAway);
    const std::string away = "turned away a link - the paired phones cannot be read yet, so it may be one of "
                             "theirs; it is let in once they can be read";
    // Three links in the same moment give one line, and the other two are only counted. After the
    // interval a fourth link logs again and adds "2 more since the last such line", so four calls
    // make two lines.
    for (int i = 0; i < 3; ++i)
        (*turnedAway)();
    h.advance(NetworkPresence::turnedAwayLineInterval);
    (*turnedAway)();
    h.run();
    EXPECT_EQ(h.newLogTexts(), (std::vector<std::string>{away, away + " (2 more since the last such line)"}));

    // Unlocking is enough by itself: the fake store reports the change, and run() lets the hub
    // read the phones again and rebuild the listener. No restart() is called.
    keyring->setLocked(false);
    h.run();
    EXPECT_EQ(hub.pairedDevices(), std::vector<PairedPeer>{phone});
    EXPECT_EQ(health(), 0);
    // The second scope belongs to the rebuilt listener. The first one stays in the list, which is
    // why the new keys are read at index 1.
    ASSERT_EQ(h.listeners.scopes.size(), 2u) << "the listener was not rebuilt with the phone's key";
    const auto keys = h.listeners.scopes[1].psks();
    EXPECT_NE(std::find(keys.begin(), keys.end(), PairingKeys::linkKey(phone.key())), keys.end());
    EXPECT_FALSE(h.listeners.scopes[1].keysWithheld());
    // With no keys withheld there is no callback for links turned away either, so the waiting
    // message cannot be logged by a listener that knows its phones.
    EXPECT_FALSE(h.listeners.scopes[1].turnedAway());
    const auto later = h.newLogTexts();
    EXPECT_NE(std::find(later.begin(), later.end(), "keys: the keychain can be read again"), later.end());
    // Only the end of the line is compared, because the rebuilt listener may listen on another
    // port than the first.
    EXPECT_TRUE(later.back().ends_with(" as Studio")) << later.back();

    // Locked again while listening: said, and the phone known stays known, its key in the listener; a
    // start meanwhile starts with it.
    keyring->setLocked(true);
    h.run();
    EXPECT_EQ(health(), 1);
    EXPECT_EQ(hub.pairedDevices(), std::vector<PairedPeer>{phone});
    // Locking again must not rebuild the listener. A rebuild from an unreadable store could drop
    // the key of a phone that is already known.
    EXPECT_EQ(h.listeners.scopes.size(), 2u);
    h.newLogTexts();
    // A restart does build a new listener, so this is where a phone held only in memory could be
    // lost. The line expected below counts it "as last read", in contrast to the first start,
    // which had no reading to use.
    hub.restart();
    h.run();
    const auto again = h.newLogTexts();
    EXPECT_NE(std::find(again.begin(), again.end(),
                        "starting with 1 paired device(s) as last read - they cannot be read now"),
              again.end())
        << ::testing::PrintToString(again);
}

// A phone the keyring holds that the listener does not (another program kept it there) is read while a
// pairing window keeps the listener from being rebuilt: its key is taken up at once all the same, so that the
// phone is not told it is unknown meanwhile.
TEST(VeltoServerListenerTest, APhoneReadWhileTheRebuildWaitsIsTakenUpAtOnce) {
    HubHarness h;
    auto keyring = std::make_shared<test::FakeSecretStore>();
    const auto file = std::make_shared<test::FakeSecretStore>();
    h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring, file);
    auto& hub = h.started();
    // The open pairing window is what holds back the rebuild. Without it the hub could replace the
    // listener, as in the test above, and the direct route for the key would not be used.
    hub.beginPairing();
    h.run();
    ASSERT_TRUE(hub.pairingCode());
    const auto phone = HubHarness::peer(1, "Pixel");
    // A second, temporary store over the same two secret stores plays the other program. The phone
    // reaches the keyring without passing through the hub's own store object.
    KeychainTrustStore("com.velto.pairedPeers", keyring, file).remember(phone);
    h.newLogTexts();

    // Read again, as after any change of the keyring's access.
    keyring->setLocked(false);
    h.run();
    EXPECT_EQ(hub.pairedDevices(), std::vector<PairedPeer>{phone});
    // The new key is handed to the listener already running, and the number of listeners built
    // stays at 1. The open pairing window is thus not disturbed.
    EXPECT_EQ(h.listener()->acceptedKeys, std::vector<LinkKey>{PairingKeys::linkKey(phone.key())});
    EXPECT_EQ(h.listeners.built.size(), 1u);
    EXPECT_EQ(h.newLogTexts(), std::vector<std::string>{
                                   "the paired phones' keys changed - new ones are taken up now, the rest "
                                   "when the session or pairing window ends"});
    // Read again with nothing new, nothing more is taken up.
    keyring->setLocked(false);
    h.run();
    // The second reading finds the same phone. Its key must not be handed over again, or the list
    // would grow with each change the keyring reports.
    EXPECT_EQ(h.listener()->acceptedKeys.size(), 1u);
}

TEST(VeltoServerListenerTest, ASecondStartChangesNothing) {
    HubHarness h;
    auto& hub = h.started();
    const auto secret = hub.pendingPairingSecret();
    const auto lines = h.logTexts().size();
    // A return value of false means the event was refused in the current state. The checks below
    // confirm that a refusal has no side effects: no second listener, no new pairing secret and no
    // log line.
    EXPECT_FALSE(hub.send(ListenerEvent::startRequested, "start requested"));
    h.run();
    EXPECT_EQ(h.listeners.built.size(), 1u);
    EXPECT_EQ(hub.pendingPairingSecret(), secret);
    EXPECT_EQ(h.logTexts().size(), lines);
}

TEST(VeltoServerListenerTest, AListenerThatCannotStartIsReportedAndDropped) {
    HubHarness h;
    // Not the listener's own error: any failure is reported with its sentence and hint.
    h.listeners.startError = std::make_exception_ptr(ProtocolError::unsupportedVersion(11));
    h.defaults->set("com.velto.mac.linkPreference", 4);
    auto& hub = h.started();

    EXPECT_EQ(hub.lifecycle().state, ListenerState::failed);
    ASSERT_TRUE(hub.failure());
    EXPECT_EQ(hub.failure()->doing, VeltoServer::Failure::Doing::startingTheListener);
    // The advice is made from the error that was thrown, not from the step that failed, so an
    // error about protocol versions keeps its own hint when it comes up while starting the
    // listener.
    EXPECT_EQ(hub.failure()->advice,
              "This computer is running an older version of Velto. Update it, then try again.");
    EXPECT_EQ(hub.failure()->versionRecovery, ErrorAdvice::VersionRecovery::updateMac);
    EXPECT_EQ(h.logTexts().back(), "could not start listening: unsupportedVersion(11)");
    // A listener that failed to start is still stopped, once, and then let go by the hub. The
    // harness keeps its own reference, so the fake can be examined after hub.listener() has become
    // empty.
    EXPECT_EQ(h.listener()->stops, 1);
    EXPECT_FALSE(hub.listener());
    EXPECT_TRUE(h.listener()->advertisements.empty());
    EXPECT_FALSE(hub.hasAcceptTask());
    EXPECT_FALSE(hub.hasWiredHostWatch());
    EXPECT_TRUE(h.bluetooth->servers.empty());
    EXPECT_TRUE(hub.status().is<Status::Failed>());
}

TEST(VeltoServerListenerTest, AStartThatFinishesAfterARestartLeavesTheNewListenerAlone) {
    for (bool firstFails : {true, false}) {
        SCOPED_TRACE(firstFails);
        HubHarness h;
        // Each start now waits for releaseStart(), so the restart below happens while the first
        // listener is still starting and two starts are pending at once.
        h.listeners.holdStarts = true;
        auto& hub = h.make();
        hub.start();
        h.run();
        auto first = h.listener();
        hub.restart();
        h.run();
        auto second = h.listener();
        ASSERT_NE(first, second);
        h.newLogTexts();

        // The error is set before the release, so the old start ends late with a failure in one
        // pass and late with success in the other. Neither result may reach the new listener.
        if (firstFails) first->startError = std::make_exception_ptr(std::runtime_error("port in use"));
        first->releaseStart();
        h.run();
        EXPECT_TRUE(h.newLogTexts().empty());
        EXPECT_FALSE(hub.failure());
        // The state is already "listening" although the second start has not finished. The accept
        // loop is the better sign: it is absent here and appears only after the second release.
        EXPECT_EQ(hub.lifecycle().state, ListenerState::listening);
        EXPECT_EQ(hub.listener(), second);
        EXPECT_TRUE(first->advertisements.empty());
        EXPECT_FALSE(hub.hasAcceptTask());

        second->releaseStart();
        h.run();
        EXPECT_EQ(h.newLogTexts(),
                  std::vector<std::string>{"listening on 7001, not accepting - pair a device to enable"});
        EXPECT_EQ(second->advertisements.size(), 1u);
        EXPECT_TRUE(hub.hasAcceptTask());
    }
}

TEST(VeltoServerListenerTest, TheExperimentHostIsSetOnlyWhileTheExperimentRecords) {
    for (bool active : {true, false}) {
        HubHarness h;
        // The address is set in both passes, so the missing host in the second one can come only
        // from the experiment not being active.
        h.experiment->active = active;
        h.experiment->address = "192.168.1.5";
        h.started();
        EXPECT_EQ(h.listener()->experimentHost(),
                  active ? std::optional<std::string>("192.168.1.5") : std::nullopt);
    }
}

// ---- Accessibility

TEST(VeltoServerListenerTest, TheAccessibilityPollChecksEverySecondUntilGranted) {
    HubHarness h;
    // Set before the hub starts, because the permission is read at the start and the poll is begun
    // only if it is missing.
    h.poster->injector->setCanPost(false);
    auto& hub = h.started();
    EXPECT_EQ(hub.health()[0], "Accessibility MISSING - the cursor cannot move");
    EXPECT_TRUE(hub.hasPermissionPoll());
    h.newLogTexts();

    h.advance(1s);
    EXPECT_TRUE(h.newLogTexts().empty());
    h.poster->injector->setCanPost(true);
    // The first check, at 1 s, found nothing. The permission is granted just after it, so the next
    // check is due at 2 s: at 1.999 s nothing is logged, and one millisecond later the grant is
    // noticed.
    h.advance(999ms);
    EXPECT_TRUE(h.newLogTexts().empty());
    h.advance(1ms);
    EXPECT_EQ(h.newLogTexts(), std::vector<std::string>{"Accessibility granted"});
    EXPECT_FALSE(hub.hasPermissionPoll());
    EXPECT_TRUE(hub.permissionGranted());
    EXPECT_EQ(hub.health()[0], "Accessibility granted");
    // Revoked later: noticed only at the next listener start.
    h.poster->injector->setCanPost(false);
    // The poll ended with the grant, so nobody looks during these five seconds and the hub goes on
    // reporting the old answer.
    h.advance(5s);
    EXPECT_TRUE(hub.permissionGranted());
    hub.restart();
    // There is no run() before this check: restart() reads the permission before it returns.
    EXPECT_FALSE(hub.permissionGranted());
    EXPECT_TRUE(hub.hasPermissionPoll());
}

TEST(VeltoServerListenerTest, StoppingTheListenerEndsTheAccessibilityPoll) {
    HubHarness h;
    h.poster->injector->setCanPost(false);
    auto& hub = h.started();
    hub.stop();
    h.run();
    EXPECT_FALSE(hub.hasPermissionPoll());
    h.poster->injector->setCanPost(true);
    h.advance(3s);
    // The permission was granted after the stop. Had the poll survived, a check within these three
    // seconds would have turned this to true.
    EXPECT_FALSE(hub.permissionGranted());
}

// ---- Advertisement watch

TEST(VeltoServerListenerTest, NoRegistrationWithinTheGraceMarksTheLocalNetworkBlockedUntilOneArrives) {
    HubHarness h;
    // Keeps the fake listener from reporting a registration by itself when it advertises, so the
    // test decides when, and whether, one arrives.
    h.listeners.registerOnAdvertise = false;
    auto& hub = h.started();
    h.newLogTexts();
    // The grace is five seconds: 4999 ms is still within it, and the next millisecond ends it.
    h.advance(4999ms);
    EXPECT_FALSE(hub.localNetworkBlocked());
    h.advance(1ms);
    EXPECT_TRUE(hub.localNetworkBlocked());
    EXPECT_EQ(h.newLogTexts(),
              std::vector<std::string>{"Local Network BLOCKED - this computer is invisible to phones"});
    EXPECT_EQ(hub.health()[1], "Local Network BLOCKED - this computer is invisible to phones");
    // Being blocked is logged once, when it begins, and not repeated however long it lasts.
    h.advance(30s);
    EXPECT_TRUE(h.newLogTexts().empty());

    // Only a successful registration lifts the mark. A report that says false leaves it in place.
    h.listener()->reportRegistration(false);
    h.run();
    EXPECT_TRUE(hub.localNetworkBlocked());
    h.listener()->reportRegistration(true);
    h.run();
    EXPECT_FALSE(hub.localNetworkBlocked());
    EXPECT_EQ(
        h.newLogTexts(),
        std::vector<std::string>{"Local Network advertisement registered - this computer is visible again"});
    EXPECT_EQ(hub.health()[1], "Advertising on the local network");
}

TEST(VeltoServerListenerTest, ARegistrationWithinTheGraceMeansNeverBlocked) {
    HubHarness h;
    h.listeners.registerOnAdvertise = false;
    auto& hub = h.started();
    h.advance(2s);
    h.listener()->reportRegistration(true);
    h.run();
    EXPECT_FALSE(hub.hasAdvertisementGraceTimer());
    // The report came at 2 s and removed the timer. Ten more seconds go well past the 5 s mark,
    // where a timer left running would have fired.
    h.advance(10s);
    EXPECT_FALSE(hub.localNetworkBlocked());
}

TEST(VeltoServerListenerThreadedTest, ARegistrationReportFromAnotherThreadIsHandledOnTheMainExecutor) {
    HubHarness h;
    h.listeners.registerOnAdvertise = false;
    auto& hub = h.started();
    // The thread captures the listener itself, fetched on this thread, so it does not touch the
    // harness. It is joined before run(), so the report is already waiting when this thread
    // handles it.
    std::thread reporter([listener = h.listener()] { listener->reportRegistration(true); });
    reporter.join();
    h.run();
    EXPECT_FALSE(hub.hasAdvertisementGraceTimer());
}

TEST(VeltoServerListenerTest, AReportForAReplacedListenerIsIgnored) {
    HubHarness h;
    h.listeners.registerOnAdvertise = false;
    auto& hub = h.started();
    auto old = h.listener();
    hub.restart();
    h.run();
    old->reportRegistration(true);
    h.run();
    // The late report belongs to the listener that was replaced. If it were taken for the current
    // one it would cancel this timer, and a new listener that never registers would not be marked
    // blocked.
    EXPECT_TRUE(hub.hasAdvertisementGraceTimer());
    h.advance(5s);
    EXPECT_TRUE(hub.localNetworkBlocked());
}

TEST(VeltoServerListenerTest, WatchingAgainKeepsTheFirstGrace) {
    HubHarness h;
    h.listeners.registerOnAdvertise = false;
    auto& hub = h.started();
    h.advance(3s);
    // Refreshing at 3 s watches the advertisement again but keeps the running timer: 3 s + 2 s
    // reaches the 5 s limit. A grace begun afresh would end only at 8 s, and repeated refreshes
    // could put the mark off without end.
    hub.refreshAdvertisement();
    h.advance(2s);
    EXPECT_TRUE(hub.localNetworkBlocked());
}

TEST(VeltoServerListenerTest, WhileAdvertisingIsPausedNothingIsMarkedBlocked) {
    HubHarness h;
    h.listeners.registerOnAdvertise = false;
    auto& hub = h.started();
    // The pause comes after the start, while the grace is already running. The timer must
    // therefore respect the pause when it ends, not only when it is set.
    hub.presence().setAdvertisingPaused(true);
    h.advance(6s);
    EXPECT_FALSE(hub.localNetworkBlocked());
    // Asking for the watch directly while paused must not make the hub expect an advertisement
    // either.
    hub.watchAdvertisement(hub.listener());
    EXPECT_FALSE(hub.advertisementExpected());
    hub.healthLines();
    EXPECT_EQ(hub.health()[1], "Local Network advertising paused for the active session");
}

// ---- Accept loop

TEST(VeltoServerListenerTest, EachAcceptedLinkIsLoggedAndHandedOnUntilTheListenerStops) {
    HubHarness h;
    auto& hub = h.started();
    h.newLogTexts();
    auto link = std::make_shared<test::RecordingTransport>();
    h.listener()->links.push(link);
    h.run();
    EXPECT_EQ(h.newLogTexts().front(), "peer connected - awaiting identity");
    EXPECT_EQ(hub.admittingLink(), link);

    auto listener = h.listener();
    hub.stop();
    h.run();
    // The link was accepted but had not yet identified itself. Stopping the hub aborts it, so it
    // is not left open with nobody to admit it.
    EXPECT_EQ(link->events().back().what, "abort");
    h.newLogTexts();
    EXPECT_FALSE(hub.hasAcceptTask());
    // Pushed to the stopped listener, this link finds no accept loop to take it, so no "peer
    // connected" line appears.
    listener->links.push(std::make_shared<test::RecordingTransport>());
    h.run();
    EXPECT_TRUE(h.newLogTexts().empty());
}

// ---- Cable

TEST(VeltoServerCableTest, TheCableFoundAtStartIsAdvertisedAsTheWiredHost) {
    HubHarness h;
    h.interfaces->set(FakeNetworkInterfaces::cable());
    auto& hub = h.started();
    EXPECT_EQ(h.listener()->wiredHost(), "169.254.3.7");
    EXPECT_EQ(hub.cableAvailable(), true);
    EXPECT_EQ(h.logTexts()[2], "cable side: 169.254.3.7 at listener start");
}

TEST(VeltoServerCableTest, UnpluggingWithCableOnlyOffersTheFallbackOncePerUnpluggedPeriod) {
    // Declared before the harness so that it outlives the hub, whose callback holds a reference to
    // it.
    int offers = 0;
    HubHarness h;
    h.defaults->set("com.velto.mac.linkPreference", 1);
    // A paired phone is one of the conditions for the offer. Without it, unplugging the cable
    // would leave the count at 0.
    h.store->remember(HubHarness::peer(1, "Pixel"));
    h.interfaces->set(FakeNetworkInterfaces::cable());
    auto& hub = h.make();
    hub.setOnCableFallbackNeeded([&] { ++offers; });
    hub.start();
    h.run();
    h.newLogTexts();

    // The cable is still in place, so this check finds no change, and an unchanged cable neither
    // logs nor advertises again.
    h.advance(3s);
    EXPECT_TRUE(h.newLogTexts().empty());
    EXPECT_EQ(offers, 0);

    h.interfaces->set(std::vector<InterfaceAddress>{});
    const auto advertised = h.listener()->advertisements.size();
    h.advance(3s);
    EXPECT_EQ(hub.cableAvailable(), false);
    EXPECT_EQ(h.listener()->wiredHost(), std::nullopt);
    EXPECT_EQ(h.newLogTexts(), std::vector<std::string>{"cable side: gone - advertising without it"});
    // Exactly one new advertisement follows the unplugging. It still carries the wired preference:
    // losing the cable does not change what the user chose.
    ASSERT_EQ(h.listener()->advertisements.size(), advertised + 1);
    EXPECT_EQ(h.listener()->advertisements.back(),
              (Advertisement{"Studio", hub.deviceID(), MacAvailability::ready, LinkPreference::wired}));
    EXPECT_EQ(offers, 1);
    EXPECT_TRUE(hub.cableOnlyUnavailable());
    EXPECT_TRUE(hub.shouldPresentCableFallback());
    // The watch goes on looking while the cable is away, but the offer belongs to the moment it
    // went, so the count stays at 1.
    h.advance(9s);
    EXPECT_EQ(offers, 1);

    hub.dismissCableFallback();
    EXPECT_EQ(h.newLogTexts(),
              std::vector<std::string>{"cable unavailable: keeping Cable only for this unplugged period"});
    EXPECT_FALSE(hub.shouldPresentCableFallback());
    // The dismissal holds for the whole unplugged period, so a new listener started within it must
    // not ask again.
    hub.restart();
    h.run();
    EXPECT_TRUE(hub.cableFallbackDismissed());
    EXPECT_EQ(offers, 1);

    // Any cable ends the period, even one with another name and address. That clears the
    // dismissal, so the next unplugging counts as a new period and brings the second offer.
    h.interfaces->set(FakeNetworkInterfaces::cable("enx2", "169.254.8.8"));
    h.advance(3s);
    EXPECT_FALSE(hub.cableFallbackDismissed());
    EXPECT_EQ(h.newLogTexts().back(), "cable side: 169.254.8.8 - advertising it for direct dials");
    h.interfaces->set(std::vector<InterfaceAddress>{});
    h.advance(3s);
    EXPECT_EQ(offers, 2);
}

TEST(VeltoServerCableTest, TheOfferWaitsForAStateWhereCableOnlyReallyCannotWork) {
    struct Row {
        const char* name;
        std::function<void(HubHarness&)> before; // before the hub starts
        // Runs after start() but before run(), so what it changes is in place when the request
        // queued by the start is judged.
        std::function<void(VeltoServer&)> after; // in the same turn as the start
        int offers;
    };
    // The first row meets every condition and gets its offer. Most of the others take one
    // condition away and expect 0, so a condition no longer checked shows up in the row named
    // after it.
    const Row rows[] = {
        {"cable only, no cable, a phone paired", nullptr, nullptr, 1},
        {"no phone paired", [](HubHarness& h) { h.store->forgetEverything(); }, nullptr, 0},
        {"automatic", [](HubHarness& h) { h.defaults->set("com.velto.mac.linkPreference", 0); }, nullptr, 0},
        {"a pairing window is open", nullptr, [](VeltoServer& hub) { hub.beginPairing(); }, 0},
        {"a phone is connected", nullptr,
         [](VeltoServer& hub) {
             // The two events bring the hub's state to a connected phone without a real link, and
             // no offer may interrupt it.
             hub.send(ListenerEvent::peerConnected, "a peer connected");
             hub.send(ListenerEvent::peerAdmitted, "a second link was admitted");
         },
         0},
        {"no callback", [](HubHarness& h) {}, nullptr, 0},
        {"several requests in one turn", nullptr,
         [](VeltoServer& hub) {
             // With the request made by the start itself there are three in one turn, and they
             // must merge into a single offer.
             hub.scheduleCableFallbackOffer();
             hub.scheduleCableFallbackOffer();
         },
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int offers = 0;
        HubHarness h;
        h.defaults->set("com.velto.mac.linkPreference", 1);
        h.store->remember(HubHarness::peer(1, "Pixel"));
        if (row.before) row.before(h);
        auto& hub = h.make();
        // Before the first look at the interfaces the hub does not know whether there is a cable,
        // and not knowing must not count as being without one.
        EXPECT_FALSE(hub.cableOnlyUnavailable()); // not probed yet
        // This row is picked out by its name, so the text here and in the table must stay the
        // same. It shows that an offer with no callback set does no harm.
        if (std::string(row.name) != "no callback") hub.setOnCableFallbackNeeded([&] { ++offers; });
        hub.start();
        if (row.after) row.after(hub);
        h.run();
        h.advance(10s);
        EXPECT_EQ(offers, row.offers);
    }
}

// ---- Advertising, Bluetooth and the link preference

TEST(VeltoServerSettingsTest, RefreshingAdvertisesTheCurrentAvailabilityOnlyWithAnUnpausedListener) {
    HubHarness h;
    auto& hub = h.make();
    // With no listener yet, the call has nothing to advertise on and must simply return.
    hub.refreshAdvertisement(); // no listener
    hub.start();
    h.run();
    auto listener = h.listener();
    hub.refreshAdvertisement();
    EXPECT_EQ(listener->advertisements.back().availability, MacAvailability::notAccepting);
    h.store->remember(HubHarness::peer(1, "Pixel"));
    // As the hub knows it once it has read the store again, which has the listener take up the phone's key.
    hub.keys().reload();
    h.run();
    // Reading the phone's key may have replaced the listener, so it is fetched again. The old one
    // would not show the new advertisement.
    listener = h.listener();
    hub.refreshAdvertisement();
    EXPECT_EQ(listener->advertisements.back().availability, MacAvailability::ready);
    hub.beginPairing();
    // No refresh is asked for here: opening the pairing window advertises the new availability by
    // itself, before beginPairing() returns.
    EXPECT_EQ(listener->advertisements.back().availability, MacAvailability::pairing);
    const auto count = listener->advertisements.size();
    hub.presence().setAdvertisingPaused(true);
    hub.refreshAdvertisement();
    EXPECT_EQ(listener->advertisements.size(), count);
}

TEST(VeltoServerSettingsTest, ChoosingCableOnlyClearsTheDismissalSavesLogsAndReAdvertises) {
    HubHarness h;
    h.store->remember(HubHarness::peer(1, "Pixel"));
    auto& hub = h.started();
    // Sets the dismissal first, so that choosing Cable only has something to clear.
    hub.dismissCableFallback();
    h.newLogTexts();
    const int writes = h.defaults->writes();

    hub.setLinkPreference(LinkPreference::wired);
    h.run();
    EXPECT_FALSE(hub.cableFallbackDismissed());
    EXPECT_EQ(h.defaults->integer("com.velto.mac.linkPreference"), 1);
    EXPECT_EQ(h.newLogTexts(), std::vector<std::string>{"path preference set to Cable only"});
    EXPECT_EQ(h.listener()->advertisements.back().linkPreference, LinkPreference::wired);

    // Choosing the same preference again is no change. Nothing is logged, and the number of writes
    // stays at one more than before the first choice.
    hub.setLinkPreference(LinkPreference::wired);
    h.run();
    EXPECT_TRUE(h.newLogTexts().empty());
    EXPECT_EQ(h.defaults->writes(), writes + 1);
}

TEST(VeltoServerSettingsTest, TheBluetoothServerRunsExactlyWhileBluetoothIsChosenAndAListenerRuns) {
    HubHarness h;
    auto& hub = h.make();
    hub.setLinkPreference(LinkPreference::bluetooth);
    h.run();
    // The choice is remembered without a listener, but the Bluetooth server waits for one. It is
    // made below by start(), with no second call to set the preference.
    EXPECT_TRUE(h.bluetooth->servers.empty()); // no listener yet

    hub.start();
    h.run();
    ASSERT_EQ(h.bluetooth->servers.size(), 1u);
    auto server = h.bluetooth->servers[0];
    EXPECT_EQ(h.bluetooth->identities[0], std::make_pair(hub.deviceID(), std::string("Studio")));
    EXPECT_EQ(server->starts, 1);
    EXPECT_EQ(hub.bleServer(), server);
    EXPECT_TRUE(hub.hasBleAcceptTask());
    EXPECT_EQ(h.logTexts().back(), "bluetooth: advertising the reduced path");

    // Called while a server already runs, the update must keep it. A second server would show up
    // in the factory's list.
    hub.updateBluetoothServer();
    EXPECT_EQ(h.bluetooth->servers.size(), 1u);

    h.newLogTexts();
    hub.setLinkPreference(LinkPreference::automatic);
    h.run();
    EXPECT_EQ(server->stops, 1);
    EXPECT_FALSE(hub.bleServer());
    EXPECT_FALSE(hub.hasBleAcceptTask());
    EXPECT_EQ(h.newLogTexts(),
              (std::vector<std::string>{"path preference set to Automatic (cable \u2192 Wi-Fi)",
                                        "bluetooth: no longer advertising - the path moved off it"}));
}

// The factory's word that the system bus is back after the servers' connection went with it.
TEST(VeltoServerSettingsTest, TheBluetoothServerIsMadeAgainWhenTheFactorySaysTheBusIsBack) {
    const std::string back = "bluetooth: the system bus is back - publishing to BlueZ again";
    // A server is made again only if Bluetooth is chosen and one was running before. Each of the
    // last two cases lacks one of these.
    struct Case {
        const char* name;
        LinkPreference preference;
        // Why no server could be made before the loss.
        std::optional<std::string> unavailableBefore;
        // In the first case, one server from the start and one for each of the two rounds make 3.
        size_t serversAfter;
    };
    for (const Case& c :
         {Case{"a running server is replaced, each time", LinkPreference::bluetooth, {}, 3},
          Case{"Bluetooth not chosen", LinkPreference::automatic, {}, 0},
          Case{"no server before", LinkPreference::bluetooth, "the system bus cannot be reached", 0}}) {
        SCOPED_TRACE(c.name);
        HubHarness h;
        h.bluetooth->unavailable = c.unavailableBefore;
        auto& hub = h.make();
        hub.setLinkPreference(c.preference);
        hub.start();
        h.run();
        // How often the factory had been asked for a server before the bus returned. The cases
        // that end with no server compare against it, to show that the hub did not even try.
        const size_t asked = h.bluetooth->identities.size();
        // A server could be made from here on, so in the case that had none before, its absence is
        // the hub's decision and not the factory's refusal.
        h.bluetooth->unavailable.reset();
        for (int round = 0; round < 2; ++round) {
            // The hub may not have given the factory a callback when Bluetooth was not chosen, so
            // it is tested before the call.
            if (h.bluetooth->renew) h.bluetooth->renew();
            h.run();
        }
        const auto lines = h.logTexts();
        ASSERT_EQ(h.bluetooth->servers.size(), c.serversAfter);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), back), c.serversAfter ? 2 : 0);
        if (!c.serversAfter) {
            EXPECT_EQ(h.bluetooth->identities.size(), asked) << "nothing is asked of the factory";
            continue;
        }
        // Each server before was stopped; the last runs, with its accept loop.
        for (size_t i = 0; i + 1 < c.serversAfter; ++i)
            EXPECT_EQ(h.bluetooth->servers[i]->stops, 1) << i;
        EXPECT_EQ(h.bluetooth->servers.back()->starts, 1);
        EXPECT_EQ(h.bluetooth->servers.back()->stops, 0);
        EXPECT_EQ(hub.bleServer(), h.bluetooth->servers.back());
        EXPECT_TRUE(hub.hasBleAcceptTask());
    }
}

// The bus gone again just as it came back: no server can be made then, and the next return makes one.
TEST(VeltoServerSettingsTest, ABluetoothServerThatCouldNotBeMadeAtTheReturnIsMadeAtTheNext) {
    HubHarness h;
    auto& hub = h.make();
    hub.setLinkPreference(LinkPreference::bluetooth);
    hub.start();
    h.run();
    ASSERT_EQ(h.bluetooth->servers.size(), 1u);
    const std::string reason = "the system bus cannot be reached";
    // Set after the first server was made, so the hub had one to renew. That is the difference
    // from the case above, where none had ever run and a return of the bus changed nothing.
    h.bluetooth->unavailable = reason;
    h.bluetooth->renew();
    h.run();
    EXPECT_FALSE(hub.bleServer());
    EXPECT_EQ(hub.bluetoothUnavailable(), reason) << "what the panel shows";
    EXPECT_EQ(h.logTexts().back(), "Bluetooth LE unavailable: " + reason);

    h.bluetooth->unavailable.reset();
    h.bluetooth->renew();
    h.run();
    // The failed attempt must not make the hub forget that it wants a server: the next return
    // makes the second one, and the reason shown on the panel is cleared.
    ASSERT_EQ(h.bluetooth->servers.size(), 2u);
    EXPECT_EQ(hub.bleServer(), h.bluetooth->servers.back());
    EXPECT_EQ(hub.bluetoothUnavailable(), std::nullopt);
}

TEST(VeltoServerSettingsTest, WhileAdvertisingIsPausedAPreferenceChangeIsSavedButNotAdvertised) {
    HubHarness h;
    auto& hub = h.started();
    // A pause holds back only the advertisement. The preference is still stored, and at once, as
    // there is no run() before the check.
    hub.presence().setAdvertisingPaused(true);
    const auto count = h.listener()->advertisements.size();
    hub.setLinkPreference(LinkPreference::wifi);
    EXPECT_EQ(h.defaults->integer("com.velto.mac.linkPreference"), 3);
    EXPECT_EQ(h.listener()->advertisements.size(), count);
}

TEST(VeltoServerSettingsTest, TheNewPreferenceIsPushedOnTheLiveLink) {
    for (bool sendFails : {false, true}) {
        SCOPED_TRACE(sendFails);
        HubHarness h;
        auto& hub = h.started();
        auto link = std::make_shared<test::RecordingTransport>();
        if (sendFails) link->failSends(std::make_exception_ptr(TransportError::closed()));
        // Installs a live session directly, without accepting or identifying a phone, so that the
        // hub has a link to push the preference on.
        hub.liveSession().install(IdempotencyKey{1, 1}, link, nullptr);
        h.newLogTexts();

        hub.setLinkPreference(LinkPreference::wired);
        h.run();
        if (sendFails) {
            // Once the session has had its moment to end, which it does not.
            h.vt.advanceInSteps(LiveSession::kSendFailureSettle, LiveSession::kSendFailurePoll);
            EXPECT_EQ(h.newLogTexts().back(), "could not send the path preference: closed");
        } else {
            EXPECT_EQ(h.newLogTexts().back(), "told the phone to use Cable only");
            ASSERT_EQ(link->sent().size(), 1u);
            // The bytes really sent are decoded, so the check covers the encoding too. This is the
            // first packet of the session, hence sequence 1, and its time comes from the harness's
            // clock, not the system's.
            const auto packet = PacketCodec::decode(link->sent()[0].bytes);
            EXPECT_EQ(packet.payload, Payload(LinkPreferenceMessage{LinkPreference::wired}));
            EXPECT_EQ(packet.sequence, 1u);
            EXPECT_EQ(packet.timestamp, uint64_t(h.timestamps->nanoseconds()));
        }
    }
}

// A link whose sends wait until the test lets them fail.
class HeldTransport final : public Transport {
public:
    asio::awaitable<void> sendDatagram(Datagram) override {
        // Nothing is ever pushed into this queue, so the send stays pending until the test calls
        // held.finish(), and then fails as on a closed link.
        co_await held.pop();
        throw TransportError::closed();
    }
    // Nothing arrives here either, so the session does not end by itself through its receiving
    // side and the test alone chooses the moment.
    asio::awaitable<Datagram> receive() override { return inbound.pop(); }
    asio::awaitable<void> close() override { co_return; }
    asio::awaitable<void> abort() override { co_return; }
    DatagramQueue held;
    DatagramQueue inbound;
};

// The session may end before the send fails, or just after it (a phone that closes its link, as after a
// pairing, fails the send before its session learns it ended): neither is a failure to report.
TEST(VeltoServerSettingsTest, ASendCutShortByTheSessionsEndIsNotLoggedAsAFailure) {
    // The moment the session ends, relative to the failing send. Only with never is the failure a
    // real one that has to be logged.
    enum class End { before, justAfter, never };
    for (End end : {End::before, End::justAfter, End::never}) {
        SCOPED_TRACE(int(end));
        HubHarness h;
        auto& hub = h.started();
        auto link = std::make_shared<HeldTransport>();
        hub.liveSession().install(IdempotencyKey{1, 1}, link, nullptr);
        hub.setLinkPreference(LinkPreference::wired);
        // Brings the send as far as its wait, so that it is already under way when the session
        // ends in the first case.
        h.run();
        h.newLogTexts();
        if (end == End::before) hub.liveSession().end();
        link->held.finish();
        h.run();
        // Three polls must take less than the settling time. The hub is then still waiting to see
        // whether the session ends, and the justAfter case ends it within that wait.
        h.vt.advanceInSteps(LiveSession::kSendFailurePoll * 3, LiveSession::kSendFailurePoll);
        if (end == End::justAfter) hub.liveSession().end();
        // Lets the full settling time pass after the point where the session may have ended, so a
        // failure still to be reported has been logged by now.
        h.vt.advanceInSteps(LiveSession::kSendFailureSettle, LiveSession::kSendFailurePoll);
        const auto lines = h.newLogTexts();
        const bool logged = std::find(lines.begin(), lines.end(),
                                      "could not send the path preference: closed") != lines.end();
        EXPECT_EQ(logged, end == End::never);
        // In none of the three cases did the message go out, so the line that claims success must
        // be absent as well, including where the failure is kept quiet.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "told the phone to use Cable only"), 0);
    }
}

} // namespace
} // namespace velto
