/*
 * Checks how a gesture on a deck key is resolved to an action, how the labels shown during a drag
 * are built, and how the bindings are stored. An app's own binding wins for each gesture
 * separately, and a gesture the app leaves at none falls back to the defaults. Drag labels start
 * from the same resolved actions, and a menu item with two titles also asks a lookup which title
 * is showing now. The lookup here is a fake that counts its questions, so the tests can also check
 * when it is left alone.
 */
#include "VeltoMacKit/deck/DeckGestureBindings.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "tests/support/FakeMenuTitleLookup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto {
namespace {

using Json = nlohmann::ordered_json;
using A = DeckExitAction;

// Has both an alternate title and an alternate label, the pair that makes its drag label depend on
// the title now showing. Tests that need an incomplete pair reset one of them.
DeckMenuAction muteItem() {
    return {.menu = "Meeting",
            .item = "Mute audio",
            .alternate = "Unmute audio",
            .shortcut = DeckMenuShortcut{"A", DeckMenuShortcut::shift},
            .requiresRunning = true,
            .label = "Mute",
            .alternateLabel = "Unmute"};
}

// Only the number and the bundle ID matter to these tests, so the other fields stay blank.
DockSlot slot(uint8_t number, std::string bundleID) {
    return DockSlot{number, std::move(bundleID), "", {}, false};
}

TEST(DeckGestureBindingsTest, PerAppBindingsOverrideTheDefaultsGestureByGesture) {
    DeckGestureBindings b;
    b.defaults.up = A::hide();
    b.defaults.down = A::quit();
    b.defaults.tap = A::activate();
    DeckKeyBindings own;
    own.up = A::toggle();
    own.longPress = A::expose();
    b.perApp["com.example.app"] = own;
    b.pins["com.example.app"] = "Notes";

    struct Case {
        DeckGesture gesture;
        A effective;
    };
    // Up is bound in both places and the app's toggle wins over hide. Down and tap are none for
    // the app, so quit and activate come from the defaults, which also means that a none in the
    // app's bindings does not mask a default. Left and right are bound nowhere.
    const Case cases[] = {
        {DeckGesture::tap, A::activate()}, {DeckGesture::longPress, A::expose()},
        {DeckGesture::up, A::toggle()},    {DeckGesture::down, A::quit()},
        {DeckGesture::left, A::none()},    {DeckGesture::right, A::none()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b.action("com.example.app", c.gesture), c.effective) << title(c.gesture);
        // flick() returns an optional, so the overload taking a flick is compared only for
        // gestures that have one, and it must resolve to the same action.
        if (const auto f = flick(c.gesture)) EXPECT_EQ(b.action("com.example.app", *f), c.effective);
    }
    EXPECT_EQ(b.effectiveBindings("com.example.other"), b.defaults);
    EXPECT_EQ(b.effectiveBindings("COM.EXAMPLE.APP"), b.defaults); // letter case counts
    EXPECT_EQ(b.pin("com.example.app"), UnicodeText("Notes"));
    EXPECT_EQ(b.pin("com.example.other"), UnicodeText(""));
    EXPECT_TRUE(DeckKeyBindings::empty().isEmpty());
    EXPECT_FALSE(own.isEmpty());
}

TEST(DeckGestureBindingsTest, DragLabels) {
    DeckGestureBindings b;
    b.defaults.tap = A::activate();
    DeckKeyBindings zoom;
    zoom.up = A::menuItem(muteItem());
    // The label holds "{pin}" and this app has a pin set below, so a label that filled in the
    // placeholder would show up as "secret".
    zoom.down = A::openURL({"{pin}", false, true, false, "Open {pin}"});
    zoom.left = A::tile(DeckTile::left);
    b.perApp["us.zoom.xos"] = zoom;
    b.pins["us.zoom.xos"] = "secret";

    test::FakeMenuTitleLookup menus;
    // The action key in slot 0 gets no entry in the message, which is why three slots give two
    // sets of labels.
    const std::vector<DockSlot> slots{slot(0, "velto.operation.muteMicrophone"), slot(3, "us.zoom.xos"),
                                      slot(1, "com.example.plain")};
    auto message = b.dragLabels(slots, 42, menus);
    EXPECT_EQ(message.generation, 42u);
    ASSERT_EQ(message.keys.size(), 2u);
    // In the slots' order; the pin is not put into labels; a lookup that finds nothing gives the label.
    EXPECT_EQ(message.keys[0], (DeckBindingsMessage::Labels{3, "Mute", "Open {pin}", "Snap left", ""}));
    // The labels cover up, down, left and right. This app's only effective binding is the default
    // tap, so all four are blank, yet the key still has its entry.
    EXPECT_EQ(message.keys[1], (DeckBindingsMessage::Labels{1, "", "", "", ""}));
    EXPECT_EQ(menus.questions(), 1); // only the alternating menu item asks

    struct Case {
        const char* shown;
        const char* label;
    };
    // Titles are compared after trimming, folding case, treating a no-break space as a space and
    // dropping a closing ellipsis. The alternate then has to be a prefix of the shown title:
    // "Unmute audio now" passes, while "Unmute" is too short and keeps the plain label.
    const Case cases[] = {
        {"Unmute audio", "Unmute"},
        {"Mute audio", "Mute"},
        {"  UNMUTE\u00A0audio\u2026 ", "Unmute"},
        {"unmute audio...", "Unmute"},
        {"Unmute audio now", "Unmute"},
        {"Unmute", "Mute"},
    };
    for (const auto& c : cases) {
        menus.show("us.zoom.xos", "Mute audio", c.shown);
        EXPECT_EQ(b.dragLabels(slots, 1, menus).keys[0].up, c.label) << c.shown;
    }

    // Nothing bound anywhere: no entries at all.
    EXPECT_TRUE(DeckGestureBindings::empty().dragLabels(slots, 1, menus).keys.empty());
}

TEST(DeckGestureBindingsTest, AlternateMenuItemsNeedBothTheAlternateAndItsLabel) {
    DeckGestureBindings b;
    EXPECT_FALSE(b.hasAlternateMenuItems());
    DeckMenuAction halfway = muteItem();
    // With no label to switch to, the title now showing could not change the result, so the item
    // does not count as alternating and the lookup is not asked.
    halfway.alternateLabel.reset();
    b.defaults.down = A::menuItem(halfway);
    EXPECT_FALSE(b.hasAlternateMenuItems());

    test::FakeMenuTitleLookup menus;
    b.dragLabels(std::vector<DockSlot>{slot(0, "a")}, 1, menus);
    EXPECT_EQ(menus.questions(), 0);

    // Indexing creates the entry for "x". The search must cover both the apps' bindings and the
    // defaults, so the app's entry is cleared before the defaults are tried alone.
    b.perApp["x"].right = A::menuItem(muteItem());
    EXPECT_TRUE(b.hasAlternateMenuItems());
    b.perApp.clear();
    b.defaults.tap = A::menuItem(muteItem());
    EXPECT_TRUE(b.hasAlternateMenuItems());
}

TEST(DeckGestureBindingsTest, StoredForm) {
    // An absent member and a null one both read as empty, at the top level and for single
    // gestures.
    EXPECT_EQ(Json::parse("{}").get<DeckGestureBindings>(), DeckGestureBindings::empty());
    EXPECT_EQ(Json::parse(R"({"defaults":null,"perApp":null,"pins":null})").get<DeckGestureBindings>(),
              DeckGestureBindings::empty());
    const auto onlyTap = Json::parse(R"({"tap":{"hide":{}},"up":null})").get<DeckKeyBindings>();
    EXPECT_EQ(onlyTap.tap, A::hide());
    EXPECT_TRUE(onlyTap.up.isNone() && onlyTap.down.isNone() && onlyTap.right.isNone());

    DeckGestureBindings b;
    b.defaults.up = A::keystroke({45, DeckKeystroke::command, true, "New window"});
    b.perApp["com.apple.Safari"].left = A::tile(DeckTile::left);
    b.pins["com.apple.Safari"] = "example.com";
    // All six gestures are written for each set of bindings, with unset ones as an explicit
    // {"none":{}}. Reading accepts missing gestures, but writing does not leave them out.
    const Json written = b;
    EXPECT_EQ(
        written.dump(),
        R"({"defaults":{"tap":{"none":{}},"longPress":{"none":{}},"up":{"keystroke":{"_0":{"keyCode":45,)"
        R"("modifiers":1048576,"activateFirst":true,"label":"New window"}}},"down":{"none":{}},"left":)"
        R"({"none":{}},"right":{"none":{}}},"perApp":{"com.apple.Safari":{"tap":{"none":{}},"longPress":)"
        R"({"none":{}},"up":{"none":{}},"down":{"none":{}},"left":{"tile":{"_0":"left"}},"right":{"none":{}}}},)"
        R"("pins":{"com.apple.Safari":"example.com"}})");
    EXPECT_EQ(written.get<DeckGestureBindings>(), b);

    // One malformed action of one app fails the whole value, with its place named.
    try {
        Json::parse(R"({"perApp":{"a":{"up":{"hide":{}}},"b":{"down":{"tile":{"_0":"middle"}}}}})")
            .get<DeckGestureBindings>();
        ADD_FAILURE();
    } catch (const DeckJsonError& e) {
        // App "a" decodes without error, so the path has to lead through "b" down to the tile name
        // that is not known.
        EXPECT_EQ(e.codingPath(), (std::vector<std::string>{"perApp", "b", "down", "tile", "_0"}));
    }
    EXPECT_THROW(Json::parse(R"({"pins":{"a":1}})").get<DeckGestureBindings>(), DeckJsonError);
    EXPECT_THROW(Json::parse(R"({"perApp":[]})").get<DeckGestureBindings>(), DeckJsonError);
    EXPECT_THROW(Json::parse(R"([])").get<DeckGestureBindings>(), DeckJsonError);
}

} // namespace
} // namespace velto
