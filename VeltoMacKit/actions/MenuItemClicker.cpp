#include "VeltoMacKit/actions/MenuItemClicker.h"

#include "VeltoCore/runtime/ResumeOnce.h"
#include "VeltoMacKit/deck/UnicodeText.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto {

namespace asio = boost::asio;

namespace {

// Title lookups are kept per action and app; a deck has few, so this only bounds a runaway.
constexpr std::size_t kMostTitles = 512;

std::string titleKey(const DeckMenuAction& action, const std::string& bundleID) {
    std::string key = bundleID;
    auto add = [&](std::string_view part) {
        key += '\x1f';
        key += part;
    };
    add(action.menu.view());
    for (const auto& step : action.path)
        add(step.view());
    add("");
    add(action.item.view());
    if (action.alternate) add(action.alternate->view());
    return key;
}

struct PressInitiation {
    MenuItemClicker* clicker;
    DeckMenuAction action;
    std::optional<std::string> bundleID;

    template <typename Handler> void operator()(Handler&& handler) {
        auto resume =
            std::make_shared<ResumeOnceReturning<MenuItemClicker::Outcome>>(std::forward<Handler>(handler));
        clicker->pressLater(std::move(action), std::move(bundleID),
                            [resume](MenuItemClicker::Outcome outcome) { resume->resumeReturning(outcome); });
    }
};

} // namespace

MenuItemClicker::MenuItemClicker(std::shared_ptr<RunningApplications> applications,
                                 std::shared_ptr<AccessibleMenus> menus,
                                 std::shared_ptr<DesktopWindows> windows)
    : applications_(std::move(applications))
    , menus_(std::move(menus))
    , windows_(std::move(windows)) {}

MenuItemClicker::~MenuItemClicker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MenuItemClicker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }
    wake_.notify_all();
}

void MenuItemClicker::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

void MenuItemClicker::pressLater(DeckMenuAction action, std::optional<std::string> bundleID,
                                 std::function<void(Outcome)> done) {
    post([this, action = std::move(action), bundleID = std::move(bundleID), done = std::move(done)] {
        done(press(action, bundleID));
    });
}

asio::awaitable<MenuItemClicker::Outcome>
MenuItemClicker::pressOffThread(DeckMenuAction action, std::optional<std::string> bundleID) {
    PressInitiation initiation{this, std::move(action), std::move(bundleID)};
    const Outcome outcome =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
            initiation, asio::use_awaitable);
    co_return outcome;
}

std::string MenuItemClicker::normalized(std::string_view title) {
    return DeckMenuAction::normalizedMenuTitle(title);
}

AccessibleMenus::ElementRef MenuItemClicker::child(const ElementRef& menu, std::string_view title) {
    const std::string wanted = normalized(title);
    if (wanted.empty()) return nullptr;
    // The first child whose title begins with the wanted one; later ones are not looked at.
    for (const auto& c : menus_->children(menu)) {
        if (stopping_) return nullptr;
        if (unicode::hasPrefix(normalized(menus_->title(c)), wanted)) return c;
    }
    return nullptr;
}

AccessibleMenus::ElementRef MenuItemClicker::child(const ElementRef& menu, const DeckMenuShortcut& shortcut) {
    for (const auto& c : menus_->children(menu)) {
        if (stopping_) return nullptr;
        const auto key = menus_->keyEquivalent(c);
        if (!key || key->character.empty()) continue;
        if (shortcut.matches(key->character, key->modifiers.value_or(0))) return c;
    }
    return nullptr;
}

std::vector<int32_t> MenuItemClicker::candidates(const std::string& bundleID) {
    auto processes = applications_->processIDs(bundleID);
    // A launcher that started the app runs on beside it, windowless: the window's owner has the menu bar.
    if (windows_ && !processes.empty())
        if (auto owners = windows_->windowOwners(processes); !owners.empty()) return owners;
    return processes;
}

MenuItemClicker::Walk MenuItemClicker::openMenu(const DeckMenuAction& action,
                                                const std::vector<int32_t>& processes,
                                                std::chrono::milliseconds timeout) {
    ElementRef bar;
    for (auto process = processes.begin(); !bar && process != processes.end() && !stopping_; ++process)
        bar = menus_->menuBar(*process, timeout);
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
    const auto processes = candidates(*bundleID);
    if (processes.empty()) return NotRunning{};
    const auto walk = openMenu(action, processes, kPressTimeout);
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

std::optional<std::string> MenuItemClicker::presentTitleNow(const DeckMenuAction& action,
                                                            const std::optional<std::string>& bundleID) {
    if (!bundleID) return std::nullopt;
    const auto walk = openMenu(action, candidates(*bundleID), kPresentTitleTimeout);
    if (!walk.menu) return std::nullopt;
    for (const auto& candidate : action.itemTitles())
        if (child(walk.menu, candidate.view())) return candidate.str();
    return std::nullopt;
}

std::optional<std::string> MenuItemClicker::presentTitle(const DeckMenuAction& action,
                                                         const std::string& bundleID) {
    const std::string key = titleKey(action, bundleID);
    std::lock_guard lock(mutex_);
    if (titles_.size() > kMostTitles && !titles_.contains(key))
        std::erase_if(titles_, [](const auto& t) { return !t.second.looking; });
    Title& title = titles_[key];
    if (!title.looking && !stopping_) {
        title.looking = true;
        jobs_.push_back([this, key, action, bundleID] {
            auto found = presentTitleNow(action, bundleID);
            std::lock_guard lock(mutex_);
            Title& t = titles_[key];
            t.found = std::move(found);
            t.looking = false;
        });
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
        wake_.notify_all();
    }
    return title.found;
}

} // namespace velto
