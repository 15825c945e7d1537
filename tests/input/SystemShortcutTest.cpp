/*
 * Checks how SystemShortcut looks up a system hot key through a provider and presses it on an
 * injector. A lookup goes from identifier to the provider's entry and yields a key code and a
 * masked set of flags, or nothing when the entry cannot be used; press() then posts key down and
 * key up. The identifiers' raw numbers are tested too, as is ModifierFlagMapping, which turns
 * modifier masks into event flags.
 */
#include "input/SystemShortcut.h"

#include "input/ModifierFlagMapping.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/RecordingInjector.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Id = SystemShortcut::Identifier;

class SystemShortcutTest : public ::testing::Test {
protected:
    std::shared_ptr<test::FakeHotKeyProvider> hotKeys = std::make_shared<test::FakeHotKeyProvider>();
    SystemShortcut shortcut{hotKeys};
    test::RecordingInjector injector;
};

TEST_F(SystemShortcutTest, LookupMasksTheModifierWordToTheShortcutFlags) {
    struct Case {
        uint32_t modifiers;
        uint64_t flags;
    };
    const Case cases[] = {
        {0x40000 | 0x800000, 0x40000 | 0x800000}, // control and fn
        {0x40000 | 0x10000, 0x40000},             // caps lock dropped
        {0x10000 | 0x20000, 0x20000},
        {0x100000 | 0x80000 | 0xff, 0x180000}, // device-dependent low bits dropped
        {0, 0},
    };
    for (const auto& c : cases) {
        // Overwrites the same entry in each round, so the lookup has to read the provider anew
        // instead of keeping an earlier answer.
        hotKeys->set(79, 123, c.modifiers);
        const auto key = shortcut.hotKey(Id::moveLeftSpace);
        ASSERT_TRUE(key) << c.modifiers;
        EXPECT_EQ(key->keyCode, 123);
        EXPECT_EQ(key->flags.rawValue, c.flags) << std::hex << c.modifiers;
    }
    EXPECT_EQ(SystemShortcut::flags(0x10000 | 0x20000).rawValue, 0x20000u);
    // With every bit set, the result is the mask itself: 0x800000, 0x100000, 0x80000, 0x40000 and
    // 0x20000. Caps lock, 0x10000, is not in it.
    EXPECT_EQ(SystemShortcut::flags(-1).rawValue, 0x9e0000u);
}

TEST_F(SystemShortcutTest, UnavailableDisabledOrUnreadableShortcutsYieldNothingAndPostNothing) {
    hotKeys->set(32, 126, 0x40000, /*enabled*/ false);
    // Enabled, but with no key to read.
    hotKeys->set(33, test::FakeHotKeyProvider::Entry{true, std::nullopt});
    hotKeys->set(36, 103, 0);
    // moveRightSpace was never given an entry, so this also covers an unknown hot key.
    for (const Id id : {Id::missionControl, Id::applicationWindows, Id::moveRightSpace}) {
        EXPECT_FALSE(shortcut.hotKey(id));
        shortcut.press(id, injector);
    }
    // Shows that a hot key without modifiers is valid, and that the provider's absence is what
    // makes the next lookup fail.
    EXPECT_TRUE(shortcut.hotKey(Id::showDesktop));
    hotKeys->setAvailable(false);
    EXPECT_FALSE(shortcut.hotKey(Id::showDesktop));
    shortcut.press(Id::showDesktop, injector);
    // Covers the four presses above together.
    EXPECT_TRUE(injector.events().empty());

    const SystemShortcut withoutProvider{nullptr};
    EXPECT_FALSE(withoutProvider.hotKey(Id::showDesktop));
}

TEST_F(SystemShortcutTest, PressPostsKeyDownThenKeyUpWithTheFlagsAndTheInjectorClock) {
    // The caps lock bit is set here and must be missing from the posted flags.
    hotKeys->set(32, 126, 0x40000 | 0x10000);
    injector.setUptimeNanoseconds(5'000);
    shortcut.press(Id::missionControl, injector);
    const auto keys = injector.keyEvents();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], (KeyEvent{126, true, EventFlags::control(), 5'000}));
    EXPECT_EQ(keys[1], (KeyEvent{126, false, EventFlags::control(), 5'000}));
    EXPECT_EQ(injector.events().size(), 2u);

    injector.clear();
    // This overload takes the key and flags directly, without a lookup.
    SystemShortcut::press(12, EventFlags::fromRaw(0x140000), injector);
    ASSERT_EQ(injector.keyEvents().size(), 2u);
    EXPECT_EQ(injector.keyEvents()[1].flags.rawValue, 0x140000u);
    EXPECT_FALSE(injector.keyEvents()[1].keyDown);
}

TEST(SystemShortcutIdentifierTest, OnlyTheFiveHotKeyNumbers) {
    // 34 is refused although its neighbours 32 and 33 are accepted, so a range check would not do.
    EXPECT_FALSE(SystemShortcut::identifierFromRaw(34));
    EXPECT_FALSE(SystemShortcut::identifierFromRaw(0));
    EXPECT_EQ(SystemShortcut::identifierFromRaw(79), Id::moveLeftSpace);
    EXPECT_EQ(SystemShortcut::identifierFromRaw(81), Id::moveRightSpace);
    EXPECT_EQ(SystemShortcut::identifierFromRaw(32), Id::missionControl);
    EXPECT_EQ(SystemShortcut::identifierFromRaw(33), Id::applicationWindows);
    EXPECT_EQ(SystemShortcut::identifierFromRaw(36), Id::showDesktop);
}

TEST(ModifierFlagMappingTest, MaskBitsToEventFlags) {
    EXPECT_EQ(ModifierFlagMapping::flags(ModifierMask::fromRaw(0x09)).rawValue, 0x120000u);
    EXPECT_EQ(ModifierFlagMapping::flags(ModifierMask::fromRaw(0x40)).rawValue, 0u);
    // All six known mask bits together. Unlike the shortcut mask 0x9e0000, this one includes caps
    // lock.
    EXPECT_EQ(ModifierFlagMapping::flags(ModifierMask::fromRaw(0x3f)).rawValue, 0x9f0000u);
    // Releasing shift clears 0x20000 alone; the other modifier and the low bit 0x100 stay.
    EXPECT_EQ(
        ModifierFlagMapping::flagsAfterReleasing(EventFlags::fromRaw(0x120000 | 0x100), ModifierMask::shift())
            .rawValue,
        0x100100u);
}

} // namespace
} // namespace velto
