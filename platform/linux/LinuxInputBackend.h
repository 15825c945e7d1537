#pragma once

// Chooses how this session posts input.

#include "input/HotKeyProvider.h"
#include "input/InputInjector.h"

#include <memory>

namespace velto {

// Where no backend works: nothing can be posted or read.
class UnavailableInputInjector final : public InputInjector {
public:
    bool canPost() const override { return false; }
    void post(const InjectedEvent&) override {}
    std::optional<Vec2> cursorLocation() override { return std::nullopt; }
    std::vector<DisplayInfo> displays() override { return {}; }
    EventFlags currentFlags() override { return {}; }
    uint64_t uptimeNanoseconds() const override;
};

struct LinuxInputBackend {
    // XTest when an X display opens, else a uinput device, else one that cannot post. Logs its choice.
    static std::shared_ptr<InputInjector> make(std::shared_ptr<HotKeyProvider> hotKeys);
};

} // namespace velto
