#include "VeltoMacKit/deck/DeckActionPlan.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace velto {
namespace {

using A = DeckExitAction;
using S = DeckActionStep;
using C = DeckActionStep::Case;
using Steps = std::vector<S>;

const UnicodeText target = "com.example.target";

const S activate = S::bare<C::activateTarget>();
const S awaitFront = S::bare<C::awaitFrontmost>();
const DeckKeystroke paste{9, DeckKeystroke::command, true, ""};

Steps stepsFor(const A& action, bool frontmost, const char* pin = "pin", const char* clipboard = "clip") {
    const std::optional<UnicodeText> front = frontmost ? target : UnicodeText("com.example.other");
    const auto plan = DeckActionPlan::build(action, target, front, pin, clipboard);
    EXPECT_EQ(plan.action, action);
    return plan.steps;
}

TEST(DeckActionPlanTest, EveryCaseWithTheTargetInFrontAndNot) {
    const DeckKeystroke withActivation{17, DeckKeystroke::command, true, "New tab"};
    const DeckKeystroke withoutActivation{17, DeckKeystroke::command, false, ""};
    const DeckMenuAction menu{.menu = "File", .item = "New Window", .label = "New"};
    DeckMenuAction runningMenu = menu;
    runningMenu.requiresRunning = true;

    struct Case {
        A action;
        Steps inFront;
        Steps behind;
    };
    const Case cases[] = {
        {A::none(), {}, {}},
        {A::keystroke(withActivation),
         {S::press(withActivation)},
         {activate, awaitFront, S::press(withActivation)}},
        {A::keystroke(withoutActivation), {S::press(withoutActivation)}, {S::press(withoutActivation)}},
        {A::activate(), {activate, awaitFront}, {activate, awaitFront}},
        {A::expose(), {S::bare<C::exposeTarget>()}, {activate, awaitFront, S::bare<C::exposeTarget>()}},
        {A::hide(), {S::bare<C::hideTarget>()}, {S::bare<C::hideTarget>()}},
        {A::quit(), {S::bare<C::quitTarget>()}, {S::bare<C::quitTarget>()}},
        {A::toggle(), {S::bare<C::hideTarget>()}, {activate, awaitFront}},
        {A::focusOnly(), {S::bare<C::hideOthers>()}, {activate, awaitFront, S::bare<C::hideOthers>()}},
        {A::sendSelection(),
         {S::bare<C::copySelection>(), S::bare<C::requireFreshPasteboard>(), activate, awaitFront,
          S::press(paste)},
         {S::bare<C::copySelection>(), S::bare<C::requireFreshPasteboard>(), activate, awaitFront,
          S::press(paste)}},
        {A::searchSelection(),
         {S::bare<C::copySelection>(), S::bare<C::requireFreshPasteboard>(), activate, awaitFront,
          S::press({17, DeckKeystroke::command, true, ""}), S::press(paste), S::press({36, 0, true, ""})},
         {S::bare<C::copySelection>(), S::bare<C::requireFreshPasteboard>(), activate, awaitFront,
          S::press({17, DeckKeystroke::command, true, ""}), S::press(paste), S::press({36, 0, true, ""})}},
        {A::cycleWindows(),
         {S::press({50, DeckKeystroke::command, true, ""})},
         {activate, awaitFront, S::press({50, DeckKeystroke::command, true, ""})}},
        {A::tile(DeckTile::left),
         {S::tileWindow(DeckTile::left)},
         {activate, awaitFront, S::tileWindow(DeckTile::left)}},
        {A::fullScreen(),
         {S::bare<C::toggleFullScreen>()},
         {activate, awaitFront, S::bare<C::toggleFullScreen>()}},
        {A::relaunch(),
         {S::bare<C::quitTarget>(), S::bare<C::relaunchTarget>()},
         {S::bare<C::quitTarget>(), S::bare<C::relaunchTarget>()}},
        {A::openURL({"maps://?q={pin:q}", true, false, true, "Find"}),
         {S::openURL("maps://?q=pin", true, true)},
         {S::openURL("maps://?q=pin", true, true)}},
        {A::runScript({"say \"{pin}\"", "", true}),
         {S::bare<C::requireRunning>(), S::runScript("say \"pin\"")},
         {S::bare<C::requireRunning>(), S::runScript("say \"pin\"")}},
        {A::runScript({"say \"{clipboard}\"", "", false}),
         {S::runScript("say \"clip\"")},
         {S::runScript("say \"clip\"")}},
        {A::menuItem(menu),
         {S::bare<C::ensureRunning>(), S::clickMenuItem(menu)},
         {S::bare<C::ensureRunning>(), S::clickMenuItem(menu)}},
        {A::menuItem(runningMenu),
         {S::bare<C::requireRunning>(), S::clickMenuItem(runningMenu)},
         {S::bare<C::requireRunning>(), S::clickMenuItem(runningMenu)}},
        {A::launch({{"--new-window", "{pin}"}, "New"}),
         {S::launchWithArguments({"--new-window", "pin"})},
         {S::launchWithArguments({"--new-window", "pin"})}},
        {A::launch({{}, "New"}), {S::launchWithArguments({})}, {S::launchWithArguments({})}},
        {A::command({"/usr/bin/open", {"-a", "{pin}"}, "Open", true}),
         {S::runCommand("/usr/bin/open", {"-a", "pin"})},
         {S::runCommand("/usr/bin/open", {"-a", "pin"})}},
        {A::runShortcut({"Focus", "Go"}), {S::runShortcut("Focus")}, {S::runShortcut("Focus")}},
        {A::mediaKey(DeckMediaKey::mute),
         {S::postMediaKey(DeckMediaKey::mute)},
         {S::postMediaKey(DeckMediaKey::mute)}},
    };
    std::unordered_set<A::Case> covered;
    for (const auto& c : cases) {
        EXPECT_EQ(stepsFor(c.action, true), c.inFront) << c.action.caseName() << " in front";
        EXPECT_EQ(stepsFor(c.action, false), c.behind) << c.action.caseName() << " behind";
        covered.insert(c.action.kind());
    }
    EXPECT_EQ(covered.size(), A::caseNames.size());
}

TEST(DeckActionPlanTest, WhatCannotBePreparedGivesNoSteps) {
    const A cases[] = {
        A::openURL({"x://{clipboard}", false, false, false, ""}),
        A::openURL({"{pin}", false, false, false, ""}),
        A::runScript({"say \"{pin}\"", "", true}),
        A::launch({{"{pin:q}"}, ""}),
        A::command({"/bin/x", {"{pin}"}, "", false}),
    };
    for (const auto& action : cases)
        EXPECT_TRUE(stepsFor(action, false, "", "").empty()) << action.caseName();
    EXPECT_TRUE(stepsFor(A::command({"/bin/x", {"{pin}"}, "", false}), false, "--delete", "").empty());
    // An argument that starts with "-" by itself stays.
    EXPECT_EQ(stepsFor(A::command({"/bin/x", {"-v"}, "", false}), false, "", ""),
              (Steps{S::runCommand("/bin/x", {"-v"})}));
}

TEST(DeckActionPlanTest, NoFrontmostAppOrAnEmptyIdentifierNeverCountsAsTheTarget) {
    const Steps activated{activate, awaitFront, S::tileWindow(DeckTile::left)};
    EXPECT_EQ(DeckActionPlan::build(A::tile(DeckTile::left), target, std::nullopt, "", "").steps, activated);
    EXPECT_EQ(DeckActionPlan::build(A::tile(DeckTile::left), "", UnicodeText("com.x"), "", "").steps,
              activated);
    EXPECT_EQ(DeckActionPlan::build(A::tile(DeckTile::left), "", UnicodeText(""), "", "").steps,
              (Steps{S::tileWindow(DeckTile::left)}));
}

TEST(DeckActionPlanTest, ScriptSubstitutionEscapesAndFillsThePinBeforeTheClipboard) {
    const A script = A::runScript({"x(\"{pin}\", \"{clipboard}\", \"{pin:q}\")", "", false});
    EXPECT_EQ(stepsFor(script, true, "a\"b\\c\r\nd\re\nf", "clip"),
              (Steps{S::runScript("x(\"a\\\"b\\\\c\\nd\\ne\\nf\", \"clip\", \"{pin:q}\")")}));
    EXPECT_EQ(stepsFor(A::runScript({"\"{pin}\"", "", false}), true, "<{clipboard}>", "\"q\""),
              (Steps{S::runScript("\"<\\\"q\\\">\"")}));
    std::unordered_set<DeckActionPlan> plans{DeckActionPlan::build(script, target, std::nullopt, "a", "b"),
                                             DeckActionPlan::build(script, target, std::nullopt, "a", "b")};
    EXPECT_EQ(plans.size(), 1u);
}

} // namespace
} // namespace velto
