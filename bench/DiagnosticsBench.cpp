// Per-frame and per-tick costs of the session monitors, with allocations counted per iteration
// (the frame and tick paths must not allocate once warmed up).

#include "VeltoCore/diagnostics/LatencyRecorder.h"
#include "VeltoCore/diagnostics/PerformanceTrace.h"
#include "VeltoCore/diagnostics/SignalMonitor.h"
#include "bench/AllocationCounter.h"
#include "platform/linux/ProcStatmResourceReader.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>

namespace velto {
namespace {

// Runs the loop body and reports allocations per iteration as a counter.
template <class Body> void measured(benchmark::State& state, Body body) {
    for (int i = 0; i < 64; ++i)
        body(i); // warm-up
    const long before = velto::bench::allocationCount();
    int64_t i = 0;
    for (auto _ : state)
        body(i++);
    state.counters["allocs/iter"] = benchmark::Counter(double(velto::bench::allocationCount() - before),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_LatencyRecord(benchmark::State& state) {
    LatencyRecorder recorder(LatencyRecorder::sessionCapacity);
    measured(state, [&](int64_t i) { recorder.record(i * 1000, true); });
}
BENCHMARK(BM_LatencyRecord);

void BM_SignalSaw(benchmark::State& state) {
    SignalMonitor monitor;
    measured(state, [&](int64_t i) { monitor.saw(MessageType::pointerFrame, double(i) * 0.008); });
    benchmark::DoNotOptimize(monitor.counts);
}
BENCHMARK(BM_SignalSaw);

void BM_TraceCount(benchmark::State& state) {
    PerformanceTrace trace(
        PipelineRole::receiver, 1.0, 120, [] { return ResourceSample{}; }, [](const std::string&) {});
    measured(state, [&](int64_t) { trace.count(PipelineStage::sampleReceived, 3); });
}
BENCHMARK(BM_TraceCount);

// The display tick's share: cadence and a harvest that does not close the window.
void BM_TraceTick(benchmark::State& state) {
    ProcStatmResourceReader reader;
    PerformanceTrace trace(
        PipelineRole::receiver, 1.0, 120,
        [&] {
            return ResourceSample{reader.footprintBytes(), reader.cpuSeconds()};
        },
        [](const std::string&) {});
    trace.harvest(0);
    measured(state, [&](int64_t i) {
        const double t = 0.5 + double(i % 1000) * 1e-4; // stays inside the open window
        trace.cadence(PipelineStage::glideTick, t);
        trace.harvest(t);
    });
}
BENCHMARK(BM_TraceTick);

void BM_ResourceSample(benchmark::State& state) {
    ProcStatmResourceReader reader;
    measured(state, [&](int64_t) {
        benchmark::DoNotOptimize(reader.footprintBytes());
        benchmark::DoNotOptimize(reader.cpuSeconds());
    });
}
BENCHMARK(BM_ResourceSample);

} // namespace
} // namespace velto

BENCHMARK_MAIN();
