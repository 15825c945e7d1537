// The exit-action payloads: their stored forms and the menu action's labels.

#include "VeltoMacKit/deck/DeckCommandAction.h"
#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/DeckLaunchAction.h"
#include "VeltoMacKit/deck/DeckMediaKey.h"
#include "VeltoMacKit/deck/DeckMenuAction.h"
#include "VeltoMacKit/deck/DeckScriptAction.h"
#include "VeltoMacKit/deck/DeckShortcutAction.h"
#include "VeltoMacKit/deck/DeckURLAction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto {
namespace {

using Json = nlohmann::ordered_json;

// Decodes the text as T and returns the kind of error raised. If decoding succeeds, the test is
// marked as failed before the final return, so the value returned there cannot hide the problem
// from a caller that expects typeMismatch.
template <class T> DeckJsonError::Kind failureOf(const char* json) {
    try {
        Json::parse(json).get<T>();
    } catch (const DeckJsonError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "decoded: " << json;
    return DeckJsonError::Kind::typeMismatch;
}

TEST(DeckMenuActionTest, OnlyMenuAndItemAreRequiredAndUnsetFieldsAreNotWritten) {
    const auto action = Json::parse(R"({"menu":"File","item":"New Tab"})").get<DeckMenuAction>();
    EXPECT_EQ(action, (DeckMenuAction{.menu = "File", .item = "New Tab"}));
    EXPECT_FALSE(action.alternate);
    EXPECT_FALSE(action.shortcut);
    EXPECT_FALSE(action.alternateLabel);
    // The three optional members, alternate, shortcut and alternateLabel, are left out when unset.
    // Path, requiresRunning and label are written with their defaults.
    EXPECT_EQ(Json(action).dump(),
              R"({"menu":"File","item":"New Tab","path":[],"requiresRunning":false,"label":""})");

    // Null reads as unset as well.
    const auto nulls = Json::parse(R"({"menu":"M","item":"I","alternate":null,"path":null,"shortcut":null,
        "requiresRunning":null,"label":null,"alternateLabel":null})");
    EXPECT_EQ(nulls.get<DeckMenuAction>(), (DeckMenuAction{.menu = "M", .item = "I"}));

    // Sets every field, which fixes the full order of the written members. The shift modifier is
    // stored as 1.
    const DeckMenuAction full{.menu = "Meeting",
                              .item = "Mute audio",
                              .alternate = "Unmute audio",
                              .path = {"Audio", "More"},
                              .shortcut = DeckMenuShortcut{"A", DeckMenuShortcut::shift},
                              .requiresRunning = true,
                              .label = "Mute",
                              .alternateLabel = "Unmute"};
    EXPECT_EQ(Json(full).dump(),
              R"({"menu":"Meeting","item":"Mute audio","alternate":"Unmute audio","path":["Audio","More"],)"
              R"("shortcut":{"character":"A","modifiers":1},"requiresRunning":true,"label":"Mute",)"
              R"("alternateLabel":"Unmute"})");
    EXPECT_EQ(Json(full).get<DeckMenuAction>(), full);

    // A member that may be absent must still be well formed when it is there. One number among the
    // path's strings fails the whole action, and a shortcut needs its modifiers as well as its
    // character.
    EXPECT_EQ(failureOf<DeckMenuAction>(R"({"menu":"File"})"), DeckJsonError::Kind::keyNotFound);
    EXPECT_EQ(failureOf<DeckMenuAction>(R"({"menu":"File","item":"X","path":"Sub"})"),
              DeckJsonError::Kind::typeMismatch);
    EXPECT_EQ(failureOf<DeckMenuAction>(R"({"menu":"File","item":"X","path":["a",1]})"),
              DeckJsonError::Kind::typeMismatch);
    EXPECT_EQ(failureOf<DeckMenuAction>(R"({"menu":"File","item":"X","shortcut":{"character":"N"}})"),
              DeckJsonError::Kind::keyNotFound);
    EXPECT_EQ(failureOf<DeckMenuAction>(R"({"menu":"File","item":"X","requiresRunning":"yes"})"),
              DeckJsonError::Kind::typeMismatch);
}

TEST(DeckMenuActionTest, LabelFollowsThePresentTitleOnlyWithAlternateAndAlternateLabel) {
    DeckMenuAction sidebar{.menu = "View",
                           .item = "Show Sidebar",
                           .alternate = "Hide Sidebar",
                           .label = "Sidebar",
                           .alternateLabel = "Hide bar"};
    struct Case {
        const char* presentTitle;
        const char* label;
    };
    const Case cases[] = {
        {"Hide Sidebar\u2026", "Hide bar"},
        {"Show Sidebar", "Sidebar"},
        {"  hide\u00A0SIDEBAR...\n", "Hide bar"},
        {"Hide Sidebar and more", "Hide bar"}, // begins with the alternate
        {"Hide", "Sidebar"},
        {"", "Sidebar"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sidebar.labelForPresentTitle(c.presentTitle), UnicodeText(c.label)) << c.presentTitle;
    EXPECT_TRUE(sidebar.hasAlternate());
    // The item's own title comes first, followed by the alternate if one is set.
    EXPECT_EQ(sidebar.itemTitles(), (std::vector<UnicodeText>{"Show Sidebar", "Hide Sidebar"}));

    // Without an alternate label the plain label is used even while the alternate title is
    // showing.
    sidebar.alternateLabel.reset();
    EXPECT_FALSE(sidebar.hasAlternate());
    EXPECT_EQ(sidebar.labelForPresentTitle("Hide Sidebar"), UnicodeText("Sidebar"));
    sidebar.alternate.reset();
    EXPECT_EQ(sidebar.itemTitles(), (std::vector<UnicodeText>{"Show Sidebar"}));

    // An alternate that normalises to nothing matches every title.
    const DeckMenuAction dots{
        .menu = "M", .item = "I", .alternate = "...", .label = "a", .alternateLabel = "b"};
    EXPECT_EQ(dots.labelForPresentTitle("Anything"), UnicodeText("b"));
    // The outer spaces go, the no-break space becomes a plain one, the ellipsis is dropped and the
    // letters are lowered.
    EXPECT_EQ(DeckMenuAction::normalizedMenuTitle(" Save\u00A0As\u2026 "), "save as");
}

TEST(DeckMenuActionTest, ShortcutMatchesTheCharacterInAnyCaseAndTheModifiersExactly) {
    // The character ignores case, but a capital does not stand for shift: "T" with modifiers 0
    // fails because the shortcut asks for shift, which is 1.
    const DeckMenuShortcut s{"t", DeckMenuShortcut::shift};
    EXPECT_TRUE(s.matches("t", 1));
    EXPECT_TRUE(s.matches("T", 1));
    EXPECT_FALSE(s.matches("T", 0));
    EXPECT_FALSE(s.matches("y", 1));
    // The sum of 6 uses the bits 2 and 4, so neither modifier overlaps shift.
    EXPECT_EQ(DeckMenuShortcut::control + DeckMenuShortcut::option, 6);
}

TEST(DeckPayloadTest, EveryFieldOfTheOtherPayloadsIsRequired) {
    using K = DeckJsonError::Kind;
    // These payloads are stricter than the menu action: an absent member is keyNotFound, and a
    // null is valueNotFound where the menu action would read it as unset.
    EXPECT_EQ(failureOf<DeckURLAction>(
                  R"({"template":"x","background":false,"pinIsDestination":false,"label":""})"),
              K::keyNotFound);
    EXPECT_EQ(failureOf<DeckShortcutAction>(R"({"name":"Focus"})"), K::keyNotFound);
    EXPECT_EQ(failureOf<DeckScriptAction>(R"({"source":"x","label":"","requiresRunning":null})"),
              K::valueNotFound);
    EXPECT_EQ(failureOf<DeckLaunchAction>(R"({"arguments":"--new-window","label":""})"), K::typeMismatch);
    EXPECT_EQ(failureOf<DeckCommandAction>(R"({"executable":"/bin/x","arguments":[],"label":""})"),
              K::keyNotFound);

    // The middle flag differs from its neighbours, so swapping it with either of them would change
    // the written text.
    const DeckURLAction url{"maps://?q={pin:q}", true, false, true, "Find it"};
    EXPECT_EQ(
        Json(url).dump(),
        R"({"template":"maps://?q={pin:q}","background":true,"pinIsDestination":false,"inTargetApp":true,)"
        R"("label":"Find it"})");
    EXPECT_EQ(Json(url).get<DeckURLAction>(), url);
    // The arguments are stored with their placeholders as typed; "{pin}" is not filled in by
    // writing or reading.
    const DeckCommandAction command{"/usr/bin/open", {"{pin}"}, "Open folder", true};
    EXPECT_EQ(
        Json(command).dump(),
        R"({"executable":"/usr/bin/open","arguments":["{pin}"],"label":"Open folder","fallbackToActivate":true})");
    EXPECT_EQ(Json(command).get<DeckCommandAction>(), command);
    const DeckScriptAction script{"tell application \"Music\" to playpause", "Play", true};
    EXPECT_EQ(Json(script).get<DeckScriptAction>(), script);
    const DeckLaunchAction launch{{"--new-window"}, "New window"};
    EXPECT_EQ(Json(launch).dump(), R"({"arguments":["--new-window"],"label":"New window"})");
}

TEST(DeckPayloadTest, AShortcutActionMadeWithoutALabelTakesItsNameButAStoredEmptyLabelStays) {
    // The constructor copies the name into an empty label. Decoding does not, so an empty label
    // that was stored stays empty, while an action built in code is written with its name as the
    // label.
    EXPECT_EQ(DeckShortcutAction("Focus", "").label, UnicodeText("Focus"));
    EXPECT_EQ(DeckShortcutAction("Focus", "Go").label, UnicodeText("Go"));
    const auto read = Json::parse(R"({"name":"Focus","label":""})").get<DeckShortcutAction>();
    EXPECT_EQ(read.label, UnicodeText(""));
    EXPECT_EQ(Json(DeckShortcutAction("Focus", "")).dump(), R"({"name":"Focus","label":"Focus"})");
}

TEST(DeckPayloadTest, MediaKeysAreStoredAsTheirSystemNumbers) {
    // A media key is stored as a bare number with no object around it.
    EXPECT_EQ(Json(DeckMediaKey::mute).dump(), "7");
    EXPECT_EQ(Json(7).get<DeckMediaKey>(), DeckMediaKey::mute);
    EXPECT_EQ(Json(16).get<DeckMediaKey>(), DeckMediaKey::playPause);
    // A number that belongs to none of the keys is dataCorrupted, whether small or large. The
    // key's name as a string is a typeMismatch, since names are not accepted in place of numbers.
    EXPECT_EQ(failureOf<DeckMediaKey>("3"), DeckJsonError::Kind::dataCorrupted);
    EXPECT_EQ(failureOf<DeckMediaKey>("300"), DeckJsonError::Kind::dataCorrupted);
    EXPECT_EQ(failureOf<DeckMediaKey>("\"mute\""), DeckJsonError::Kind::typeMismatch);
    EXPECT_EQ(title(DeckMediaKey::previous), "Previous track");
}

} // namespace
} // namespace velto
