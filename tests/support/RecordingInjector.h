#pragma once

// An InputInjector that posts nothing and records every event with all its fields, with a settable
// cursor, displays, session flags and clock.

#include "input/InputInjector.h"

#include <mutex>
#include <vector>

namespace velto::test {

class RecordingInjector : public InputInjector {
public:
    // One display of 1920 by 1080 at the origin, the cursor at (0, 0), the clock at 1 s.
    RecordingInjector();

    bool canPost() const override;
    void post(const InjectedEvent& event) override;
    std::optional<Vec2> cursorLocation() override;
    std::vector<DisplayInfo> displays() override;
    EventFlags currentFlags() override;
    uint64_t uptimeNanoseconds() const override;

    void setCanPost(bool can);
    // As a desktop that gives or takes the permission: changes it and tells the observer.
    void changeAccess(bool canPost, std::string problem);
    std::string accessProblem() const override;
    void setAccessObserver(std::function<void()> observer) override;
    void setCursorLocation(std::optional<Vec2> location);
    void setDisplays(std::vector<DisplayInfo> displays);
    void setCurrentFlags(EventFlags flags);
    void setUptimeNanoseconds(uint64_t now);
    void advance(uint64_t nanoseconds);

    std::vector<InjectedEvent> events() const;
    // The events of one kind, in posting order.
    template <class T> std::vector<T> eventsOf() const {
        std::vector<T> out;
        for (const auto& e : events())
            if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
        return out;
    }
    std::vector<MouseEvent> mouseEvents() const { return eventsOf<MouseEvent>(); }
    std::vector<KeyEvent> keyEvents() const { return eventsOf<KeyEvent>(); }
    std::vector<ScrollEvent> scrollEvents() const { return eventsOf<ScrollEvent>(); }
    std::vector<MagnifyEvent> magnifyEvents() const { return eventsOf<MagnifyEvent>(); }
    std::vector<DockSwipeEvent> dockSwipeEvents() const { return eventsOf<DockSwipeEvent>(); }
    std::vector<FlagsChangedEvent> flagsChangedEvents() const { return eventsOf<FlagsChangedEvent>(); }
    void clear();

private:
    mutable std::mutex mutex_;
    bool canPost_ = true;
    std::string problem_;
    std::function<void()> accessObserver_;
    std::optional<Vec2> cursor_{Vec2{0, 0}};
    std::vector<DisplayInfo> displays_;
    EventFlags flags_;
    uint64_t now_ = 1'000'000'000;
    std::vector<InjectedEvent> events_;
};

} // namespace velto::test
