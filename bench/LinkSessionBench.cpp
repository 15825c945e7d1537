// Cost of the receiving pointer path end to end, against an injector that posts nothing: decoding a pointer
// frame into a reused packet, the session's ingest with its posting, and one 8 ms display tick. Frames arrive
// on an 8 ms session clock and continue one long gesture. Each benchmark reports the median and 99th
// percentile of its timed step and the heap allocations per step after warm-up (counted through a replaced
// operator new). Steps that write one of the once-a-second report lines (motion quality, pipeline summary)
// allocate that line; they are counted apart.

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "bench/AllocationCounter.h"
#include "input/CGEventPoster.h"
#include "input/LinkSession.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace velto {
namespace {

constexpr int64_t kFrameInterval = 8'000'000;

// Posts nothing; one 1920 by 1080 display.
class NullInjector final : public InputInjector {
public:
    bool canPost() const override { return true; }
    void post(const InjectedEvent& event) override { benchmark::DoNotOptimize(&event); }
    std::optional<Vec2> cursorLocation() override { return Vec2{960, 540}; }
    std::vector<DisplayInfo> displays() override { return {{1, Rect::make(0, 0, 1920, 1080), true}}; }
    EventFlags currentFlags() override { return {}; }
    uint64_t uptimeNanoseconds() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
    }
};

class NullLogSink final : public LogSink {
public:
    void write(std::string_view, std::string_view, std::string_view text) override {
        benchmark::DoNotOptimize(text.data());
        ++lines;
    }
    std::atomic<long> lines{0};
};

// A session fed one gesture's pointer frames as the pump would: bytes in, posted events out.
class Pipeline {
public:
    explicit Pipeline(int samplesPerFrame)
        : samples_(samplesPerFrame) {
        setLogSink(logs_);
        auto poster = std::make_shared<CGEventPoster>(std::make_shared<NullInjector>());
        LinkSession::Desktop desktop;
        desktop.walks = {io_.get_executor(), std::make_shared<MonotonicClock>()};
        session_ = std::make_unique<LinkSession>(
            poster, clock_, [logs = logs_](const std::string& line) { logs->write("", "", line); }, desktop);
        session_->setDropoutPrediction(true, 0.25);
        PointerFrame frame{1, {}, {}, {}, {}};
        frame.samples.resize(std::size_t(samplesPerFrame));
        bytes_ = PacketCodec::encode({0, 0, frame}, WireFormat::version);
        session_->ingest(GestureBoundary{GestureEdge::began, GestureMode::pointer, 1});
    }
    ~Pipeline() { setLogSink(nullptr); }

    // Advances the clocks and writes the next frame's stamps and samples into the encoded bytes.
    void prepareNextFrame() {
        clock_->advance(kFrameInterval);
        ++sequence_;
        std::memcpy(bytes_.data() + 4, &sequence_, 4);
        const uint64_t sent = uint64_t(clock_->nanoseconds());
        std::memcpy(bytes_.data() + 8, &sent, 8);
        for (int i = 0; i < samples_; ++i) {
            elapsed_ += uint64_t(kFrameInterval / samples_);
            // Back and forth across the screen, about 1000 points a second.
            const float x = float(300 * std::sin(double(elapsed_) / 3e8));
            uint8_t* sample = bytes_.data() + 26 + 16 * i;
            std::memcpy(sample, &elapsed_, 8);
            std::memcpy(sample + 8, &x, 4);
        }
    }
    void ingestFrame() {
        PacketCodec::decode(bytes_, packet_);
        session_->noteSignal(MessageType::pointerFrame);
        session_->ingest(std::get<PointerFrame>(packet_.payload), packet_.sequence, packet_.timestamp);
    }
    void tick() { session_->smootherTick(); }
    long logLines() const { return logs_->lines; }

private:
    const int samples_;
    std::shared_ptr<NullLogSink> logs_ = std::make_shared<NullLogSink>();
    std::shared_ptr<ManualTimestampSource> clock_ =
        std::make_shared<ManualTimestampSource>(1'000'000'000'000);
    boost::asio::io_context io_;
    std::unique_ptr<LinkSession> session_;
    std::vector<uint8_t> bytes_;
    Packet packet_;
    uint32_t sequence_ = 0;
    uint64_t elapsed_ = 0;
};

// Times one step per iteration and reports its percentiles and allocations.
class StepTimer {
public:
    explicit StepTimer(std::size_t capacity) { samples_.reserve(capacity); }
    template <typename F> void time(F&& step) {
        const auto start = std::chrono::steady_clock::now();
        step();
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        if (samples_.size() < samples_.capacity()) samples_.push_back(ns.count());
    }
    void report(benchmark::State& state, long allocations, long reportSteps, long reportAllocations) {
        if (samples_.empty()) return;
        std::sort(samples_.begin(), samples_.end());
        const auto at = [&](double p) {
            return double(samples_[std::size_t(p * double(samples_.size() - 1))]);
        };
        state.counters["p50_ns"] = at(0.50);
        state.counters["p99_ns"] = at(0.99);
        state.counters["allocs/step"] = double(allocations) / double(state.iterations() - reportSteps);
        state.counters["report_steps"] = double(reportSteps);
        state.counters["allocs/report"] = reportSteps ? double(reportAllocations) / double(reportSteps) : 0.0;
    }

private:
    std::vector<int64_t> samples_;
};

// Allocations of the timed steps, those that wrote a report line apart.
struct AllocationTally {
    long allocations = 0;
    long reportSteps = 0;
    long reportAllocations = 0;

    template <typename F> void step(const Pipeline& pipeline, F&& f) {
        const long lines = pipeline.logLines();
        const long before = velto::bench::allocationCount();
        f();
        const long made = velto::bench::allocationCount() - before;
        if (pipeline.logLines() != lines) {
            ++reportSteps;
            reportAllocations += made;
        } else {
            allocations += made;
        }
    }
};

constexpr int kWarmUpFrames = 2000;

void BM_PointerFrame(benchmark::State& state) {
    Pipeline pipeline(int(state.range(0)));
    for (int i = 0; i < kWarmUpFrames; ++i) {
        pipeline.prepareNextFrame();
        pipeline.ingestFrame();
        pipeline.tick();
    }
    StepTimer timer(1 << 20);
    AllocationTally tally;
    for (auto _ : state) {
        pipeline.prepareNextFrame();
        tally.step(pipeline, [&] { timer.time([&] { pipeline.ingestFrame(); }); });
        pipeline.tick();
    }
    timer.report(state, tally.allocations, tally.reportSteps, tally.reportAllocations);
}

void BM_DisplayTick(benchmark::State& state) {
    Pipeline pipeline(2);
    for (int i = 0; i < kWarmUpFrames; ++i) {
        pipeline.prepareNextFrame();
        pipeline.ingestFrame();
        pipeline.tick();
    }
    StepTimer timer(1 << 20);
    AllocationTally tally;
    for (auto _ : state) {
        pipeline.prepareNextFrame();
        pipeline.ingestFrame();
        tally.step(pipeline, [&] { timer.time([&] { pipeline.tick(); }); });
    }
    timer.report(state, tally.allocations, tally.reportSteps, tally.reportAllocations);
}

BENCHMARK(BM_PointerFrame)->Arg(1)->Arg(2)->Arg(64);
BENCHMARK(BM_DisplayTick);

} // namespace
} // namespace velto

BENCHMARK_MAIN();
