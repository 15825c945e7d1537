#pragma once

// What a service shows on a test's X server, answered as a user does: its windows found by title, keys typed
// into them through XTest, a button clicked, the screen photographed. A keyring's own dialogs (KeePassXC's,
// kwalletd's) are Qt windows on that display with no window manager, so the window under the pointer has the
// keyboard.

#include <string>
#include <string_view>
#include <vector>

typedef struct _XDisplay Display;

namespace velto::test {

class DialogDesk {
public:
    // On the display named by the environment variable `displayVariable`.
    explicit DialogDesk(const char* displayVariable);
    ~DialogDesk();
    DialogDesk(const DialogDesk&) = delete;
    DialogDesk& operator=(const DialogDesk&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    // The windows on screen whose title holds `title`.
    int shown(std::string_view title);
    // Waits (bounded) for such a window, and answers it: `typed` (letters and digits) then Return. Whether
    // there was one to answer.
    bool answer(std::string_view title, std::string_view typed = {}, int milliseconds = 20000);
    // A key press with the keys held while it is pressed (X keysyms).
    struct Chord {
        std::vector<unsigned long> held;
        unsigned long key = 0;
    };
    // Waits (bounded) for such a window, and presses these keys in it in turn, as a user moves through a
    // dialog with Tab and Space. Whether there was one.
    bool press(std::string_view title, const std::vector<Chord>& keys, int milliseconds = 20000);
    // Waits (bounded) for such a window, and clicks in it this far from its bottom right corner, as a user
    // clicks a dialog's button. Whether there was one.
    bool clickFromBottomRight(std::string_view title, int left, int up, int milliseconds = 20000);
    // The window's picture as a PNG file (the whole screen where `title` is empty or not shown), for a person
    // to look at; whether it was written.
    bool photograph(std::string_view title, const std::string& png);

private:
    // The first window titled so, waited for (bounded) and given the keyboard; 0 when none came.
    unsigned long focused(std::string_view title, int milliseconds);

    std::string displayName_;
    Display* display_ = nullptr;
};

} // namespace velto::test
