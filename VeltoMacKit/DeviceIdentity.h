#pragma once

// This desktop's identifier, the one phones are paired against, kept where a hand edit of the settings cannot
// lose it: a file of its own, owner-only, beside the settings. The settings keep a copy under
// "com.velto.macDeviceID", where earlier versions kept the identifier alone: it is moved into the file at the
// first start and then kept in step.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoMacKit/UserDefaults.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct DeviceIdentity {
    static constexpr std::string_view settingsKey = "com.velto.macDeviceID";

    IdempotencyKey id;
    // Whether `id` was made just now: a phone paired before is then refused until it pairs again.
    bool isNew = false;
    // What the hub logs when it starts: a file that could not be read or written, a new identifier.
    std::vector<std::string> lines;

    // The file's identifier; else the settings' one, written into the file; else a new random one, written
    // to both. Without a file, the settings alone. A file that exists but cannot be read is never written.
    static DeviceIdentity load(UserDefaults& defaults, const std::optional<HeldPath>& file);
};

} // namespace velto
