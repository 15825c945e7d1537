#pragma once

// Other applications' menu bars through the desktop's accessibility interface. Reads never fail: a value
// that cannot be read comes back as the empty or missing value each call names.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class AccessibleMenus {
public:
    // One accessible object, released with its last reference.
    class Element {
    public:
        virtual ~Element() = default;
    };
    using ElementRef = std::shared_ptr<Element>;

    // A menu item's keyboard equivalent in the accessibility interface's terms: the key's character, and the
    // modifier mask where 0 is the command key alone, 1 adds shift, 2 adds option, 4 adds control and 8
    // means the command key is not part of it.
    struct KeyEquivalent {
        std::string character;
        std::optional<int64_t> modifiers;
        bool operator==(const KeyEquivalent&) const = default;
    };

    virtual ~AccessibleMenus() = default;

    // The menu bar of the application of that process; null when it has none that can be read. Every call
    // on what it leads to waits at most `timeout` for the application to answer.
    virtual ElementRef menuBar(int32_t processID, std::chrono::milliseconds timeout) = 0;
    // Empty when they cannot be read.
    virtual std::vector<ElementRef> children(const ElementRef& element) = 0;
    // The menu an item opens (a menu-bar item's menu, a submenu); null when it opens none.
    virtual ElementRef menuOf(const ElementRef& item) = 0;
    // Empty when it cannot be read.
    virtual std::string title(const ElementRef& element) = 0;
    // None when it cannot be read.
    virtual std::optional<bool> isEnabled(const ElementRef& element) = 0;
    // None when the item has no keyboard equivalent or it cannot be read.
    virtual std::optional<KeyEquivalent> keyEquivalent(const ElementRef& element) = 0;
    // False when the application refused or could not be asked.
    virtual bool press(const ElementRef& element) = 0;
};

} // namespace velto
