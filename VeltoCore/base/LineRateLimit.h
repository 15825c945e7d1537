#pragma once

// A log line that a peer can cause again and again (a refused link, a request it repeats at will) must not
// flood the log: at most one such line per interval.

#include "VeltoCore/base/Timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// Lets one line through per interval; the lines held back in between are counted, and the next line let
// through says how many there were. The caller gives the time and serialises the calls.
class LineRateLimit {
public:
    explicit LineRateLimit(Duration interval)
        : interval_(interval) {}

    // The line to write at `now` (nanoseconds on one monotonic time line), or none while lines are held back.
    std::optional<std::string> pass(int64_t now, std::string_view text) {
        return passBuilt(now, [text] { return text; });
    }
    // The same, with the line built by `text()` only when it is let through.
    template <typename MakeText> std::optional<std::string> passBuilt(int64_t now, MakeText&& text) {
        if (last_ && now - *last_ < interval_.count()) {
            ++heldBack_;
            return std::nullopt;
        }
        last_ = now;
        return counted(std::string(text()));
    }

private:
    std::string counted(std::string text);

    const Duration interval_;
    std::optional<int64_t> last_;
    uint64_t heldBack_ = 0;
};

} // namespace velto
