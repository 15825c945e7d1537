#pragma once

// A PointerPosting that records every call in order, for checking what a session posts and when.

#include "input/PointerPosting.h"
#include "tests/support/RecordingInjector.h"

#include <mutex>
#include <vector>

namespace velto::test {

class RecordingPointerPosting : public PointerPosting {
public:
    struct Call {
        enum class Kind { gestureBegan, gestureEnded, move, warp, apply, releaseAll, aimIdleCheck };
        Kind kind;
        Vec2 value;                      // move's delta, warp's fractions
        std::optional<InputEvent> event; // apply's event
        bool operator==(const Call&) const = default;
    };

    std::shared_ptr<InputInjector> eventSource() const override { return injector; }
    bool isHoldingAnything() override {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    void gestureBegan() override { record({Call::Kind::gestureBegan, {}, {}}); }
    void gestureEnded() override { record({Call::Kind::gestureEnded, {}, {}}); }
    void move(Vec2 delta) override { record({Call::Kind::move, delta, {}}); }
    void warp(double x, double y) override { record({Call::Kind::warp, {x, y}, {}}); }
    void apply(const InputEvent& event) override { record({Call::Kind::apply, {}, event}); }
    void releaseAll() override { record({Call::Kind::releaseAll, {}, {}}); }
    void aimIdleCheck() override { record({Call::Kind::aimIdleCheck, {}, {}}); }
    std::optional<AimSnapshot> aimSnapshot() override {
        std::lock_guard lock(mutex_);
        return aim_;
    }

    void setHolding(bool holding) {
        std::lock_guard lock(mutex_);
        holding_ = holding;
    }
    void setAimSnapshot(std::optional<AimSnapshot> aim) {
        std::lock_guard lock(mutex_);
        aim_ = aim;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls other than the tick's aim check.
    std::vector<Call> postings() const {
        std::vector<Call> out;
        for (const auto& c : calls())
            if (c.kind != Call::Kind::aimIdleCheck) out.push_back(c);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    const std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();

private:
    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool holding_ = false;
    std::optional<AimSnapshot> aim_;
};

} // namespace velto::test
