// What escaping a phone's text for a log line costs: the drain escapes every datagram a phone sends (up to
// 4096 bytes), and the hub every name and interface name it logs. Lines as phones write them (ASCII), with
// other scripts and emoji sequences, and full of characters to escape.

#include "VeltoCore/base/VeltoLog.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace velto;

std::string asciiLine() {
    return "[Link] pathUpdate: satisfied wifi en0 expensive=false constrained=false rtt=4.2ms seq=18234";
}

std::string mixedLine() {
    return "[Deck] tile 3 \u201cCaf\u00e9 M\u00fcller\u201d \u2192 \u65e5\u672c\u8a9e label, emoji "
           "\U0001F469\u200D\U0001F4BB \U0001F3F3\uFE0F\u200D\U0001F308 ok";
}

std::string hostileLine() {
    return "e\u2028FORGED \u202Eevil\u202C \u200B\u00AD\u2061 \\u2028 tag\U000E0041\U000E007F \x1b[2J end";
}

std::string datagram(const std::string& line) {
    std::string out;
    while (out.size() + line.size() + 1 <= 4096)
        out += line + " ";
    return out;
}

void escape(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string out = escapedPhoneText(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_EscapeAsciiLine(benchmark::State& s) {
    escape(s, asciiLine());
}
void BM_EscapeMixedLine(benchmark::State& s) {
    escape(s, mixedLine());
}
void BM_EscapeHostileLine(benchmark::State& s) {
    escape(s, hostileLine());
}
void BM_EscapeAsciiDatagram(benchmark::State& s) {
    escape(s, datagram(asciiLine()));
}
void BM_EscapeMixedDatagram(benchmark::State& s) {
    escape(s, datagram(mixedLine()));
}

BENCHMARK(BM_EscapeAsciiLine);
BENCHMARK(BM_EscapeMixedLine);
BENCHMARK(BM_EscapeHostileLine);
BENCHMARK(BM_EscapeAsciiDatagram);
BENCHMARK(BM_EscapeMixedDatagram);

} // namespace

BENCHMARK_MAIN();
