#pragma once

// Posts input through a virtual kernel device made with uinput: a relative pointer with a high-resolution
// wheel and a keyboard. Works under any compositor, but cannot place the pointer at a location, see the
// cursor or read the displays.

#include "platform/linux/DesktopInputInjector.h"

#include <string>

namespace velto {

class UinputInputInjector final : public DesktopInputInjector {
public:
    static constexpr const char* kDefaultPath = "/dev/uinput";

    // Whether a uinput device can be opened for writing at `path`.
    static bool isPresent(const std::string& path = kDefaultPath);

    // Creates the virtual device. Throws InputBackendError when the device cannot be opened or created.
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
    bool pending_ = false;
    int32_t wheelResidue_[2] = {0, 0};
};

} // namespace velto
