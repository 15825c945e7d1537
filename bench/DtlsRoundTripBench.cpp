// Round trip of one 64-byte datagram over loopback: DTLS-PSK against plain UDP through the same stream
// channel code, measured in the same run. The ratio counter is DTLS time over plain time.
#include "net/StreamChannel.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace velto;

LinkKey benchKey() {
    LinkKey key;
    key.control = {"velto-00112233445566aa", SecretBytes(32, 1)};
    key.stream = {"velto-00112233445566bb", SecretBytes(32, 2)};
    return key;
}

asio::awaitable<void> echo(std::shared_ptr<StreamConnection> server) {
    for (;;) {
        auto bytes = co_await server->receive();
        co_await server->send(std::move(bytes));
    }
}

asio::awaitable<void> roundTrip(std::shared_ptr<StreamConnection> client, std::vector<uint8_t> payload,
                                bool* done) {
    co_await client->send(std::move(payload));
    co_await client->receive();
    *done = true;
}

// One listener, one dialled link and an echo on the far side, all on one io_context driven by the caller.
struct Link {
    asio::io_context io;
    std::shared_ptr<StreamListener> listener;
    std::shared_ptr<StreamConnection> client;
    std::shared_ptr<StreamConnection> server;

    explicit Link(bool secured) {
        const udp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
        auto parameters = secured ? TLSParameters::stream(benchKey(), false) : ChannelParameters::plainUdp();
        listener = StreamListener::make(io.get_executor(), local, parameters);
        listener->start([this](std::shared_ptr<StreamConnection> c) {
            server = c;
            asio::co_spawn(io, echo(c), asio::detached);
        });
        const udp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), listener->port());
        bool dialled = false;
        auto dial = [&]() -> asio::awaitable<void> {
            client = co_await StreamConnection::dial(io.get_executor(), endpoint, parameters,
                                                     std::chrono::seconds(5));
            dialled = true;
        };
        asio::co_spawn(io, dial, asio::detached);
        while (!dialled)
            io.run_one();
        if (!secured) {
            // A plain listener learns of the peer from its first datagram.
            once();
        }
    }
    ~Link() {
        if (client) client->forceCancel();
        if (server) server->forceCancel();
        listener->stop();
        io.run_for(std::chrono::milliseconds(10));
    }
    void once() {
        bool done = false;
        asio::co_spawn(io, roundTrip(client, std::vector<uint8_t>(64, 0x42), &done), asio::detached);
        while (!done)
            io.run_one();
    }
};

void BM_PlainUdpRoundTrip(benchmark::State& state) {
    Link link(false);
    for (auto _ : state)
        link.once();
}
BENCHMARK(BM_PlainUdpRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_DtlsRoundTrip(benchmark::State& state) {
    Link link(true);
    for (auto _ : state)
        link.once();
}
BENCHMARK(BM_DtlsRoundTrip)->Unit(benchmark::kMicrosecond);

// Both in alternation, so the ratio is not skewed by the machine's load drifting between two runs.
void BM_DtlsOverPlainRatio(benchmark::State& state) {
    Link plain(false);
    Link dtls(true);
    std::chrono::nanoseconds plainTime{0}, dtlsTime{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        plain.once();
        auto t1 = std::chrono::steady_clock::now();
        dtls.once();
        auto t2 = std::chrono::steady_clock::now();
        plainTime += t1 - t0;
        dtlsTime += t2 - t1;
    }
    if (state.iterations() > 0) {
        state.counters["plain_us"] = double(plainTime.count()) / 1e3 / double(state.iterations());
        state.counters["dtls_us"] = double(dtlsTime.count()) / 1e3 / double(state.iterations());
        state.counters["ratio"] =
            plainTime.count() > 0 ? double(dtlsTime.count()) / double(plainTime.count()) : 0;
    }
}
BENCHMARK(BM_DtlsOverPlainRatio)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
