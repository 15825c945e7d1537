// Cost of the pointer path's pure models: the processor per sample and the smoother per display tick.
// Each benchmark also counts heap allocations in its timed loop through a replaced operator new and fails
// when there are any.

#include "VeltoCore/pointer/AccelerationCurve.h"
#include "VeltoCore/pointer/MotionSmoother.h"
#include "VeltoCore/pointer/PointerProcessor.h"
#include "bench/AllocationCounter.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>
#include <vector>

namespace velto {
namespace {

class AllocationCheck {
public:
    explicit AllocationCheck(benchmark::State& state)
        : state_(state)
        , start_(velto::bench::allocationCount()) {}
    ~AllocationCheck() {
        const long allocations = velto::bench::allocationCount() - start_;
        state_.counters["allocations"] = double(allocations);
        if (allocations != 0) state_.SkipWithError("the timed loop allocated");
    }

private:
    benchmark::State& state_;
    long start_;
};

// The link session's processor: parametric curve (or the legacy sigmoid), one move per sample.
void processorPerSample(benchmark::State& state, const AccelerationCurve& curve) {
    const auto samplesPerFrame = std::size_t(state.range(0));
    PointerProcessor processor(curve, OneEuroFilter(1.0, 0.03, 1.0), 30'000'000);
    processor.emitsPerSampleMoves = true;
    PointerFrame frame;
    frame.generation = 1;
    frame.samples.resize(samplesPerFrame);
    std::vector<PointerDecision> decisions;
    decisions.reserve(samplesPerFrame + 1);

    uint64_t elapsed = 0;
    double x = 0;
    auto fill = [&] {
        // A steady 600 points per second swipe sampled at 240 Hz.
        for (auto& s : frame.samples) {
            elapsed += 4'166'667;
            x += 2.5;
            s = {elapsed, float(x), float(x * 0.5)};
        }
    };
    for (int i = 0; i < 64; ++i) { // warm up: start the gesture and fill the velocity window
        fill();
        decisions.clear();
        processor.process(frame, decisions);
    }

    {
        AllocationCheck check(state);
        for (auto _ : state) {
            fill();
            decisions.clear();
            processor.process(frame, decisions);
            benchmark::DoNotOptimize(decisions.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samplesPerFrame));
    state.counters["ns_per_sample"] = benchmark::Counter(
        double(state.iterations()) * double(samplesPerFrame),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    if (processor.discards().samplesArrivingLate != 0) state.SkipWithError("samples were discarded");
}

void BM_PointerProcessorParametric(benchmark::State& state) {
    processorPerSample(state, AccelerationCurve::appleTrackpad());
}
BENCHMARK(BM_PointerProcessorParametric)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

void BM_PointerProcessorSigmoid(benchmark::State& state) {
    processorPerSample(state, AccelerationCurve::trackpad());
}
BENCHMARK(BM_PointerProcessorSigmoid)->Arg(4);

void perTick(benchmark::State& state) {
    state.counters["ns_per_tick"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}

// A tick with nothing owed: the common case between frames.
void BM_SmootherTickIdle(benchmark::State& state) {
    MotionSmoother smoother;
    smoother.predictsThroughDropouts = state.range(0) != 0;
    smoother.gestureBegan();
    double t = 1.0;
    smoother.movement({1, 0}, t);
    {
        AllocationCheck check(state);
        for (auto _ : state) {
            t += 0.008;
            smoother.frameArrived(t); // keeps the predictor out of a dropout
            benchmark::DoNotOptimize(smoother.tick(t));
        }
    }
    perTick(state);
}
BENCHMARK(BM_SmootherTickIdle)->Arg(0)->Arg(1);

// Gliding out a capped debt, refilled whenever it is paid off.
void BM_SmootherTickGlide(benchmark::State& state) {
    MotionSmoother smoother;
    smoother.gestureBegan();
    double t = 1.0;
    {
        AllocationCheck check(state);
        for (auto _ : state) {
            t += 0.008;
            auto glide = smoother.tick(t);
            if (!glide) benchmark::DoNotOptimize(smoother.movement({150, 40}, t));
            benchmark::DoNotOptimize(glide);
        }
    }
    perTick(state);
}
BENCHMARK(BM_SmootherTickGlide);

// A session's rhythm with dropout cover on: a frame each tick, and every 60 ticks a 30-tick dropout
// during which the predictor covers the swipe.
void BM_SmootherTickDropoutCover(benchmark::State& state) {
    MotionSmoother smoother;
    smoother.predictsThroughDropouts = true;
    smoother.gestureBegan();
    double t = 1.0;
    long tick = 0;
    {
        AllocationCheck check(state);
        for (auto _ : state) {
            t += 0.008;
            if (tick++ % 90 < 60) benchmark::DoNotOptimize(smoother.movement({4, 1}, t));
            benchmark::DoNotOptimize(smoother.tick(t));
            benchmark::DoNotOptimize(smoother.drainPredictionEpisode());
        }
    }
    perTick(state);
}
BENCHMARK(BM_SmootherTickDropoutCover);

} // namespace
} // namespace velto

BENCHMARK_MAIN();
