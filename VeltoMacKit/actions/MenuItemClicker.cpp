#include "VeltoMacKit/actions/MenuItemClicker.h"

#include "VeltoMacKit/deck/UnicodeText.h"

namespace velto {

MenuItemClicker::MenuItemClicker(std::shared_ptr<RunningApplications> applications,
                                 std::shared_ptr<AccessibleMenus> menus)
    : applications_(std::move(applications))
    , menus_(std::move(menus)) {}

std::string MenuItemClicker::normalized(std::string_view title) {
    return DeckMenuAction::normalizedMenuTitle(title);
}

AccessibleMenus::ElementRef MenuItemClicker::child(const ElementRef& menu, std::string_view title) {
    const std::string wanted = normalized(title);
    if (wanted.empty()) return nullptr;
    // The first child whose title begins with the wanted one; later ones are not looked at.
    for (const auto& c : menus_->children(menu))
        if (unicode::hasPrefix(normalized(menus_->title(c)), wanted)) return c;
    return nullptr;
}

AccessibleMenus::ElementRef MenuItemClicker::child(const ElementRef& menu, const DeckMenuShortcut& shortcut) {
    for (const auto& c : menus_->children(menu)) {
        const auto key = menus_->keyEquivalent(c);
        if (!key || key->character.empty()) continue;
        if (shortcut.matches(key->character, key->modifiers.value_or(0))) return c;
    }
    return nullptr;
}

MenuItemClicker::Walk MenuItemClicker::openMenu(const DeckMenuAction& action, int32_t processID,
                                                std::chrono::milliseconds timeout) {
    const auto bar = menus_->menuBar(processID, timeout);
    if (!bar) return {nullptr, true};
    const auto top = child(bar, action.menu.view());
    if (!top) return {};
    auto menu = menus_->menuOf(top);
    for (const auto& step : action.path) {
        if (!menu) return {};
        const auto item = child(menu, step.view());
        if (!item) return {};
        menu = menus_->menuOf(item);
    }
    return {menu};
}

MenuItemClicker::Outcome MenuItemClicker::press(const DeckMenuAction& action,
                                                const std::optional<std::string>& bundleID) {
    if (!bundleID) return NotRunning{};
    // With several instances running, the first listed is used.
    const auto processes = applications_->processIDs(*bundleID);
    if (processes.empty()) return NotRunning{};
    const auto walk = openMenu(action, processes.front(), kPressTimeout);
    if (walk.noMenuBar) return NoMenuBar{};
    if (!walk.menu) return NoSuchItem{};

    std::optional<std::string> greyedOut;
    for (const auto& candidate : action.itemTitles()) {
        const auto item = child(walk.menu, candidate.view());
        if (!item) continue;
        // Only a readable "disabled" counts; an item whose state cannot be read is pressed.
        if (menus_->isEnabled(item) == false) {
            greyedOut = candidate.str();
            continue;
        }
        if (menus_->press(item)) return Pressed{candidate.str()};
    }
    if (action.shortcut) {
        if (const auto item = child(walk.menu, *action.shortcut)) {
            const std::string title = menus_->title(item);
            if (menus_->isEnabled(item) == false) return Disabled{title};
            if (menus_->press(item)) return Pressed{title};
        }
    }
    if (greyedOut) return Disabled{*greyedOut};
    return NoSuchItem{};
}

std::optional<std::string> MenuItemClicker::presentTitle(const DeckMenuAction& action,
                                                         const std::optional<std::string>& bundleID) {
    if (!bundleID) return std::nullopt;
    const auto processes = applications_->processIDs(*bundleID);
    if (processes.empty()) return std::nullopt;
    const auto walk = openMenu(action, processes.front(), kPresentTitleTimeout);
    if (!walk.menu) return std::nullopt;
    for (const auto& candidate : action.itemTitles())
        if (child(walk.menu, candidate.view())) return candidate.str();
    return std::nullopt;
}

std::optional<std::string> MenuItemClicker::presentTitle(const DeckMenuAction& action,
                                                         const std::string& bundleID) {
    return presentTitle(action, std::optional<std::string>(bundleID));
}

} // namespace velto
