#pragma once

// One observer that is called on another thread (a bus's, a device's). Setting another, or none, waits for a
// call of the last one still running there, so that whoever drops theirs may go once that returns. A call
// made from inside a call of it does not wait: each call holds a recursive mutex and runs a copy, which the
// call may replace meanwhile.

#include <functional>
#include <mutex>
#include <utility>

namespace velto {

template <typename... Args> class ObserverSlot {
public:
    using Observer = std::function<void(Args...)>;

    // The caller must not hold anything the observer may wait for.
    void set(Observer observer) {
        {
            std::lock_guard calling(mutex_);
            observer_.swap(observer);
        }
        // The last one goes here, unlocked: what it holds may take locks of its own.
    }

    void call(Args... args) {
        std::lock_guard calling(mutex_);
        const Observer observer = observer_;
        if (observer) observer(args...);
    }

private:
    std::recursive_mutex mutex_;
    Observer observer_;
};

} // namespace velto
