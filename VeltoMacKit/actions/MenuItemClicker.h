#pragma once

// Presses an item of another application's menu bar, found by its titles or its keyboard equivalent, and
// tells which of an action's two titles that menu carries now. Every walk finds the application and walks its
// menus afresh.
//
// Another application may be slow to answer, or not answer at all until the timeout, so the walks of a
// press and of a title lookup run on a thread of the clicker's own: a press is awaited, and a title lookup
// answers what the last walk found while it asks for a new one. Only those answers are kept between calls.

#include "VeltoMacKit/actions/AccessibleMenus.h"
#include "VeltoMacKit/actions/DesktopWindows.h"
#include "VeltoMacKit/actions/RunningApplications.h"
#include "VeltoMacKit/deck/MenuTitleLookup.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

    // `windows` tells which of an app's processes shows its windows, and so has its menu bar; without it, or
    // where no window can be seen, the app's processes are tried in turn.
    MenuItemClicker(std::shared_ptr<RunningApplications> applications, std::shared_ptr<AccessibleMenus> menus,
                    std::shared_ptr<DesktopWindows> windows = nullptr);
    // Waits for a walk under way; walks not started are dropped.
    ~MenuItemClicker() override;
    MenuItemClicker(const MenuItemClicker&) = delete;
    MenuItemClicker& operator=(const MenuItemClicker&) = delete;

    // Walks on the clicker's thread; the caller resumes on its own executor with the outcome.
    boost::asio::awaitable<Outcome> pressOffThread(DeckMenuAction action,
                                                   std::optional<std::string> bundleID);
    // The same with a callback, which runs on the clicker's thread.
    void pressLater(DeckMenuAction action, std::optional<std::string> bundleID,
                    std::function<void(Outcome)> done);
    // What the last walk found for this action and app, at once; a new walk is asked for unless one is on the
    // way. None until the first walk has answered.
    std::optional<std::string> presentTitle(const DeckMenuAction& action,
                                            const std::string& bundleID) override;

    // The walks themselves, on the calling thread.
    Outcome press(const DeckMenuAction& action, const std::optional<std::string>& bundleID);
    // `item` or `alternate` as the action writes it, whichever the menu shows; none when neither is found.
    std::optional<std::string> presentTitleNow(const DeckMenuAction& action,
                                               const std::optional<std::string>& bundleID);

    // Ellipses ("…" and "...") removed, no-break spaces made spaces, trimmed, lower-cased.
    static std::string normalized(std::string_view title);

private:
    using ElementRef = AccessibleMenus::ElementRef;
    struct Walk {
        ElementRef menu;
        bool noMenuBar = false;
    };

    // The menu the action's item is in: the menu-bar item's menu, then each submenu of the path, in the menu
    // bar of the first of the app's processes that has one. None running: a walk with no menu at all.
    Walk openMenu(const DeckMenuAction& action, const std::vector<int32_t>& processes,
                  std::chrono::milliseconds timeout);
    // The app's processes that may have its menu bar, the likeliest first.
    std::vector<int32_t> candidates(const std::string& bundleID);
    ElementRef child(const ElementRef& menu, std::string_view title);
    ElementRef child(const ElementRef& menu, const DeckMenuShortcut& shortcut);

    struct Title {
        std::optional<std::string> found;
        bool looking = false;
    };
    void post(std::function<void()> job);
    void serve();

    std::shared_ptr<RunningApplications> applications_;
    std::shared_ptr<AccessibleMenus> menus_;
    std::shared_ptr<DesktopWindows> windows_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::map<std::string, Title> titles_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace velto
