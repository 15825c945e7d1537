/*
 * Turns connection state into the short texts and symbol names of the connection pane. The
 * functions keep no state and depend only on their arguments, apart from the local time zone used
 * for the pairing date. Where a value is missing they return either nothing or a placeholder text,
 * so callers must handle both.
 */
#include "VeltoMac/settings/ConnectionPane.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <fmt/printf.h>

namespace velto {

std::string ConnectionPane::pairedRowDetail(std::optional<int64_t> pairedAt, std::string_view identifier) {
    if (pairedAt) {
        const std::time_t when = std::time_t(*pairedAt);
        std::tm local{};
        char text[64];
        // Falls through to the identifier when the time cannot be converted or the text does not
        // fit: strftime then returns 0 and leaves the buffer's contents undefined.
        if (localtime_r(&when, &local) && std::strftime(text, sizeof text, "paired %-d %b %Y, %H:%M", &local))
            return text;
    }
    // An identifier shorter than 8 bytes is shown whole, still followed by the ellipsis.
    return fmt::format("identifier {}\u2026", identifier.substr(0, 8));
}

std::optional<std::string_view> ConnectionPane::whyUnavailable(LinkPreference preference) {
    if (preference == LinkPreference::wifiDirect) return "Linux has no peer-to-peer Wi-Fi";
    return std::nullopt;
}

std::string ConnectionPane::pickerTitle(LinkPreference preference) {
    std::string title(preferenceTitle(preference));
    // The suffix follows whyUnavailable(), so a preference given a reason there is marked here
    // too.
    if (whyUnavailable(preference)) title += " (not available on Linux)";
    return title;
}

std::string_view ConnectionPane::attemptName(LinkAttempt attempt) {
    return displayName(attempt);
}

std::string_view ConnectionPane::mediumName(LinkMedium medium) {
    return displayName(medium);
}

std::string_view ConnectionPane::routeSymbol(const LinkRoute& route) {
    using Leg = LinkRoute::Leg;
    // The two ends use different kinds of link, so no single medium's symbol fits. Past this line
    // both legs are equal and looking at one is enough.
    if (route.phone != route.mac) return "arrow.triangle.branch";
    switch (route.phone) {
    case Leg::cable:
        return "cable.connector";
    case Leg::wifi:
        return "wifi";
    case Leg::wifiDirect:
    case Leg::cellular:
        return "antenna.radiowaves.left.and.right";
    case Leg::ethernet:
        return "cable.connector.horizontal";
    case Leg::bluetooth:
        return "wave.3.right";
    case Leg::loopback:
        return "arrow.triangle.2.circlepath";
    case Leg::unknown:
        // Shares the question mark below with any value outside the enumeration.
        break;
    }
    return "questionmark.circle";
}

std::optional<std::string> ConnectionPane::mismatchText(LinkPreference preference,
                                                        std::optional<LinkAttempt> attempt) {
    // Without an attempt there is nothing to compare yet, so no mismatch is reported.
    if (!attempt || isSatisfied(preference, *attempt)) return std::nullopt;
    return "Asked for " + std::string(preferenceTitle(preference)) + " - this link is " +
           std::string(attemptName(*attempt));
}

std::string ConnectionPane::phoneLegText(const std::optional<PathReportMessage>& report) {
    if (!report) return "reporting...";
    std::string text(mediumName(report->medium));
    if (!report->interfaceName.empty()) text += " (" + report->interfaceName + ")";
    return text;
}

std::string ConnectionPane::macLegText(const LinkPath& path) {
    std::string text(mediumName(path.medium));
    if (path.interfaceName) text += " (" + *path.interfaceName + ")";
    return text;
}

std::optional<std::string> ConnectionPane::latencyText(const std::optional<LatencySnapshot>& latency,
                                                       std::optional<int64_t> uncertaintyNanoseconds) {
    if (!latency) return std::nullopt;
    const auto p50 = latency->percentile(0.5);
    const auto p95 = latency->percentile(0.95);
    // The text needs both percentiles; if either is missing, nothing is shown.
    if (!p50 || !p95) return std::nullopt;
    // The values are divided from nanoseconds into milliseconds: 12,340,000 is shown as 12.3ms.
    // The uncertainty is rounded to whole milliseconds, so 400,000 reads as 0.
    std::string text = fmt::sprintf("p50 %.1fms \u00B7 p95 %.1fms", double(*p50) / 1e6, double(*p95) / 1e6);
    if (uncertaintyNanoseconds)
        text += fmt::sprintf(" \u00B7 \u00B1%.0fms", double(*uncertaintyNanoseconds) / 1e6);
    return text;
}

int64_t ConnectionPane::horizonMilliseconds(double seconds) {
    // Cuts towards zero instead of rounding: 0.0166 seconds gives 16, not 17.
    return int64_t(std::trunc(seconds * 1000.0));
}

std::string ConnectionPane::horizonText(double seconds) {
    return fmt::format("{} ms", horizonMilliseconds(seconds));
}

} // namespace velto
