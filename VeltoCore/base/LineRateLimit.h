#pragma once

// A log line that a peer can cause again and again (a refused link, a request it repeats at will) must not
// flood the log: at most one such line per interval.

#include "VeltoCore/base/Timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// Lets one line through per interval; the lines held back in between are counted. The count is said when the
// interval closes (the caller asks heldBack() at closesAt()), or else by the next line let through. The
// caller gives the time and serialises the calls.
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
        opening_ = std::string(text());
        return counted(opening_);
    }

    // When the interval that holds lines back closes; none while none is held back.
    std::optional<int64_t> closesAt() const {
        if (heldBack_ == 0 || !last_) return std::nullopt;
        return *last_ + interval_.count();
    }
    // How many lines were held back since the one that let the interval open, as a line of its own that
    // quotes that one ("2 more like “refused a” not logged"); none when none was.
    std::optional<std::string> heldBack();

private:
    std::string counted(std::string text);

    const Duration interval_;
    std::optional<int64_t> last_;
    std::string opening_;
    uint64_t heldBack_ = 0;
};

} // namespace velto
