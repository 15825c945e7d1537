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
    return counted(opening_);
}

} // namespace velto
