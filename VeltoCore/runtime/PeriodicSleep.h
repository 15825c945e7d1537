#pragma once

// The pace of a periodic loop on a SleepClock: each turn sleeps until now plus the period, computed afresh,
// so the period is the nominal one plus the time the turn itself took. The loop's one timer is built at its
// first turn, on the loop's executor, and re-armed for every later one. Loops differ in how they meet their
// cancellation (DESIGN §8), so each says which way is its own:
//
//     PeriodicSleep every(*clock, period, PeriodicSleep::OnCancel::endLoop);
//     for (;;) {
//         const bool turn = co_await every.next(); // a named local: see DESIGN §8 on g++ 12
//         if (!turn) co_return;
//         ...
//     }

#include "VeltoCore/runtime/SleepClock.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace velto {

class PeriodicSleep {
public:
    enum class OnCancel : uint8_t {
        // A cancelled sleep ends the loop before its turn.
        endLoop,
        // A cancelled sleep still lets its turn run; the loop ends where it next awaits (a coroutine that
        // throws when cancelled does so at its next co_await, this one's included).
        finishTurn,
        // A cancelled sleep still lets its turn run, and the loop looks for its cancellation before each
        // sleep: for a coroutine that has turned throw_if_cancelled off so that its turns can still await.
        finishTurnThenLook,
    };

    PeriodicSleep(SleepClock& clock, Duration period, OnCancel onCancel)
        : clock_(clock)
        , period_(period)
        , onCancel_(onCancel) {}

    // Sleeps one period; true when the turn is to run, false when the loop is to end.
    asio::awaitable<bool> next();

private:
    SleepClock& clock_;
    Duration period_;
    OnCancel onCancel_;
    std::unique_ptr<SleepTimer> timer_;
};

} // namespace velto
