#include "tests/support/RecordingInjector.h"

namespace velto::test {

RecordingInjector::RecordingInjector()
    : displays_{{1, Rect::make(0, 0, 1920, 1080), true}} {}

bool RecordingInjector::canPost() const {
    std::lock_guard lock(mutex_);
    return canPost_;
}

void RecordingInjector::post(const InjectedEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::optional<Vec2> RecordingInjector::cursorLocation() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

std::vector<DisplayInfo> RecordingInjector::displays() {
    std::lock_guard lock(mutex_);
    return displays_;
}

EventFlags RecordingInjector::currentFlags() {
    std::lock_guard lock(mutex_);
    return flags_;
}

uint64_t RecordingInjector::uptimeNanoseconds() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void RecordingInjector::setCanPost(bool can) {
    std::lock_guard lock(mutex_);
    canPost_ = can;
}

void RecordingInjector::setCursorLocation(std::optional<Vec2> location) {
    std::lock_guard lock(mutex_);
    cursor_ = location;
}

void RecordingInjector::setDisplays(std::vector<DisplayInfo> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}

void RecordingInjector::setCurrentFlags(EventFlags flags) {
    std::lock_guard lock(mutex_);
    flags_ = flags;
}

void RecordingInjector::setUptimeNanoseconds(uint64_t now) {
    std::lock_guard lock(mutex_);
    now_ = now;
}

void RecordingInjector::advance(uint64_t nanoseconds) {
    std::lock_guard lock(mutex_);
    now_ += nanoseconds;
}

std::vector<InjectedEvent> RecordingInjector::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingInjector::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

} // namespace velto::test

namespace velto::test {

void RecordingInjector::changeAccess(bool canPost, std::string problem) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        canPost_ = canPost;
        problem_ = std::move(problem);
        observer = accessObserver_;
    }
    if (observer) observer();
}

std::string RecordingInjector::accessProblem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void RecordingInjector::setAccessObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    accessObserver_ = std::move(observer);
}

} // namespace velto::test
