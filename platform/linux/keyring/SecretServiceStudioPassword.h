#pragma once

#include "VeltoMacKit/studio/StudioPasswordStore.h"

#include <functional>
#include <mutex>
#include <string>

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

    Lookup<SecretBytes> read() override;
    Outcome removeAll() override;
    Outcome add(std::span<const uint8_t> secret) override;
    void stopAsking() override;
    // The window the keyring's dialogs belong to while one is on screen ("" for none); asked at each dialog.
    void setDialogParent(std::function<std::string()> window);

private:
    // Why no call is made now (no session bus, or stopped); none when one may be.
    std::optional<std::string> cannotAsk() const;

    std::string dialogParent();

    // One call on the bus at a time.
    std::mutex mutex_;
    std::mutex parentMutex_;
    std::function<std::string()> dialogParent_;
    // Cancelled by stopAsking(), for the call under way and every later one.
    GCancellable* stopped_;
};

} // namespace velto
