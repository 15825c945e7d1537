// The paired phones' channel keys in the listener's TLS context: a pairing taken up while many keys are held,
// and a whole TLS 1.3 PSK handshake (client and server in memory) against a context holding them.
#include "net/SecureContext.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace {

using namespace velto;

PskEntry entry(int n) {
    return PskEntry{fmt::format("velto-{:016x}", n), decltype(PskEntry::key)(32, uint8_t(n))};
}

ChannelParameters serverWith(int held) {
    ChannelParameters parameters;
    parameters.secured = true;
    parameters.minimumTlsVersion = 0x0303;
    for (int n = 0; n < held; ++n)
        parameters.psks.push_back(entry(n));
    return parameters;
}

// One pairing taken up by a context that holds `range(0)` keys already (a fresh context each time, built
// outside the timing).
void BM_AcceptKeys(benchmark::State& state) {
    const auto parameters = serverWith(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto context = SecureContext::make(parameters, SecureRole::server);
        state.ResumeTiming();
        context->acceptKeys(std::vector<PskEntry>{entry(100000)});
        state.PauseTiming();
        context.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AcceptKeys)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// Drives both ends over memory BIOs until both have finished.
bool handshake(SSL* client, SSL* server) {
    for (int turn = 0; turn < 20; ++turn) {
        const int c = SSL_do_handshake(client);
        const int s = SSL_do_handshake(server);
        if (c == 1 && s == 1) return true;
        if (c <= 0 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) return false;
        if (s <= 0 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ) return false;
    }
    return false;
}

// The phone paired last connecting to a context that holds `range(0)` keys.
void BM_PskHandshake(benchmark::State& state) {
    const int held = int(state.range(0));
    const auto server = SecureContext::make(serverWith(held), SecureRole::server);
    ChannelParameters dial;
    dial.secured = true;
    dial.minimumTlsVersion = 0x0303;
    dial.psks.push_back(entry(held - 1));
    const auto client = SecureContext::make(dial, SecureRole::client);
    for (auto _ : state) {
        SSL* c = client->newConnection();
        SSL* s = server->newConnection();
        BIO* clientSide = nullptr;
        BIO* serverSide = nullptr;
        BIO_new_bio_pair(&clientSide, 0, &serverSide, 0);
        SSL_set_bio(c, clientSide, clientSide);
        SSL_set_bio(s, serverSide, serverSide);
        if (!handshake(c, s) || !SecureContext::pskWasUsed(s)) state.SkipWithError("the handshake failed");
        SSL_free(c);
        SSL_free(s);
    }
}
BENCHMARK(BM_PskHandshake)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
