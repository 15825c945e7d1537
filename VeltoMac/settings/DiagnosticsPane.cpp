/*
 * Turns diagnostics values into display text: short stream names, fixed-width coordinates and the
 * end of the log. The functions keep no state.
 */
#include "VeltoMac/settings/DiagnosticsPane.h"

#include <fmt/printf.h>

namespace velto {

std::string DiagnosticsPane::streamName(MessageType type) {
    switch (type) {
    case MessageType::pointerFrame:
        return "pointer";
    case MessageType::gestureBoundary:
        return "touch edge";
    case MessageType::scrollFrame:
        return "scroll";
    case MessageType::swipeFrame:
        return "swipe";
    case MessageType::heartbeat:
        return "heartbeat";
    case MessageType::timeSyncReply:
        return "clock";
    default:
        // Types without a short name here show their wire name.
        return std::string(name(type));
    }
}

std::pair<std::string, std::string> DiagnosticsPane::pointTexts(const std::optional<Vec2>& point) {
    if (!point) return {"x        -", "y        -"};
    // Width 8 plus the letter and space gives ten characters, as in the placeholders, so the text
    // keeps its length when a point appears.
    return {fmt::sprintf("x %8.1f", point->x), fmt::sprintf("y %8.1f", point->y)};
}

std::vector<std::string> DiagnosticsPane::logTail(const std::deque<std::string>& log) {
    // 250 lines skip 50 and 120 skip none; comparing first keeps the unsigned subtraction from
    // wrapping.
    const size_t skip = log.size() > logLinesShown ? log.size() - logLinesShown : 0;
    return {log.begin() + std::ptrdiff_t(skip), log.end()};
}

} // namespace velto
