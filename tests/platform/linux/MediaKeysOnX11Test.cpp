/*
 * Sends media keys through MediaKeyPoster and X11InputInjector to a private Xvfb server and reads
 * back what a window there receives. Poster, injector and window share nothing but the display
 * name, so a key counts only if it really passed through the X server.
 */
#include "VeltoMacKit/actions/MediaKeyPoster.h"
#include "platform/linux/X11InputInjector.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/X11TestWindow.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/XF86keysym.h>
// clang-format on

namespace velto {
namespace {

TEST(MediaKeysOnX11Test, MediaKeysReachTheFocusedWindow) {
    test::XvfbServer server;
    ASSERT_TRUE(server.isRunning()) << server.failure();
    test::X11TestWindow window(server.displayName());
    ASSERT_TRUE(window.isReady());
    auto injector = std::make_shared<X11InputInjector>(std::make_shared<test::FakeHotKeyProvider>(),
                                                       server.displayName());
    MediaKeyPoster poster(injector);

    struct Case {
        DeckMediaKey key;
        unsigned keysym;
    };
    const Case cases[] = {{DeckMediaKey::playPause, XF86XK_AudioPlay},
                          {DeckMediaKey::next, XF86XK_AudioNext},
                          {DeckMediaKey::previous, XF86XK_AudioPrev},
                          {DeckMediaKey::mute, XF86XK_AudioMute}};
    for (const auto& c : cases) {
        ASSERT_TRUE(poster.post(c.key));
        // One post must produce a press and then a release of the same keysym. Taking exactly two
        // events per key keeps one key's release out of the next round.
        const auto seen = window.collect(2);
        ASSERT_EQ(seen.size(), 2u) << int(c.key);
        EXPECT_EQ(seen[0].type, test::kKeyPress);
        EXPECT_EQ(seen[0].detail, c.keysym);
        EXPECT_EQ(seen[1].type, test::kKeyRelease);
        EXPECT_EQ(seen[1].detail, c.keysym);
    }
    // Anything left over would mean that a key was sent more than once.
    EXPECT_TRUE(window.drain().empty());
}

} // namespace
} // namespace velto
