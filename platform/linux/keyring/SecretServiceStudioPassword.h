#pragma once

#include "VeltoMacKit/studio/StudioPasswordStore.h"

#include <mutex>

typedef struct _GCancellable GCancellable;

namespace velto {

// The streaming studio's password in the desktop's Secret Service: an item with the studio's service and no
// account. The password is never kept anywhere else: without a reachable Secret Service it cannot be told
// whether one is stored, and nothing is stored.
class SecretServiceStudioPassword final : public StudioPasswordStore {
public:
    SecretServiceStudioPassword();
    ~SecretServiceStudioPassword() override;
    SecretServiceStudioPassword(const SecretServiceStudioPassword&) = delete;
    SecretServiceStudioPassword& operator=(const SecretServiceStudioPassword&) = delete;

    Lookup<std::vector<uint8_t>> read() override;
    Outcome removeAll() override;
    Outcome add(std::span<const uint8_t> secret) override;
    void stopAsking() override;

private:
    // Why no call is made now (no session bus, or stopped); none when one may be.
    std::optional<std::string> cannotAsk() const;

    // One call on the bus at a time.
    std::mutex mutex_;
    // Cancelled by stopAsking(), for the call under way and every later one.
    GCancellable* stopped_;
};

} // namespace velto
