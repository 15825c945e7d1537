#pragma once

// Other applications' menu bars through AT-SPI 2: the application by its process on the accessibility bus,
// its menu bar found by role, items by their names, "disabled" from their enabled state, keyboard equivalents
// from their key-binding texts, and presses through their click action.
//
// libatspi keeps one connection per process and one method-call timeout for it, so calls are made under one
// lock and the timeout is set anew for every walk. Its connection is served from a main context of its own,
// never from the default one that the interface's thread runs: libatspi is not safe across threads.
//
// An application's menu bar is kept once found, and so is the finding that it has none when the search read
// everything it looked at: the search walks the application's windows (one call per element), and is made
// again only when the application's set of windows changes or the kept menu bar no longer answers as one. A
// search cut short by a slow answer or an error is made again at the next press.

#include "VeltoMacKit/actions/AccessibleMenus.h"

#include <map>
#include <mutex>
#include <string_view>

typedef struct _AtspiAccessible AtspiAccessible;

namespace velto {

class AtspiAccessibleMenus final : public AccessibleMenus {
public:
    AtspiAccessibleMenus() = default;
    ~AtspiAccessibleMenus() override;
    AtspiAccessibleMenus(const AtspiAccessibleMenus&) = delete;
    AtspiAccessibleMenus& operator=(const AtspiAccessibleMenus&) = delete;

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

    // Menu-bar searches made so far, each walking an application's windows.
    int searches() const;

private:
    struct Found {
        AtspiAccessible* application = nullptr;
        // Null: the application has no menu bar.
        AtspiAccessible* menuBar = nullptr;
        int windows = 0;
    };
    void forget(Found& found);

    mutable std::mutex mutex_;
    bool initialised_ = false;
    std::map<int32_t, Found> found_;
    int searches_ = 0;
};

} // namespace velto
