// Cost of the pairing artwork: making it once per view, then each display frame's values and drawing. The
// frame values are computed into a reused frame, so after the first frame they must not allocate.

#include "VeltoMac/artwork/MagicPairingPainter.h"
#include "bench/AllocationCounter.h"

#include <benchmark/benchmark.h>

namespace velto {
namespace {

constexpr std::string_view kCode = "7K3M-Q9XD-2HFA-8PWN-4TZB-6CRE-1VJY-5GSK-0NMQ-3XHD-9PTA-2ZWF-8KRC";

// Choreography times of the sphere, the contraction, the fades and the settled card.
constexpr double kTimes[] = {0.5, 2.2, 3.2, 3.5};

void BM_ArtworkMake(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(PairingArtwork::make(kCode));
}
BENCHMARK(BM_ArtworkMake)->Unit(benchmark::kMicrosecond);

void BM_FrameValues(benchmark::State& state) {
    const auto art = PairingArtwork::make(kCode);
    const double t = kTimes[state.range(0)];
    MagicPairingFrame frame;
    MagicPairingStage{*art, 0}.fill(frame, {220, 220}); // grows the buffers to their full size
    const long before = bench::allocationCount();
    for (auto _ : state) {
        MagicPairingStage{*art, t}.fill(frame, {220, 220});
        benchmark::DoNotOptimize(frame.particles.data());
    }
    const long allocations = bench::allocationCount() - before;
    state.counters["allocations"] = double(allocations);
    state.counters["particles"] = double(frame.particles.size());
    if (allocations != 0) state.SkipWithError("a reused frame allocated");
}
BENCHMARK(BM_FrameValues)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// One frame drawn at a pixel ratio of 2, as on a HiDPI panel.
void BM_PaintFrame(benchmark::State& state) {
    const auto art = PairingArtwork::make(kCode);
    const double t = kTimes[state.range(0)];
    MagicPairingPainter painter;
    QImage target(440, 440, QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(2);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter p(&target);
        painter.paintStage(p, {*art, t});
    }
}
BENCHMARK(BM_PaintFrame)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace velto

BENCHMARK_MAIN();
