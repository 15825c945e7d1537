#pragma once

#include "VeltoMacKit/studio/StudioPasswordStore.h"

#include <mutex>

namespace velto {

// The streaming studio's password in the desktop's Secret Service: an item with the studio's service and no
// account. Without a reachable Secret Service there is no password, and storing one does nothing: the
// password is never kept anywhere else.
class SecretServiceStudioPassword final : public StudioPasswordStore {
public:
    std::optional<std::vector<uint8_t>> read() override;
    void removeAll() override;
    void add(std::span<const uint8_t> secret) override;

private:
    // One call on the bus at a time.
    std::mutex mutex_;
};

} // namespace velto
