// The shortcut recorder under the test's X server: real key presses, sent through XTest, become the chords
// the stored bindings hold, in the Mac's key codes and modifier bits.

#include "VeltoMac/editor/ShortcutRecorder.h"

#include "VeltoMac/editor/EditorQml.h"
#include "VeltoMac/editor/KeyCapture.h"
#include "platform/linux/input/MacKeyMap.h"
#include "tests/VeltoMac/editor/EditorTestSymbols.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"
#include "tests/support/XTestKeyboard.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros (None, Bool, KeyPress) break Qt's and gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace velto::test {
namespace {

const char* kHost = R"(
import QtQuick
import "qrc:/velto/editor"
Item {
    // Room above for the field's help text, as in a gesture row.
    ShortcutRecorderField { x: 120; y: 70 }
}
)";

constexpr uint32_t kShift = DeckKeystroke::shift;
constexpr uint32_t kControl = DeckKeystroke::control;
constexpr uint32_t kOption = DeckKeystroke::option;
constexpr uint32_t kCommand = DeckKeystroke::command;

struct ShortcutRecorderTest : testing::Test {
    void SetUp() override {
        if (looksDisplay().empty()) GTEST_SKIP() << "no X display: " << looksDisplayFailure();
        ASSERT_TRUE(keyboard.isOpen());
        window = std::make_unique<LooksWindow>(kHost, 300, 110, [](QQmlEngine& engine) {
            EditorQml::registerTypes();
            installSymbolImages(engine);
        });
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        field = window->find("deck.gestures.record");
        ASSERT_NE(field, nullptr);
        recorded = std::make_unique<QSignalSpy>(field, SIGNAL(recorded(int, double)));
        keyboard.pointAt(150, 30);
        window->view().requestActivate();
        ASSERT_TRUE(spinUntil([&] { return window->view().isActive(); }));
    }
    bool recording() const { return field->property("recording").toBool(); }
    // A real click on the field, as the mouse makes it.
    void clickField() {
        const QPointF centre = field->mapToScene({field->width() / 2, field->height() / 2});
        keyboard.click(window->view().x() + int(centre.x()), window->view().y() + int(centre.y()));
        spin(20);
    }
    // Clicks the field and waits until its capture holds the keyboard.
    void startRecording() {
        clickField();
        ASSERT_TRUE(spinUntil([&] { return recording(); }));
        ASSERT_TRUE(spinUntil([&] {
            auto* focused = window->view().activeFocusItem();
            return focused && qobject_cast<KeyCapture*>(focused);
        }));
    }
    // What the field handed over, as the row stores it.
    std::optional<DeckKeystroke> take() {
        spinUntil([&] { return !recorded->isEmpty(); }, 3000);
        if (recorded->isEmpty()) return std::nullopt;
        const auto args = recorded->takeFirst();
        return ShortcutRecorder::keystroke(uint16_t(args[0].toInt()), uint32_t(args[1].toDouble()));
    }

    XTestKeyboard keyboard{looksDisplay()};
    std::unique_ptr<LooksWindow> window;
    QQuickItem* field = nullptr;
    std::unique_ptr<QSignalSpy> recorded;
};

// Stored in the Mac's codes and bits, and shown by the names of the very keys that were pressed.
TEST_F(ShortcutRecorderTest, PressedChordsBecomeMacKeyCodesAndModifiers) {
    struct Case {
        std::vector<KeySym> held;
        KeySym key;
        uint16_t keyCode;
        uint32_t modifiers;
        const char* text;
    };
    const Case cases[] = {
        {{}, XK_a, 0x00, 0, "A"},
        {{XK_Shift_L}, XK_a, 0x00, kShift, "Shift+A"},
        {{XK_Control_L, XK_Shift_L}, XK_n, 45, kCommand | kShift, "Ctrl+Shift+N"},
        {{XK_Alt_L}, XK_q, 0x0C, kOption, "Alt+Q"},
        {{XK_Super_L}, XK_t, 0x11, kControl, "Super+T"},
        {{XK_Control_L, XK_Alt_L, XK_Super_L, XK_Shift_L},
         XK_k,
         0x28,
         kCommand | kOption | kControl | kShift,
         "Super+Ctrl+Alt+Shift+K"},
        {{}, XK_1, 0x12, 0, "1"},
        // The shifted digit is still the digit's key.
        {{XK_Shift_L}, XK_5, 0x17, kShift, "Shift+5"},
        {{XK_Control_L}, XK_0, 0x1D, kCommand, "Ctrl+0"},
        // Function keys and arrows lose the function and keypad flags.
        {{}, XK_F1, 0x7A, 0, "F1"},
        {{XK_Control_L}, XK_F5, 0x60, kCommand, "Ctrl+F5"},
        {{}, XK_F12, 0x6F, 0, "F12"},
        {{}, XK_Up, 0x7E, 0, "Up"},
        {{XK_Alt_L}, XK_Left, 0x7B, kOption, "Alt+Left"},
        {{XK_Shift_L}, XK_Right, 0x7C, kShift, "Shift+Right"},
        {{}, XK_Down, 0x7D, 0, "Down"},
        {{}, XK_Return, 0x24, 0, "Enter"},
        {{XK_Control_L}, XK_space, 0x31, kCommand, "Ctrl+Space"},
        {{}, XK_KP_1, 0x53, 0, "Keypad 1"},
        {{XK_Alt_L}, XK_grave, 0x32, kOption, "Alt+`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(XKeysymToString(c.key));
        startRecording();
        keyboard.chord(c.held, c.key);
        const auto taken = take();
        EXPECT_EQ(taken, (DeckKeystroke{c.keyCode, c.modifiers, true, ""}));
        if (taken) EXPECT_EQ(taken->shortcutText(), c.text);
        EXPECT_FALSE(recording());
        EXPECT_TRUE(recorded->isEmpty());
    }
}

TEST_F(ShortcutRecorderTest, CapsLockNeverReachesTheChord) {
    startRecording();
    keyboard.chord({}, XK_Caps_Lock);
    EXPECT_TRUE(recording());
    keyboard.chord({}, XK_g);
    EXPECT_EQ(take(), (DeckKeystroke{0x05, 0, true, ""}));
    startRecording();
    keyboard.chord({}, XK_Caps_Lock);
    keyboard.chord({XK_Shift_L}, XK_g);
    EXPECT_EQ(take(), (DeckKeystroke{0x05, kShift, true, ""}));
}

TEST_F(ShortcutRecorderTest, EscapeModifiersAloneAndASecondClickRecordNothing) {
    // Escape cancels whatever is held.
    for (const auto& held : std::vector<std::vector<KeySym>>{{}, {XK_Control_L}, {XK_Shift_L}}) {
        startRecording();
        keyboard.chord(held, XK_Escape);
        EXPECT_TRUE(spinUntil([&] { return !recording(); }));
        spin(50);
        EXPECT_TRUE(recorded->isEmpty());
    }

    // A modifier pressed and released alone is swallowed; the field keeps waiting.
    startRecording();
    for (const KeySym modifier : {XK_Control_L, XK_Shift_L, XK_Alt_L, XK_Super_L})
        keyboard.chord({}, modifier);
    spin(100);
    EXPECT_TRUE(recording());
    EXPECT_TRUE(recorded->isEmpty());
    saveScreenshot(window->grab(), "shortcut-recorder-recording");

    // A key the Mac has no code for is passed over too.
    keyboard.chord({}, XK_Menu);
    spin(100);
    EXPECT_TRUE(recording());

    clickField();
    EXPECT_TRUE(spinUntil([&] { return !recording(); }));
    keyboard.chord({}, XK_a);
    spin(100);
    EXPECT_TRUE(recorded->isEmpty());
}

// A key the recorder takes is shown by its name, never by its number.
TEST(KeyCaptureTest, EveryKeyThatCanBeRecordedHasAName) {
    for (const auto& entry : MacKeyMap::entries()) {
        if (MacKeyMap::isModifierKey(entry.macKeyCode)) continue;
        EXPECT_FALSE(DeckKeystroke::keyName(entry.macKeyCode).starts_with("#"))
            << entry.macKeyCode << " " << XKeysymToString(entry.keysym);
    }
}

TEST(KeyCaptureTest, ModifierKeysAndUnknownKeysAreNoKeyPress) {
    EXPECT_FALSE(KeyCapture::translate({std::nullopt, Qt::ControlModifier, false}));
    EXPECT_FALSE(KeyCapture::translate({uint16_t(0x37), Qt::ControlModifier, false}));
    EXPECT_FALSE(KeyCapture::translate({uint16_t(0x3C), Qt::ShiftModifier, false}));
    const auto keypad = KeyCapture::translate({uint16_t(0x53), Qt::KeypadModifier | Qt::ShiftModifier, true});
    ASSERT_TRUE(keypad);
    EXPECT_EQ(keypad->flags, KeyCapture::numericPadFlag | KeyCapture::capsLockFlag | kShift);
}

} // namespace
} // namespace velto::test
