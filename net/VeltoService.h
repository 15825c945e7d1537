#pragma once

// The names of the service the Mac advertises and phones browse for, and the TXT record it carries.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "net/MacAvailability.h"
#include "net/TxtRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct VeltoService {
    static constexpr std::string_view type = "_velto._tcp";
    static constexpr std::string_view experimentKey = "exp";
    static constexpr std::string_view wiredKey = "wh";

    static constexpr std::string_view deviceIDKey = "did";
    static constexpr std::string_view versionKey = "v";
    static constexpr std::string_view availabilityKey = "st";
    static constexpr std::string_view linkPreferenceKey = "lp";

    // The record a listener advertises: "did", "v", "st", "lp", then "exp" when an experiment host is set and
    // "wh" (host, ":", control port) when a wired host is set and the control port is known.
    static TxtRecord txtRecord(IdempotencyKey deviceID, MacAvailability availability,
                               LinkPreference linkPreference,
                               const std::optional<std::string>& experimentHost,
                               const std::optional<std::string>& wiredHost, uint16_t controlPort);
};

} // namespace velto
