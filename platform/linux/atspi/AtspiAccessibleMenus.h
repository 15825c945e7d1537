#pragma once

// Other applications' menu bars through AT-SPI 2: the application by its process on the accessibility bus,
// its menu bar found by role, items by their names, "disabled" from their enabled state, keyboard equivalents
// from their key-binding texts, and presses through their click action.
//
// libatspi keeps one connection per process and one method-call timeout for it, so calls are made under one
// lock and the timeout is set anew for every walk.

#include "VeltoMacKit/actions/AccessibleMenus.h"

#include <mutex>
#include <string_view>

namespace velto {

class AtspiAccessibleMenus final : public AccessibleMenus {
public:
    ElementRef menuBar(int32_t processID, std::chrono::milliseconds timeout) override;
    std::vector<ElementRef> children(const ElementRef& element) override;
    ElementRef menuOf(const ElementRef& item) override;
    std::string title(const ElementRef& element) override;
    std::optional<bool> isEnabled(const ElementRef& element) override;
    std::optional<KeyEquivalent> keyEquivalent(const ElementRef& element) override;
    bool press(const ElementRef& element) override;

    // A key-binding text as toolkits write it ("<Control><Shift>s", "Ctrl+Shift+S", GTK's
    // "mnemonic;path;accelerator") as a keyboard equivalent: Ctrl is the command key, Alt the option key,
    // Super or Meta the control key. None for an empty text or one without a key.
    static std::optional<KeyEquivalent> parseKeyBinding(std::string_view text);

private:
    std::mutex mutex_;
    bool initialised_ = false;
};

} // namespace velto
