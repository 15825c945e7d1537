// Inbound queue cost per datagram, and what a reader that never drains leaves buffered.

#include "VeltoCore/link/DatagramQueue.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace velto;

asio::awaitable<void> drain(DatagramQueue& queue, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        benchmark::DoNotOptimize(co_await queue.pop());
}

// A waiting receiver resumed by every push: the path of a link whose reader keeps up.
void BM_PushToWaitingReceiver(benchmark::State& state) {
    const std::vector<uint8_t> bytes(200, 0xAB);
    for (auto _ : state) {
        asio::io_context io;
        DatagramQueue queue;
        const int64_t count = state.range(0);
        asio::co_spawn(io, drain(queue, count), asio::detached);
        io.poll();
        for (int64_t i = 0; i < count; ++i) {
            queue.push(Datagram(Channel::unreliable, bytes));
            io.poll();
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushToWaitingReceiver)->Arg(1000);

// Buffered pushes, then pops: the path of a reader that lags behind.
void BM_BufferThenDrain(benchmark::State& state) {
    const std::vector<uint8_t> bytes(200, 0xAB);
    for (auto _ : state) {
        asio::io_context io;
        DatagramQueue queue;
        const int64_t count = state.range(0);
        for (int64_t i = 0; i < count; ++i)
            queue.push(Datagram(i % 4 ? Channel::unreliable : Channel::reliable, bytes));
        asio::co_spawn(io, drain(queue, count), asio::detached);
        io.run();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BufferThenDrain)->Arg(1000);

// A peer flooding the unreliable lane with nobody reading: the backlog stays at the cap.
void BM_FloodWithoutReader(benchmark::State& state) {
    const std::vector<uint8_t> bytes(1200, 0xAB);
    int64_t depth = 0, dropped = 0;
    for (auto _ : state) {
        DatagramQueue queue;
        for (int64_t i = 0; i < state.range(0); ++i)
            queue.push(Datagram(Channel::unreliable, bytes));
        depth = queue.depth();
        dropped = queue.droppedUnreliableCount();
    }
    state.counters["buffered"] = double(depth);
    state.counters["bufferedBytes"] = double(depth) * double(bytes.size());
    state.counters["dropped"] = double(dropped);
}
BENCHMARK(BM_FloodWithoutReader)->Arg(100'000);

} // namespace

BENCHMARK_MAIN();
