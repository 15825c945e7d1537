#pragma once

// Presses an item of another application's menu bar, found by its titles or its keyboard equivalent, and
// tells which of an action's two titles that menu carries now. Keeps nothing between calls: every call finds
// the application and walks its menus afresh.

#include "VeltoMacKit/actions/AccessibleMenus.h"
#include "VeltoMacKit/actions/RunningApplications.h"
#include "VeltoMacKit/deck/MenuTitleLookup.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velto {

class MenuItemClicker final : public MenuTitleLookup {
public:
    // The title is the action's own text of the title that matched, or the menu's title of an item found by
    // its keyboard equivalent.
    struct Pressed {
        std::string title;
        bool operator==(const Pressed&) const = default;
    };
    struct Disabled {
        std::string title;
        bool operator==(const Disabled&) const = default;
    };
    struct NotRunning {
        bool operator==(const NotRunning&) const = default;
    };
    struct NoSuchItem {
        bool operator==(const NoSuchItem&) const = default;
    };
    struct NoMenuBar {
        bool operator==(const NoMenuBar&) const = default;
    };
    using Outcome = std::variant<Pressed, Disabled, NotRunning, NoSuchItem, NoMenuBar>;

    static constexpr std::chrono::milliseconds kPressTimeout{1000};
    // Present titles are read while the phone's labels are built: they must not hold that up.
    static constexpr std::chrono::milliseconds kPresentTitleTimeout{250};

    MenuItemClicker(std::shared_ptr<RunningApplications> applications,
                    std::shared_ptr<AccessibleMenus> menus);

    Outcome press(const DeckMenuAction& action, const std::optional<std::string>& bundleID);
    // `item` or `alternate` as the action writes it, whichever the menu shows; none when neither is found.
    std::optional<std::string> presentTitle(const DeckMenuAction& action,
                                            const std::optional<std::string>& bundleID);
    std::optional<std::string> presentTitle(const DeckMenuAction& action,
                                            const std::string& bundleID) override;

    // Ellipses ("…" and "...") removed, no-break spaces made spaces, trimmed, lower-cased.
    static std::string normalized(std::string_view title);

private:
    using ElementRef = AccessibleMenus::ElementRef;
    struct Walk {
        ElementRef menu;
        bool noMenuBar = false;
    };

    // The menu the action's item is in: the menu-bar item's menu, then each submenu of the path.
    Walk openMenu(const DeckMenuAction& action, int32_t processID, std::chrono::milliseconds timeout);
    ElementRef child(const ElementRef& menu, std::string_view title);
    ElementRef child(const ElementRef& menu, const DeckMenuShortcut& shortcut);

    std::shared_ptr<RunningApplications> applications_;
    std::shared_ptr<AccessibleMenus> menus_;
};

} // namespace velto
