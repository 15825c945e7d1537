// The hub's state, its creation, its identity and log, and the event entry with its effects.

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/link/NegotiatedTransport.h"
#include "VeltoCore/wire/MessageJson.h"
#include "net/NetError.h"
#include "tests/support/HubHarness.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

// What was done to a link other than sending on it.
std::vector<test::RecordingTransport::Event> linkOperations(test::RecordingTransport& link) {
    // `auto` makes this a copy, so the filter below leaves the recorder's own events whole for
    // later checks that also look at sends.
    auto events = link.events();
    // With the sends gone, a link that got two sends and then an abort compares equal to a list
    // holding just the abort, however many surfaces went out first.
    std::erase_if(events, [](const auto& e) { return e.what == "send"; });
    return events;
}

using test::HubHarness;
using S = ListenerState;
using E = ListenerEvent;
using Status = VeltoServer::Status;
using Failure = VeltoServer::Failure;
using Property = VeltoServer::Property;

// Each call builds a new value, so comparing the results of two calls shows that failures are
// equal by content. The recovery hint is filled in as well, which lets a test remove it and expect
// a difference.
Failure someFailure() {
    return Failure{Failure::Doing::admittingAPeer, "Update the phone.",
                   ErrorAdvice::VersionRecovery::updatePhone};
}

// ---- Status and failure values

TEST(VeltoServerStatusTest, AFailureComesFirstThenTheListenerState) {
    // The first three fields are the inputs that vary. The peer's name is passed as "Pixel" for
    // every row, so a row expecting `listening` also shows that a known name alone does not make
    // the status connected.
    struct Row {
        bool failed;
        S state;
        bool code;
        Status expected;
    };
    // A failure outranks the state: with one set, even `serving` reports failed. Without one,
    // `stopped` and `failed` both read as idle, with or without a code. A code matters only while
    // no phone is served: `listening` with a code is pairing, but `serving` with a code is still
    // connected.
    const Row rows[] = {
        {false, S::stopped, false, Status::idle()},
        {false, S::failed, false, Status::idle()},
        {false, S::failed, true, Status::idle()},
        {false, S::listening, false, Status::listening()},
        {false, S::listening, true, Status::pairing("CODE")},
        {false, S::admitting, false, Status::listening()},
        {false, S::admitting, true, Status::pairing("CODE")},
        {false, S::serving, true, Status::connected("Pixel")},
        {false, S::admittingWhileServing, true, Status::connected("Pixel")},
        {true, S::serving, false, Status::failed(someFailure())},
        {true, S::stopped, false, Status::failed(someFailure())},
        {true, S::listening, true, Status::failed(someFailure())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.state));
        // The value is wrapped in `std::optional` by hand because the two branches of the
        // conditional need a common type, which `Failure` and `std::nullopt` do not have.
        auto failure = row.failed ? std::optional<Failure>(someFailure()) : std::nullopt;
        auto code = row.code ? std::optional<std::string>("CODE") : std::nullopt;
        EXPECT_EQ(VeltoServer::statusFor(failure, row.state, code, std::string("Pixel")), row.expected);
    }
}

TEST(VeltoServerStatusTest, DoingIsMadeOnlyFromItsExactText) {
    EXPECT_EQ(Failure::doingFromText("admitting a peer"), Failure::Doing::admittingAPeer);
    EXPECT_EQ(Failure::doingFromText("saving a pairing"), Failure::Doing::savingAPairing);
    EXPECT_EQ(Failure::doingFromText("starting the listener"), Failure::Doing::startingTheListener);
    // One capital letter or one trailing space is enough to give no value: the text is neither
    // trimmed nor folded to one case before matching.
    EXPECT_EQ(Failure::doingFromText("Admitting a peer"), std::nullopt);
    EXPECT_EQ(Failure::doingFromText("admitting a peer "), std::nullopt);
    // The two failures differ in nothing but the recovery hint, so their inequality shows that the
    // hint takes part in the comparison. Otherwise a change of hint alone would look like the same
    // failure.
    auto withHint = someFailure();
    auto withoutHint = withHint;
    withoutHint.versionRecovery.reset();
    EXPECT_NE(withHint, withoutHint);
}

// ---- Creation

LinkPath wifiPath() {
    // Everything but the medium keeps its default. The route tests rely on the medium being plain
    // `wifi`, so that it differs from the one the phone reports.
    LinkPath path;
    path.medium = LinkMedium::wifi;
    return path;
}

// All settings, displays and pairings are put in place before `make()`, because the test is about
// what creation itself picks up. Nothing calls `start()`, so any listener, timer or log line found
// afterwards would have come from creation.
TEST(VeltoServerCreationTest, StartsNothingAndReadsItsSettings) {
    HubHarness h;
    // The second screen begins 200 above the first. Together they span x from 0 to 1440 + 1920 =
    // 3360 and y from -200 to 900, which is the 3360 by 1100 expected below. Taking the tallest
    // screen, or ignoring the negative origin, would give a smaller height.
    h.poster->injector->setDisplays(
        {{1, Rect::make(0, 0, 1440, 900), true}, {2, Rect::make(1440, -200, 1920, 1080), false}});
    auto tuning = GestureTuningMessage::from(GestureThresholds{});
    // 0.5 has an exact binary form, so the value survives the trip through JSON unchanged and can
    // be compared with plain equality below.
    tuning.dragWindowSeconds = 0.5f;
    h.defaults->set("com.velto.mac.gestureTuning", nlohmann::ordered_json(tuning));
    // One field of the wrong type spoils the stored appearance, and the hub is expected to come up
    // with the shipped one instead of failing to be created.
    h.defaults->set("com.velto.mac.deckAppearance", UserDefaults::Value{{"refraction", "not a number"}});
    h.defaults->set("com.velto.mac.trackpadLook", "ember");
    h.defaults->set("com.velto.mac.linkPreference", 4);
    // The left value names a kind, 2 giving `micGain`. The 9 on the right names none and leaves
    // that slider without a kind. That differs from a setting that is absent, for which the
    // fallback test expects `volume` on the right.
    h.defaults->set("com.velto.mac.sliderLeft", 2);
    h.defaults->set("com.velto.mac.sliderRight", 9);
    // The stored 3.0 is not taken as it stands: the hub is expected to report 0.25.
    h.defaults->set("com.velto.mac.dropoutCover.horizonSeconds", 3.0);
    h.store->remember(HubHarness::peer(1, "Pixel"));
    auto& hub = h.make();
    // Running the queued work gives anything that creation might have scheduled a chance to show
    // itself. Without this, the checks for an empty log and no listener could pass merely because
    // the work was still waiting.
    h.run();

    EXPECT_TRUE(hub.log().empty());
    EXPECT_TRUE(h.listeners.built.empty());
    EXPECT_EQ(h.vt.clock.sleeperCount(), 0);
    EXPECT_EQ(h.sink->lines().size(), 0u);
    EXPECT_EQ(hub.status(), Status::idle());
    EXPECT_EQ(hub.displayName(), "Studio");
    EXPECT_EQ(hub.enrolment().displayBounds(), (Size2{3360, 1100}));
    // The lifetime is in nanoseconds: 120'000'000'000 is 120 seconds, or two minutes.
    EXPECT_EQ(hub.enrolment().policy().lifetimeNanoseconds(), 120'000'000'000);
    EXPECT_EQ(hub.enrolment().policy().maximumAttempts(), 5);
    EXPECT_EQ(hub.pairedDevices().size(), 1u);
    EXPECT_EQ(hub.gestureTuning(), tuning);
    EXPECT_EQ(hub.deckAppearance(), DeckAppearanceMessage::shipped());
    EXPECT_EQ(hub.trackpadLook(), TrackpadTheme::ember);
    EXPECT_EQ(hub.linkPreference(), LinkPreference::bluetooth);
    EXPECT_EQ(hub.sliderChoice(), VeltoServer::SliderChoice(SliderSetMessage::Kind::micGain, std::nullopt));
    EXPECT_EQ(hub.dropoutCoverHorizonSeconds(), 0.25);
    EXPECT_TRUE(hub.stripTileEnabled());
    EXPECT_EQ(h.experiment->touches, 1);
    EXPECT_TRUE(hub.permissionGranted());
    // With no session there is no attempt, no reported medium and no known path, so the route must
    // equal the one derived from those empty inputs.
    EXPECT_EQ(hub.linkRoute(), LinkRoute::derive(std::nullopt, std::nullopt, LinkMedium::unknown, false));
    EXPECT_EQ(hub.honouredAttempt(), std::nullopt);
    EXPECT_TRUE(hub.unavailableWireFeatures().empty());
    EXPECT_EQ(hub.aimHalo(), std::nullopt);
    EXPECT_EQ(hub.signalPanel(), SignalPanelReading{});
    EXPECT_EQ(hub.signalPanel().verdict, LinkDoctor::Verdict(LinkDoctor::GatheringEvidence{}));
}

// The hub's views are compared with what the session, the poster and the installed link hold, so
// each source is given a value that differs from its idle one first.
TEST(VeltoServerCreationTest, TheSessionViewsComeFromTheLiveSession) {
    HubHarness h;
    auto& hub = h.make();
    auto session = h.makeSession();
    const PointerPosting::AimSnapshot aim{{10, 20}, 5000};
    h.poster->setAimSnapshot(aim);
    // One noted signal makes the session's panel non-empty. Without it the comparison of the two
    // panels could pass with both of them blank.
    session->noteSignal(MessageType::heartbeat);
    hub.liveSession().install(IdempotencyKey{1, 1}, std::make_shared<test::RecordingTransport>(), session);
    // The phone reports `peerToPeerWiFi` while the path seen on the Mac is `wifi`. As the two
    // differ, the route check would notice if they were swapped or if one were used for both.
    PathReportMessage report;
    report.attempt = LinkAttempt::wifiDirect;
    report.medium = LinkMedium::peerToPeerWiFi;
    // The message types in the last argument are those the link cannot carry. `dockRail` comes
    // back from the hub in words for people, as "the trackpad dock".
    HubHarness::showLiveLink(hub.liveSession(), wifiPath(), report, 9, {MessageType::dockRail});
    EXPECT_EQ(hub.aimHalo(), aim);
    EXPECT_EQ(hub.signalPanel(), session->signalReadings());
    EXPECT_FALSE(hub.signalPanel().readings.empty());
    EXPECT_EQ(hub.honouredAttempt(), LinkAttempt::wifiDirect);
    EXPECT_EQ(hub.linkRoute(),
              LinkRoute::derive(LinkAttempt::wifiDirect, LinkMedium::peerToPeerWiFi, LinkMedium::wifi, true));
    EXPECT_EQ(hub.unavailableWireFeatures(), std::vector<std::string>{"the trackpad dock"});
}

// Unusable surroundings must not stop the hub from being created. A look or link preference that
// matches no known value falls back to its default, `slate` and `automatic` here, and an empty
// list of displays gives bounds of zero by zero.
TEST(VeltoServerCreationTest, NoScreenNoHostNameAndUnknownStoredValuesFallBack) {
    HubHarness h;
    h.poster->injector->setDisplays({});
    h.hostName->name = "";
    h.defaults->set("com.velto.mac.trackpadLook", "neon");
    h.defaults->set("com.velto.mac.linkPreference", 9);
    auto& hub = h.make();
    EXPECT_EQ(hub.enrolment().displayBounds(), (Size2{0, 0}));
    EXPECT_EQ(hub.displayName(), "Mac");
    EXPECT_EQ(hub.trackpadLook(), TrackpadTheme::slate);
    EXPECT_EQ(hub.linkPreference(), LinkPreference::automatic);
    // Neither slider setting was stored, so these are the defaults for absent values, not the
    // result of reading an unknown number.
    EXPECT_EQ(hub.sliderChoice(),
              VeltoServer::SliderChoice(SliderSetMessage::Kind::brightness, SliderSetMessage::Kind::volume));
}

TEST(VeltoServerCreationTest, TheStudioSceneCallbackRefreshesTheDeckOnlyWhileTheHubLives) {
    HubHarness h;
    auto& hub = h.make();
    ASSERT_TRUE(h.studio->onSceneChanged);
    h.studio->onSceneChanged(); // no deck publisher yet: nothing
    // The layout's single key is lit when the studio's scene equals its value. Changing the scene
    // to "Live" is therefore a visible change, and one that raises the generation by exactly one.
    DeckOperation live{DeckOperation::Kind::obsScene};
    live.value = UnicodeText("Live");
    hub.setDeckLayout(DeckLayout(DeckSource::custom, {DeckEntry::actionKey(0, live)}, 1));
    hub.surfaces().startDockPublisher();
    h.run();
    // Holding the publisher here keeps it alive after the hub is destroyed, so its generation can
    // still be read at the end.
    auto dock = hub.surfaces().dockPublisher();
    // The baseline is read after `run()`, so the publisher's first publication is already counted
    // and cannot be mistaken for the effect of the scene change.
    const uint32_t generation = dock->generation();
    // The studio switched to the key's scene: it lights up, which the phone sees as new content.
    h.studio->scene = "Live";
    h.studio->onSceneChanged();
    EXPECT_EQ(dock->generation(), generation + 1);
    // A copy is taken before the hub goes, so the call below reaches the same callback whatever
    // the hub's destruction does to the studio's member. It stands for a notice that arrives late.
    auto callback = h.studio->onSceneChanged;
    h.hub.reset();
    // Clearing the scene would put the lit key out again. A callback that still did its work would
    // have something new to publish, so an unchanged generation means that it did nothing. `hub`
    // is a dangling reference from the reset on and must not be used.
    h.studio->scene.reset();
    callback();
    EXPECT_EQ(dock->generation(), generation + 1);
}

TEST(VeltoServerCreationTest, MissingPortsAreRefused) {
    HubHarness h;
    // The set of ports starts complete and loses only its store, so the exception can have no
    // other cause.
    auto ports = h.ports();
    ports.store.reset();
    EXPECT_THROW(VeltoServer::create(ports), std::invalid_argument);
}

// ---- Device identity

TEST(VeltoServerIdentityTest, TheStoredIdentifierIsKeptAndABadOneReplaced) {
    // Thirty-two hexadecimal digits, two for each byte.
    const std::string valid = "00112233445566778899aabbccddeeff";
    struct Row {
        const char* name;
        std::optional<UserDefaults::Value> stored;
        bool kept;
    };
    // Each bad row breaks one rule. Dropping the first digit leaves 31 good ones, while the row
    // with a "g" keeps the full length of 32 and spoils one digit, so the length check and the
    // digit check are tested apart. The number 42 is not text at all.
    const Row rows[] = {
        {"absent", std::nullopt, false},
        {"valid", UserDefaults::Value(valid), true},
        {"31 digits", UserDefaults::Value(valid.substr(1)), false},
        {"not hexadecimal", UserDefaults::Value("0011223344556677889gaabbccddeeff"), false},
        {"not text", UserDefaults::Value(42), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::InMemoryUserDefaults defaults;
        if (row.stored) defaults.set(VeltoServer::deviceIDKey, *row.stored);
        // The count is taken after the row's own `set`, so the differences below come from
        // `loadDeviceID` alone.
        const int writesBefore = defaults.writes();
        auto id = VeltoServer::loadDeviceID(defaults);
        // A good identifier is returned without any write. In the other rows exactly one write
        // stores the new identifier, and a second load must return the same one; otherwise the Mac
        // would change identity at every launch.
        if (row.kept) {
            EXPECT_EQ(id, *DeviceIDText::decode(valid));
            EXPECT_EQ(defaults.writes(), writesBefore);
        } else {
            EXPECT_EQ(defaults.writes(), writesBefore + 1);
            EXPECT_EQ(defaults.string(VeltoServer::deviceIDKey), DeviceIDText::encode(id));
            // The next launch finds it.
            EXPECT_EQ(VeltoServer::loadDeviceID(defaults), id);
        }
    }
    // Two empty stores must not end up with the same identifier, which rules out a fixed fallback
    // value.
    test::InMemoryUserDefaults a, b;
    EXPECT_NE(VeltoServer::loadDeviceID(a), VeltoServer::loadDeviceID(b));
}

// The identifier phones are paired against lives in a file of its own: whatever happens to the settings, the
// file's identifier holds; the settings' copy (where earlier versions kept it) moves in once and is then kept
// in step.
TEST(VeltoServerIdentityTest, TheIdentifierLivesInAFileOfItsOwn) {
    const std::string valid = "00112233445566778899aabbccddeeff";
    const std::string other = "ffeeddccbbaa99887766554433221100";
    // A marker, not contents: the loop below puts a directory where the file should be. Reading a
    // directory fails for root as well, which taking away read permission would not ensure.
    const std::string aFolder = "(a folder)";
    // Another user's file, holding `other`: never read, never written over.
    const std::string theirs = "(another user's)";
    // No value in `file` or `settings` means that nothing is there before the load. `lines` holds
    // the expected messages, with "{file}" standing for a path known only once the temporary
    // directory exists.
    struct Row {
        const char* name;
        std::optional<std::string> file;
        std::optional<UserDefaults::Value> settings;
        std::optional<std::string> id; // none: a new one
        std::vector<std::string> lines;
    };
    // The file wins over the setting, the setting is used when the file gives nothing, and only
    // when both fail is an identifier made. With `valid` in the file and `other` in the settings
    // the result is `valid`. When both are unusable, the complaint about the file comes before the
    // one about the setting.
    const Row rows[] = {
        {"first start", std::nullopt, std::nullopt, std::nullopt, {}},
        {"an earlier version's identifier moves in", std::nullopt, UserDefaults::Value(valid), valid, {}},
        {"settings set aside", valid + "\n", std::nullopt, valid, {}},
        {"a setting of the wrong type", valid, UserDefaults::Value(42), valid, {}},
        {"a setting edited to another identifier", valid, UserDefaults::Value(other), valid, {}},
        {"a damaged file",
         "not an identifier",
         UserDefaults::Value(valid),
         valid,
         {"{file} holds no identifier"}},
        {"a file that cannot be read",
         aFolder,
         UserDefaults::Value(valid),
         valid,
         {"cannot read {file}: Is a directory"}},
        {"another user's file",
         theirs,
         UserDefaults::Value(valid),
         valid,
         {"cannot read {file}: it is not a file of this user's own"}},
        {"nothing usable",
         "",
         UserDefaults::Value("zzz"),
         std::nullopt,
         {"{file} holds no identifier", "the setting com.velto.macDeviceID holds no identifier"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedTemporaryDirectory temp;
        const auto file = temp.path() / "device-id";
        // Giving a file to another user takes root, so the row is skipped for an ordinary user.
        // Root could read the file regardless, which leaves its owner as the only ground for
        // refusing it.
        if (row.file == theirs && ::geteuid() != 0) continue;
        if (row.file == aFolder) {
            std::filesystem::create_directory(file);
        } else if (row.file == theirs) {
            // The contents are a well-formed identifier on purpose. If the ownership check were
            // lost, the load would return `other` and the row would fail.
            std::ofstream(file) << other << "\n";
            ::lchown(file.c_str(), 65534, 65534);
        } else if (row.file) {
            // The text is written as it stands, with no newline added, so the rows cover an
            // identifier both with and without a line end.
            std::ofstream(file) << *row.file;
        }
        test::InMemoryUserDefaults defaults;
        if (row.settings) defaults.set(VeltoServer::deviceIDKey, *row.settings);

        const auto identity = DeviceIdentity::load(defaults, file);
        const std::string id = DeviceIDText::encode(identity.id);
        if (row.id) EXPECT_EQ(id, *row.id);
        // `isNew` is true exactly in the rows that expect no known identifier. One moved in from
        // the settings does not count as new.
        EXPECT_EQ(identity.isNew, !row.id);
        std::vector<std::string> lines;
        for (auto line : row.lines) {
            // The 6 is the length of "{file}". Lines without the marker, such as the one about the
            // setting, pass through unchanged.
            if (const auto at = line.find("{file}"); at != std::string::npos)
                line.replace(at, 6, file.string());
            lines.push_back("device identity: " + line);
        }
        EXPECT_EQ(identity.lines, lines);
        // This holds in every row that reaches it, also where the setting was of the wrong type or
        // held another identifier: the copy in the settings is brought into step with the result.
        EXPECT_EQ(defaults.string(VeltoServer::deviceIDKey), id);
        if (row.file == aFolder) {
            EXPECT_TRUE(std::filesystem::is_directory(file)) << "never written over";
            // The rest of the loop is skipped because the folder is still in the way: no
            // identifier can be stored there, so a second load could not be quiet.
            continue;
        }
        if (row.file == theirs) {
            EXPECT_EQ(test::readWholeFile(file), other + "\n") << "written over";
            continue;
        }
        // A file that already holds the identifier must stay the same byte for byte. The rows
        // without a line end make this sharp, since a rewrite would add a newline and change the
        // contents.
        if (row.file && row.file->starts_with(valid)) {
            EXPECT_EQ(test::readWholeFile(file), *row.file) << "left as it is";
        } else {
            // In the remaining rows the file is created or replaced, with one line and access for
            // its owner only. The mask 0777 removes the bits for the file type, which `st_mode`
            // also carries.
            EXPECT_EQ(test::readWholeFile(file), id + "\n");
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // The next launch finds it, quietly, even with the settings gone.
        defaults.remove(VeltoServer::deviceIDKey);
        // The settings' copy has just been removed, so the identifier can come only from the file.
        const auto again = DeviceIdentity::load(defaults, file);
        EXPECT_EQ(again.id, identity.id);
        EXPECT_FALSE(again.isNew);
        EXPECT_TRUE(again.lines.empty());
    }
}

TEST(VeltoServerIdentityTest, TheHubSaysSoLoudlyWhenItHadToMakeANewIdentifier) {
    test::ScopedTemporaryDirectory temp;
    const auto file = temp.path() / "device-id";
    // Keeps only the lines with the identity prefix, so that the listener's own log lines do not
    // get in the way of the comparisons.
    const auto identityLines = [](HubHarness& h) {
        std::vector<std::string> found;
        for (auto& line : h.logTexts())
            if (line.starts_with("device identity: ")) found.push_back(line);
        return found;
    };
    std::ofstream(file) << "00112233445566778899aabbccddeeff\n";
    {
        // Settings that did not parse were set aside: the paired tablet's identifier is still there.
        HubHarness h;
        // Without a copy in the settings, the file alone has to supply the identifier. The silence
        // checked below therefore means that it was found there.
        h.defaults->remove(VeltoServer::deviceIDKey);
        h.deviceIdentityFile = file;
        h.store->remember(HubHarness::peer(2, "Tablet"));
        auto& hub = h.make();
        EXPECT_EQ(DeviceIDText::encode(hub.deviceID()), "00112233445566778899aabbccddeeff");
        hub.start();
        h.run();
        EXPECT_TRUE(identityLines(h).empty());
    }
    // Now neither the file nor the settings hold an identifier, while the store still knows a
    // paired device. That is the case in which a new identifier costs the user something and must
    // be announced.
    std::filesystem::remove(file);
    HubHarness h;
    h.defaults->remove(VeltoServer::deviceIDKey);
    h.deviceIdentityFile = file;
    h.store->remember(HubHarness::peer(2, "Tablet"));
    auto& hub = h.started();
    const std::string id = DeviceIDText::encode(hub.deviceID());
    // The message carries the new identifier and the number of paired devices, which is 1 because
    // one peer was remembered before the start.
    EXPECT_EQ(identityLines(h),
              std::vector<std::string>{"device identity: NO STORED IDENTIFIER - made a new one, " + id +
                                       "; the 1 paired device(s) will be refused until "
                                       "they pair again"});
    EXPECT_EQ(h.logTexts().front(), identityLines(h).front()) << "the first line of the log";
    // The loss belongs to the hub's creation and not to each start, so a restart must not repeat
    // the message.
    hub.restart();
    h.run();
    EXPECT_EQ(identityLines(h).size(), 1u) << "said once";
}

// ---- Hub log

TEST(VeltoServerLogTest, LinesAreStampedCappedAndGoToTheUnifiedLog) {
    // Declared before the harness, so it is destroyed after it. The observer holds a reference to
    // this counter for as long as the hub lives.
    int logNotices = 0;
    HubHarness h;
    auto& hub = h.make();
    hub.addObserver([&](Property p) { logNotices += p == Property::log; });

    // A line break inside a text stays inside its one line.
    hub.log("two\nlines");
    ASSERT_EQ(hub.log().size(), 1u);
    EXPECT_EQ(hub.log().front(), "12:00:00.000  two\\nlines");
    // The unified log receives the escaped text without the time, which is added only to the hub's
    // own lines.
    EXPECT_EQ(h.sink->lines().front(), (test::LogLine{"com.velto.mac", "server", "two\\nlines"}));
    EXPECT_EQ(logNotices, 1);

    // The numbering starts at 2 because one line is already in the log, so each text is also the
    // position at which its line was written.
    for (int i = 2; i <= 501; ++i) {
        h.timeOfDay = i == 300 ? "00:00:00.000" : "23:59:59.999";
        hub.log(std::to_string(i));
    }
    ASSERT_EQ(hub.log().size(), 500u);
    EXPECT_EQ(hub.log().front(), "23:59:59.999  2");
    EXPECT_EQ(hub.log()[298], "00:00:00.000  300");
    EXPECT_EQ(hub.log().back(), "23:59:59.999  501");
    // The 501st line tells twice: appended, then trimmed.
    EXPECT_EQ(logNotices, 1 + 499 + 2);
}

// ---- Event entry and effects

// A hub brought into a listener state with everything each effect touches in place.
struct StagedHub {
    // The harness has to be the first member: members are initialised in order of declaration, and
    // `session` below is made from it. It is also destroyed last, after the links and publishers.
    HubHarness h;
    // Two separate links, so a test can tell whether an event ended the one being admitted or the
    // one being served.
    std::shared_ptr<test::RecordingTransport> admitting = std::make_shared<test::RecordingTransport>();
    std::shared_ptr<test::RecordingTransport> live = std::make_shared<test::RecordingTransport>();
    std::shared_ptr<LinkSession> session = h.makeSession();
    // Kept here so that a test can still ask whether they poll after the hub has ended its
    // session.
    std::shared_ptr<DockDeckPublisher> dock;
    std::shared_ptr<RailPublisher> rail;

    VeltoServer& hub() { return *h.hub; }

    explicit StagedHub(S state) {
        // The hub gets into `failed` by a real start whose listener cannot be built.
        if (state == S::failed)
            h.listeners.buildError = std::make_exception_ptr(std::runtime_error("no socket"));
        h.started();
        // Cleared again, so that a later start from `failed` can build its listener and reach
        // `listening`.
        h.listeners.buildError = nullptr;
        hub().surfaces().startDockPublisher();
        hub().surfaces().startRailPublisher();
        dock = hub().surfaces().dockPublisher();
        rail = hub().surfaces().railPublisher();
        // The event comes first and moves the state on; the link is then handed to the admission,
        // where a stop or an ended admission finds it to abort.
        auto connect = [&] {
            hub().send(E::peerConnected, "a peer connected");
            hub().admission().hold(admitting);
        };
        auto serve = [&] {
            connect();
            // The name has to be known before `peerAdmitted` is sent, because the effects of that
            // event write "serving Pixel" to the log.
            hub().liveSession().setPeerName("Pixel");
            hub().send(E::peerAdmitted, "a second link was admitted");
            // Takes the link out of the admission without aborting it. A second `connect()` can
            // then hold the same recorder again, and its events are still empty.
            hub().admission().hold(nullptr);
            // Installed only after the event, because a `peerAdmitted` that finds a session in
            // place ends it.
            hub().liveSession().install(IdempotencyKey{1, 1}, live, session);
            // One message type is marked as unavailable, so that ending the session has something
            // to clear in that list.
            HubHarness::showLiveLink(hub().liveSession(), wifiPath(), PathReportMessage{}, 9,
                                     {MessageType::pinchFrame});
        };
        switch (state) {
        // The constructor has started the hub in every case, so `stopped` is reached by a stop and
        // not by leaving the hub untouched.
        case S::stopped:
            hub().stop();
            break;
        case S::listening:
        case S::failed:
            break;
        case S::admitting:
            connect();
            break;
        case S::serving:
            serve();
            break;
        // The order matters: `serve()` uses up its own connection on the way to `serving`, and the
        // second `connect()` then brings a new link in beside the live session.
        case S::admittingWhileServing:
            serve();
            connect();
            break;
        }
        h.run();
        // A non-fatal check, because the fatal ones return from the function and cannot be used in
        // a constructor.
        EXPECT_EQ(hub().lifecycle().state, state);
        // The result is dropped on purpose. Together with clearing the poster, it makes later
        // checks see only the lines and releases caused by the event under test.
        h.newLogTexts();
        h.poster->clear();
    }
};

TEST(VeltoServerEventTest, EachAcceptedEventRunsItsEffectsOnTheHub) {
    // Each flag stands for one effect that can be observed on the hub or its links. A flag that is
    // false is checked too: the effect must then be absent.
    struct Row {
        S from;
        E event;
        S to;
        bool endsSession;
        bool dropsAdmitting;
        bool stopsListener;
        bool startsListener;
    };
    // A session ends when `serving` is left or another phone takes over. `peerAdmitted` does not
    // drop the admitting link, since that link is the one to be served next. Opening a pairing
    // window clears both links but keeps the listener. Stopping from `failed` stops no listener,
    // because none was built.
    const Row rows[] = {
        {S::stopped, E::startRequested, S::listening, false, false, false, true},
        {S::failed, E::startRequested, S::listening, false, false, false, true},
        {S::failed, E::stopRequested, S::stopped, false, false, false, false},
        {S::listening, E::stopRequested, S::stopped, false, false, true, false},
        {S::listening, E::listenerFailed, S::failed, false, false, true, false},
        {S::listening, E::peerConnected, S::admitting, false, false, false, false},
        {S::admitting, E::stopRequested, S::stopped, false, true, true, false},
        {S::admitting, E::listenerFailed, S::failed, false, true, true, false},
        {S::admitting, E::peerAdmitted, S::serving, false, false, false, false},
        {S::admitting, E::admissionEnded, S::listening, false, true, false, false},
        {S::serving, E::stopRequested, S::stopped, true, false, true, false},
        {S::serving, E::listenerFailed, S::failed, true, false, true, false},
        {S::serving, E::peerConnected, S::admittingWhileServing, false, false, false, false},
        {S::serving, E::peerAdmitted, S::serving, true, false, false, false},
        {S::serving, E::sessionEnded, S::listening, true, false, false, false},
        {S::serving, E::peerRevoked, S::listening, true, false, false, false},
        {S::serving, E::pairingWindowOpening, S::listening, true, false, false, false},
        {S::admittingWhileServing, E::stopRequested, S::stopped, true, true, true, false},
        {S::admittingWhileServing, E::listenerFailed, S::failed, true, true, true, false},
        {S::admittingWhileServing, E::peerAdmitted, S::serving, true, false, false, false},
        {S::admittingWhileServing, E::admissionEnded, S::serving, false, true, false, false},
        {S::admittingWhileServing, E::sessionEnded, S::admitting, true, false, false, false},
        {S::admittingWhileServing, E::peerRevoked, S::admitting, true, false, false, false},
        {S::admittingWhileServing, E::pairingWindowOpening, S::listening, true, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << int(row.from) << " + " << int(row.event));
        StagedHub staged(row.from);
        auto& hub = staged.hub();
        // These values are read before the event, since the checks below compare against them.
        const auto listenerBefore = hub.listener();
        const auto builtBefore = staged.h.listeners.built.size();
        const auto generation = hub.sessionGeneration();

        // The admission names the phone before it sends peerAdmitted.
        if (row.event == E::peerAdmitted) hub.liveSession().setPeerName("Pixel");
        EXPECT_TRUE(hub.send(row.event, "the reason"));
        staged.h.run();

        EXPECT_EQ(hub.lifecycle().state, row.to);
        auto logged = staged.h.newLogTexts();
        // The emptiness test comes first because `front()` on an empty vector is undefined, and
        // events such as `peerConnected` need not log anything.
        const bool loggedEnd = !logged.empty() && logged.front() == "session ended: the reason";
        EXPECT_EQ(loggedEnd, row.endsSession);
        // Input is released before the session goes.
        EXPECT_EQ(staged.session->state().releaseCount, row.endsSession ? 1 : 0);
        // The session's own release, then the hub's.
        EXPECT_EQ(staged.h.posterReleases(), row.endsSession ? 2 : 0);
        // The generation moves when a session ends. An admission with no session before it, from
        // `admitting` to `serving`, leaves it alone.
        EXPECT_EQ(hub.sessionGeneration(), generation + (row.endsSession ? 1 : 0));
        if (row.endsSession) {
            // Besides the surfaces the session started with, the live link is only aborted.
            EXPECT_EQ(linkOperations(*staged.live),
                      (std::vector<test::RecordingTransport::Event>{{"abort", {}}}));
            // Everything the hub knew about the ended link must be gone. A value left behind would
            // be shown as if it belonged to the next phone.
            EXPECT_FALSE(hub.activeLink());
            EXPECT_FALSE(hub.activeSession());
            EXPECT_FALSE(hub.activePeerID());
            EXPECT_FALSE(hub.linkPath());
            EXPECT_FALSE(hub.peerPathReport());
            EXPECT_FALSE(hub.negotiatedWireVersion());
            EXPECT_TRUE(hub.unavailableMessageTypes().empty());
            EXPECT_FALSE(hub.macSawDirectLink());
            EXPECT_FALSE(hub.isHoldingInput());
            EXPECT_FALSE(hub.linkVerdict());
            EXPECT_FALSE(hub.latency());
            EXPECT_FALSE(hub.latencyUncertaintyNanoseconds());
            // Without a link nothing polls: the next session's start refreshes the surfaces.
            EXPECT_FALSE(staged.dock->isPolling());
            EXPECT_FALSE(staged.rail->isPolling());
        } else if (staged.live) {
            EXPECT_TRUE(linkOperations(*staged.live).empty());
        }
        if (row.dropsAdmitting) {
            // The events are compared unfiltered here: the link being admitted was aborted and
            // nothing was sent on it.
            EXPECT_EQ(staged.admitting->events(),
                      (std::vector<test::RecordingTransport::Event>{{"abort", {}}}));
            EXPECT_FALSE(hub.admittingLink());
        } else {
            EXPECT_TRUE(staged.admitting->events().empty());
        }
        if (row.stopsListener) {
            EXPECT_EQ(staged.h.listener()->stops, 1);
            EXPECT_FALSE(hub.listener());
            EXPECT_FALSE(hub.hasAcceptTask());
            EXPECT_FALSE(hub.hasWiredHostWatch());
            EXPECT_FALSE(hub.cableAvailable());
        } else if (!row.startsListener && listenerBefore) {
            EXPECT_EQ(hub.listener(), listenerBefore);
        }
        EXPECT_EQ(staged.h.listeners.built.size(), builtBefore + (row.startsListener ? 1 : 0));
        if (row.event == E::peerAdmitted) {
            ASSERT_FALSE(logged.empty());
            // This has to be the last line. When another phone takes over, "session ended" comes
            // first and the new phone's line follows it.
            EXPECT_EQ(logged.back(), "serving Pixel");
            EXPECT_EQ(hub.status(), Status::connected("Pixel"));
        }
    }
}

TEST(VeltoServerEventTest, AnIgnoredEventChangesNothingButStillTellsTheLifecycleObservers) {
    for (auto state : kAllListenerStates) {
        for (auto event : kAllListenerEvents) {
            // The machine itself says which pairs it accepts, and those are skipped. The ignored
            // pairs thus need no table of their own and follow any change to the transitions.
            if (ListenerMachine::transition(state, event)) continue;
            SCOPED_TRACE(::testing::Message() << int(state) << " + " << int(event));
            // Declared before the staged hub, so that it outlives the observer that refers to it.
            std::vector<Property> notices;
            StagedHub staged(state);
            auto& hub = staged.hub();
            // Added after the staging, so the notices from bringing the hub into its state are not
            // recorded.
            hub.addObserver([&](Property p) { notices.push_back(p); });
            const auto health = hub.health();
            const auto logSize = hub.log().size();
            const auto built = staged.h.listeners.built.size();

            EXPECT_FALSE(hub.send(event, "the reason"));
            staged.h.run();

            // Exactly one notice, for the lifecycle. A notice for the log or the status would mean
            // that an effect had run after all.
            EXPECT_EQ(notices, std::vector<Property>{Property::lifecycle});
            EXPECT_EQ(hub.lifecycle().state, state);
            EXPECT_EQ(hub.health(), health);
            EXPECT_EQ(hub.log().size(), logSize);
            EXPECT_EQ(staged.h.listeners.built.size(), built);
            EXPECT_EQ(staged.h.posterReleases(), 0);
        }
    }
}

TEST(VeltoServerEventTest, AFailedBuildInsideTheStartMovesToFailedAndKeepsTheFailureThroughAStop) {
    int lifecycleNotices = 0;
    HubHarness h;
    h.listeners.buildError = std::make_exception_ptr(NetError::listenerFailed("no socket"));
    auto& hub = h.make();
    hub.addObserver([&](Property p) { lifecycleNotices += p == Property::lifecycle; });

    // The result is true although no listener comes up: the start itself was accepted, and the
    // failed build arrives as a second event from inside its effects.
    EXPECT_TRUE(hub.send(E::startRequested, "start requested"));
    EXPECT_EQ(lifecycleNotices, 2); // the start and the nested failure
    EXPECT_EQ(hub.lifecycle().state, S::failed);
    ASSERT_TRUE(hub.failure());
    EXPECT_EQ(hub.failure()->doing, Failure::Doing::startingTheListener);
    EXPECT_EQ(hub.failure()->advice,
              "Velto could not start listening for devices. Another copy may already be running.");
    // The recovery hint concerns mismatched versions, and a listener that could not be built
    // offers none.
    EXPECT_EQ(hub.failure()->versionRecovery, std::nullopt);
    // The log gives the error itself, while the failure's advice above is worded for the user.
    EXPECT_EQ(h.newLogTexts().back(), "failed to start: " + describeError(h.listeners.buildError));
    EXPECT_EQ(h.interfaces->calls(), 0);
    EXPECT_EQ(hub.health().back(), "Not listening");

    // The stop changes the state but keeps the failure, and a failure outranks the state in the
    // status. The user can still read what went wrong after the hub has stopped.
    hub.stop();
    EXPECT_EQ(hub.lifecycle().state, S::stopped);
    EXPECT_TRUE(hub.failure());
    EXPECT_TRUE(hub.status().is<Status::Failed>());

    // Starting again clears it.
    h.listeners.buildError = nullptr;
    hub.start();
    EXPECT_FALSE(hub.failure());
    EXPECT_EQ(hub.status(), Status::listening());
}

TEST(VeltoServerEventTest, StoppingWhileServingReleasesEndsAndStopsInThatOrder) {
    StagedHub staged(S::serving);
    auto& hub = staged.hub();
    // Preferring Bluetooth brings up the second server while the session is live, so the stop has
    // two servers to shut down. The queued work must run before the server can be looked for.
    staged.h.hub->setLinkPreference(LinkPreference::bluetooth);
    staged.h.run();
    ASSERT_TRUE(hub.bleServer());
    // Fetched from the harness while it is running, because the hub no longer has its server after
    // the stop and the count of stops is read then.
    auto ble = staged.h.bluetooth->servers.back();
    staged.h.newLogTexts();

    hub.stop();
    staged.h.run();
    // One line and nothing else, with the reason that `stop()` itself supplies.
    EXPECT_EQ(staged.h.newLogTexts(), std::vector<std::string>{"session ended: the listener is stopping"});
    EXPECT_EQ(hub.status(), Status::idle());
    ASSERT_FALSE(staged.live->events().empty());
    // The abort is the last event on the link, so nothing was sent on it afterwards.
    EXPECT_EQ(staged.live->events().back().what, "abort");
    EXPECT_EQ(staged.h.listener()->stops, 1);
    EXPECT_EQ(ble->stops, 1);
    EXPECT_FALSE(hub.bleServer());
    EXPECT_FALSE(hub.hasBleAcceptTask());
}

TEST(VeltoServerEventTest, EndingASessionRestoresAPausedAdvertisementAndReleasesWithoutASession) {
    StagedHub staged(S::serving);
    auto& hub = staged.hub();
    hub.presence().setAdvertisingPaused(true);
    // Counted after the pause, so that an advertisement caused by pausing is not taken for the one
    // expected from the end of the session.
    const auto advertised = staged.h.listener()->advertisements.size();
    // No `run()` follows, so the checks below see what `send` does before it returns.
    hub.send(E::sessionEnded, "the session's pump finished");
    EXPECT_FALSE(hub.advertisingPaused());
    ASSERT_EQ(staged.h.listener()->advertisements.size(), advertised + 1);
    EXPECT_EQ(staged.h.listener()->advertisements.back().availability, MacAvailability::notAccepting);
    EXPECT_EQ(hub.verdictHold(), VerdictPresenter{});
    // The name stays for the status of a superseding phone.
    EXPECT_EQ(hub.connectedPeerName(), "Pixel");

    // Without a session the poster still lets go.
    StagedHub bare(S::serving);
    // Replaces the staged session with none while the link stays. Only the hub's own release is
    // left, so one is expected here, against two when a session releases as well.
    bare.hub().liveSession().install(IdempotencyKey{1, 1}, bare.live, nullptr);
    bare.hub().send(E::sessionEnded, "the session's pump finished");
    EXPECT_EQ(bare.h.posterReleases(), 1);
    // In `listening` there is no session to end, so even a failing listener must not cause a
    // release.
    StagedHub listening(S::listening);
    listening.hub().send(E::listenerFailed, "the listener could not start");
    EXPECT_EQ(listening.h.posterReleases(), 0);
    // Ending the live session must leave the phone still being admitted alone: the state goes back
    // to `admitting`, and the admission holds the same link as before.
    StagedHub admitting(S::admittingWhileServing);
    admitting.hub().send(E::sessionEnded, "the session's pump finished");
    EXPECT_EQ(admitting.hub().lifecycle().state, S::admitting);
    EXPECT_EQ(admitting.hub().admittingLink(), admitting.admitting);
}

} // namespace
} // namespace velto
