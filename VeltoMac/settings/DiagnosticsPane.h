#pragma once

// What the Diagnostics pane shows, as plain values: the holding line, the stream names of the signal grid,
// the last sample's coordinates and the tail of the hub log.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/wire/MessageType.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

struct DiagnosticsPane {
    // The signal panel's redraw period: 30 times a second.
    static constexpr int signalRefreshMilliseconds = 33;
    static constexpr size_t logLinesShown = 200;

    static std::string_view holdingText(bool holding) {
        return holding ? "Holding pressed buttons: yes" : "Holding pressed buttons: no";
    }
    static std::string streamName(MessageType type);
    // "x %8.1f" and "y %8.1f", or the two dash placeholders without a point.
    static std::pair<std::string, std::string> pointTexts(const std::optional<Vec2>& point);
    // The newest lines, oldest first.
    static std::vector<std::string> logTail(const std::deque<std::string>& log);
};

} // namespace velto
