#include "VeltoMacKit/actions/MediaKeyPoster.h"
#include "platform/linux/input/LinuxInputBackend.h"
#include "platform/linux/input/X11InputInjector.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/X11TestWindow.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
// clang-format on

namespace velto {
namespace {

// Takes every key that types `keysym` off the server's keymap, as a keymap without media keys has it.
void takeOffTheKeymap(const std::string& displayName, unsigned long keysym) {
    Display* display = XOpenDisplay(displayName.c_str());
    ASSERT_NE(display, nullptr);
    int first = 0, last = 0, perKey = 0;
    XDisplayKeycodes(display, &first, &last);
    const int count = last - first + 1;
    KeySym* map = XGetKeyboardMapping(display, KeyCode(first), count, &perKey);
    for (int i = 0; i < count * perKey; ++i)
        if (map[i] == keysym) map[i] = NoSymbol;
    XChangeKeyboardMapping(display, first, perKey, map, count);
    XFree(map);
    XSync(display, False);
    XCloseDisplay(display);
}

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
        const auto seen = window.collect(2);
        ASSERT_EQ(seen.size(), 2u) << int(c.key);
        EXPECT_EQ(seen[0].type, test::kKeyPress);
        EXPECT_EQ(seen[0].detail, c.keysym);
        EXPECT_EQ(seen[1].type, test::kKeyRelease);
        EXPECT_EQ(seen[1].detail, c.keysym);
    }
    EXPECT_TRUE(window.drain().empty());

    // A keymap without the key: the poster says it could not press it, and nothing is typed; so does the
    // injector the application builds, which wraps the X11 one.
    takeOffTheKeymap(server.displayName(), XF86XK_AudioPlay);
    LinuxInputBackend::Environment x11;
    x11.x11Display = server.displayName();
    x11.uinputPath = "/nonexistent/uinput";
    for (const auto& injector : {std::shared_ptr<InputInjector>(std::make_shared<X11InputInjector>(
                                     std::make_shared<test::FakeHotKeyProvider>(), server.displayName())),
                                 std::shared_ptr<InputInjector>(LinuxInputBackend::make(
                                     std::make_shared<test::FakeHotKeyProvider>(), x11))}) {
        MediaKeyPoster keymapWithoutPlay(injector);
        EXPECT_FALSE(keymapWithoutPlay.post(DeckMediaKey::playPause));
        EXPECT_TRUE(keymapWithoutPlay.post(DeckMediaKey::next));
        const auto seen = window.collect(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].detail, XF86XK_AudioNext);
        EXPECT_TRUE(window.drain().empty());
    }
}

} // namespace
} // namespace velto
