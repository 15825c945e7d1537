// What a pressed deck or trackpad-dock key carries out, on the fake desktop and the virtual clock: a launch
// pressed again while it still runs joins the run under way.

#include "VeltoMacKit/hub/DeckPressActions.h"

#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/VirtualTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

DeckOperation launching(std::vector<std::string> paths) {
    DeckOperation operation;
    operation.kind = DeckOperation::Kind::launchApps;
    for (auto& path : paths)
        operation.appPaths.push_back(UnicodeText(path));
    return operation;
}

// Presses that all arrive at once, then one more of the first key once its run is over. Only a press of a
// launch already under way joins it; another launch and a toggle run as their own, a toggle every time.
TEST(DeckPressActionsTest, ALaunchPressedAgainWhileItRunsJoinsTheRunUnderWay) {
    test::VirtualTime vt;
    test::FakeDeckDesktop desktop(vt.clock);
    DeckPressActions actions(desktop.ports(), vt.clock, [&](const std::string& line) { desktop.log(line); },
                             {});
    const DeckOperation twoApps = launching({"/apps/a.desktop", "/apps/b.desktop"});
    const DeckOperation oneApp = launching({"/apps/c.desktop"});
    DeckOperation mute;
    mute.kind = DeckOperation::Kind::muteOutput;

    std::vector<std::shared_ptr<test::Probe<void>>> presses;
    for (int i = 0; i < 3; ++i)
        presses.push_back(test::spawnProbe(vt.io, actions.perform(twoApps)));
    presses.push_back(test::spawnProbe(vt.io, actions.perform(oneApp)));
    for (int i = 0; i < 2; ++i)
        presses.push_back(test::spawnProbe(vt.io, actions.openApplication("file:///apps/d.desktop")));
    for (int i = 0; i < 2; ++i)
        presses.push_back(test::spawnProbe(vt.io, actions.perform(mute)));
    vt.runUntilIdle();
    vt.advanceInSteps(300ms, 10ms);
    for (const auto& press : presses)
        EXPECT_TRUE(press->succeeded());

    auto again = vt.probe(actions.perform(twoApps));
    vt.advanceInSteps(300ms, 10ms);
    EXPECT_TRUE(again->succeeded());
    EXPECT_THAT(desktop.journal.lines,
                ElementsAre("0 open /apps/a.desktop", "0 open /apps/c.desktop", "0 toggle output",
                            "0 toggle output", "0 open /apps/d.desktop", "120 open /apps/b.desktop",
                            "300 open /apps/a.desktop", "420 open /apps/b.desktop"));
}

} // namespace
} // namespace velto
