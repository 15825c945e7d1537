#include "VeltoMac/editor/DeckPaneState.h"

#include "tests/VeltoMac/looks/LooksTestEnvironment.h"

#include <QTest>
#include <gtest/gtest.h>
#include <vector>

namespace velto {
namespace {

TEST(DeckPaneStateTest, PickingADockKeyTurnsTheLibraryToAnEmptyFocusedSearchThatFlashesTwice) {
    VELTO_REQUIRE_DISPLAY();
    DeckPaneState state;
    state.setLibraryTab(DeckPaneState::actions);
    state.setSearch("mute");

    state.chooseAppForDockKey(2);

    EXPECT_EQ(state.railPickerSlot(), 2);
    EXPECT_EQ(state.libraryTab(), DeckPaneState::apps);
    EXPECT_TRUE(state.search().isEmpty());
    EXPECT_TRUE(state.appsSearchFocused());
    // The ring comes on at the next turn of the loop, then goes off, on and off again.
    std::vector<bool> ring{state.searchHighlight()};
    QObject::connect(&state, &DeckPaneState::changed, [&] {
        if (ring.back() != state.searchHighlight()) ring.push_back(state.searchHighlight());
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ring.size() >= 5; }, 5000));
    EXPECT_EQ(ring, (std::vector<bool>{false, true, false, true, false}));
}

} // namespace
} // namespace velto
