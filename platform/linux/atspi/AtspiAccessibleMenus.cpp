/*
 * Finds an application's menu bar by process number and lets a caller walk, read and press its
 * items over AT-SPI. menuBar comes first: it starts libatspi and sets the timeout that later calls
 * on its elements also run under. Each element owns one reference to an accessible object, which
 * the other methods reach through raw. The methods that query the bus hold mutex_ throughout, and
 * it is not recursive, so they must not call one another; the steps they share sit in helpers that
 * take no lock.
 */
#include "platform/linux/atspi/AtspiAccessibleMenus.h"

#include <algorithm>
#include <atspi/atspi.h>
#include <cctype>
#include <deque>
#include <utility>

namespace velto {

namespace {

// Where a menu bar sits below the application: in a frame, sometimes inside a filler or two.
constexpr int kMenuBarDepth = 4;
// Enough for any real window; a runaway tree is not walked further.
constexpr int kMaximumChildren = 512;

class AtspiElement final : public AccessibleMenus::Element {
public:
    // Takes over the caller's reference and adds none. An object still needed elsewhere must go
    // through g_object_ref first, as menuOf does when it returns the item itself.
    explicit AtspiElement(AtspiAccessible* accessible)
        : accessible_(accessible) {}
    ~AtspiElement() override {
        if (accessible_) g_object_unref(accessible_);
    }
    AtspiAccessible* get() const { return accessible_; }

private:
    AtspiAccessible* accessible_;
};

// The pointer is borrowed and good only while the element lives. A null element, or one of another
// class, gives null, which the callers treat as nothing to read.
AtspiAccessible* raw(const AccessibleMenus::ElementRef& element) {
    const auto* e = dynamic_cast<const AtspiElement*>(element.get());
    return e ? e->get() : nullptr;
}

// Nulls the variable as well as freeing it: GLib calls expect an empty error on entry, and the
// loops here pass the same one again and again.
void clear(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

// The children that could be read. `complete` turns false when any could not: an app that did not answer in
// time gives a count of -1, not always with an error.
std::vector<AtspiAccessible*> childrenOf(AtspiAccessible* accessible, bool& complete) {
    // Each pointer in the result carries a reference that the caller must release or hand to an
    // AtspiElement.
    std::vector<AtspiAccessible*> out;
    GError* error = nullptr;
    const int count = std::min(atspi_accessible_get_child_count(accessible, &error), kMaximumChildren);
    if (error || count < 0) {
        clear(error);
        complete = false;
        return out;
    }
    // One unreadable child does not end the walk: the others are still returned, and only
    // `complete` records the gap.
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, &error);
        if (error || !child) complete = false;
        clear(error);
        if (child) out.push_back(child);
    }
    return out;
}

// For callers that keep no finding and so need not know whether the list has gaps.
std::vector<AtspiAccessible*> childrenOf(AtspiAccessible* accessible) {
    bool ignored = true;
    return childrenOf(accessible, ignored);
}

// A failed read gives ATSPI_ROLE_INVALID, so a comparison with a wanted role simply fails.
// `complete` is only ever turned false here, which lets one flag gather the outcome of a whole
// search.
AtspiRole roleOf(AtspiAccessible* accessible, bool& complete) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible, &error);
    if (error) {
        clear(error);
        complete = false;
        return ATSPI_ROLE_INVALID;
    }
    return role;
}

AtspiRole roleOf(AtspiAccessible* accessible) {
    bool ignored = true;
    return roleOf(accessible, ignored);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // The cast matters for non-ASCII bytes: std::tolower is undefined for the negative values a
    // plain char may hold.
    for (auto& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::optional<AccessibleMenus::KeyEquivalent> AtspiAccessibleMenus::parseKeyBinding(std::string_view text) {
    // GTK writes "mnemonic;path;accelerator": the accelerator is the last part that has one.
    if (const auto semicolon = text.rfind(';'); semicolon != std::string_view::npos) {
        // Parts are tried from the right until one is not empty: "s;<Alt>f;<Control>s" yields
        // "<Control>s", and "s;<Alt>f;" falls back to "<Alt>f". A part has no semicolon left, so
        // the recursion goes one level deep.
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto cut = rest.rfind(';');
            const std::string_view part = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
            if (!part.empty()) return parseKeyBinding(part);
            if (cut == std::string_view::npos) break;
            rest = rest.substr(0, cut);
        }
        return std::nullopt;
    }
    bool control = false, shift = false, alt = false, super = false;
    // Sets the flag for a known modifier name, in either case, and tells whether it was one.
    // Several spellings share a flag, so a repeated modifier changes nothing.
    auto modifier = [&](std::string_view name) {
        const std::string n = lowered(name);
        if (n == "control" || n == "ctrl" || n == "primary") return control = true;
        if (n == "shift") return shift = true;
        if (n == "alt" || n == "mod1") return alt = true;
        if (n == "super" || n == "meta" || n == "hyper" || n == "mod4") return super = true;
        return false;
    };
    std::string_view rest = text;
    // "<Control><Shift>s"
    while (rest.starts_with('<')) {
        const auto close = rest.find('>');
        if (close == std::string_view::npos) return std::nullopt;
        // The answer is ignored: an unknown name in brackets is dropped, and the key after it
        // still counts.
        modifier(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
    }
    // "Ctrl+Shift+S"; a key that is itself "+" stays.
    for (auto plus = rest.find('+'); plus != std::string_view::npos && plus + 1 < rest.size();
         plus = rest.find('+')) {
        // For "Ctrl++" the first pass removes "Ctrl+"; the plus left over has nothing after it, so
        // the loop ends with "+" as the key.
        if (!modifier(rest.substr(0, plus))) break;
        rest.remove_prefix(plus + 1);
    }
    if (rest.empty()) return std::nullopt;
    std::string character(rest);
    // Only a single character is raised to upper case; names such as "F5" or "Return" stay as
    // written.
    if (character.size() == 1) character[0] = char(std::toupper(static_cast<unsigned char>(character[0])));
    // Ctrl is the one modifier marked by its absence. "<Control><Shift>s" gives "S" with mask 1,
    // and a bare "F5" gives "F5" with mask 8.
    int64_t mask = 0;
    if (shift) mask |= 1;
    if (alt) mask |= 2;
    if (super) mask |= 4;
    if (!control) mask |= 8;
    return KeyEquivalent{character, mask};
}

// Releases only the references in found_; elements already handed out hold their own.
AtspiAccessibleMenus::~AtspiAccessibleMenus() {
    for (auto& [pid, found] : found_)
        forget(found);
}

// Leaves the map entry in place with both pointers null, so a second call does nothing. While the
// object is in use the entry must be erased too, or menuBar would query a null application.
void AtspiAccessibleMenus::forget(Found& found) {
    if (found.application) g_object_unref(std::exchange(found.application, nullptr));
    if (found.menuBar) g_object_unref(std::exchange(found.menuBar, nullptr));
}

int AtspiAccessibleMenus::searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
}

AccessibleMenus::ElementRef AtspiAccessibleMenus::menuBar(int32_t processID,
                                                          std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    if (!initialised_) {
        // Starts libatspi's connection to the accessibility bus; 0 and 1 (already started) are both fine.
        if (atspi_init() > 1) return nullptr;
        // Kept for the process: libatspi holds on to it.
        static GMainContext* const ownContext = g_main_context_new();
        atspi_set_main_context(ownContext);
        // Set last, so a failed atspi_init is tried again on the next call.
        initialised_ = true;
    }
    // A zero or negative timeout becomes 1 ms, and 90,000 ms is cut to 60,000.
    const int milliseconds = int(std::clamp<int64_t>(timeout.count(), 1, 60'000));
    atspi_set_timeout(milliseconds, milliseconds);

    // What was found before holds while the application has the same windows and its menu bar still answers.
    if (auto kept = found_.find(processID); kept != found_.end()) {
        Found& found = kept->second;
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(found.application, &error);
        bool same = !error && int64_t(pid) == processID;
        clear(error);
        if (same) {
            const int windows = atspi_accessible_get_child_count(found.application, &error);
            same = !error && windows == found.windows;
            clear(error);
        }
        // Only a kept menu bar can be asked for its role; a kept "none" rests on the process
        // number and window count alone.
        if (same && found.menuBar) same = roleOf(found.menuBar) == ATSPI_ROLE_MENU_BAR;
        if (same)
            return found.menuBar ? std::make_shared<AtspiElement>(
                                       static_cast<AtspiAccessible*>(g_object_ref(found.menuBar)))
                                 : nullptr;
        forget(found);
        found_.erase(kept);
    }
    // Applications that are gone leave their findings behind; a few are fine.
    if (found_.size() > 64) {
        for (auto& [pid, found] : found_)
            forget(found);
        found_.clear();
    }
    ++searches_;

    // Only a search that read everything it looked at is kept: one cut short (a slow app, a tree still being
    // built) may have missed the menu bar.
    bool complete = true;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* application = nullptr;
    // Each entry carries a reference: the match keeps its own for the queue below, and the others
    // are released here. An unreadable process number marks the search incomplete, since that
    // entry may have been the one wanted.
    for (AtspiAccessible* app : childrenOf(desktop, complete)) {
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(app, &error);
        const bool match = !error && !application && int64_t(pid) == processID;
        if (error) complete = false;
        clear(error);
        if (match)
            application = app;
        else
            g_object_unref(app);
    }
    g_object_unref(desktop);
    // Nothing is kept for a process that is not on the bus, so the next call looks again.
    if (!application) return nullptr;
    Found found;
    // A second reference, for found_. The first goes into the queue, which releases it once the
    // application has been expanded.
    found.application = static_cast<AtspiAccessible*>(g_object_ref(application));
    {
        GError* error = nullptr;
        found.windows = atspi_accessible_get_child_count(application, &error);
        if (error || found.windows < 0) complete = false;
        clear(error);
    }

    // Breadth first, so the window's own menu bar wins over one deeper down.
    struct Level {
        AtspiAccessible* accessible;
        int depth;
    };
    std::deque<Level> queue{{application, 0}};
    AtspiAccessible* menuBar = nullptr;
    while (!queue.empty()) {
        const Level next = queue.front();
        queue.pop_front();
        // The application at depth 0 is not tested. Once a menu bar is found the loop runs on only
        // to release what is still queued, with no more role or child calls.
        if (!menuBar && next.depth > 0 && roleOf(next.accessible, complete) == ATSPI_ROLE_MENU_BAR) {
            menuBar = next.accessible;
            // Skips the release below: this reference passes to the returned element.
            continue;
        }
        if (!menuBar && next.depth < kMenuBarDepth)
            for (AtspiAccessible* child : childrenOf(next.accessible, complete))
                queue.push_back({child, next.depth + 1});
        g_object_unref(next.accessible);
    }
    if (menuBar) found.menuBar = static_cast<AtspiAccessible*>(g_object_ref(menuBar));
    // A menu bar found is kept however the search went: each use checks it still answers as one.
    if (complete || menuBar)
        found_.emplace(processID, found);
    else
        forget(found);
    return menuBar ? std::make_shared<AtspiElement>(menuBar) : nullptr;
}

// An empty list can mean no children, a failed read or a foreign element; the caller cannot tell
// which.
std::vector<AccessibleMenus::ElementRef> AtspiAccessibleMenus::children(const ElementRef& element) {
    std::lock_guard lock(mutex_);
    std::vector<ElementRef> out;
    if (auto* accessible = raw(element))
        for (AtspiAccessible* child : childrenOf(accessible))
            out.push_back(std::make_shared<AtspiElement>(child));
    return out;
}

// Gives the element whose children are the entries. An item whose first child is a menu yields
// that child; an item that holds its entries directly, or is itself a menu, yields itself. An item
// without readable children has no menu.
AccessibleMenus::ElementRef AtspiAccessibleMenus::menuOf(const ElementRef& item) {
    std::lock_guard lock(mutex_);
    auto* accessible = raw(item);
    if (!accessible) return nullptr;
    auto children = childrenOf(accessible);
    if (children.empty()) return nullptr;
    // Some toolkits nest the entries under a menu of their own; others make the item that menu.
    const AtspiRole first = roleOf(children.front());
    const bool nested =
        roleOf(accessible) != ATSPI_ROLE_MENU && (first == ATSPI_ROLE_MENU || first == ATSPI_ROLE_POPUP_MENU);
    // Index 0 is skipped when nested, because its reference passes to the element returned below.
    for (size_t i = nested ? 1 : 0; i < children.size(); ++i)
        g_object_unref(children[i]);
    if (nested) return std::make_shared<AtspiElement>(children.front());
    return std::make_shared<AtspiElement>(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
}

// A failed read and a missing name both give an empty string.
std::string AtspiAccessibleMenus::title(const ElementRef& element) {
    std::lock_guard lock(mutex_);
    auto* accessible = raw(element);
    if (!accessible) return {};
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(accessible, &error);
    clear(error);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

std::optional<bool> AtspiAccessibleMenus::isEnabled(const ElementRef& element) {
    std::lock_guard lock(mutex_);
    auto* accessible = raw(element);
    if (!accessible) return std::nullopt;
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return std::nullopt;
    std::optional<bool> enabled;
    // An application that did not answer leaves a defunct set.
    if (!atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT))
        enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) ||
                  atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
    g_object_unref(states);
    return enabled;
}

std::optional<AccessibleMenus::KeyEquivalent> AtspiAccessibleMenus::keyEquivalent(const ElementRef& element) {
    std::lock_guard lock(mutex_);
    auto* accessible = raw(element);
    AtspiAction* action = accessible ? atspi_accessible_get_action_iface(accessible) : nullptr;
    if (!action) return std::nullopt;
    std::optional<KeyEquivalent> out;
    GError* error = nullptr;
    const int count = atspi_action_get_n_actions(action, &error);
    clear(error);
    // Stops at the first binding that parses; a text without a key only moves the search on to the
    // next action.
    for (int i = 0; i < count && !out; ++i) {
        gchar* binding = atspi_action_get_key_binding(action, i, &error);
        clear(error);
        if (binding) out = parseKeyBinding(binding);
        g_free(binding);
    }
    g_object_unref(action);
    return out;
}

bool AtspiAccessibleMenus::press(const ElementRef& element) {
    std::lock_guard lock(mutex_);
    auto* accessible = raw(element);
    AtspiAction* action = accessible ? atspi_accessible_get_action_iface(accessible) : nullptr;
    if (!action) return false;
    GError* error = nullptr;
    const int count = atspi_action_get_n_actions(action, &error);
    clear(error);
    int chosen = -1;
    // The first action with one of the three names wins, whatever its letter case. When none
    // matches nothing is pressed, rather than guessing at action 0.
    for (int i = 0; i < count && chosen < 0; ++i) {
        gchar* name = atspi_action_get_action_name(action, i, &error);
        clear(error);
        const std::string n = lowered(name ? name : "");
        g_free(name);
        if (n == "click" || n == "press" || n == "activate") chosen = i;
    }
    bool pressed = false;
    if (chosen >= 0) {
        // True needs both a positive answer and no error.
        pressed = atspi_action_do_action(action, chosen, &error) && !error;
        clear(error);
    }
    g_object_unref(action);
    return pressed;
}

} // namespace velto
