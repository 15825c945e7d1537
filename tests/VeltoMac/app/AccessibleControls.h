#pragma once

// The controls of another program's windows, pressed through AT-SPI 2 as a screen reader's user presses
// them: the program by its process on the accessibility bus (AT_SPI_BUS_ADDRESS, or the session bus's), the
// control by its accessible name, pressed through its first action. The program runs with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same accessibility bus.

#include <array>
#include <atspi/atspi.h>
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace velto::test {

class AccessibleControls {
public:
    explicit AccessibleControls(pid_t program)
        : program_(program) {
        // 0 and 1 (started already) are both fine.
        started_ = atspi_init() <= 1;
        // Its connection served from a main context of its own, never from the one Qt's loop runs: its calls
        // wait there, and Qt's work must not run inside them.
        static GMainContext* const own = g_main_context_new();
        atspi_set_main_context(own);
        atspi_set_timeout(2000, 10000);
    }

    // Presses the control named `name` once it is there, waiting at most `limit`; whether it was pressed.
    bool press(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (!started_) return false;
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            if (AtspiAccessible* control = find(name)) {
                bool pressed = false;
                if (AtspiAction* action = atspi_accessible_get_action_iface(control)) {
                    GError* error = nullptr;
                    pressed = atspi_action_do_action(action, 0, &error) && !error;
                    g_clear_error(&error);
                    g_object_unref(action);
                }
                g_object_unref(control);
                if (pressed) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // Where the showing control of that name (or, for a field that reads its placeholder, description) is on
    // the screen, as x, y, width and height, once it is there (waiting at most `limit`); none when it did not
    // come.
    std::optional<std::array<int, 4>> extents(const std::string& name,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (!started_) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            if (AtspiAccessible* control = find(name, true)) {
                std::optional<std::array<int, 4>> found;
                if (AtspiComponent* component = atspi_accessible_get_component_iface(control)) {
                    GError* error = nullptr;
                    if (AtspiRect* rect =
                            atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
                        if (!error && rect->width > 0 && rect->height > 0)
                            found = std::array<int, 4>{rect->x, rect->y, rect->width, rect->height};
                        g_free(rect);
                    }
                    g_clear_error(&error);
                    g_object_unref(component);
                }
                g_object_unref(control);
                if (found) return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }

    // What a screen reader reads of the program's windows: the name and the description of each showing
    // element, as "name | description", in the tree's order. With `withRoles`, "role: name | description";
    // with `hiddenToo`, the elements that are not showing as well (a reader that walks the whole tree reads
    // those).
    std::vector<std::string> texts(bool withRoles = false, bool hiddenToo = false) {
        std::vector<std::string> out;
        if (!started_) return out;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return out;
        for (AtspiAccessible* application : children(desktop)) {
            GError* error = nullptr;
            if (pid_t(atspi_accessible_get_process_id(application, &error)) == program_) {
                atspi_accessible_clear_cache(application);
                read(application, 0, out, withRoles, hiddenToo);
            }
            g_clear_error(&error);
            g_object_unref(application);
        }
        g_object_unref(desktop);
        return out;
    }

private:
    void read(AtspiAccessible* element, int depth, std::vector<std::string>& out, bool withRoles,
              bool hiddenToo) {
        if (depth > 0 && (hiddenToo || showing(element))) {
            gchar* name = atspi_accessible_get_name(element, nullptr);
            gchar* description = atspi_accessible_get_description(element, nullptr);
            if ((name && *name) || (description && *description)) {
                std::string role;
                if (withRoles) {
                    gchar* roleName = atspi_accessible_get_role_name(element, nullptr);
                    role = std::string(roleName ? roleName : "") + ": ";
                    g_free(roleName);
                }
                out.push_back(role + (name ? name : "") + " | " + (description ? description : ""));
            }
            g_free(name);
            g_free(description);
        }
        if (depth < 32)
            for (AtspiAccessible* child : children(element)) {
                read(child, depth + 1, out, withRoles, hiddenToo);
                g_object_unref(child);
            }
    }

    // The showing control of that name in the program's windows, or none.
    AtspiAccessible* find(const std::string& name, bool orDescription = false) {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return nullptr;
        AtspiAccessible* found = nullptr;
        for (AtspiAccessible* application : children(desktop)) {
            GError* error = nullptr;
            const bool mine =
                !found && pid_t(atspi_accessible_get_process_id(application, &error)) == program_;
            g_clear_error(&error);
            if (mine) {
                // What the program showed since the last look.
                atspi_accessible_clear_cache(application);
                found = search(application, name, 0, orDescription);
            }
            g_object_unref(application);
        }
        g_object_unref(desktop);
        return found;
    }

    AtspiAccessible* search(AtspiAccessible* element, const std::string& name, int depth,
                            bool orDescription) {
        if (depth > 0 && showing(element)) {
            gchar* own = atspi_accessible_get_name(element, nullptr);
            gchar* description = orDescription ? atspi_accessible_get_description(element, nullptr) : nullptr;
            const bool match = (own && name == own) || (description && name == description);
            g_free(own);
            g_free(description);
            if (match) return static_cast<AtspiAccessible*>(g_object_ref(element));
        }
        AtspiAccessible* found = nullptr;
        // Bounded: a panel's tree is a few levels deep.
        if (depth < 32)
            for (AtspiAccessible* child : children(element)) {
                if (!found) found = search(child, name, depth + 1, orDescription);
                g_object_unref(child);
            }
        return found;
    }

    static bool showing(AtspiAccessible* element) {
        AtspiStateSet* states = atspi_accessible_get_state_set(element);
        const bool shown = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        if (states) g_object_unref(states);
        return shown;
    }

    static std::vector<AtspiAccessible*> children(AtspiAccessible* element) {
        std::vector<AtspiAccessible*> out;
        GError* error = nullptr;
        const int count = atspi_accessible_get_child_count(element, &error);
        g_clear_error(&error);
        for (int i = 0; i < count; ++i) {
            if (AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, &error))
                out.push_back(child);
            g_clear_error(&error);
        }
        return out;
    }

    pid_t program_;
    bool started_ = false;
};

} // namespace velto::test
