#pragma once

// What the Connection pane shows, as plain values: the titles of its tables, the route's symbol, the leg
// rows, the mismatch warning, the input delay and the horizon readout. No hub, no Qt.

#include "VeltoCore/diagnostics/LatencyRecorder.h"
#include "VeltoCore/wire/LinkAttempt.h"
#include "VeltoCore/wire/LinkMedium.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "VeltoCore/wire/LinkRoute.h"
#include "VeltoCore/wire/Messages.h"
#include "net/LinkPath.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct ConnectionPane {
    // The horizon slider, in milliseconds.
    static constexpr double horizonMinimumMilliseconds = 50;
    static constexpr double horizonMaximumMilliseconds = 250;
    static constexpr double horizonStepMilliseconds = 10;

    static std::string_view preferenceTitle(LinkPreference preference) { return displayName(preference); }
    // Why this desktop cannot take links of that preference; none where it can. Such a preference is shown
    // but not offered: a stored one still loads and is sent to the phone.
    static std::optional<std::string_view> whyUnavailable(LinkPreference preference);
    // The picker's entry: the title, and for one not available here, that it is not.
    static std::string pickerTitle(LinkPreference preference);
    static std::string_view attemptName(LinkAttempt attempt);
    static std::string_view mediumName(LinkMedium medium);
    // The symbol beside the route text: one per leg when both legs agree, a branch when they differ.
    static std::string_view routeSymbol(const LinkRoute& route);

    // "Asked for <preference> - this link is <attempt>" when the phone reported a dial the preference does
    // not allow; none otherwise.
    static std::optional<std::string> mismatchText(LinkPreference preference,
                                                   std::optional<LinkAttempt> attempt);
    // "reporting..." until the phone's first path report, then its medium and interface.
    static std::string phoneLegText(const std::optional<PathReportMessage>& report);
    static std::string macLegText(const LinkPath& path);
    // "p50 4.3ms · p95 12.9ms · ±2ms"; none without both percentiles.
    static std::optional<std::string> latencyText(const std::optional<LatencySnapshot>& latency,
                                                  std::optional<int64_t> uncertaintyNanoseconds);
    // Whole milliseconds of a stored horizon and " ms".
    static std::string horizonText(double seconds);
    static int64_t horizonMilliseconds(double seconds);
    // "Paired device" for exactly one phone, "Paired devices" otherwise.
    static std::string_view pairedDevicesTitle(size_t count) {
        return count == 1 ? "Paired device" : "Paired devices";
    }
    // What tells apart rows of one name: "paired 14 Mar 2025, 10:42" (local time) when the store knows,
    // else the start of the phone's identifier.
    static std::string pairedRowDetail(std::optional<int64_t> pairedAt, std::string_view identifier);
};

} // namespace velto
