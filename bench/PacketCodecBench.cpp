// Encode and decode cost of the most frequent packet (a pointer frame) and of the largest common one (a deck
// page), with the heap allocations each decode makes.

#include "VeltoCore/wire/PacketCodec.h"
#include "bench/AllocationCounter.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>

namespace {

using namespace velto;

Packet pointerFrame(int samples) {
    PointerFrame f;
    f.generation = 7;
    f.buttons = ButtonMask::left();
    f.pressCounters = {3, 0, 0};
    for (int i = 0; i < samples; ++i)
        f.samples.push_back({uint64_t(i) * 1000000, float(i) * 0.5f, -float(i)});
    return {1234, 987654321, f};
}

Packet deckPage() {
    DockDeckMessage page{42, 1, 2, {}};
    for (uint8_t i = 0; i < 15; ++i)
        page.slots.push_back({uint8_t(15 + i), "com.example.application" + std::to_string(i), "Application",
                              std::vector<uint8_t>(8192, i), i % 2 == 0});
    return {9, 987654321, page};
}

void encodeInto(benchmark::State& state, const Packet& packet) {
    ByteWriter writer(64);
    for (auto _ : state) {
        writer.reset();
        PacketCodec::encode(packet, WireFormat::version, writer);
        benchmark::DoNotOptimize(writer.storage.data());
    }
    state.counters["bytes"] = double(writer.count());
}

void encodeFresh(benchmark::State& state, const Packet& packet) {
    const long before = velto::bench::allocationCount();
    for (auto _ : state) {
        auto bytes = PacketCodec::encode(packet, WireFormat::version);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["allocs/encode"] =
        double(velto::bench::allocationCount() - before) / double(state.iterations());
}

void decode(benchmark::State& state, const Packet& packet) {
    const std::vector<uint8_t> bytes = PacketCodec::encode(packet, WireFormat::version);
    const long before = velto::bench::allocationCount();
    for (auto _ : state) {
        Packet p = PacketCodec::decode(bytes);
        benchmark::DoNotOptimize(p);
    }
    state.counters["allocs/decode"] =
        double(velto::bench::allocationCount() - before) / double(state.iterations());
    state.counters["decodes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodePointerFrame(benchmark::State& s) {
    encodeInto(s, pointerFrame(int(s.range(0))));
}
void BM_EncodePointerFrameFresh(benchmark::State& s) {
    encodeFresh(s, pointerFrame(int(s.range(0))));
}
void BM_DecodePointerFrame(benchmark::State& s) {
    decode(s, pointerFrame(int(s.range(0))));
}
void BM_EncodeDeckPage(benchmark::State& s) {
    encodeInto(s, deckPage());
}
void BM_EncodeDeckPageFresh(benchmark::State& s) {
    encodeFresh(s, deckPage());
}
void BM_DecodeDeckPage(benchmark::State& s) {
    decode(s, deckPage());
}

BENCHMARK(BM_EncodePointerFrame)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_EncodePointerFrameFresh)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_DecodePointerFrame)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_EncodeDeckPage);
BENCHMARK(BM_EncodeDeckPageFresh);
BENCHMARK(BM_DecodeDeckPage);

} // namespace

BENCHMARK_MAIN();
