/*
 * Enters one session from four threads while the test thread moves the clock, then checks that no
 * frame was lost and nothing stayed held. The pump feeds a fixed number of frames and sets done;
 * the other loops stop when they see it or after 4000 rounds.
 */
#include "input/CGEventPoster.h"
#include "tests/input/LinkSessionFixture.h"

#include <atomic>
#include <thread>

namespace velto {
namespace {

using test::LinkSessionTest;
using LinkSessionThreadedTest = LinkSessionTest;

// The pump, the tick, the watchdog and the main thread enter one session at once.
TEST_F(LinkSessionThreadedTest, PumpTickWatchdogAndMainThreadShareTheSession) {
    auto poster = std::make_shared<CGEventPoster>(posting->injector);
    makeSession(poster);
    session->setStripAction([](uint16_t) { return true; });
    constexpr int kFrames = 2000;
    std::atomic<bool> done{false};

    std::thread pump([&] {
        for (int i = 1; i <= kFrames; ++i) {
            // Left is up for 50 frames and down for 50. The first press count rises with each new
            // press: frames 50 and 150 give 1 and 2.
            const bool pressed = (i / 50) % 2 == 1;
            session->noteSignal(MessageType::pointerFrame);
            session->ingest(frame(1, {{uint64_t(i) * 1'000'000, float(i % 300), float(i % 200)}},
                                  pressed ? ButtonMask::left() : ButtonMask{}, {},
                                  {uint8_t((i + 50) / 100), 0, 0}),
                            uint32_t(i), 0);
            if (i % 7 == 0) session->ingest(ScrollFrame{uint32_t(i / 100), {0, double(i % 100)}, {0, 500}});
            if (i % 11 == 0) session->perform(DeckAction{10, {0, uint64_t(i)}});
            if (i % 13 == 0) session->shouldSendTimeSync();
        }
        done = true;
    });
    std::thread tick([&] {
        for (int i = 0; i < 4000 && !done; ++i)
            session->smootherTick();
    });
    std::thread watchdog([&] {
        for (int i = 0; i < 4000 && !done; ++i) {
            session->checkWatchdog();
            session->silenceNanoseconds();
        }
    });
    std::thread main([&] {
        for (int i = 0; i < 4000 && !done; ++i) {
            session->snapshot();
            session->signalReadings();
            session->aimSnapshot();
            if (i % 100 == 0) session->releaseEverything();
            if (i % 50 == 0) session->setDropoutPrediction(i % 100 == 0, 0.1);
        }
    });
    // Adds 0.1 ms a round, at most 400 ms in all, so the silence stays below the watchdog's 1500
    // ms.
    for (int i = 0; i < 4000 && !done; ++i)
        clock->advance(100'000);
    // All four must be joined before the locals go, because the lambdas hold them by reference.
    pump.join();
    tick.join();
    watchdog.join();
    main.join();

    session->releaseEverything();
    EXPECT_EQ(session->snapshot().framesSeen, kFrames);
    EXPECT_FALSE(poster->isHoldingAnything());
}

} // namespace
} // namespace velto
