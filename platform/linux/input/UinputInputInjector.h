#pragma once

// Posts input through virtual kernel devices made with uinput: a relative pointer with a high-resolution
// wheel and a keyboard, and an absolute pointer for aims. Works under any compositor, but cannot see the
// cursor or read the displays: moves are relative (the compositor's acceleration applies to them), and an
// aim is placed on the absolute device, which the compositor spans over its whole desktop.

#include "platform/linux/input/DesktopInputInjector.h"

#include <optional>
#include <string>

namespace velto {

class UinputInputInjector final : public DesktopInputInjector {
public:
    static constexpr const char* kDefaultPath = "/dev/uinput";
    static constexpr const char* kTabletName = "Velto virtual tablet";
    // The absolute axes run from 0 to this.
    static constexpr int32_t kAbsoluteMaximum = 32767;
    // The axis value for a fraction of the display, clamped to the axis; none for a fraction that is not a
    // number.
    static std::optional<int32_t> absoluteValue(double fraction);

    // Whether a uinput device can be opened for writing at `path`.
    static bool isPresent(const std::string& path = kDefaultPath);

    // Creates the virtual devices. Throws InputBackendError when the relative one cannot be opened or
    // created; without the absolute one, aims move relatively.
    explicit UinputInputInjector(std::shared_ptr<HotKeyProvider> hotKeys,
                                 const std::string& path = kDefaultPath, Tuning tuning = {});
    ~UinputInputInjector() override;
    UinputInputInjector(const UinputInputInjector&) = delete;
    UinputInputInjector& operator=(const UinputInputInjector&) = delete;

    bool canPost() const override { return true; }
    std::optional<Vec2> cursorLocation() override { return std::nullopt; }
    std::vector<DisplayInfo> displays() override { return {}; }
    // Only what this device holds: other keyboards cannot be seen from here.
    EventFlags currentFlags() override;

protected:
    bool moveTo(Vec2) override { return false; }
    bool aimAt(Vec2 fraction) override;
    void moveBy(int64_t dx, int64_t dy) override;
    void setButton(MouseButton button, bool down) override;
    void setKey(uint16_t macKeyCode, bool down) override;
    void setMediaKey(uint16_t keyType, bool down) override;
    void wheel(int32_t vertical, int32_t horizontal) override;
    void wheelClicks(int32_t vertical, int32_t horizontal) override;
    void wheelGestureBegan() override;
    void flush() override;

private:
    void emit(uint16_t type, uint16_t code, int32_t value);

    int fd_ = -1;
    int tabletFd_ = -1;
    bool pending_ = false;
    int32_t wheelResidue_[2] = {0, 0};
};

} // namespace velto
