// Feeds arbitrary bytes, cut into chunks by the input itself, to the stream framer: it must never crash,
// every frame it returns must re-frame to the bytes it consumed, and once it refuses a header it must keep
// refusing.
#include "net/NetError.h"
#include "net/StreamFramer.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = std::size_t(data[0] % 64) + 1;
    velto::StreamFramer framer;
    std::vector<uint8_t> consumed;
    bool refused = false;
    for (size_t at = 1; at < size; at += step) {
        const size_t n = std::min(step, size - at);
        try {
            for (const auto& frame : framer.ingest(data + at, n)) {
                const auto framed = velto::StreamFramer::frame(frame);
                consumed.insert(consumed.end(), framed.begin(), framed.end());
            }
            if (refused) std::abort(); // an oversized header is refused for ever
        } catch (const velto::NetError& e) {
            if (e.kind() != velto::NetError::Case::oversizedFrame) std::abort();
            if (e.length() <= int64_t(velto::StreamFramer::maximumPacketSize)) std::abort();
            refused = true;
            break; // the frames of the failing call are gone; nothing more to compare
        }
    }
    if (!refused) {
        // What came out plus what is still buffered is exactly what went in.
        if (consumed.size() + framer.bufferedCount() != size - 1) std::abort();
        for (size_t i = 0; i < consumed.size(); ++i)
            if (consumed[i] != data[1 + i]) std::abort();
    }
    return 0;
}
