#include "VeltoCore/base/LineRateLimit.h"

#include <fmt/format.h>

namespace velto {

std::string LineRateLimit::counted(std::string text) {
    if (heldBack_ == 0) return text;
    text = fmt::format("{} ({} more like it not logged)", text, heldBack_);
    heldBack_ = 0;
    return text;
}

std::optional<std::string> LineRateLimit::heldBack() {
    if (heldBack_ == 0) return std::nullopt;
    // The opening line was written long ago and may no longer hold (a newer deck was sent meanwhile): the
    // count stands on its own, naming that line only as what the others were like.
    std::string text = fmt::format("{} more like \u201c{}\u201d not logged", heldBack_, opening_);
    heldBack_ = 0;
    return text;
}

} // namespace velto
