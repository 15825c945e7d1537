/*
 * Runs a RailPublisher on fakes and a virtual clock and checks what the phone would receive. Each
 * message sent passes through the wire codec and becomes one line of the log. A dock message goes
 * out under a new generation when the resolved keys or their placement change, or a session
 * restarts; a running message repeats the current generation with a bit for each running key. A
 * test calls make() first, and take() or first() then empties the log, so a check sees only what
 * was sent since the last one.
 */
#include "VeltoMacKit/surfaces/RailPublisher.h"

#include "tests/VeltoMacKit/surfaces/SurfaceHarness.h"
#include "tests/support/InMemoryUserDefaults.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Log = std::vector<std::string>;
using test::SurfaceHarness;

DeckEntry app(uint8_t slot, const std::string& name) {
    return DeckEntry{slot, SurfaceHarness::path(name), SurfaceHarness::id(name), std::nullopt};
}

RailLayout chosen(std::vector<DeckEntry> entries) {
    RailLayout layout;
    layout.source = RailSource::custom;
    layout.entries = std::move(entries);
    return layout;
}

// Serves as the publisher's wall clock and as the time of recorded uses, so the age of a use does
// not depend on when the test runs.
const AppUsageTracker::Time kNow = AppUsageTracker::Time(std::chrono::seconds(1'700'000'000));

class RailPublisherTest : public ::testing::Test {
protected:
    // Must stay declared before the publisher. Members are destroyed in reverse order, and the
    // publisher's ports hold the harness clock through a pointer that does not own it.
    SurfaceHarness h;
    std::shared_ptr<AppUsageTracker> usage = std::make_shared<AppUsageTracker>(
        std::make_shared<test::InMemoryUserDefaults>(), "com.velto.mac.rail.usage", "com.velto.mac");
    Log log;
    std::shared_ptr<RailPublisher> publisher;

    void SetUp() override {
        for (const char* name : {"A", "B", "C", "Delta", "Echo", "Zulu"})
            h.install(name);
    }
    void make(RailLayout layout) {
        auto ports = h.ports();
        ports.wallClock = [] { return kNow; };
        publisher = RailPublisher::create(
            ports, std::move(layout), usage,
            [this](DockRailMessage sent) {
                const auto m = h.readByPhone(sent);
                std::string slots;
                for (const auto& s : m.slots)
                    slots += fmt::format("{}{}:{}", slots.empty() ? "" : " ", s.slot, s.name);
                log.push_back(fmt::format("dock {} at {} for {}: {}", m.generation, displayName(m.position),
                                          displayName(m.orientation), slots));
            },
            [this](RailRunningMessage sent) {
                const auto m = h.readByPhone(sent);
                log.push_back(fmt::format("running {}: {:#x}", m.generation, m.running));
            },
            nullptr);
    }
    Log take() { return std::exchange(log, {}); }
    // The first message sent since the last look, or "".
    std::string first() {
        // Takes the whole log, so the running message that follows a dock message is discarded
        // here.
        const Log sent = take();
        return sent.empty() ? "" : sent.front();
    }
};

TEST_F(RailPublisherTest, PublishesOnChangeAndMarksEveryRefresh) {
    make(chosen({app(0, "A"), app(1, "B")}));
    EXPECT_TRUE(take().empty()) << "nothing before the first refresh";
    // No refresh is requested: the publisher's own poll sends the first pair.
    h.tick();
    EXPECT_EQ(take(), (Log{"dock 1 at Bottom for Both: 0:A 1:B", "running 1: 0x0"}));
    h.tick();
    EXPECT_EQ(take(), (Log{"running 1: 0x0"}));
    // B sits on key 1, so its bit is 1 << 1 = 0x2.
    h.workspace->launch(h.id("B"));
    h.tick();
    EXPECT_EQ(take(), (Log{"running 1: 0x2"}));

    struct Case {
        const char* change;
        std::function<void(RailLayout&)> edit;
        Log sent;
    };
    // Each case edits the layout the previous one left, so their order matters. An equal layout
    // sends nothing. An app that is not installed changes the layout but not the resolved keys, so
    // generation 3 stays. With the source off no key is left, and the mask is 0x0 although B still
    // runs.
    const Case cases[] = {
        {"nothing", [](RailLayout&) {}, {}},
        {"only the position",
         [](RailLayout& l) { l.position = RailPosition::leftEdge; },
         {"dock 2 at Left for Both: 0:A 1:B", "running 2: 0x2"}},
        {"only the orientation",
         [](RailLayout& l) { l.orientation = RailOrientation::portrait; },
         {"dock 3 at Left for Portrait: 0:A 1:B", "running 3: 0x2"}},
        {"a chosen app that is gone",
         [](RailLayout& l) { l.entries.insert(l.entries.begin() + 1, app(1, "Gone")); },
         {"running 3: 0x2"}},
        {"the source off",
         [](RailLayout& l) { l.source = RailSource::off; },
         {"dock 4 at Left for Portrait: ", "running 4: 0x0"}},
    };
    RailLayout layout = publisher->layout();
    for (const auto& c : cases) {
        c.edit(layout);
        publisher->setLayout(layout);
        EXPECT_EQ(take(), c.sent) << c.change;
    }
    h.tick();
    EXPECT_EQ(take(), (Log{"running 4: 0x0"}));
}

TEST_F(RailPublisherTest, ChosenAppsCloseUpAroundOnesThatAreGone) {
    make(chosen({app(0, "A"), app(1, "B"), app(2, "C")}));
    h.uninstall("B");
    publisher->refresh();
    EXPECT_EQ(first(), "dock 1 at Bottom for Both: 0:A 1:C");
    // url() goes by published keys, not stored slots: C is stored on 2 but is now found on 1.
    EXPECT_EQ(publisher->url(1), h.path("C"));
    EXPECT_FALSE(publisher->url(2));
}

TEST_F(RailPublisherTest, MostUsedAppsSortedByNameAndFedBack) {
    RailLayout layout;
    layout.source = RailSource::mostUsed;
    make(layout);
    publisher->refresh();
    EXPECT_EQ(take(), (Log{"dock 1 at Bottom for Both: ", "running 1: 0x0"})) << "no usage, no keys";

    // Zulu has three uses, Echo two, and A, B and C one each. Usage picks the apps but the name
    // orders the keys, so Zulu comes last.
    for (const char* name : {"Zulu", "Zulu", "Zulu", "Echo", "Echo", "A", "B", "C"})
        usage->record(h.id(name), kNow);
    h.uninstall("Echo");
    publisher->refresh();
    EXPECT_EQ(first(), "dock 2 at Bottom for Both: 0:A 1:B 2:C 3:Zulu")
        << "an app no longer installed is left out";
    h.install("Echo");
    publisher->refresh();
    EXPECT_EQ(first(), "dock 3 at Bottom for Both: 0:A 1:B 2:C 3:Echo 4:Zulu");

    // Delta now outweighs A, B and C, but by less than 15 %: since the dock shows them, they stay.
    const auto sixDaysAgo = kNow - std::chrono::hours(24 * 6);
    // Recorded at kNow, two uses would put Delta level with Echo; their age brings it down close
    // to A, B and C.
    usage->record(h.id("Delta"), sixDaysAgo);
    usage->record(h.id("Delta"), sixDaysAgo);
    publisher->refresh();
    EXPECT_EQ(take(), (Log{"running 3: 0x0"}));
    std::vector<std::string> unshown;
    // The empty set means that no app is shown yet, so nothing holds Delta back. A, B and C are
    // tied, and C is the one that gives way.
    for (const auto& resolved : RailPublisher::mostUsedApps(*usage, kNow, {}, *h.bundles))
        unshown.push_back(resolved.name.str());
    EXPECT_EQ(unshown, (std::vector<std::string>{"A", "B", "Delta", "Echo", "Zulu"}))
        << "without the shown apps Delta would take a place";
}

TEST_F(RailPublisherTest, IconsAreSizedForTheWire) {
    make(chosen({app(0, "A"), app(1, "B"), app(2, "C")}));
    // A is over the limit at 128 and is sent as its 64 drawing instead; B, at exactly 65,536
    // bytes, still passes.
    h.icons->sizes[{h.path("A"), 128}] = 70'000;
    h.icons->sizes[{h.path("B"), 128}] = 65'536;
    h.icons->undrawable = {h.path("C")};
    h.icons->versions[h.path("B")] = "3.1";
    publisher->refresh();
    const auto& slots = publisher->lastSlots();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].iconPNG, test::FakeKeyIcons::bytes(h.path("A") + "@64"));
    EXPECT_EQ(slots[1].iconPNG.size(), 65'536u);
    EXPECT_TRUE(slots[2].iconPNG.empty());
    // Cache keys join identifier and version, with "?" for A, which has no version set. A new
    // version is therefore a new key.
    EXPECT_TRUE(publisher->iconCache().entries().contains("org.example.A@?"));
    EXPECT_TRUE(publisher->iconCache().entries().contains("org.example.B@3.1"));
    // The second refresh must not draw again, not even C, whose failure is remembered. Only B's
    // change to 3.2 then costs one more draw.
    const int draws = h.icons->appDraws;
    publisher->refresh();
    EXPECT_EQ(h.icons->appDraws, draws) << "an icon that could not be drawn stays empty";
    h.icons->versions[h.path("B")] = "3.2";
    publisher->refresh();
    EXPECT_EQ(h.icons->appDraws, draws + 1);
}

TEST_F(RailPublisherTest, SessionsRestartItAndGenerationsWrap) {
    make(chosen({app(0, "A")}));
    // The highest 32-bit value, so the next generation wraps to 0.
    publisher->setGenerationForTesting(4'294'967'295u);
    publisher->refresh();
    EXPECT_EQ(first(), "dock 0 at Bottom for Both: 0:A");

    // The end of a session stops the poll; a layout change between sessions still counts on.
    publisher->stopPolling();
    h.tick();
    EXPECT_TRUE(take().empty());
    // Takes generation 1 although the poll is stopped, which is why restart() below comes out as 2
    // with the same layout.
    publisher->setLayout(chosen({app(0, "B")}));
    take();
    EXPECT_EQ(publisher->generation(), 1u);
    publisher->restart();
    EXPECT_EQ(take(), (Log{"dock 2 at Bottom for Both: 0:B", "running 2: 0x0"}))
        << "a new session gets the dock under a new generation";
    // Messages come with the tick again: restart() brought back the poll that stopPolling() ended.
    h.tick();
    EXPECT_EQ(take(), (Log{"running 2: 0x0"}));
}

} // namespace
} // namespace velto
