/*
 * Checks the panel's wording functions on plain values, then the QML panel itself in a real
 * window. The view tests put a `HubBridge` in the QML context as `hub`; its readings are either
 * applied by hand with no server behind it, or come from a server that `HubHarness` starts. Items
 * are looked up by object name, and their visibility, size and texts are compared with what the
 * state calls for. Where a server takes part, a click or a change in a fake service is followed by
 * `h.run()` so the server acts on it, and then by a spin of Qt's events so the layout follows.
 */
#include "VeltoMac/app/MenuBarPanel.h"

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/PairingArtworkItem.h"
#include "VeltoMac/app/SymbolImageProvider.h"
#include "VeltoMacKit/hub/NetworkPresence.h"
#include "security/KeychainTrustStore.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/HubHarness.h"
#include "tests/support/QrCodeReader.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/SimulatedPhone.h"

#include <QIcon>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Status = VeltoServer::Status;

// Only the advice and the recovery vary, as they are what the panel's expectations turn on: the
// advice is the whole status text, and a recovery adds the version link.
VeltoServer::Failure failure(std::string advice, std::optional<ErrorAdvice::VersionRecovery> recovery = {}) {
    return {VeltoServer::Failure::Doing::admittingAPeer, std::move(advice), recovery};
}

// Stores the samples as given and does not sort them, so pass them in ascending order; the median
// is expected from their middle.
LatencySnapshot latency(std::vector<int64_t> sorted) {
    LatencySnapshot s;
    s.sortedNanoseconds = std::move(sorted);
    return s;
}

// The detail line has two independent parts, the route's headline and the median latency, joined
// by a middle dot only when both are there. With neither, the result is `nullopt` rather than an
// empty string.
TEST(MenuBarPanelTest, StatusTextAndDetail) {
    struct Case {
        const char* name;
        HubReading reading;
        std::string text;
        std::optional<std::string> detail;
    };
    // Has everything the detail line can show. The readings after it are copies with something
    // taken away, so a field added here reaches them too.
    HubReading wired;
    wired.status = Status::connected("Ana's phone");
    wired.route = {LinkRoute::Leg::cable, LinkRoute::Leg::cable};
    wired.linkPath = LinkPath{};
    // The middle sample, 12,340,000 ns, is 12.34 ms and shows as "12.3 ms". The mean would be 17.4
    // ms, so the uneven last sample tells a median from an average.
    wired.latency = latency({10'000'000, 12'340'000, 30'000'000});
    HubReading noPath = wired;
    // The route's legs stay set; it is the missing link path alone that keeps the headline out of
    // the line.
    noPath.linkPath.reset();
    HubReading bare = noPath;
    // A snapshot that is there but holds no samples has no median. It must add nothing to the
    // line, just as an absent snapshot does in `routeOnly`.
    bare.latency = latency({});
    HubReading routeOnly = wired;
    routeOnly.latency.reset();
    const Case cases[] = {
        {"pairing", {.status = Status::pairing("AB-CD")}, "Pairing", {}},
        {"idle", {.status = Status::idle()}, "Not running", {}},
        {"listening", {.status = Status::listening()}, "Waiting for a device", {}},
        {"failed", {.status = Status::failed(failure("The link failed."))}, "The link failed.", {}},
        {"connected, route and median", wired, "Connected to Ana's phone",
         wired.route.headline() + " \u00B7 12.3 ms"},
        {"no link path: the route is left out", noPath, "Connected to Ana's phone", "12.3 ms"},
        {"no samples and no path: no line", bare, "Connected to Ana's phone", {}},
        {"route alone", routeOnly, "Connected to Ana's phone", wired.route.headline()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MenuBarPanel::statusText(c.reading.status), c.text) << c.name;
        // Compares two optionals, so a case's `{}` demands that there is no detail at all; an
        // empty string would fail.
        EXPECT_EQ(MenuBarPanel::statusDetail(c.reading), c.detail) << c.name;
    }
}

TEST(MenuBarPanelTest, UnavailableSentenceHealthAndAdvisory) {
    // The sentence's first letter is raised, and a single feature takes "is" where several take
    // "are".
    EXPECT_EQ(MenuBarPanel::unavailableSentence({"the trackpad dock"}), "The trackpad dock is unavailable.");
    EXPECT_EQ(MenuBarPanel::unavailableSentence({"the trackpad dock", "link reporting"}),
              "The trackpad dock and link reporting are unavailable.");
    // From three names on, commas alone join them, with no "and" before the last, and only the
    // first letter of the sentence is raised.
    EXPECT_EQ(MenuBarPanel::unavailableSentence({"a", "b", "c"}), "A, b, c are unavailable.");

    const std::string unencrypted(NetworkPresence::unencryptedKeysLine);
    // Built by the function that words the line elsewhere, so the filter is tested against the
    // real wording and not a copy that could drift from it.
    const std::string locked =
        NetworkPresence::unreadableKeysLine("the login keyring is locked - unlock it to "
                                            "use the paired phones");
    // The lines kept stay in the order given. The match is case-sensitive: "MISSING" is kept while
    // "missing in lower case" is dropped. An ordinary "Keys:" line is dropped too, so the two
    // keyring warnings are not let through for merely being about keys.
    EXPECT_EQ(
        MenuBarPanel::healthWarnings({"Accessibility granted",
                                      "Accessibility MISSING - the cursor cannot move",
                                      "Keys: in the login keyring (Secret Service)", unencrypted, locked,
                                      "missing in lower case", "1 paired device(s)"}),
        (std::vector<std::string>{"Accessibility MISSING - the cursor cannot move", unencrypted, locked}));

    const LinkRoute route{LinkRoute::Leg::wifi, LinkRoute::Leg::wifi};
    // No verdict, a healthy link and one still being judged all give no advisory; the verdicts
    // after these each give one.
    EXPECT_FALSE(MenuBarPanel::advisory(std::nullopt, route));
    EXPECT_FALSE(MenuBarPanel::advisory(LinkDoctor::Verdict(LinkDoctor::Healthy{}), route));
    EXPECT_FALSE(MenuBarPanel::advisory(LinkDoctor::Verdict(LinkDoctor::GatheringEvidence{}), route));
    EXPECT_EQ(MenuBarPanel::advisory(LinkDoctor::Verdict(LinkDoctor::PhoneCappedAtThirty{}), route)->title,
              "iPhone is sending at 30Hz");
    EXPECT_EQ(MenuBarPanel::advisory(LinkDoctor::Verdict(LinkDoctor::PhoneCappedAtSixty{}), route)->title,
              "iPhone is sending at 60Hz");
    EXPECT_EQ(MenuBarPanel::advisory(LinkDoctor::Verdict(LinkDoctor::RadioStalling{200}), route)->title,
              "Radio stalling");
}

// The hub's paired phones kept in a keyring that the test can lock or silence; returns the keyring.
std::shared_ptr<test::FakeSecretStore> keysInAKeyring(test::HubHarness& h) {
    // The caller gets the same object the trust store holds, so locking or silencing it later acts
    // on what the hub reads. Call this before `h.started()`, as the tests do, so that the hub
    // starts with this store. The second store is a separate one that is not handed back.
    auto keyring = std::make_shared<test::FakeSecretStore>();
    h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring,
                                                        std::make_shared<test::FakeSecretStore>());
    return keyring;
}

// The QML panel over a bridge fed with readings, as the hub would give them.
class PanelView {
public:
    // Without a hub the bridge shows only what a test passes to `apply`. The image provider, the
    // type and the `hub` property all come before `setSource`, because the QML is loaded there and
    // looks them up while loading.
    explicit PanelView(std::shared_ptr<VeltoServer> hub = nullptr)
        : bridge(std::move(hub)) {
        // The engine takes ownership of the provider, so nothing here deletes it.
        engine.addImageProvider("symbol", new SymbolImageProvider);
        qmlRegisterType<PairingArtworkItem>("Velto", 1, 0, "PairingArtwork");
        // The engine does not take ownership of the bridge; it stays a member and has to outlive
        // the items bound to it.
        engine.rootContext()->setContextProperty("hub", &bridge);
        view = std::make_unique<QQuickView>(&engine, nullptr);
        // The window takes its size from the QML root, so checking the window's width also checks
        // the width the panel gives itself.
        view->setResizeMode(QQuickView::SizeViewToRootObject);
        // A load error leaves no root object and throws nothing, which is why tests check
        // `rootObject()` before they use the panel.
        view->setSource(QUrl("qrc:/velto/qml/MenuBarPanel.qml"));
        view->show();
    }
    // The window and its items must go before the engine and the bridge that their bindings read.
    // The order of the members gives the same result, with `view` declared last; keep it last if
    // members are added.
    ~PanelView() { view.reset(); }

    // Needs a loaded root object. Searches all its descendants by object name and gives null when
    // none has that name.
    QQuickItem* find(const char* name) const { return view->rootObject()->findChild<QQuickItem*>(name); }
    // Shown and taking space: visible itself and in every parent.
    bool shows(const char* name) const {
        // A name that does not exist counts as not shown. An expectation that something is hidden
        // therefore proves little unless the same name is also expected to show somewhere.
        const QQuickItem* item = find(name);
        return item && item->isVisible() && item->height() > 0;
    }
    // Gives an empty string both for a missing item and for one without text.
    QString text(const char* name) const {
        const QQuickItem* item = find(name);
        return item ? item->property("text").toString() : QString();
    }
    // Runs events for a fixed time so that the layout can catch up with the last reading, then
    // renders a frame. It waits for no particular condition, so anything slower needs a wait of
    // its own.
    QImage settle() {
        test::spin(50);
        return view->grabWindow();
    }

    HubBridge bridge;
    QQmlEngine engine;
    std::unique_ptr<QQuickView> view;
};

// One panel goes through all the states in turn, so each case also checks that the sections of the
// state before it have gone.
TEST(MenuBarPanelViewTest, SectionsFollowTheHubState) {
    VELTO_REQUIRE_DISPLAY();
    PanelView panel;
    ASSERT_TRUE(panel.view->rootObject()) << "the panel's QML did not load";

    HubReading connected;
    // The tags belong to the name. The status texts below expect them literally, which they could
    // not be if the panel read the name as rich text.
    connected.status = Status::connected("<b>Ana</b>'s phone");
    connected.route = {LinkRoute::Leg::wifi, LinkRoute::Leg::wifi};
    connected.linkPath = LinkPath{};
    connected.latency = latency({8'000'000});
    connected.missingFeatures = {"the trackpad dock", "link reporting"};
    connected.linkVerdict = LinkDoctor::Verdict(LinkDoctor::PhoneCappedAtThirty{});

    // Despite its name this is the healthy connection: no missing features and a `Healthy`
    // verdict, so the compatibility and advisory sections must go while the detail line stays.
    HubReading stalling = connected;
    stalling.missingFeatures.clear();
    stalling.linkVerdict = LinkDoctor::Verdict(LinkDoctor::Healthy{});

    // Three separate warnings in one reading: the cards must stand side by side, none replacing
    // another. Of the health lines only the first calls for the user.
    HubReading cable;
    cable.status = Status::listening();
    cable.cableFallbackApplies = true;
    cable.localNetworkBlocked = true;
    cable.permissionGranted = false;
    cable.health = {"Accessibility MISSING - the cursor cannot move", "Local Network ok",
                    "2 paired device(s)"};

    // A Wayland desktop whose portal consent was refused: the card names it and asks again.
    HubReading refused;
    refused.status = Status::listening();
    refused.permissionGranted = false;
    refused.inputProblem = "Remote control was not allowed in the desktop\u2019s dialog.";
    refused.inputTitle = "Remote desktop permission needed";
    // This is what brings up the Ask Again button; the `cable` reading leaves it unset and gets
    // the permission card without the button.
    refused.canRequestInput = true;

    struct Case {
        const char* name;
        HubReading reading;
        QString statusText;
        QString dot;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    };
    // The paired phones locked away, or a keyring that does not answer.
    const std::string lockedProblem =
        "the login keyring is locked - the paired phones in it cannot be read until it is unlocked";
    HubReading locked;
    locked.status = Status::listening();
    // The problem and the locked flag are separate. The problem brings up the keyring card, and
    // the flag adds its Unlock button; `silent` below has the first without the second.
    locked.keysProblem = lockedProblem;
    locked.keyringLocked = true;
    locked.health = {NetworkPresence::unreadableKeysLine(lockedProblem), "0 paired device(s)"};
    // While the keyring is being opened the card stays, but Unlock is no longer offered.
    HubReading unlocking = locked;
    unlocking.keyringOpening = true;
    HubReading silent;
    silent.status = Status::listening();
    silent.keysProblem =
        "the login keyring does not answer (Timeout was reached) - the paired phones cannot be "
        "read";
    using Notice = PairingNotice;
    // Wraps a notice in an otherwise quiet listening reading. Of the kinds used here,
    // `waitingForKeyring` takes Pair away and offers Cancel, while the others keep Pair and offer
    // OK.
    const auto noticed = [](Notice notice) {
        HubReading reading;
        reading.status = Status::listening();
        reading.pairingNotice = std::move(notice);
        return reading;
    };

    // Each name is checked in each case, shown or not. Every one of them is expected to show in at
    // least one case, so a renamed item fails there instead of passing everywhere as hidden. Keep
    // that so when adding a name.
    const std::vector<const char*> all{
        "pairing.begin",        "accessibility.warning",  "localNetwork.warning", "cableFallback.warning",
        "wire.compatibility",   "pairing.section",        "link.advisory",        "status.detail",
        "status.versionUpdate", "accessibility.askAgain", "keyring.warning",      "keyring.unlock",
        "pairing.notice",       "pairing.noticeCancel",   "pairing.noticeDone"};
    const Case cases[] = {
        {"listening",
         {.status = Status::listening()},
         "Waiting for a device",
         "neutral",
         {"pairing.begin"},
         {}},
        {"idle", {.status = Status::idle()}, "Not running", "neutral", {"pairing.begin"}, {}},
        {"pairing",
         {.status = Status::pairing("BVXF-VQGB-7GH7")},
         "Pairing",
         "pairing",
         {"pairing.section"},
         {}},
        {"failed, phone too old",
         {.status =
              Status::failed(failure("Update the iPhone app.", ErrorAdvice::VersionRecovery::updatePhone))},
         "Update the iPhone app.",
         "failed",
         {"pairing.begin", "status.versionUpdate"},
         {}},
        {"failed without a hint",
         {.status = Status::failed(failure("The listener failed."))},
         "The listener failed.",
         "failed",
         {"pairing.begin"},
         {}},
        {"connected with an old phone app capped at 30 Hz",
         connected,
         "Connected to <b>Ana</b>'s phone",
         "connected",
         {"pairing.begin", "status.detail", "wire.compatibility", "link.advisory"},
         {}},
        {"connected and healthy",
         stalling,
         "Connected to <b>Ana</b>'s phone",
         "connected",
         {"pairing.begin", "status.detail"},
         {}},
        {"cable only without a cable, permissions missing",
         cable,
         "Waiting for a device",
         "neutral",
         {"pairing.begin", "accessibility.warning", "localNetwork.warning", "cableFallback.warning"},
         {}},
        {"portal consent refused",
         refused,
         "Waiting for a device",
         "neutral",
         {"pairing.begin", "accessibility.warning", "accessibility.askAgain"},
         {}},
        {"keyring locked",
         locked,
         "Waiting for a device",
         "neutral",
         {"pairing.begin", "keyring.warning", "keyring.unlock"},
         {}},
        {"keyring unlocking",
         unlocking,
         "Waiting for a device",
         "neutral",
         {"pairing.begin", "keyring.warning"},
         {}},
        {"keyring not answering",
         silent,
         "Waiting for a device",
         "neutral",
         {"pairing.begin", "keyring.warning"},
         {}},
        {"pairing waits for the keyring",
         noticed({Notice::Kind::waitingForKeyring, {}}),
         "Waiting for a device",
         "neutral",
         {"pairing.notice", "pairing.noticeCancel"},
         {}},
        {"pairing declined to create a keyring",
         noticed({Notice::Kind::keyringNotCreated, {}}),
         "Waiting for a device",
         "neutral",
         {"pairing.begin", "pairing.notice", "pairing.noticeDone"},
         {}},
        {"pairing did not complete",
         noticed({Notice::Kind::didNotComplete, "velto-phone"}),
         "Waiting for a device",
         "neutral",
         {"pairing.begin", "pairing.notice", "pairing.noticeDone"},
         {}},
        {"pairing did not complete, its key stayed",
         noticed({Notice::Kind::didNotCompleteKeyStayed, "velto-phone"}),
         "Waiting for a device",
         "neutral",
         {"pairing.begin", "pairing.notice", "pairing.noticeDone"},
         {}},
    };
    for (const auto& c : cases) {
        panel.bridge.apply(c.reading);
        const QImage picture = panel.settle();
        // Makes a file name of the case's name: "failed, phone too old" becomes
        // "panel-failed-phone-too-old". Case names must stay distinct or their pictures overwrite
        // each other.
        test::saveScreenshot(picture,
                             QString("panel-%1").arg(QString(c.name).replace(' ', '-').replace(',', "")));
        EXPECT_EQ(panel.text("status.text"), c.statusText) << c.name;
        EXPECT_EQ(panel.bridge.dot(), c.dot) << c.name;
        for (const char* name : all) {
            // The `string_view` makes the search compare characters. Comparing the `const char*`
            // values would compare addresses, and equal literals need not share one.
            const bool expected =
                std::find(c.shown.begin(), c.shown.end(), std::string_view(name)) != c.shown.end();
            EXPECT_EQ(panel.shows(name), expected) << c.name << ": " << name;
        }
        // Settings and Quit must be there in every state, so they are checked apart from the
        // table.
        EXPECT_TRUE(panel.shows("app.settings") && panel.shows("app.quit")) << c.name;
        EXPECT_EQ(panel.view->width(), 300) << c.name;
    }

    // Texts from outside stay plain: the peer name's markup is shown, not interpreted.
    panel.bridge.apply(connected);
    // Texts can be read straight after `apply`, since bindings follow the bridge's change signals
    // at once. Heights and positions need the event loop first, hence the spins further down.
    EXPECT_EQ(panel.find("status.text")->property("textFormat").toInt(), int(Qt::PlainText));
    // A single sample is its own median: 8,000,000 ns gives "8.0 ms", with the decimal kept even
    // when it is zero.
    EXPECT_EQ(panel.text("status.detail"),
              QString::fromStdString(connected.route.headline() + " \u00B7 8.0 ms"));
    EXPECT_EQ(panel.bridge.compatibilitySentence(), "The trackpad dock and link reporting are unavailable.");
    EXPECT_EQ(panel.bridge.advisoryTitle(), "iPhone is sending at 30Hz");
    EXPECT_EQ(panel.find("status.versionUpdate") ? panel.bridge.versionLinkTitle() : QString(), QString());

    // Health lines: only the ones that need the user, and no space without them.
    panel.bridge.apply(cable);
    test::spin(20);
    auto* health = panel.find("status.health");
    ASSERT_TRUE(health);
    EXPECT_EQ(panel.bridge.healthWarnings(), QStringList{"Accessibility MISSING - the cursor cannot move"});
    EXPECT_GT(health->height(), 0);
    const std::string unreadable = NetworkPresence::unreadableKeysLine(
        "the login keyring is locked - the paired phones in it cannot be read until it is unlocked");
    // This reading has the unreadable-keys line but no `keysProblem`, so there is no keyring card
    // and the line stays among the warnings. It is the last of them because the line counting the
    // paired devices is filtered out.
    panel.bridge.apply(
        {.status = Status::listening(),
         .health = {std::string(NetworkPresence::unencryptedKeysLine), unreadable, "0 paired device(s)"}});
    test::saveScreenshot(panel.settle(), "panel-keychain-unreadable");
    EXPECT_EQ(panel.bridge.healthWarnings().back(), QString::fromStdString(unreadable));
    panel.bridge.apply({.status = Status::listening()});
    test::spin(20);
    // The item stays in place and shrinks to nothing, so the pointer found earlier is still good
    // here.
    EXPECT_EQ(health->height(), 0);

    // The keyring card says it in place of the health line, and what the user can do.
    panel.bridge.apply(locked);
    EXPECT_EQ(panel.bridge.keyringTitle(), "Paired phones are locked away");
    // The problem comes in as a clause without capital or full stop; the card raises its first
    // letter and ends the sentence.
    EXPECT_EQ(panel.bridge.keyringDetail(),
              "The login keyring is locked - the paired phones in it cannot be read until it is unlocked.");
    EXPECT_TRUE(panel.bridge.healthWarnings().isEmpty());
    panel.bridge.apply(silent);
    EXPECT_EQ(panel.bridge.keyringTitle(), "Paired phones cannot be read");
    EXPECT_EQ(panel.bridge.keyringDetail(),
              "The login keyring does not answer (Timeout was reached) - the paired "
              "phones cannot be read.");
    // Declining to create a keyring is told as such: there was nothing to unlock.
    panel.bridge.apply(noticed({Notice::Kind::keyringNotCreated, {}}));
    EXPECT_EQ(panel.bridge.pairingNoticeTitle(), "No keyring was created");
    // Leaves off the first letter so that both "Unlock" and "unlock" are caught.
    EXPECT_FALSE(panel.bridge.pairingNoticeDetail().contains("nlock"));
    panel.bridge.apply(noticed({Notice::Kind::didNotComplete, "velto-phone"}));
    EXPECT_EQ(panel.bridge.pairingNoticeTitle(), "The pairing did not complete");
    EXPECT_TRUE(
        panel.bridge.pairingNoticeDetail().startsWith("velto-phone left before the pairing was saved"));

    // The permission card names the cause where the backend knows one, and the desktop's words otherwise.
    // Its title is in the words of the dialog the desktop shows, where the backend has them.
    panel.bridge.apply(refused);
    EXPECT_EQ(panel.find("accessibility.warning")->property("detail").toString().toStdString(),
              refused.inputProblem);
    EXPECT_EQ(panel.find("accessibility.warning")->property("title").toString().toStdString(),
              refused.inputTitle);
    // No `inputProblem` and no `inputTitle` here, so both texts fall back to the panel's
    // constants.
    panel.bridge.apply(cable);
    EXPECT_EQ(panel.find("accessibility.warning")->property("detail").toString(),
              MenuBarPanel::kAccessibilityDetail);
    EXPECT_EQ(panel.find("accessibility.warning")->property("title").toString(),
              MenuBarPanel::kAccessibilityTitle);
}

// The card shows when the permission is missing or when there is a problem to tell, even with the
// permission granted: two of the cases have a working pointer and still need it. Ask Again follows
// `canRequestInput` alone.
TEST(MenuBarPanelViewTest, PermissionCardOffersWhatCanFixTheCause) {
    VELTO_REQUIRE_DISPLAY();
    // A desktop with a privacy settings program: none of these causes is fixed there all the same.
    test::ScopedTemporaryDirectory bin;
    const auto settings = bin.path() / "gnome-control-center";
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before its permissions change.
    std::ofstream(settings) << "#!/bin/sh\n";
    std::filesystem::permissions(settings, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Put first on PATH, and before the panel is made, so that a lookup by the panel finds it.
    // `getenv` gives null when PATH is unset, and a string cannot be made from null, hence the
    // fallback to "".
    test::ScopedEnv withSettings("PATH", bin.path().string() + ":" + (path ? path : ""));
    PanelView panel;
    ASSERT_TRUE(panel.view->rootObject()) << "the panel's QML did not load";

    const std::string uinput = "/dev/uinput is not writable: install Velto\u2019s udev rule (make "
                               "install-udev-rule) and log in again.";
    // `asks` is both fed in as `canRequestInput` and expected back as the visibility of Ask Again.
    struct Case {
        const char* name;
        bool granted;
        std::string problem;
        bool asks;
    };
    const Case cases[] = {
        {"portal granted no pointer", false,
         "The desktop allowed Velto no pointer. Ask Again and turn on \u201cAllow remote interaction\u201d "
         "in its "
         "dialog.",
         true},
        {"portal granted no keyboard", true,
         "The desktop allowed Velto the pointer but not the keyboard, so keys, shortcuts and swipes do "
         "nothing. "
         "Ask Again and allow the keyboard too.",
         true},
        {"portal stopped", false,
         "The desktop portal stopped, which ended Velto\u2019s remote control session.", true},
        {"portal dialog unanswered", false,
         "The desktop\u2019s dialog has not answered. If it is not on screen, Ask Again.", true},
        // Asked again for the keyboard: the pointer works meanwhile.
        {"portal asked again for the keyboard", true,
         "Waiting for you to allow remote control in the desktop\u2019s dialog.", false},
        {"portal did not answer", false,
         "The desktop portal did not answer. Velto asks again when it starts, or Ask Again now.", true},
        {"portal unavailable and no uinput", false,
         "The desktop portal offers no remote control, and " + uinput, false},
        {"no X server access", false, "Velto has no access to the X server :0. " + uinput, false},
    };
    // Looks for the button by its label through the visual tree, as it has no object name to go by
    // here. It is a `std::function` because the lambda calls itself, which one held in `auto`
    // could not do by name. Items without a `text` property give an empty string and do not match.
    const std::function<bool(QQuickItem*)> offersSettings = [&](QQuickItem* item) {
        if (item->isVisible() && item->property("text").toString() == "Open Privacy & Security") return true;
        for (QQuickItem* child : item->childItems())
            if (offersSettings(child)) return true;
        return false;
    };
    for (const auto& c : cases) {
        panel.bridge.apply({.status = Status::listening(),
                            .permissionGranted = c.granted,
                            .inputProblem = c.problem,
                            .canRequestInput = c.asks});
        test::saveScreenshot(panel.settle(),
                             QString("panel-input-%1").arg(QString(c.name).replace(' ', '-')));
        EXPECT_TRUE(panel.shows("accessibility.warning")) << c.name;
        // The backend's sentence is shown unchanged, unlike a keyring problem, which gets its
        // capital and full stop from the panel.
        EXPECT_EQ(panel.find("accessibility.warning")->property("detail").toString().toStdString(), c.problem)
            << c.name;
        EXPECT_EQ(panel.shows("accessibility.askAgain"), c.asks) << c.name;
        EXPECT_FALSE(offersSettings(panel.find("accessibility.warning"))) << c.name;
    }
    // Input that works wholly needs no card.
    panel.bridge.apply({.status = Status::listening(), .permissionGranted = true});
    test::spin(20);
    EXPECT_FALSE(panel.shows("accessibility.warning"));
}

TEST(MenuBarPanelViewTest, PairingBlockShowsTheCodeAsGivenAndItsArtwork) {
    VELTO_REQUIRE_DISPLAY();
    PanelView panel;
    // Upper and lower case are mixed so that any normalising of the code would show, and it is
    // long enough to need more than one line.
    const std::string code = "Ab-cD-0123456789-0123456789-0123456789-0123456789-xyz";
    panel.bridge.apply({.status = Status::pairing(code)});
    const QImage picture = panel.settle();
    test::saveScreenshot(picture, "panel-pairing-long-code");
    auto* codeText = panel.find("pairing.code");
    ASSERT_TRUE(codeText);
    EXPECT_EQ(codeText->property("text").toString().toStdString(), code);
    // A long code wraps onto several lines instead of being cut.
    EXPECT_GT(codeText->property("lineCount").toInt(), 1);
    // The item is as high as its wrapped text, so no line runs over what stands below it.
    EXPECT_GE(codeText->height(), codeText->property("contentHeight").toReal());
    auto* artwork = qobject_cast<PairingArtworkItem*>(panel.find("pairing.qr"));
    ASSERT_TRUE(artwork);
    EXPECT_EQ(artwork->code().toStdString(), code);
    EXPECT_TRUE(artwork->hasImage());
    // The artwork keeps its width however long the code is.
    EXPECT_EQ(artwork->width(), 220);
    ASSERT_TRUE(panel.find("pairing.cancel"));
    EXPECT_FALSE(panel.shows("pairing.begin"));

    // Leaving the pairing status takes the block away.
    panel.bridge.apply({.status = Status::listening()});
    test::spin(20);
    EXPECT_FALSE(panel.shows("pairing.section"));
    EXPECT_TRUE(panel.shows("pairing.begin"));
}

TEST(MenuBarPanelViewTest, SettledCardInThePanelScansAsTheCode) {
    VELTO_REQUIRE_DISPLAY();
    PanelView panel;
    // With less motion the finished card shows at once.
    panel.bridge.setReduceMotion(true);
    const std::string code = "BVXF-VQGB-7GH7-G3M5-R897";
    panel.bridge.apply({.status = Status::pairing(code)});
    const QImage picture = panel.settle();
    test::saveScreenshot(picture, "panel-pairing-settled");
    // Comparing the whole list demands exactly one readable code in the picture, holding the text
    // unchanged.
    EXPECT_EQ(test::readQrCodes(picture, QColor("#1f2024")), std::vector<std::string>{code});
}

// The keyring card's Unlock asks the keyring (its own dialog), and the phones come back; Pair... with the
// keyring locked asks it first, and one left locked is said on the pairing card until OK.
TEST(MenuBarPanelViewTest, TheKeyringCardUnlocksAndPairAsksTheKeyringFirst) {
    VELTO_REQUIRE_DISPLAY();
    test::HubHarness h;
    auto keyring = keysInAKeyring(h);
    // Stored while the keyring is still open, then locked away before the hub starts, so the hub's
    // first read finds it locked.
    h.otherStore->remember(test::HubHarness::peer(1, "Pixel"));
    keyring->setLocked(true);
    auto& hub = h.started();
    PanelView panel(h.hub);
    // Clicks the middle of an item, in scene coordinates, which are the window's own here.
    // `h.run()` lets the hub act on the click, and the spin lets the panel show the result. A
    // missing item fails the test but returns only from this lambda, so the steps after it still
    // run.
    const auto press = [&](const char* name) {
        auto* item = panel.find(name);
        ASSERT_TRUE(item) << name;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(panel.view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        h.run();
        test::spin(20);
    };
    test::saveScreenshot(panel.settle(), "panel-keyring-card");
    ASSERT_TRUE(panel.shows("keyring.unlock"));
    press("keyring.unlock");
    // One press opens the keyring exactly once; the phone comes back from it without a restart of
    // the hub.
    EXPECT_EQ(keyring->opened(), 1);
    EXPECT_EQ(hub.pairedDevices().size(), 1u);
    EXPECT_FALSE(panel.shows("keyring.warning"));

    keyring->setLocked(true);
    // Sets the outcome of the next opening: the keyring is asked and stays locked.
    keyring->answerOpen(SecretStore::Opening{SecretStore::Opening::Outcome::notUnlocked, {}});
    h.run();
    press("pairing.begin");
    // The count going from 1 to 2 shows that Pair asked the keyring. No code may follow, because
    // the keyring stayed locked.
    EXPECT_EQ(keyring->opened(), 2);
    EXPECT_FALSE(hub.pairingCode());
    EXPECT_TRUE(panel.shows("pairing.notice"));
    EXPECT_EQ(panel.bridge.pairingNoticeTitle(), "The keyring stayed locked");
    test::saveScreenshot(panel.settle(), "panel-pairing-keyring-stayed-locked");
    press("pairing.noticeDone");
    EXPECT_FALSE(panel.shows("pairing.notice"));
}

// A keyring locked once its phones were read keeps them connecting from what the hub keeps of them: the card
// says what still works and what waits for Unlock, under "Connected to …" without gainsaying it. One locked
// since the start keeps its phones away, and the card says that.
TEST(MenuBarPanelViewTest, TheKeyringCardSaysWhatALockedKeyringStillLetsThrough) {
    VELTO_REQUIRE_DISPLAY();
    // The two runs differ in when the keyring locks, and so in whether the hub has read the phone
    // by then. That alone decides whether the phone may connect and which card shows.
    for (const bool readBefore : {true, false}) {
        SCOPED_TRACE(readBefore ? "read before it locked" : "locked since the start");
        test::HubHarness h;
        h.clockTimestamps = true;
        auto keyring = keysInAKeyring(h);
        const auto pixel = test::HubHarness::peer(1, "Pixel");
        h.otherStore->remember(pixel);
        if (!readBefore) keyring->setLocked(true);
        auto& hub = h.started();
        // For the first run this is the moment of locking, after the hub's start; in the second
        // the keyring is locked already.
        keyring->setLocked(true);
        h.run();
        // Carries the device ID and key of the remembered peer, so the hub can recognise it as
        // paired.
        auto phone = std::make_shared<test::SimulatedPhone>(pixel.deviceID, "Pixel", hub.deviceID());
        phone->key = pixel.key();
        if (readBefore) {
            // The hub's end of the link is queued on the listener before the phone starts talking,
            // and `h.run()` then carries the exchange through.
            h.listener()->links.push(phone->hubEnd);
            phone->start(h.vt.io);
            h.run();
        }
        PanelView panel(h.hub);
        test::saveScreenshot(panel.settle(), readBefore ? "panel-keyring-locked-phone-connected"
                                                        : "panel-keyring-locked-since-the-start");
        // One comparison for both runs: connected if the keys were read before the lock, not
        // connected otherwise.
        EXPECT_EQ(hub.status().is<Status::Connected>(), readBefore);
        ASSERT_TRUE(panel.shows("keyring.warning"));
        EXPECT_TRUE(panel.shows("keyring.unlock"));
        if (readBefore) {
            EXPECT_EQ(panel.bridge.keyringTitle(), "The keyring is locked");
            EXPECT_EQ(panel.bridge.keyringDetail(),
                      "Phones read before it locked still connect; any other waits for it. Unlock it to "
                      "pair a new phone or to forget one.");
        } else {
            EXPECT_EQ(panel.bridge.keyringTitle(), "Paired phones are locked away");
            EXPECT_EQ(
                panel.bridge.keyringDetail(),
                "The login keyring is locked - the paired phones in it cannot be read until it is unlocked.");
        }
    }
}

// A keyring service that kept the phones and is not running (KeePassXC after a login that started Velto
// first): the card says which service to start and offers no Unlock, Pair... says the same instead of keeping
// the pairing elsewhere, and once the service runs the card goes.
TEST(MenuBarPanelViewTest, TheKeyringCardSaysWhichServiceToStartWhileItIsNotRunning) {
    VELTO_REQUIRE_DISPLAY();
    test::HubHarness h;
    auto keyring = std::make_shared<test::FakeSecretStore>();
    keyring->setPresent(true);
    const auto file = std::make_shared<test::FakeSecretStore>();
    const auto named = [] { return std::optional<std::string>("KeePassXC"); };
    const auto pixel = test::HubHarness::peer(1, "Pixel");
    // A first, short-lived store writes the phone while the keyring service is there. The hub then
    // gets a second store over the same keyring and file, made after the service has gone, as at a
    // new start.
    KeychainTrustStore("com.velto.pairedPeers", keyring, file, named).remember(pixel);
    keyring->setAnswering(false);
    keyring->setPresent(false);
    h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring, file, named);
    auto& hub = h.started();
    PanelView panel(h.hub);
    test::saveScreenshot(panel.settle(), "panel-keyring-service-not-running");
    ASSERT_TRUE(panel.shows("keyring.warning"));
    EXPECT_FALSE(panel.shows("keyring.unlock"));
    EXPECT_EQ(panel.bridge.keyringTitle(), "The keyring service is not running");
    EXPECT_EQ(panel.bridge.keyringDetail(),
              "Start KeePassXC, which keeps the paired phones' keys: they are read as soon as it runs.");

    auto* pair = panel.find("pairing.begin");
    ASSERT_TRUE(pair);
    QTest::mouseClick(panel.view.get(), Qt::LeftButton, Qt::NoModifier,
                      pair->mapToScene(QPointF(pair->width() / 2, pair->height() / 2)).toPoint());
    h.run();
    test::spin(20);
    test::saveScreenshot(panel.settle(), "panel-pairing-keyring-service-not-running");
    // No code and, further down, an empty file store: the pairing was refused and not diverted to
    // the file.
    EXPECT_FALSE(hub.pairingCode());
    EXPECT_EQ(panel.bridge.pairingNoticeTitle(), "The keyring cannot keep a pairing");
    EXPECT_EQ(panel.bridge.pairingNoticeDetail().toStdString(),
              "KeePassXC, which keeps the paired phones' keys, is not running - start it, then pair again.");
    EXPECT_TRUE(file->items("com.velto.pairedPeers").empty());

    // With the service back, `h.run()` is enough for the hub to read the phone again; nothing is
    // pressed.
    keyring->setAnswering(true);
    keyring->setPresent(true);
    h.run();
    test::saveScreenshot(panel.settle(), "panel-keyring-service-running-again");
    EXPECT_FALSE(panel.shows("keyring.warning"));
    EXPECT_EQ(hub.pairedDevices().size(), 1u);
}

// While the keyring does not answer, Pair... waits for it without sending the user to a dialog that is not
// there; once opening it has failed the card says the keyring cannot keep a pairing, until it answers again.
TEST(MenuBarPanelViewTest, WhileTheKeyringDoesNotAnswerPairSaysSoUntilItAnswersAgain) {
    VELTO_REQUIRE_DISPLAY();
    test::HubHarness h;
    auto keyring = keysInAKeyring(h);
    // The hub starts with a keyring that answers; it falls silent only after that.
    h.started();
    keyring->setAnswering(false);
    h.run();
    PanelView panel(h.hub);
    panel.settle();
    // Pressed, and drawn before the keyring is asked.
    auto* pair = panel.find("pairing.begin");
    ASSERT_TRUE(pair);
    QTest::mouseClick(panel.view.get(), Qt::LeftButton, Qt::NoModifier,
                      pair->mapToScene(QPointF(pair->width() / 2, pair->height() / 2)).toPoint());
    // `h.run()` is left out on purpose between the click and this picture: the hub has not tried
    // the keyring yet, and the waiting notice must already be on screen.
    test::saveScreenshot(panel.settle(), "panel-pairing-keyring-not-answering");
    ASSERT_TRUE(panel.shows("pairing.notice"));
    EXPECT_TRUE(panel.shows("pairing.noticeCancel"));
    const auto waiting = panel.bridge.pairingNoticeDetail().toStdString();
    EXPECT_EQ(waiting.find("dialog"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("does not answer yet"), std::string::npos) << waiting;

    // Now the opening is tried and fails, which turns the waiting notice into the final one.
    h.run();
    test::saveScreenshot(panel.settle(), "panel-pairing-keyring-cannot-keep-it");
    EXPECT_EQ(panel.bridge.pairingNoticeTitle(), "The keyring cannot keep a pairing");
    keyring->setAnswering(true);
    // The notice goes by itself once the keyring answers, without a press on OK.
    h.run();
    test::saveScreenshot(panel.settle(), "panel-pairing-keyring-answers-again");
    EXPECT_FALSE(panel.shows("pairing.notice"));
    EXPECT_TRUE(panel.shows("pairing.begin"));
}

TEST(MenuBarPanelViewTest, CancelEndsThePairingWindow) {
    VELTO_REQUIRE_DISPLAY();
    test::HubHarness h;
    auto& hub = h.started();
    hub.beginPairing();
    h.run();
    ASSERT_TRUE(hub.pairingCode().has_value());

    // Made when the pairing window is already open, so the panel must take up the hub's current
    // state and not only later changes.
    PanelView panel(h.hub);
    panel.settle();
    auto* cancel = panel.find("pairing.cancel");
    ASSERT_TRUE(cancel);
    const QPointF centre = cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2));
    QTest::mouseClick(panel.view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    h.run();
    test::spin(20);

    // Cancel has to end the pairing in the hub itself, not merely hide the section in the panel.
    EXPECT_FALSE(hub.pairingCode().has_value());
    EXPECT_FALSE(panel.shows("pairing.section"));
    EXPECT_TRUE(panel.shows("pairing.begin"));
}

// Bluetooth chosen where it cannot be served: the panel says why, and its Use Automatic takes the user back
// to a path that works, after which the card goes. BlueZ not running is said by the server; without a system
// bus there is no server to say it.
TEST(MenuBarPanelViewTest, ABluetoothPathThatCannotStartIsSaidWithTheWayBackToAutomatic) {
    VELTO_REQUIRE_DISPLAY();
    struct Case {
        std::string reason;
        bool noServer;
        std::string card;
    };
    const Case cases[] = {
        {"BlueZ is not running", false,
         "BlueZ is not running. Bluetooth (beta) is selected, so paired iPhones cannot connect until it can "
         "be used."},
        {"the system bus cannot be reached", true,
         "The system bus cannot be reached. Bluetooth (beta) is selected, so paired iPhones cannot connect "
         "until it can be used."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        test::HubHarness h;
        // Written before the hub starts, so that it starts with Bluetooth chosen as a stored
        // preference.
        h.defaults->set("com.velto.mac.linkPreference", int(uint8_t(LinkPreference::bluetooth)));
        if (c.noServer) h.bluetooth->unavailable = c.reason;
        auto& hub = h.started();
        PanelView panel(h.hub);
        // With a server there is nothing to warn of until it reports a reason; without one the
        // reason is known from the start, so the card is there at once.
        if (!c.noServer) {
            ASSERT_EQ(h.bluetooth->servers.size(), 1u);
            panel.settle();
            EXPECT_FALSE(panel.shows("bluetooth.warning"));
            h.bluetooth->servers.back()->report(c.reason);
            h.run();
        }
        EXPECT_EQ(h.logTexts().back(), "Bluetooth LE unavailable: " + c.reason);
        panel.settle();
        ASSERT_TRUE(panel.shows("bluetooth.warning"));
        // The reason opens the card's text with its first letter raised: "the system bus" becomes
        // "The system bus", while "BlueZ" stays as it is.
        EXPECT_EQ(panel.bridge.bluetoothWarning(), QString::fromStdString(c.card));
        EXPECT_EQ(panel.text("status.text"), "Waiting for a device");
        test::saveScreenshot(panel.settle(),
                             c.noServer ? "panel-bluetooth-no-system-bus" : "panel-bluetooth-unavailable");

        auto* automatic = panel.find("bluetooth.automatic");
        ASSERT_TRUE(automatic);
        QTest::mouseClick(panel.view.get(), Qt::LeftButton, Qt::NoModifier,
                          automatic->mapToScene({automatic->width() / 2, automatic->height() / 2}).toPoint());
        h.run();
        panel.settle();
        // The button changes the hub's preference, and it is this change that takes the card away.
        EXPECT_EQ(hub.linkPreference(), LinkPreference::automatic);
        EXPECT_FALSE(panel.shows("bluetooth.warning"));
        // This case made no server, so there is none left to send a late report.
        if (c.noServer) continue;
        // A late word from the server the change stopped does not bring the card back.
        h.bluetooth->servers.back()->report(c.reason);
        h.run();
        EXPECT_TRUE(panel.bridge.bluetoothWarning().isEmpty());
    }
}

} // namespace
} // namespace velto
