#include "VeltoCore/pointer/InputReconciler.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace velto {
namespace {

using Events = std::vector<InputEvent>;
constexpr auto L = MouseButton::left;
constexpr auto R = MouseButton::right;
constexpr auto M = MouseButton::middle;
InputEvent down(MouseButton b) {
    return InputEvent::buttonDown(b);
}
InputEvent held(MouseButton b) {
    return InputEvent::buttonHeldDown(b);
}
InputEvent up(MouseButton b) {
    return InputEvent::buttonUp(b);
}

ButtonMask mask(std::initializer_list<MouseButton> buttons) {
    ButtonMask m;
    for (auto b : buttons)
        m.insert(ButtonMask(b));
    return m;
}

// One button's outcome by presses, held before and held now, all at gap 4 so presses are never clamped.
struct ButtonCase {
    int presses;
    bool wasHeld, isHeld;
    Events expected;
    int64_t recovered;
};

TEST(InputReconcilerTest, ButtonTable) {
    const ButtonCase cases[] = {
        {0, false, false, {}, 0},
        {0, false, true, {held(L)}, 0},
        {0, true, true, {}, 0},
        {0, true, false, {up(L)}, 0},
        {1, false, true, {down(L)}, 0},
        {3, false, true, {down(L), up(L), down(L), up(L), down(L)}, 2},
        {1, false, false, {down(L), up(L)}, 1},
        {2, false, false, {down(L), up(L), down(L), up(L)}, 2},
        {1, true, true, {up(L), down(L)}, 0},
        {3, true, true, {up(L), down(L), up(L), down(L), up(L), down(L)}, 2},
        {1, true, false, {up(L), down(L), up(L)}, 1},
        {2, true, false, {up(L), down(L), up(L), down(L), up(L)}, 2},
    };
    for (const auto& c : cases) {
        InputReconciler r;
        r.ingest(c.wasHeld ? mask({L}) : ButtonMask(), {}, PressCounters{}, 100);
        ASSERT_EQ(r.heldButtons().contains(L), c.wasHeld);
        const auto before = r.statistics();
        const auto events =
            r.ingest(c.isHeld ? mask({L}) : ButtonMask(), {}, PressCounters{uint8_t(c.presses), 0, 0}, 104);
        EXPECT_EQ(events, c.expected)
            << "presses " << c.presses << " was " << c.wasHeld << " is " << c.isHeld;
        EXPECT_EQ(r.heldButtons().contains(L), c.isHeld);
        EXPECT_EQ(r.statistics().clicksRecovered - before.clicksRecovered, c.recovered);
        EXPECT_EQ(r.statistics().framesMissing - before.framesMissing, 3);
        EXPECT_EQ(r.statistics().implausiblePressCounts, 0);
    }
}

TEST(InputReconcilerTest, FirstFrameIsComparedAgainstZeroCounts) {
    {
        InputReconciler r;
        EXPECT_EQ(r.ingest(mask({L}), {}, {0, 0, 0}, 77), Events{held(L)});
        EXPECT_EQ(r.statistics().framesMissing, 0);
        EXPECT_EQ(r.lastSequence(), 77u);
    }
    {
        InputReconciler r;
        EXPECT_EQ(r.ingest(mask({L}), {}, {1, 0, 0}, 5), Events{down(L)});
    }
    {
        InputReconciler r;
        EXPECT_EQ(r.ingest({}, {}, {3, 0, 0}, 5), (Events{down(L), up(L)}));
        EXPECT_EQ(r.statistics().implausiblePressCounts, 1);
        EXPECT_EQ(r.statistics().clicksRecovered, 1);
        EXPECT_FALSE(r.hasHeldState());
    }
}

TEST(InputReconcilerTest, StaleFramesChangeNothing) {
    InputReconciler r;
    r.ingest(mask({R}), ModifierMask::command(), {0, 4, 0}, 50);
    const InputReconciler before = r;
    for (uint32_t seq : {50u, 49u, 0u}) {
        EXPECT_TRUE(r.ingest(mask({L, M}), ModifierMask::shift(), {9, 9, 9}, seq).empty()) << seq;
    }
    EXPECT_EQ(r.statistics().framesDiscardedAsStale, 3);
    EXPECT_EQ(r.heldButtons(), before.heldButtons());
    EXPECT_EQ(r.activeModifiers(), before.activeModifiers());
    EXPECT_EQ(r.counters(), before.counters());
    EXPECT_EQ(r.lastSequence(), 50u);
    EXPECT_EQ(r.statistics().framesAccepted, 1);
}

struct SequenceCase {
    uint32_t last, next;
    bool accepted;
    int64_t missing;
};

TEST(InputReconcilerTest, SequenceGapsWrap) {
    const SequenceCase cases[] = {
        {4294967295u, 0, true, 0},
        {10, 10u + 0x80000000u, false, 0},
        {10, 10u + 0x7FFFFFFFu, true, 0x7FFFFFFFLL - 1},
        {0, 4294967295u, false, 0},
        {7, 11, true, 3},
    };
    for (const auto& c : cases) {
        InputReconciler r;
        r.ingest({}, {}, {}, c.last);
        r.ingest({}, {}, {}, c.next);
        EXPECT_EQ(r.statistics().framesAccepted, c.accepted ? 2 : 1) << c.last << " -> " << c.next;
        EXPECT_EQ(r.statistics().framesDiscardedAsStale, c.accepted ? 0 : 1);
        EXPECT_EQ(r.statistics().framesMissing, c.missing);
        EXPECT_EQ(r.lastSequence(), c.accepted ? c.next : c.last);
    }
}

TEST(InputReconcilerTest, PressesNeverExceedTheGap) {
    InputReconciler r;
    r.ingest({}, {}, {0, 0, 0}, 1);
    EXPECT_EQ(r.ingest({}, {}, {2, 0, 0}, 2), (Events{down(L), up(L)}));
    EXPECT_EQ(r.statistics().implausiblePressCounts, 1);
    EXPECT_EQ(r.statistics().clicksRecovered, 1);
    EXPECT_EQ(r.counters(), (PressCounters{2, 0, 0}));
}

TEST(InputReconcilerTest, CountsWrapModulo256) {
    InputReconciler r;
    r.ingest({}, {}, {0, 255, 0}, 1);
    const auto implausible = r.statistics().implausiblePressCounts;
    EXPECT_EQ(r.ingest({}, {}, {0, 1, 0}, 3), (Events{down(R), up(R), down(R), up(R)}));
    EXPECT_EQ(r.statistics().implausiblePressCounts, implausible);
}

TEST(InputReconcilerTest, ModifiersComeFirstAndButtonsInOrder) {
    InputReconciler r;
    EXPECT_EQ(r.ingest(mask({R}), ModifierMask::shift(), {0, 1, 0}, 1),
              (Events{InputEvent::modifiersChanged(ModifierMask::shift()), down(R)}));
    EXPECT_TRUE(r.ingest(mask({R}), ModifierMask::shift(), {0, 1, 0}, 2).empty());

    InputReconciler both;
    EXPECT_EQ(both.ingest(mask({}), {}, {1, 0, 1}, 1), (Events{down(L), up(L), down(M), up(M)}));

    // All eight bits count, also those that name no modifier.
    InputReconciler odd;
    EXPECT_EQ(odd.ingest({}, ModifierMask::fromRaw(0x80), {}, 1),
              Events{InputEvent::modifiersChanged(ModifierMask::fromRaw(0x80))});
    EXPECT_TRUE(odd.hasHeldState());
}

TEST(InputReconcilerTest, UnnamedButtonBitsAreIgnored) {
    InputReconciler r;
    EXPECT_TRUE(r.ingest(ButtonMask::fromRaw(0xF8), {}, {}, 1).empty());
    EXPECT_FALSE(r.hasHeldState());
}

TEST(InputReconcilerTest, ReleaseAll) {
    InputReconciler r;
    r.ingest(mask({L, M}), ModifierMask::option(), {1, 0, 1}, 1);
    EXPECT_EQ(r.releaseAll(), (Events{up(L), up(M), InputEvent::modifiersChanged(ModifierMask())}));
    EXPECT_FALSE(r.hasHeldState());
    EXPECT_TRUE(r.releaseAll().empty());
    EXPECT_TRUE(InputReconciler().releaseAll().empty());

    // History survives: the phone still holds left with an unchanged count.
    EXPECT_EQ(r.lastSequence(), 1u);
    EXPECT_EQ(r.ingest(mask({L}), {}, {1, 0, 1}, 2), Events{held(L)});
    EXPECT_EQ(r.statistics().framesAccepted, 2);
}

TEST(InputReconcilerTest, ResetSessionHistoryKeepsHeldState) {
    InputReconciler r;
    r.ingest(mask({L}), ModifierMask::control(), {5, 0, 0}, 900);
    r.resetSessionHistory();
    EXPECT_EQ(r.lastSequence(), std::nullopt);
    EXPECT_EQ(r.counters(), PressCounters());
    EXPECT_TRUE(r.heldButtons().contains(L));
    EXPECT_EQ(r.activeModifiers(), ModifierMask::control());
    // A lower sequence is now a first frame; left held before and now with one press against zero counts.
    EXPECT_EQ(r.ingest(mask({L}), ModifierMask::control(), {1, 0, 0}, 3), (Events{up(L), down(L)}));
    EXPECT_EQ(r.statistics().framesDiscardedAsStale, 0);
}

TEST(InputReconcilerTest, PointerFramesGiveTheirButtonState) {
    PointerFrame frame;
    frame.generation = 9;
    frame.samples = {PointerSample{1000, 3, 4}};
    frame.buttons = mask({M});
    frame.modifiers = ModifierMask::command();
    frame.pressCounters = {0, 0, 1};
    InputReconciler r;
    EXPECT_EQ(r.ingest(frame, 12), (Events{InputEvent::modifiersChanged(ModifierMask::command()), down(M)}));
    frame.samples.clear();
    frame.generation = 10;
    EXPECT_TRUE(r.ingest(frame, 13).empty());
    EXPECT_TRUE(r.ingest(frame, 12).empty());
    EXPECT_EQ(r.statistics().framesDiscardedAsStale, 1);
}

TEST(InputReconcilerTest, StatisticsHashWithEquality) {
    ReconcilerStatistics a, b;
    a.clicksRecovered = b.clicksRecovered = 3;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ReconcilerStatistics>{}(a), std::hash<ReconcilerStatistics>{}(b));
    b.framesMissing = 1;
    EXPECT_NE(a, b);
}

} // namespace
} // namespace velto
