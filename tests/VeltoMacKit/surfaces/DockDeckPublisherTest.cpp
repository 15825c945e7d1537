#include "VeltoMacKit/surfaces/DockDeckPublisher.h"

#include "tests/VeltoMacKit/surfaces/SurfaceHarness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Log = std::vector<std::string>;
using Kind = DeckOperation::Kind;

DeckEntry appKey(uint8_t slot, const std::string& name) {
    return DeckEntry{slot, test::SurfaceHarness::path(name), test::SurfaceHarness::id(name), std::nullopt};
}

DeckEntry actionKey(uint8_t slot, Kind kind, std::string value = {}, std::vector<UnicodeText> apps = {}) {
    DeckOperation op;
    op.kind = kind;
    op.value = std::move(value);
    op.appPaths = std::move(apps);
    return DeckEntry::actionKey(slot, std::move(op));
}

DeckLayout custom(std::vector<DeckEntry> entries, int pages = 1) {
    return DeckLayout(DeckSource::custom, std::move(entries), pages);
}

class DockDeckPublisherTest : public ::testing::Test {
public:
    test::SurfaceHarness h;
    Log log;
    std::shared_ptr<DockDeckPublisher> publisher;

    void SetUp() override {
        for (const char* name : {"A", "B", "C"})
            h.install(name);
    }

    void make(DeckLayout layout, DeckGestureBindings gestures = {}) {
        publisher = DockDeckPublisher::create(
            h.ports(), std::move(layout), std::move(gestures),
            [this](DockDeckMessage sent) {
                const auto m = h.readByPhone(sent);
                std::string slots;
                for (const auto& s : m.slots)
                    slots += fmt::format("{}{}:{}", slots.empty() ? "" : " ", s.slot, s.name);
                log.push_back(fmt::format("page {} of {}, generation {}: {}", m.page, m.pageCount,
                                          m.generation, slots));
            },
            [this](DockRunningMessage sent) {
                const auto m = h.readByPhone(sent);
                log.push_back(fmt::format("marks {}: running {:#x}, microphone {:#x}", m.generation,
                                          m.running, m.microphone));
            },
            [this](DeckBindingsMessage sent) {
                const auto m = h.readByPhone(sent);
                std::string keys;
                for (const auto& k : m.keys)
                    keys += fmt::format("{}{}:{}", keys.empty() ? "" : " ", k.slot, k.up);
                log.push_back(fmt::format("labels {}: {}", m.generation, keys));
            });
    }
    Log take() { return std::exchange(log, {}); }
    // The first message sent since the last look, or "".
    std::string first() {
        const Log sent = take();
        return sent.empty() ? "" : sent.front();
    }
    const DockSlot* slot(uint8_t n) const {
        for (const auto& s : publisher->lastSlots())
            if (s.slot == n) return &s;
        return nullptr;
    }
    std::string icon(uint8_t n) const {
        const auto* s = slot(n);
        return s ? std::string(s->iconPNG.begin(), s->iconPNG.end()) : "";
    }
};

DeckGestureBindings upBound(const std::string& bundleID, DeckExitAction up) {
    DeckGestureBindings b;
    b.perApp[bundleID].up = std::move(up);
    return b;
}

TEST_F(DockDeckPublisherTest, FirstRefreshPublishesThenOnlyMarksGoOut) {
    make(custom({appKey(0, "A"), appKey(1, "B")}));
    EXPECT_TRUE(take().empty()) << "nothing is sent before the first refresh";
    publisher->refresh();
    EXPECT_EQ(take(), (Log{"page 0 of 1, generation 1: 0:A 1:B", "marks 1: running 0x0, microphone 0x0",
                           "labels 1: "}));
    publisher->refresh();
    EXPECT_EQ(take(), (Log{"marks 1: running 0x0, microphone 0x0"}));
    h.workspace->launch(h.id("B"));
    publisher->refresh();
    EXPECT_EQ(take(), (Log{"marks 1: running 0x2, microphone 0x0"}));
    EXPECT_EQ(publisher->generation(), 1u);
}

TEST_F(DockDeckPublisherTest, WhatMakesANewGeneration) {
    struct Case {
        const char* change;
        std::function<void(DockDeckPublisherTest&)> apply;
        Log sent;
    };
    const Case cases[] = {
        {"an equal layout",
         [](auto& t) {
             t.publisher->setLayout(custom({appKey(0, "A"), appKey(1, "B")}));
         },
         {}},
        {"only the page count",
         [](auto& t) {
             t.publisher->setLayout(custom({appKey(0, "A"), appKey(1, "B")}, 2));
         },
         {"page 0 of 2, generation 2: 0:A 1:B", "marks 2: running 0x0, microphone 0x0", "labels 2: "}},
        {"an app that is gone and does not resolve",
         [](auto& t) {
             t.h.uninstall("A");
             t.publisher->refresh();
         },
         {"page 0 of 1, generation 2: 1:B", "marks 2: running 0x0, microphone 0x0", "labels 2: "}},
        {"an added link key of spaces alone",
         [](auto& t) {
             t.publisher->setLayout(
                 custom({appKey(0, "A"), appKey(1, "B"), actionKey(2, Kind::openLink, " \t ")}));
         },
         {"marks 1: running 0x0, microphone 0x0"}},
        {"a new version of an app's icon",
         [](auto& t) {
             t.h.icons->versions[test::SurfaceHarness::path("B")] = "2.0";
             t.publisher->refresh();
         },
         {"page 0 of 1, generation 2: 0:A 1:B", "marks 2: running 0x0, microphone 0x0", "labels 2: "}},
    };
    for (const auto& c : cases) {
        h.icons->versions.clear();
        h.install("A");
        make(custom({appKey(0, "A"), appKey(1, "B")}));
        publisher->refresh();
        take();
        c.apply(*this);
        EXPECT_EQ(take(), c.sent) << c.change;
    }
}

TEST_F(DockDeckPublisherTest, ADeckFollowingTheDockSeesANewDockAppWithinASecond) {
    h.dock->list = {{std::nullopt, h.id("A"), std::nullopt}};
    make(DeckLayout::defaultLayout());
    h.tick();
    EXPECT_EQ(first(), "page 0 of 1, generation 1: 0:A");
    h.dock->list.push_back({h.path("B"), std::nullopt, "Bee"});
    h.tick();
    EXPECT_EQ(first(), "page 0 of 1, generation 2: 0:A 1:Bee");
    publisher->stop();
    h.dock->list.clear();
    h.tick();
    EXPECT_TRUE(take().empty()) << "a stopped poll refreshes no more";
}

// Between sessions nothing goes out and nothing is read, whatever changes; the next session's start catches
// up with all of it, so the phone gets what it would have got.
TEST_F(DockDeckPublisherTest, BetweenSessionsNothingIsDoneAndTheNextStartCatchesUp) {
    make(custom({appKey(0, "A"), appKey(1, "B")}));
    publisher->start();
    take();
    publisher->stop();
    const int asked = h.bundles->asked;
    const int drawn = h.icons->appDraws;
    h.uninstall("B");
    h.workspace->launch(h.id("A"));
    publisher->setLayout(custom({appKey(0, "A"), appKey(1, "B"), appKey(2, "C")}));
    publisher->setGestures(upBound(h.id("A"), DeckExitAction::quit()));
    for (int second = 0; second < 5; ++second)
        h.tick();
    h.vt.runUntilIdle();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(h.bundles->asked, asked);
    EXPECT_EQ(h.icons->appDraws, drawn);

    publisher->start();
    EXPECT_EQ(take(), (Log{"page 0 of 1, generation 2: 0:A 2:C", "marks 2: running 0x1, microphone 0x0",
                           "labels 2: 0:" + DeckExitAction::quit().title()}));
    h.tick();
    EXPECT_EQ(first(), "marks 2: running 0x1, microphone 0x0") << "polling again";
}

// Where the installed applications tell when they change, a refresh only looks at what runs and what is lit:
// the keys' files are read again only after a change.
TEST_F(DockDeckPublisherTest, KeysAreWorkedOutAgainOnlyWhenTheInstalledAppsChange) {
    h.bundles->changes = 1;
    h.audio->add(AudioDevices::Direction::output, 2, {.mute = false});
    make(custom({appKey(0, "A"), appKey(1, "B"), actionKey(2, Kind::muteOutput)}));
    publisher->start();
    take();
    const int asked = h.bundles->asked;
    h.workspace->launch(h.id("B"));
    h.audio->at(AudioDevices::Direction::output, 2).mute = true;
    for (int second = 0; second < 5; ++second)
        h.tick();
    EXPECT_EQ(h.bundles->asked, asked) << "the keys' files were read again";
    EXPECT_TRUE(icon(2).ends_with(":lit")) << "a lit key still follows its state";
    EXPECT_EQ(take().back(), "marks 2: running 0x2, microphone 0x0");

    h.uninstall("B");
    h.tick();
    EXPECT_EQ(first(), "marks 2: running 0x2, microphone 0x0") << "unchanged, as far as anyone said";
    h.bundles->changes = 2;
    h.tick();
    EXPECT_EQ(first(), fmt::format("page 0 of 1, generation 3: 0:A 2:{}", title(Kind::muteOutput)));
}

TEST_F(DockDeckPublisherTest, PageRequests) {
    make(custom({appKey(0, "A"), appKey(16, "B")}, 2));
    publisher->sendPage(1);
    EXPECT_EQ(take(),
              (Log{"page 1 of 2, generation 1: 16:B", "marks 1: running 0x0, microphone 0x0", "labels 1: "}));
    // A page beyond the deck, one the user has just removed, say: the phone gets the last page.
    publisher->sendPage(9);
    EXPECT_EQ(take(), (Log{"page 1 of 2, generation 1: 16:B", "marks 1: running 0x0, microphone 0x0"}));
    // A running change no refresh has seen yet makes a new generation before the answer.
    h.workspace->launch(h.id("B"));
    publisher->sendPage(0);
    EXPECT_EQ(take(), (Log{"page 0 of 2, generation 2: 0:A", "marks 2: running 0x10000, microphone 0x0",
                           "labels 2: "}));

    make(custom({appKey(0, "A")}));
    publisher->refresh();
    take();
    publisher->sendPage(3);
    EXPECT_EQ(first(), "page 0 of 1, generation 1: 0:A");
}

TEST_F(DockDeckPublisherTest, PressLookupsFollowTheLastComputation) {
    const auto hide = DeckExitAction::hide();
    DeckGestureBindings gestures = upBound(h.id("A"), hide);
    gestures.defaults.right = DeckExitAction::quit();
    make(custom({appKey(0, "A"), actionKey(1, Kind::muteMicrophone)}), gestures);
    publisher->refresh();
    EXPECT_EQ(publisher->url(0), h.path("A"));
    EXPECT_EQ(publisher->bundleID(1), "velto.operation.muteMicrophone");
    EXPECT_EQ(publisher->operation(1)->kind, Kind::muteMicrophone);
    EXPECT_FALSE(publisher->url(1));
    struct Case {
        uint8_t slot;
        uint8_t gesture;
        std::optional<DeckExitAction> action;
    };
    const Case cases[] = {
        {0, 2, hide},                   // the app's own up drag
        {0, 5, DeckExitAction::quit()}, // the default right drag
        {0, 9, DeckExitAction::quit()}, // any higher index is the right drag
        {0, 3, std::nullopt},           // nothing bound
        {1, 0, std::nullopt},           // an action key
        {7, 0, std::nullopt},           // an empty slot
    };
    for (const auto& c : cases)
        EXPECT_EQ(publisher->exitAction(c.slot, c.gesture), c.action) << int(c.slot) << " " << int(c.gesture);
    EXPECT_EQ(publisher->exitAction(0, DeckFlick::up), hide);

    publisher->setLayout(custom({appKey(3, "A")}));
    EXPECT_FALSE(publisher->url(0));
    EXPECT_FALSE(publisher->operation(1));
    EXPECT_EQ(publisher->url(3), h.path("A"));
    EXPECT_EQ(publisher->exitAction(3, 2), hide);
}

TEST_F(DockDeckPublisherTest, LitKeysAndMicrophoneMarks) {
    h.audio->add(AudioDevices::Direction::input, 1, {.mute = false});
    h.audio->add(AudioDevices::Direction::output, 2, {.mute = false});
    make(custom({appKey(0, "A"), actionKey(1, Kind::muteMicrophone), actionKey(2, Kind::muteOutput),
                 actionKey(3, Kind::obsScene, "Live"),
                 actionKey(4, Kind::launchApps, {}, {h.path("A"), h.path("B")}), appKey(5, "B")}));
    std::optional<std::string> scene;
    publisher->setObsCurrentScene([&] { return scene; });
    publisher->refresh();
    take();
    for (uint8_t s : {1, 2, 3, 4})
        EXPECT_TRUE(icon(s).ends_with(":dim")) << icon(s);

    h.audio->at(AudioDevices::Direction::input, 1).mute = true;
    h.audio->at(AudioDevices::Direction::output, 2).mute = true;
    scene = "Live";
    h.workspace->launch(h.id("A"));
    h.workspace->launch(h.id("B"));
    publisher->refresh();
    for (uint8_t s : {1, 2, 3, 4})
        EXPECT_TRUE(icon(s).ends_with(":lit")) << icon(s);
    EXPECT_EQ(first(), fmt::format("page 0 of 1, generation 2: 0:A 1:{} 2:{} 3:Live 4:A + B 5:B",
                                   title(Kind::muteMicrophone), title(Kind::muteOutput)))
        << "a key that lights up is new content";

    // Nobody records: no marks, not even on the mute key.
    publisher->refresh();
    EXPECT_EQ(take(), (Log{"marks 2: running 0x21, microphone 0x0"}));
    h.capture->capturing = {h.id("B")};
    publisher->refresh();
    EXPECT_EQ(take(), (Log{"marks 2: running 0x21, microphone 0x22"}));
}

// Desktop files are named by their identifiers ("vim", "display-im6.q16"): an "Open apps" key without a
// title of its own is called by the apps' own names.
TEST_F(DockDeckPublisherTest, AnOpenAppsKeyIsCalledByItsAppsNames) {
    h.bundles->files["/usr/share/applications/vim.desktop"] = {"vim", std::nullopt, std::nullopt, "Vim"};
    h.bundles->files["/usr/share/applications/display-im6.q16.desktop"] = {
        "display-im6.q16", std::nullopt, std::nullopt, "ImageMagick (display Q16)"};
    make(custom({actionKey(
        0, Kind::launchApps, {},
        {"/usr/share/applications/vim.desktop", "/usr/share/applications/display-im6.q16.desktop"})}));
    publisher->refresh();
    EXPECT_EQ(first(), "page 0 of 1, generation 1: 0:Vim + ImageMagick (display Q16)");
}

TEST_F(DockDeckPublisherTest, DragLabelsGoOutWhenTheyChange) {
    DeckKeystroke copy;
    copy.keyCode = 8;
    copy.modifiers = DeckKeystroke::command;
    copy.label = "Copy";
    make(custom({appKey(0, "A")}), upBound(h.id("A"), DeckExitAction::hide()));
    publisher->refresh();
    EXPECT_EQ(take().back(), "labels 1: 0:" + DeckExitAction::hide().title());
    publisher->setGestures(upBound(h.id("A"), DeckExitAction::hide()));
    EXPECT_TRUE(take().empty());
    DeckGestureBindings changed = upBound(h.id("A"), DeckExitAction::keystroke(copy));
    publisher->setGestures(changed);
    EXPECT_EQ(take(), (Log{"labels 1: 0:Copy"}));
    changed.perApp[h.id("C")].up = DeckExitAction::quit();
    publisher->setGestures(changed);
    EXPECT_TRUE(take().empty()) << "an app without a key changes no label";
    publisher->start();
    EXPECT_EQ(take(), (Log{"marks 1: running 0x0, microphone 0x0", "labels 1: 0:Copy"}))
        << "a new session gets the labels again, and the keys only when they changed";
}

TEST_F(DockDeckPublisherTest, TheGenerationWraps) {
    make(custom({appKey(0, "A")}));
    publisher->setGenerationForTesting(4'294'967'295u);
    publisher->refresh();
    EXPECT_EQ(first(), "page 0 of 1, generation 0: 0:A");
}

TEST_F(DockDeckPublisherTest, LaunchesAndTerminationsRefreshOnTheMainExecutor) {
    make(custom({appKey(0, "A")}));
    publisher->refresh();
    take();
    h.workspace->launch(h.id("A"));
    h.workspace->notify(Workspace::Change::launched);
    EXPECT_TRUE(log.empty()) << "the observer only posts";
    h.vt.runUntilIdle();
    EXPECT_EQ(take(), (Log{"marks 1: running 0x1, microphone 0x0"}));
    h.workspace->notify(Workspace::Change::activated);
    h.vt.runUntilIdle();
    EXPECT_TRUE(take().empty());
    publisher.reset();
    EXPECT_TRUE(h.workspace->observers.empty());
}

TEST_F(DockDeckPublisherTest, IconsAreDrawnOncePerVersionAndState) {
    make(custom({}));
    const DockDeckPublisher::DockApp a{h.id("A"), "A", h.path("A")};
    const DockDeckPublisher::DockApp b{h.id("B"), "B", h.path("B")};
    h.icons->versions[a.url] = "1.2";
    EXPECT_EQ(publisher->appIconPNG(a), test::FakeKeyIcons::bytes(a.url + "@256 v1.2"));
    publisher->appIconPNG(a);
    EXPECT_EQ(h.icons->appDraws, 1);
    EXPECT_TRUE(publisher->iconCache().entries().contains("org.example.A@1.2"));
    publisher->appIconPNG(b);
    EXPECT_TRUE(publisher->iconCache().entries().contains("org.example.B@?"));
    h.icons->versions[a.url] = "1.3";
    publisher->appIconPNG(a);
    EXPECT_EQ(h.icons->appDraws, 3) << "an updated app is drawn again";

    // The largest icon that goes out at 256 pixels, and one byte more.
    h.icons->sizes[{h.path("C"), 256}] = 262144;
    EXPECT_EQ(publisher->appIconPNG({h.id("C"), "C", h.path("C")}).size(), 262144u);
    h.icons->sizes[{h.path("C"), 256}] = 262145;
    h.icons->versions[h.path("C")] = "2";
    EXPECT_EQ(publisher->appIconPNG({h.id("C"), "C", h.path("C")}),
              test::FakeKeyIcons::bytes(h.path("C") + "@128 v2"));

    // No image at all is asked for again; an action key's icon is drawn once per state.
    h.icons->undrawable = {"/apps/X.desktop"};
    const int before = h.icons->appDraws;
    publisher->appIconPNG({"org.example.X", "X", "/apps/X.desktop"});
    publisher->appIconPNG({"org.example.X", "X", "/apps/X.desktop"});
    EXPECT_EQ(h.icons->appDraws, before + 2);
    publisher->operationIconPNG(Kind::muteOutput, true);
    publisher->operationIconPNG(Kind::muteOutput, true);
    publisher->operationIconPNG(Kind::muteOutput, false);
    EXPECT_EQ(h.icons->operationDraws, 2);
    EXPECT_TRUE(publisher->iconCache().entries().contains("op:muteOutput:true"));
}

TEST_F(DockDeckPublisherTest, ReadingTheDock) {
    test::FakeDesktopDock dock;
    dock.list.push_back({std::nullopt, "org.example.Gone", std::nullopt});
    for (int i = 0; i < 20; ++i) {
        const std::string name = "App" + std::to_string(i);
        h.install(name);
        dock.list.push_back(
            {std::nullopt, h.id(name), i == 0 ? std::optional<std::string>("First") : std::nullopt});
    }
    const auto placements = DockDeckPublisher::dockPlacements(dock, *h.bundles);
    ASSERT_EQ(placements.size(), 15u);
    EXPECT_EQ(placements.front().slot, 0);
    EXPECT_EQ(placements.front().app, (DockDeckPublisher::DockApp{h.id("App0"), "First", h.path("App0")}));
    EXPECT_EQ(placements.back().slot, 14);
    EXPECT_EQ(placements.back().app.name, "App14");
    EXPECT_EQ(DockDeckPublisher::dockApps(dock, *h.bundles).size(), 20u);
    const auto entries = DockDeckPublisher::dockEntries(dock, *h.bundles);
    EXPECT_EQ(entries[1], appKey(1, "App1"));
    // A file that is no application with an identifier is no dock app.
    h.bundles->files["/apps/plain.txt"] = AppBundles::Bundle{};
    EXPECT_FALSE(DockDeckPublisher::dockApp({"/apps/plain.txt", std::nullopt, "Plain"}, *h.bundles));
}

} // namespace
} // namespace velto
