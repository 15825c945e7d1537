#pragma once

// The desktop's running applications as the surfaces need them: which run, which one is in front, and word
// of launches, terminations and activations. An application is known by its desktop-file ID (without
// ".desktop"), the bundle identifier of every stored key.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto {

struct RunningApplication {
    enum class ActivationPolicy : uint8_t {
        // Shows ordinary windows the user switches between.
        regular,
        // Shows only panels, docks or other windows that stay out of the task list.
        accessory,
        // Shows nothing.
        prohibited,
    };

    // None for a process no desktop entry describes.
    std::optional<std::string> bundleID;
    // The name the desktop shows for it, in the user's language; none when it has none.
    std::optional<std::string> localizedName;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    int32_t processID = 0;

    bool operator==(const RunningApplication&) const = default;
};

class Workspace {
public:
    enum class Change : uint8_t { launched, terminated, activated };
    using Observer = std::function<void(Change)>;
    using ObserverID = uint64_t;

    virtual ~Workspace() = default;

    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The identifiers of the running applications that have one.
    std::set<std::string> runningBundleIDs() {
        std::set<std::string> out;
        for (auto& app : runningApplications())
            if (app.bundleID) out.insert(std::move(*app.bundleID));
        return out;
    }
    // The application whose window has the focus; none when no window has it.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;

    // Observers may be called on any thread, after the change is visible through the two reads above; they
    // must not call back into add or remove. Once remove returns, the observer is not called again.
    virtual ObserverID addObserver(Observer observer) = 0;
    virtual void removeObserver(ObserverID id) = 0;
};

} // namespace velto
