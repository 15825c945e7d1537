#pragma once

#include "VeltoMacKit/actions/ChildProcessRunner.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velto::test {

// Answers every run with one set result and records the requests. While held, runs wait until released or
// stopped; a stopped run answers `killed`.
class FakeChildProcessRunner final : public ChildProcessRunner {
public:
    ChildProcessResult run(const ChildProcessRequest& request, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
        while (held_ && !stop.stop_requested())
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        if (stop.stop_requested()) return {ChildProcessResult::End::killed, 0, {}};
        return result_;
    }

    void answer(ChildProcessResult result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    void hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    std::vector<ChildProcessRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    ChildProcessResult result_{ChildProcessResult::End::exited, 0, {}};
    std::vector<ChildProcessRequest> requests_;
};

} // namespace velto::test
