#pragma once

// Where the streaming studio's password is kept: one secret item of the service below, without an account,
// in the desktop's secret store. Nothing else ever holds it: no file, no setting, no log line.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velto {

class StudioPasswordStore {
public:
    static constexpr std::string_view service = "com.velto.mac.obs-websocket";

    virtual ~StudioPasswordStore() = default;

    // The item's secret bytes; none when there is no item or it cannot be read.
    virtual std::optional<std::vector<uint8_t>> read() = 0;
    // Removes every item of the service; a failure is ignored.
    virtual void removeAll() = 0;
    // Adds an item holding `secret`; a failure is ignored.
    virtual void add(std::span<const uint8_t> secret) = 0;
};

} // namespace velto
