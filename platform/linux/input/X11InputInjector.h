#pragma once

#include <atomic>

// Posts input into an X11 session through XTest, reads the displays from XRandR and the cursor
// with XQueryPointer. Pointer moves go to the event's location (or by its delta when it has none);
// scrolling is stepped wheel buttons 4 to 7.

#include "platform/linux/input/DesktopInputInjector.h"

#include <string>

struct _XDisplay;

namespace velto {

class X11InputInjector final : public DesktopInputInjector {
public:
    // Opens its own connection to `displayName` ($DISPLAY when empty).
    // Throws InputBackendError when the display cannot be opened or lacks XTest.
    explicit X11InputInjector(std::shared_ptr<HotKeyProvider> hotKeys, const std::string& displayName = {},
                              Tuning tuning = {});
    ~X11InputInjector() override;
    X11InputInjector(const X11InputInjector&) = delete;
    X11InputInjector& operator=(const X11InputInjector&) = delete;

    bool canPost() const override { return true; }
    std::optional<Vec2> cursorLocation() override;
    std::vector<DisplayInfo> displays() override;
    EventFlags currentFlags() override;

    // XTest relative motion travels as 16 bits.
    static constexpr int kMaximumRelativeMotion = 32767;

protected:
    bool moveTo(Vec2 location) override;
    void moveBy(int64_t dx, int64_t dy) override;
    void setButton(MouseButton button, bool down) override;
    void setKey(uint16_t macKeyCode, bool down) override;
    void setMediaKey(uint16_t keyType, bool down) override;
    // Only a keysym the server's keymap has.
    bool typesKeysym(unsigned long keysym) override;
    void wheel(int32_t vertical, int32_t horizontal) override;
    void wheelClicks(int32_t vertical, int32_t horizontal) override;
    void wheelGestureBegan() override;
    void flush() override;

private:
    void click(unsigned button, int32_t count);
    void readModifierMapping();

    _XDisplay* display_ = nullptr;
    // The server has gone: the display is not called again (its calls would only fail). Every call on it is
    // made under the base's lock, which the one that meets the loss holds as this is set.
    std::atomic<bool> lost_{false};
    bool hasMonitors_ = false;
    unsigned optionMask_ = 0; // the X modifier bits Alt and Super sit on
    unsigned controlMask_ = 0;
    int32_t wheelResidue_[2] = {0, 0};
};

} // namespace velto
