#include "VeltoMacKit/actions/MediaKeyPoster.h"

#include "tests/support/RecordingInjector.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(MediaKeyPosterTest, EachKeyPostsItsDownThenUpEvent) {
    struct Case {
        DeckMediaKey key;
        int64_t down;
        int64_t up;
    };
    const Case cases[] = {
        {DeckMediaKey::playPause, 0x100A00, 0x100B00},
        {DeckMediaKey::next, 0x110A00, 0x110B00},
        {DeckMediaKey::previous, 0x120A00, 0x120B00},
        {DeckMediaKey::mute, 0x070A00, 0x070B00},
    };
    for (const auto& c : cases) {
        auto injector = std::make_shared<test::RecordingInjector>();
        MediaKeyPoster poster(injector);
        EXPECT_TRUE(poster.post(c.key));
        EXPECT_EQ(injector->eventsOf<SystemDefinedEvent>(),
                  (std::vector<SystemDefinedEvent>{{8, 0xA00, c.down, -1, 0}, {8, 0xB00, c.up, -1, 0}}));
        EXPECT_EQ(injector->events().size(), 2u);
    }
}

TEST(MediaKeyPosterTest, TwoPressesAreDownUpDownUp) {
    auto injector = std::make_shared<test::RecordingInjector>();
    MediaKeyPoster poster(injector);
    poster.post(DeckMediaKey::mute);
    poster.post(DeckMediaKey::mute);
    std::vector<bool> downs;
    for (const auto& e : injector->eventsOf<SystemDefinedEvent>())
        downs.push_back(e.mediaKey()->down);
    EXPECT_EQ(downs, (std::vector<bool>{true, false, true, false}));
}

TEST(MediaKeyPosterTest, DesktopThatTakesNoInputGetsNothing) {
    auto injector = std::make_shared<test::RecordingInjector>();
    injector->setCanPost(false);
    EXPECT_FALSE(MediaKeyPoster(injector).post(DeckMediaKey::playPause));
    EXPECT_TRUE(injector->events().empty());
}

TEST(MediaKeyPosterTest, MediaKeyIsReadBackFromTheEvent) {
    const auto down = MediaKeyPoster::event(DeckMediaKey::previous, true).mediaKey();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->keyType, 18);
    EXPECT_TRUE(down->down);
    SystemDefinedEvent other{7, 0, 0x100A00, -1, 0};
    EXPECT_FALSE(other.mediaKey());
}

} // namespace
} // namespace velto
